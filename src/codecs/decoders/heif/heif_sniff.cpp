// What a HEIF or AVIF file starts with: an ftyp box naming a brand of still images or sequences.
#include <algorithm>
#include <array>
#include <cstring>

#include "byte_order.h"
#include "decoders.h"

namespace codecs {

namespace {

constexpr std::array<const char*, 13> kHeifBrands = {"heic", "heix", "hevc", "hevx", "heim", "heis", "hevm",
                                                     "hevs", "mif1", "msf1", "mif2", "avif", "avis"};

}  // namespace

bool SniffHeif(std::span<const uint8_t> head) {
  if (head.size() < 12 || std::memcmp(head.data() + 4, "ftyp", 4) != 0) return false;
  size_t boxSize = Be32(head.data());
  size_t end = std::min(boxSize, head.size());
  auto named = [&](size_t at) {
    return std::any_of(kHeifBrands.begin(), kHeifBrands.end(),
                       [&](const char* brand) { return std::memcmp(head.data() + at, brand, 4) == 0; });
  };
  // The major brand, then the compatible brands after the minor version.
  if (named(8)) return true;
  for (size_t at = 16; at + 4 <= end; at += 4) {
    if (named(at)) return true;
  }
  return false;
}

}  // namespace codecs
