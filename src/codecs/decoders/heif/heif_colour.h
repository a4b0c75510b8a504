// From the planes a HEIF picture decodes to, to the JPEG's full-range BT.601 4:2:0 YCbCr; and the colour the
// nclx box describes, by its numbers.
#pragma once

#include <libheif/heif.h>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "codec.h"
#include "ycbcr.h"

namespace codecs::heif {

struct NclxFreer {
  void operator()(heif_color_profile_nclx* nclx) const { heif_nclx_color_profile_free(nclx); }
};

// The decoded picture as the YCbCr road reads it: native YCbCr planes (any subsampling), grey, or RGB
// (planar as libheif assembles a grid, or interleaved).
struct Planes {
  enum class Kind { kYcbcr, kGray, kRgb } kind = Kind::kRgb;
  const uint8_t* plane[3] = {};
  size_t stride[3] = {};
  int step = 1;                // bytes from one RGB pixel to the next in each plane
  int shiftX = 1, shiftY = 1;  // chroma subsampling of native YCbCr
  YcbcrMapping mapping;
};

// The mapping from a stream's YCbCr, named by its matrix number, to the JPEG's; false for a matrix not known.
bool MappingFor(int matrix, bool fullRange, YcbcrMapping& mapping);

// Writes luma rows `y0` and `y0 + 1` (when `luma1` is set) and the chroma row between them, `width` pixels.
void FillRowPair(const Planes& planes, uint32_t width, uint32_t y0, uint8_t* luma0, uint8_t* luma1,
                 uint8_t* cbOut, uint8_t* crOut);

// The matrix and range of the nclx colour description that `get` hands out, when it has one.
template <typename Get>
void NclxMatrix(Get&& get, int& matrix, bool& fullRange) {
  heif_color_profile_nclx* raw = nullptr;
  heif_error error = get(&raw);
  std::unique_ptr<heif_color_profile_nclx, NclxFreer> nclx(raw);
  if (error.code != heif_error_Ok || !nclx) return;
  matrix = nclx->matrix_coefficients;
  fullRange = nclx->full_range_flag != 0;
}

// Transfer characteristics, by their number, as the colour description names them; false for those kept as
// stored.
bool DescribeTransfer(int transfer, ColourDescription& colour);

}  // namespace codecs::heif
