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

// The first record whose MIME type contains the upper-cased request, or null.
const ImageCodecInfo* FindMatchingRecord(const ImageCodecInfo* records, UINT recordCount,
                                         const std::string& upperRequest) {
  for (UINT i = 0; i < recordCount; ++i) {
    const WCHAR* mimeType = records[i].MimeType;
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
  auto* records = static_cast<ImageCodecInfo*>(buffer);
  if (GdipGetImageEncoders(count, size, records) == Ok) {
    // A count that claims more records than the buffer holds is cut to what is really there.
    UINT recordCount = count;
    if (recordCount > size / sizeof(ImageCodecInfo)) recordCount = size / sizeof(ImageCodecInfo);
    std::string upperRequest = UpperCased(std::move(requestedType));
    if (const ImageCodecInfo* match = FindMatchingRecord(records, recordCount, upperRequest)) {
      result = FormatClsidText(match->Clsid);
    }
  }

  if (GlobalFree(buffer) != nullptr) ExitProcess(kFailedRelease);
  return result;
}
