// The encoder lookup over the imaging library's encoder list.
#include "find_encoder.h"

#include <cstdint>
#include <new>

#include "clsid_text.h"
#include "platform.h"
#include "text_convert.h"

namespace {

constexpr UINT kFailedRelease = 255;

// An upper-cased copy of `text` in `upper`; false, with `upper` empty, when there is no memory for it.
bool UpperCased(std::string_view text, std::string& upper) noexcept {
  try {
    upper.assign(text);
  } catch (const std::bad_alloc&) {
    upper.clear();
    return false;
  }
  CharUpperBuffA(upper.data(), static_cast<DWORD>(upper.size()));
  return true;
}

// Whether `text` lies in the buffer, aligned, with its terminator there too.
bool LiesInBuffer(const WCHAR* text, const BYTE* buffer, size_t size) {
  auto at = reinterpret_cast<uintptr_t>(text);
  auto begin = reinterpret_cast<uintptr_t>(buffer);
  if (at < begin || at - begin >= size || (at - begin) % sizeof(WCHAR) != 0) return false;
  size_t units = (size - (at - begin)) / sizeof(WCHAR);
  for (size_t i = 0; i < units; ++i) {
    if (text[i] == 0) return true;
  }
  return false;
}

// Whether `record`'s MIME type contains the upper-cased request. A MIME text that cannot be made, for want
// of memory or of bytes, is empty and contains nothing. When the library copies its strings into the buffer,
// a record read from string bytes holds arbitrary pointers, so only a MIME type that lies in the buffer is
// followed; a library whose records alone fill the buffer keeps its strings in its own memory.
bool Matches(const ImageCodecInfo& record, const BYTE* buffer, size_t size, bool stringsInBuffer,
             const std::string& upperRequest) noexcept {
  if (record.MimeType == nullptr) return false;
  if (stringsInBuffer && !LiesInBuffer(record.MimeType, buffer, size)) return false;
  int length = lstrlenW(record.MimeType);
  if (length == 0) return false;
  std::string mimeText = WideToAnsi(record.MimeType, length);
  std::string upperMime;
  if (mimeText.empty() || !UpperCased(mimeText, upperMime)) return false;
  return upperMime.find(upperRequest) != std::string::npos;
}

// The clsid text of the first of `count` records in the filled buffer that matches; empty text when none
// does or the text cannot be made.
std::string FindInBuffer(const BYTE* buffer, UINT size, UINT count, std::string_view requestedType) noexcept {
  // A count that claims more records than the buffer holds is cut to what is really there.
  UINT recordCount = count;
  if (recordCount > size / sizeof(ImageCodecInfo)) recordCount = size / sizeof(ImageCodecInfo);
  // A request that cannot be copied matches nothing: an empty one would match every encoder.
  std::string upperRequest;
  if (!UpperCased(requestedType, upperRequest)) return {};
  bool stringsInBuffer = static_cast<uint64_t>(count) * sizeof(ImageCodecInfo) != size;
  const auto* records = reinterpret_cast<const ImageCodecInfo*>(buffer);
  for (UINT i = 0; i < recordCount; ++i) {
    if (Matches(records[i], buffer, size, stringsInBuffer, upperRequest))
      return FormatClsidText(records[i].Clsid);
  }
  return {};
}

}  // namespace

std::string FindEncoderClsid(std::string_view requestedType) noexcept {
  UINT count = 0;
  UINT size = 0;
  GdipGetImageEncodersSize(&count, &size);
  if (size == 0) return {};

  HGLOBAL buffer = GlobalAlloc(GPTR, size);
  if (buffer == nullptr) return {};

  std::string result;
  if (GdipGetImageEncoders(count, size, static_cast<ImageCodecInfo*>(buffer)) == Ok)
    result = FindInBuffer(static_cast<const BYTE*>(buffer), size, count, requestedType);

  if (GlobalFree(buffer) != nullptr) ExitProcess(kFailedRelease);
  return result;
}
