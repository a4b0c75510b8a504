// Finds the Orientation entry of an EXIF block's first IFD, checking every offset against the block's length.
#include "exif.h"

#include <optional>

#include "byte_order.h"

namespace codecs {

namespace {

constexpr uint16_t kTypeShort = 3;
constexpr uint16_t kTypeLong = 4;

struct TiffView {
  std::span<const uint8_t> bytes;
  bool bigEndian = false;

  std::optional<uint32_t> Get(uint64_t offset, int size) const {
    if (offset > bytes.size() || bytes.size() - offset < static_cast<uint64_t>(size)) return std::nullopt;
    const uint8_t* at = bytes.data() + offset;
    if (size == 2) return bigEndian ? Be16(at) : Le16(at);
    return bigEndian ? Be32(at) : Le32(at);
  }
};

std::optional<TiffView> ViewTiff(std::span<const uint8_t> block) {
  if (!IsExifTiff(block)) return std::nullopt;
  return TiffView{block, block[0] == 'M'};
}

// Where the Orientation value sits and how wide it is.
struct ValueSlot {
  uint64_t offset = 0;
  int size = 0;
};

std::optional<ValueSlot> FindOrientation(const TiffView& tiff) {
  auto ifdOffset = tiff.Get(4, 4);
  if (!ifdOffset) return std::nullopt;
  auto count = tiff.Get(*ifdOffset, 2);
  if (!count) return std::nullopt;
  for (uint32_t i = 0; i < *count; ++i) {
    uint64_t entry = uint64_t{*ifdOffset} + 2 + 12ull * i;
    auto tag = tiff.Get(entry, 2);
    auto type = tiff.Get(entry + 2, 2);
    auto valueCount = tiff.Get(entry + 4, 4);
    if (!tag || !type || !valueCount) return std::nullopt;
    if (*tag != kExifOrientationTag) continue;
    int size = *type == kTypeShort ? 2 : *type == kTypeLong ? 4 : 0;
    if (size == 0 || *valueCount == 0) return std::nullopt;
    // Values wider than the entry's four bytes live elsewhere, at the offset the entry gives.
    uint64_t offset = entry + 8;
    if (uint64_t{*valueCount} * size > 4) {
      auto outside = tiff.Get(entry + 8, 4);
      if (!outside) return std::nullopt;
      offset = *outside;
    }
    if (!tiff.Get(offset, size)) return std::nullopt;
    return ValueSlot{offset, size};
  }
  return std::nullopt;
}

}  // namespace

bool IsExifTiff(std::span<const uint8_t> block) {
  if (block.size() < 8) return false;
  bool little = block[0] == 'I' && block[1] == 'I' && block[2] == 42 && block[3] == 0;
  bool big = block[0] == 'M' && block[1] == 'M' && block[2] == 0 && block[3] == 42;
  return little || big;
}

uint16_t ExifOrientation(std::span<const uint8_t> block) {
  auto tiff = ViewTiff(block);
  if (!tiff) return 0;
  auto slot = FindOrientation(*tiff);
  if (!slot) return 0;
  auto value = tiff->Get(slot->offset, slot->size);
  return value && *value <= 0xffff ? static_cast<uint16_t>(*value) : 0;
}

bool SetExifOrientation(std::span<uint8_t> block, uint16_t orientation) {
  auto tiff = ViewTiff(block);
  if (!tiff) return false;
  auto slot = FindOrientation(*tiff);
  if (!slot) return false;
  for (int i = 0; i < slot->size; ++i) {
    int shift = tiff->bigEndian ? 8 * (slot->size - 1 - i) : 8 * i;
    block[slot->offset + i] = static_cast<uint8_t>((uint32_t{orientation} >> shift) & 0xff);
  }
  return true;
}

}  // namespace codecs
