// HEIF files written box by box for the tests: image items whose data sits in the meta box's idat, each with
// its declared size, so that a test can state a canvas, a grid or an item table exactly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace testing_support {

using Bytes = std::vector<uint8_t>;

// `value` as `size` big-endian bytes, and a box's four-character type, appended to `out`.
void Put(Bytes& out, uint64_t value, int size);
void PutType(Bytes& out, const char* type);

// A box of `type` around `payload`; a full box, with its version and flags, when `version` is not negative.
Bytes Box(const char* type, const Bytes& payload, int version = -1, uint32_t flags = 0);

struct ItemSpec {
  uint16_t id;
  const char* type;
  Bytes data;
  uint32_t width, height;  // the declared size (ispe)
  bool hidden = false;
  std::vector<uint16_t> derivedFrom = {};  // dimg references
};

// An overlay's data: a 32-bit canvas of `width` x `height` and `images` offsets; a grid's: one tile.
Bytes OverlayData(uint32_t width, uint32_t height, size_t images);
Bytes GridData(uint32_t width, uint32_t height);

// The meta box's payload (its version and flags, then its boxes) for `items`, of which `primary` is the
// primary item.
Bytes MakeMetaPayload(const std::vector<ItemSpec>& items, uint16_t primary);

// A whole file: ftyp, then the meta box of `items`.
Bytes MakeHeif(const std::vector<ItemSpec>& items, uint16_t primary);

}  // namespace testing_support
