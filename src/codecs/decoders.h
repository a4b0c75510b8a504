// Each format's sniff and open, as the registry lists them.
#pragma once

#include <memory>
#include <span>

#include "codec.h"

namespace codecs {

#define TOJPEG_DECLARE_DECODER(Name)               \
  bool Sniff##Name(std::span<const uint8_t> head); \
  CodecError Open##Name(const Source& source, std::unique_ptr<ImageDecoder>& decoder);

TOJPEG_DECLARE_DECODER(Png)
TOJPEG_DECLARE_DECODER(Jpeg)
TOJPEG_DECLARE_DECODER(Gif)
TOJPEG_DECLARE_DECODER(Webp)
TOJPEG_DECLARE_DECODER(Tiff)
TOJPEG_DECLARE_DECODER(Heif)
TOJPEG_DECLARE_DECODER(Bmp)
TOJPEG_DECLARE_DECODER(Ico)

#undef TOJPEG_DECLARE_DECODER

}  // namespace codecs
