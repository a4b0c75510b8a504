// Placeholder until the Gif decoder lands: recognises nothing.
#include "decoders.h"

namespace codecs {

bool SniffGif(std::span<const uint8_t>) { return false; }
CodecError OpenGif(const Source&, std::unique_ptr<ImageDecoder>&) { return CodecError::kUnsupported; }

}  // namespace codecs
