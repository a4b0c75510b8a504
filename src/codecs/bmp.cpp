// Placeholder until the Bmp decoder lands: recognises nothing.
#include "decoders.h"

namespace codecs {

bool SniffBmp(std::span<const uint8_t>) { return false; }
CodecError OpenBmp(const Source&, std::unique_ptr<ImageDecoder>&) { return CodecError::kUnsupported; }

}  // namespace codecs
