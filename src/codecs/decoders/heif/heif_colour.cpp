// The HEIF decoder's planes to the JPEG's YCbCr, and the nclx box's colour in ColourDescription's terms.
#include "heif_colour.h"

#include <cmath>
#include <cstring>

namespace codecs::heif {

namespace {

// The luma weights of red and blue in the YCbCr matrices named by number, as libheif reads them.
bool MatrixWeights(int matrix, double& kr, double& kb) {
  // Green's weight is not returned because the three add up to 1: for BT.601 it is 1 - 0.299 -
  // 0.114 = 0.587. Unspecified counts as BT.601, and numbers without a case are refused.
  switch (matrix) {
    case heif_matrix_coefficients_ITU_R_BT_709_5: kr = 0.2126, kb = 0.0722; return true;
    case heif_matrix_coefficients_unspecified:
    case heif_matrix_coefficients_ITU_R_BT_470_6_System_B_G:
    case heif_matrix_coefficients_ITU_R_BT_601_6: kr = 0.299, kb = 0.114; return true;
    case heif_matrix_coefficients_US_FCC_T47: kr = 0.30, kb = 0.11; return true;
    case heif_matrix_coefficients_SMPTE_240M: kr = 0.212, kb = 0.087; return true;
    case heif_matrix_coefficients_ITU_R_BT_2020_2_non_constant_luminance:
      kr = 0.2627, kb = 0.0593;
      return true;
    default: return false;
  }
}

}  // namespace

// `mapping` is left untouched on false, and the decoder's DecodePlanes then falls back to
// libheif's RGB for a grey picture.
bool MappingFor(int matrix, bool fullRange, YcbcrMapping& mapping) {
  double kr = 0, kb = 0;
  if (!MatrixWeights(matrix, kr, kb)) return false;
  mapping = YcbcrMapping::Make(kr, kb, fullRange);
  return true;
}

namespace {

// Full-range BT.601, as libjpeg converts RGB.
uint8_t RgbLuma(int r, int g, int b) { return uint8_t((19595 * r + 38470 * g + 7471 * b + 32768) >> 16); }

}  // namespace

// `y0` must be even, because with 4:2:0 input the chroma row y0 / 2 has to serve both luma rows.
// `luma1` is null for the last row of a picture of odd height. Chroma rows are rounded up: a width
// of 5 writes 3 samples to each.
void FillRowPair(const Planes& planes, uint32_t width, uint32_t y0, uint8_t* luma0, uint8_t* luma1,
                 uint8_t* cbOut, uint8_t* crOut) {
  const uint32_t chromaWidth = (width + 1) / 2;
  uint8_t* luma[2] = {luma0, luma1};
  const int rows = luma1 ? 2 : 1;
  switch (planes.kind) {
    case Planes::Kind::kGray: {
      const YcbcrMapping& map = planes.mapping;
      for (int r = 0; r < rows; ++r) {
        const uint8_t* in = planes.plane[0] + size_t(y0 + r) * planes.stride[0];
        if (map.identity) {
          std::memcpy(luma[r], in, width);
        } else {
          // Grey has no chroma planes, so the neutral value 128 stands for both.
          for (uint32_t x = 0; x < width; ++x) luma[r][x] = map.Luma(in[x], 128, 128);
        }
      }
      std::memset(cbOut, 128, chromaWidth);
      std::memset(crOut, 128, chromaWidth);
      return;
    }
    case Planes::Kind::kYcbcr: {
      const YcbcrMapping& map = planes.mapping;
      const int sx = planes.shiftX, sy = planes.shiftY;
      // `y` is a luma row: with sy 1, rows 6 and 7 both lead to chroma row 3.
      auto chromaRow = [&](int c, uint32_t y) {
        return planes.plane[c] + size_t(y >> sy) * planes.stride[c];
      };
      // Samples already in the output's matrix, range and subsampling are copied as they are.
      if (map.identity && sx == 1 && sy == 1) {
        for (int r = 0; r < rows; ++r)
          std::memcpy(luma[r], planes.plane[0] + size_t(y0 + r) * planes.stride[0], width);
        std::memcpy(cbOut, chromaRow(1, y0), chromaWidth);
        std::memcpy(crOut, chromaRow(2, y0), chromaWidth);
        return;
      }
      for (int r = 0; r < rows; ++r) {
        const uint8_t* in = planes.plane[0] + size_t(y0 + r) * planes.stride[0];
        const uint8_t* cb = chromaRow(1, y0 + r);
        const uint8_t* cr = chromaRow(2, y0 + r);
        // Luma needs the pixel's chroma too, since a change of matrix weights moves brightness
        // between the three components. Subsampled chroma is repeated, not interpolated.
        for (uint32_t x = 0; x < width; ++x) luma[r][x] = map.Luma(in[x], cb[x >> sx], cr[x >> sx]);
      }
      // Each output chroma sample is the mean of the source samples that the 2x2 block of pixels uses.
      const int chromaRows = sy == 0 ? rows : 1;
      for (uint32_t cx = 0; cx < chromaWidth; ++cx) {
        // At the right edge of an odd width the block has one column: for width 5 and cx 2, column
        // 5 does not exist.
        const int columns = sx == 0 && 2 * cx + 1 < width ? 2 : 1;
        int cbSum = 0, crSum = 0;
        for (int r = 0; r < chromaRows; ++r) {
          const uint8_t* cb = chromaRow(1, y0 + r);
          const uint8_t* cr = chromaRow(2, y0 + r);
          for (int c = 0; c < columns; ++c) {
            uint32_t at = sx == 0 ? 2 * cx + c : cx;
            cbSum += cb[at], crSum += cr[at];
          }
        }
        const int count = chromaRows * columns;
        // Adding half the count rounds to nearest: 100, 100, 101, 101 add up to 402, and (402 + 2)
        // / 4 gives 101. With a count of 1 the sample passes unchanged.
        int cb = (cbSum + count / 2) / count, cr = (crSum + count / 2) / count;
        // Each output takes both averaged inputs, so cb and cr are both finished before either is
        // mapped.
        cbOut[cx] = map.Cb(cb, cr);
        crOut[cx] = map.Cr(cb, cr);
      }
      return;
    }
    case Planes::Kind::kRgb: {
      const int step = planes.step;
      const uint8_t* in[2][3];
      for (int r = 0; r < rows; ++r) {
        // For interleaved pixels the decoder sets the three plane pointers one byte apart with a
        // step of 3 or 4; for planar RGB the step is 1. The same indexing reads both.
        for (int c = 0; c < 3; ++c) in[r][c] = planes.plane[c] + size_t(y0 + r) * planes.stride[c];
        for (uint32_t x = 0; x < width; ++x) {
          size_t at = size_t(x) * step;
          // The weights in RgbLuma add up to 65536, so white stays 255 and the result always fits
          // a byte.
          luma[r][x] = RgbLuma(in[r][0][at], in[r][1][at], in[r][2][at]);
        }
      }
      for (uint32_t cx = 0; cx < chromaWidth; ++cx) {
        const int columns = 2 * cx + 1 < width ? 2 : 1;
        int sum[3] = {0, 0, 0};
        for (int r = 0; r < rows; ++r) {
          for (int c = 0; c < columns; ++c) {
            size_t at = size_t(2 * cx + c) * step;
            for (int k = 0; k < 3; ++k) sum[k] += in[r][k][at];
          }
        }
        const int count = rows * columns;
        // The chroma of the block's mean colour, which is the mean of its pixels' chroma.
        int cb = -11059 * sum[0] - 21709 * sum[1] + 32768 * sum[2];
        // Each row of weights adds up to 0, so a grey block gives exactly 128. The largest sum,
        // 32768 * 4 * 255, is about 33 million and fits an int.
        int cr = 32768 * sum[0] - 27439 * sum[1] - 5329 * sum[2];
        // Dividing once, after summing, avoids rounding twice. Four pure blue pixels give 33423360
        // / 262144 = 127.5, which rounds to 128 and makes 256, one more than a byte holds; hence
        // the clamp.
        cbOut[cx] = Clamp8(128 + int(std::lround(double(cb) / (65536.0 * count))));
        crOut[cx] = Clamp8(128 + int(std::lround(double(cr) / (65536.0 * count))));
      }
      return;
    }
  }
}

// On false `colour` is left as it was, so a caller may ignore the result, as ReadColourDescription
// does.
bool DescribeTransfer(int transfer, ColourDescription& colour) {
  auto power = [&](double gamma) {
    colour.transfer = ColourDescription::Transfer::kPower;
    colour.gamma[0] = colour.gamma[1] = colour.gamma[2] = gamma;
  };
  switch (transfer) {
    // These four numbers name the same curve, so they share one description.
    case heif_transfer_characteristic_ITU_R_BT_709_5:
    case heif_transfer_characteristic_ITU_R_BT_601_6:
    case heif_transfer_characteristic_ITU_R_BT_2020_2_10bit:
    case heif_transfer_characteristic_ITU_R_BT_2020_2_12bit:
      colour.transfer = ColourDescription::Transfer::kRec709;
      return true;
    case heif_transfer_characteristic_ITU_R_BT_470_6_System_M: power(2.2); return true;
    case heif_transfer_characteristic_ITU_R_BT_470_6_System_B_G: power(2.8); return true;
    // Linear light is a power curve with exponent 1 and needs no kind of its own.
    case heif_transfer_characteristic_linear: power(1); return true;
    case heif_transfer_characteristic_ITU_R_BT_2100_0_PQ:
      colour.transfer = ColourDescription::Transfer::kPq;
      return true;
    case heif_transfer_characteristic_ITU_R_BT_2100_0_HLG:
      colour.transfer = ColourDescription::Transfer::kHlg;
      return true;
    default: return false;  // sRGB, unspecified, and curves we do not convert: the samples are kept as stored
  }
}

}  // namespace codecs::heif
