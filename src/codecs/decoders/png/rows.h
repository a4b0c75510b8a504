// A PNG's scanlines: unfiltering, the Adam7 passes, and the conversion of a row in the file's layout to the
// decoder's 8-bit pixels.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "ancillary_chunks.h"
#include "chunk_reader.h"
#include "codec.h"

namespace codecs::png {

// Unfilters a scanline in place. `previous` is the row above; `bytes` the row's length and `pixel` the bytes
// a pixel takes (1 for fewer than 8 bits). Rows have a few bytes to spare after them, which a pixel of 3 or
// 6 bytes is read with.
void Unfilter(uint8_t filter, uint8_t* row, const uint8_t* previous, size_t bytes, size_t pixel);
// The first row of a pass, which has zeros above it.
void UnfilterFirstRow(uint8_t filter, uint8_t* row, size_t bytes, size_t pixel);

inline constexpr uint32_t kAdam7XStart[7] = {0, 4, 0, 2, 0, 1, 0};
inline constexpr uint32_t kAdam7YStart[7] = {0, 0, 4, 0, 2, 0, 1};
inline constexpr uint32_t kAdam7XStep[7] = {8, 8, 4, 4, 2, 2, 1};
inline constexpr uint32_t kAdam7YStep[7] = {8, 8, 8, 4, 4, 2, 2};

struct Pass {
  uint32_t width = 0, height = 0;
  size_t bytes = 0;  // a scanline's, without its filter byte
};

// Places a pass's row of `count` pixels of `channels` bytes into the frame, `step` bytes apart.
void ScatterRow(const uint8_t* pixels, uint32_t count, size_t channels, uint8_t* out, size_t step);

// From rows in the file's layout to the output format: 16-bit samples rounded, small ones scaled, palettes
// looked up, a colour key made alpha.
class RowConverter {
 public:
  // Chooses the output format for the header and the chunks kept: grey stays grey, and alpha is there
  // only when the file has some.
  PixelFormat Prepare(const Header& header, const PixelChunks& chunks);
  // Converts `count` pixels of a scanline.
  void Convert(const uint8_t* in, uint32_t count, uint8_t* out) const;

 private:
  struct Keys {
    uint16_t gray = 0, red = 0, green = 0, blue = 0;
  };
  uint8_t depth_ = 8, colorType_ = kGray;
  PixelFormat format_ = PixelFormat::kGray8;
  bool hasKey_ = false;
  Keys keys_;
  std::array<std::array<uint8_t, 4>, 256> palette_{};  // RGBA; indices past the palette read as opaque black
  std::array<uint8_t, 256> smallScale_{};              // samples of fewer than 8 bits to 8
};

}  // namespace codecs::png
