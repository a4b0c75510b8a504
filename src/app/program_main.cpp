// The main routine: from the command tail to the two paths and the conversion.
#include "program_main.h"

#include <new>
#include <string>

#include "command_tail.h"
#include "convert_to_jpeg.h"
#include "jpeg_path.h"
#include "text_convert.h"

namespace {

constexpr int kNothingWritten = 1;

// The tail lower-cased on its UTF-16 form, then converted to byte text.
std::string MakeSourcePath(const WCHAR* tail) {
  std::u16string lowered(tail);
  CharLowerBuffW(lowered.data(), static_cast<DWORD>(lowered.size()));
  return WideToAnsi(lowered.data(), static_cast<int>(lowered.size()));
}

}  // namespace

int ProgramMain() {
  const WCHAR* tail = KeptCommandTail();
  if (*tail == 0) return 0;
  try {
    std::string sourcePath = MakeSourcePath(tail);
    std::string destinationPath = MakeJpegPath(sourcePath);
    int converted = ConvertToJpeg(sourcePath, destinationPath, nullptr, 0);
    return converted == 1 ? 0 : kNothingWritten;
  } catch (const std::bad_alloc&) {
    return kNothingWritten;
  }
}
