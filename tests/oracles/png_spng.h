// The libspng-based PNG decoder, the oracle for our own (not part of the product).
#pragma once

#include <memory>

#include "codec.h"

namespace codecs {

CodecError OpenPngWithSpng(const Source& source, const DecoderOptions& options,
                           std::unique_ptr<ImageDecoder>& decoder);

}  // namespace codecs
