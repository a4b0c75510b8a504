// The bitmap decoder's entry points for the icon decoder: a bitmap as an icon entry stores it.
#pragma once

#include <cstdint>
#include <memory>

#include "codec.h"

namespace codecs {

// What an icon entry's bitmap header says, for choosing among the entries.
struct IconDibFacts {
  uint32_t width = 0;
  uint32_t height = 0;  // the picture's rows, half the header's height field
  int bitCount = 0;
};

// Reads the header of the bitmap that starts at offset 0 of `source` (no file header before it), checking
// that its header and palette lie inside `source`.
CodecError ProbeIconDib(const Source& source, const DecodeLimits& limits, IconDibFacts& facts);

// Opens that bitmap. Its height field counts two bitmaps: the colour one, then a 1-bit mask (rows padded to
// 32 bits, a set bit marks a transparent pixel). A 32-bit bitmap whose fourth bytes are not all zero carries
// its own alpha and the mask is ignored; otherwise the mask gives the transparency. The decoder keeps its own
// copy of `source`.
CodecError OpenIconDib(const Source& source, const DecoderOptions& options,
                       std::unique_ptr<ImageDecoder>& decoder);

}  // namespace codecs
