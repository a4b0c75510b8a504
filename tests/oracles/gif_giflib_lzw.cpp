// giflib's own LZW decoding of a GIF frame, row after row, under our GIF decoder.
#include "gif_giflib_lzw.h"

#include <gif_lib.h>

#include "gif/gif_decoder.h"

namespace codecs {

namespace {

bool ReadRowsWithGiflib(GifFileType* gif, uint8_t* rows, int width, int height) {
  for (int row = 0; row < height; ++row) {
    if (DGifGetLine(gif, rows + size_t(row) * size_t(width), width) == GIF_ERROR) return false;
  }
  return true;
}

}  // namespace

CodecError OpenGifWithGiflibLzw(const Source& source, const DecoderOptions& options,
                                std::unique_ptr<ImageDecoder>& decoder) {
  return OpenGifWithRowReader(source, options, ReadRowsWithGiflib, decoder);
}

}  // namespace codecs
