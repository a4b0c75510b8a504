// The main routine: from the command tail to the paths and their conversions.
#include "program_main.h"

#include <new>
#include <string>
#include <vector>

#include "command_tail.h"
#include "convert_to_jpeg.h"
#include "jpeg_path.h"
#include "text_convert.h"

namespace {

constexpr int kNothingWritten = 1;

// A path lower-cased on its UTF-16 form, then converted to byte text; false when the code page cannot hold
// it exactly.
bool MakeSourcePath(std::u16string path, std::string& sourcePath) {
  CharLowerBuffW(path.data(), static_cast<DWORD>(path.size()));
  return WideToAnsiExactly(path.data(), static_cast<int>(path.size()), sourcePath);
}

// 0 when the JPEG of `sourcePath` was written, 1 when it was not.
int ConvertOne(const std::string& sourcePath) {
  int converted = ConvertToJpeg(sourcePath, MakeJpegPath(sourcePath), nullptr, 0);
  return converted == 1 ? 0 : kNothingWritten;
}

bool NamesExistingFile(const std::string& sourcePath) {
  return GetFileAttributesW(AnsiToWide(sourcePath).c_str()) != INVALID_FILE_ATTRIBUTES;
}

}  // namespace

int ProgramMain() {
  const WCHAR* tail = KeptCommandTail();
  if (*tail == 0) return 0;
  try {
    std::u16string wholeTail(tail);
    std::string sourcePath;
    bool exact = MakeSourcePath(wholeTail, sourcePath);
    // The tail as a whole is one path unless it holds a double quote and names no file as it stands: then it
    // is the shell's list of files, each converted in turn, and one that fails does not stop the others.
    if (wholeTail.find(u'"') == std::u16string::npos || (exact && NamesExistingFile(sourcePath)))
      return exact ? ConvertOne(sourcePath) : kNothingWritten;
    std::vector<std::u16string> paths;
    if (!SplitPathList(tail, paths)) return kNothingWritten;
    int result = 0;
    for (const std::u16string& path : paths) {
      if (!MakeSourcePath(path, sourcePath) || ConvertOne(sourcePath) != 0) result = kNothingWritten;
    }
    return result;
  } catch (const std::bad_alloc&) {
    return kNothingWritten;
  }
}
