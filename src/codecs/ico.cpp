// Placeholder until the Ico decoder lands: recognises nothing.
#include "decoders.h"

namespace codecs {

bool SniffIco(std::span<const uint8_t>) { return false; }
CodecError OpenIco(const Source&, std::unique_ptr<ImageDecoder>&) { return CodecError::kUnsupported; }

}  // namespace codecs
