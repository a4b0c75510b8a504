// The encoder lookup over the imaging library's encoder list.
#include "find_encoder.h"

#include "clsid_text.h"
#include "platform.h"
#include "text_convert.h"

namespace {

constexpr UINT kFailedRelease = 255;

std::string UpperCased(std::string text) {
  CharUpperBuffA(text.data(), static_cast<DWORD>(text.size()));
  return text;
}

// The strings share the buffer with the records, so a record read from string bytes holds arbitrary
// pointers: a MIME type is followed only when it lies in the buffer, aligned, with its terminator there too.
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

// The first record whose MIME type contains the upper-cased request, or null.
const ImageCodecInfo* FindMatchingRecord(const BYTE* buffer, UINT size, UINT recordCount,
                                         const std::string& upperRequest) {
  const auto* records = reinterpret_cast<const ImageCodecInfo*>(buffer);
  for (UINT i = 0; i < recordCount; ++i) {
    const WCHAR* mimeType = records[i].MimeType;
    if (!LiesInBuffer(mimeType, buffer, size)) continue;
    int length = lstrlenW(mimeType);
    if (length == 0) continue;
    std::string mimeText = WideToAnsi(mimeType, length);
    if (mimeText.empty()) continue;
    if (UpperCased(mimeText).find(upperRequest) != std::string::npos) return &records[i];
  }
  return nullptr;
}

}  // namespace

std::string FindEncoderClsid(std::string requestedType) {
  UINT count = 0;
  UINT size = 0;
  GdipGetImageEncodersSize(&count, &size);
  if (size == 0) return {};

  HGLOBAL buffer = GlobalAlloc(GPTR, size);
  if (buffer == nullptr) return {};

  std::string result;
  if (GdipGetImageEncoders(count, size, static_cast<ImageCodecInfo*>(buffer)) == Ok) {
    // A count that claims more records than the buffer holds is cut to what is really there.
    UINT recordCount = count;
    if (recordCount > size / sizeof(ImageCodecInfo)) recordCount = size / sizeof(ImageCodecInfo);
    std::string upperRequest = UpperCased(std::move(requestedType));
    if (const ImageCodecInfo* match =
            FindMatchingRecord(static_cast<const BYTE*>(buffer), size, recordCount, upperRequest)) {
      result = FormatClsidText(match->Clsid);
    }
  }

  if (GlobalFree(buffer) != nullptr) ExitProcess(kFailedRelease);
  return result;
}
