// Placeholder until the Heif decoder lands: recognises nothing.
#include "decoders.h"

namespace codecs {

bool SniffHeif(std::span<const uint8_t>) { return false; }
CodecError OpenHeif(const Source&, std::unique_ptr<ImageDecoder>&) { return CodecError::kUnsupported; }

}  // namespace codecs
