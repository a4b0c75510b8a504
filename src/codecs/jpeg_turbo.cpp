// Placeholder until the Jpeg decoder lands: recognises nothing.
#include "decoders.h"

namespace codecs {

bool SniffJpeg(std::span<const uint8_t>) { return false; }
CodecError OpenJpeg(const Source&, std::unique_ptr<ImageDecoder>&) { return CodecError::kUnsupported; }

}  // namespace codecs
