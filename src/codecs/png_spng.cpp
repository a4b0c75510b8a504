// Placeholder until the Png decoder lands: recognises nothing.
#include "decoders.h"

namespace codecs {

bool SniffPng(std::span<const uint8_t>) { return false; }
CodecError OpenPng(const Source&, std::unique_ptr<ImageDecoder>&) { return CodecError::kUnsupported; }

}  // namespace codecs
