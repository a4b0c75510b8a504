// What a PNG file starts with: its eight-byte signature.
#include <algorithm>
#include <array>

#include "decoders.h"

namespace codecs {

bool SniffPng(std::span<const uint8_t> head) {
  constexpr std::array<uint8_t, 8> kSignature = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  return head.size() >= kSignature.size() && std::equal(kSignature.begin(), kSignature.end(), head.begin());
}

}  // namespace codecs
