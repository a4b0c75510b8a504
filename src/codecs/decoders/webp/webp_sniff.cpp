// What a WebP file starts with: a RIFF header of form WEBP.
#include <cstring>

#include "decoders.h"

namespace codecs {

bool SniffWebp(std::span<const uint8_t> head) {
  return head.size() >= 12 && std::memcmp(head.data(), "RIFF", 4) == 0 &&
         std::memcmp(head.data() + 8, "WEBP", 4) == 0;
}

}  // namespace codecs
