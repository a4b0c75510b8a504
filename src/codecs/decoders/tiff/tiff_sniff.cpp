// What a TIFF file starts with: the byte order, then 42 (or 43 for BigTIFF) in it.
#include "decoders.h"

namespace codecs {

bool SniffTiff(std::span<const uint8_t> head) {
  if (head.size() < 4) return false;
  bool little = head[0] == 'I' && head[1] == 'I' && (head[2] == 42 || head[2] == 43) && head[3] == 0;
  bool big = head[0] == 'M' && head[1] == 'M' && head[2] == 0 && (head[3] == 42 || head[3] == 43);
  return little || big;
}

}  // namespace codecs
