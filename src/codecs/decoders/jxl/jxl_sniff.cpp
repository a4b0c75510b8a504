// What a JPEG XL file starts with: a bare codestream's signature, or the container's signature box.
#include <cstring>

#include "decoders.h"

namespace codecs {

bool SniffJxl(std::span<const uint8_t> head) {
  static constexpr uint8_t kCodestream[] = {0xFF, 0x0A};
  static constexpr uint8_t kContainer[] = {0, 0, 0, 0x0C, 'J', 'X', 'L', ' ', 0x0D, 0x0A, 0x87, 0x0A};
  auto startsWith = [&](const uint8_t* signature, size_t length) {
    return head.size() >= length && std::memcmp(head.data(), signature, length) == 0;
  };
  return startsWith(kCodestream, sizeof kCodestream) || startsWith(kContainer, sizeof kContainer);
}

}  // namespace codecs
