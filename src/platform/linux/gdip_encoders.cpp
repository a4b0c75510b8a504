// The encoder list: the records, then their strings and signature bytes, all in the caller's buffer.
#include <array>
#include <cstring>
#include <string_view>

#include "gdip_state.h"

namespace platform {

namespace {

// The flags of a built-in codec that encodes and decodes bitmaps.
constexpr DWORD kCodecFlags = 0x0001 | 0x0002 | 0x0004 | 0x00010000;

struct EncoderEntry {
  CLSID clsid;
  GUID formatId;
  std::u16string_view codecName;
  std::u16string_view formatDescription;
  std::u16string_view filenameExtension;
  std::u16string_view mimeType;
  std::array<BYTE, 2> signature;
};

constexpr CLSID kJpegEncoderClsid = {
    0x557CF401, 0x1A04, 0x11D3, {0x9A, 0x73, 0x00, 0x00, 0xF8, 0x1E, 0xF3, 0x2E}};
constexpr GUID kJpegFormat = {0xB96B3CAE, 0x0728, 0x11D3, {0x9D, 0x7B, 0x00, 0x00, 0xF8, 0x1E, 0xF3, 0x2E}};

constexpr std::array kEncoders = {
    EncoderEntry{kJpegEncoderClsid,
                 kJpegFormat,
                 u"JPEG Codec",
                 u"JPEG",
                 u"*.JPG;*.JPEG;*.JPE;*.JFIF",
                 u"image/jpeg",
                 {0xFF, 0xD8}},
};

bool SameGuid(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof(GUID)) == 0; }

size_t StringBytes(std::u16string_view text) { return (text.size() + 1) * sizeof(WCHAR); }

// The bytes an entry needs after its record: four strings (the built-in codec has no library name), then the
// signature's pattern and mask.
size_t TrailingBytes(const EncoderEntry& entry) {
  return StringBytes(entry.codecName) + StringBytes(entry.formatDescription) +
         StringBytes(entry.filenameExtension) + StringBytes(entry.mimeType) + 2 * entry.signature.size();
}

size_t ListBytes() {
  size_t total = 0;
  for (const EncoderEntry& entry : kEncoders) total += sizeof(ImageCodecInfo) + TrailingBytes(entry);
  return total;
}

// Copies `text` and its terminator to `cursor`, which moves past them; returns where the copy begins.
const WCHAR* PlaceString(BYTE*& cursor, std::u16string_view text) {
  auto* placed = reinterpret_cast<WCHAR*>(cursor);
  std::memcpy(cursor, text.data(), text.size() * sizeof(WCHAR));
  std::memset(cursor + text.size() * sizeof(WCHAR), 0, sizeof(WCHAR));
  cursor += StringBytes(text);
  return placed;
}

}  // namespace

bool IsJpegEncoder(const CLSID& clsid) noexcept { return SameGuid(clsid, kJpegEncoderClsid); }

}  // namespace platform

extern "C" {

GpStatus WINAPI GdipGetImageEncodersSize(UINT* numEncoders, UINT* size) noexcept {
  if (numEncoders == nullptr || size == nullptr) return InvalidParameter;
  if (!platform::GdiplusStarted()) return GdiplusNotInitialized;
  *numEncoders = static_cast<UINT>(platform::kEncoders.size());
  *size = static_cast<UINT>(platform::ListBytes());
  return Ok;
}

GpStatus WINAPI GdipGetImageEncoders(UINT numEncoders, UINT size, ImageCodecInfo* encoders) noexcept {
  if (encoders == nullptr) return InvalidParameter;
  if (!platform::GdiplusStarted()) return GdiplusNotInitialized;
  if (numEncoders != platform::kEncoders.size() || size < platform::ListBytes()) return GenericError;
  // Records first, all of them, so the caller can index them as an array; the strings follow.
  BYTE* cursor = reinterpret_cast<BYTE*>(encoders + platform::kEncoders.size());
  for (size_t i = 0; i < platform::kEncoders.size(); ++i) {
    const platform::EncoderEntry& entry = platform::kEncoders[i];
    ImageCodecInfo record{};
    record.Clsid = entry.clsid;
    record.FormatID = entry.formatId;
    record.CodecName = platform::PlaceString(cursor, entry.codecName);
    record.DllName = nullptr;
    record.FormatDescription = platform::PlaceString(cursor, entry.formatDescription);
    record.FilenameExtension = platform::PlaceString(cursor, entry.filenameExtension);
    record.MimeType = platform::PlaceString(cursor, entry.mimeType);
    record.Flags = platform::kCodecFlags;
    record.Version = 1;
    record.SigCount = 1;
    record.SigSize = static_cast<DWORD>(entry.signature.size());
    std::memcpy(cursor, entry.signature.data(), entry.signature.size());
    record.SigPattern = cursor;
    cursor += entry.signature.size();
    std::memset(cursor, 0xFF, entry.signature.size());
    record.SigMask = cursor;
    cursor += entry.signature.size();
    encoders[i] = record;
  }
  return Ok;
}

}  // extern "C"
