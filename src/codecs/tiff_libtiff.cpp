// Placeholder until the Tiff decoder lands: recognises nothing.
#include "decoders.h"

namespace codecs {

bool SniffTiff(std::span<const uint8_t>) { return false; }
CodecError OpenTiff(const Source&, std::unique_ptr<ImageDecoder>&) { return CodecError::kUnsupported; }

}  // namespace codecs
