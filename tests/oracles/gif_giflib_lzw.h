// The GIF decoder with giflib decoding the frame's LZW data, as it did before our own decoder took that
// over: the oracle the tests and the differential fuzzer hold our LZW decoding to.
#pragma once

#include <memory>

#include "codec.h"

namespace codecs {

CodecError OpenGifWithGiflibLzw(const Source& source, const DecoderOptions& options,
                                std::unique_ptr<ImageDecoder>& decoder);

}  // namespace codecs
