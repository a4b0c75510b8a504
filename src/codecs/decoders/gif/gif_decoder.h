// The GIF decoder with another LZW decoding in place of its own: the way the tests' oracle holds our LZW
// decoding to giflib's (tests/oracles). The program never passes one.
#pragma once

#include <cstdint>
#include <memory>

#include "codec.h"

struct GifFileType;

namespace codecs {

// Decodes the current frame's palette indices, `height` rows of `width` one after another at `rows`; false
// when the reader reports an error, which the decoder then reads from `gif`.
using GifRowReader = bool (*)(GifFileType* gif, uint8_t* rows, int width, int height);

// OpenGif, but the frame's LZW data is decoded by `readRows`.
CodecError OpenGifWithRowReader(const Source& source, const DecoderOptions& options, GifRowReader readRows,
                                std::unique_ptr<ImageDecoder>& decoder);

}  // namespace codecs
