// Placeholder until the Webp decoder lands: recognises nothing.
#include "decoders.h"

namespace codecs {

bool SniffWebp(std::span<const uint8_t>) { return false; }
CodecError OpenWebp(const Source&, std::unique_ptr<ImageDecoder>&) { return CodecError::kUnsupported; }

}  // namespace codecs
