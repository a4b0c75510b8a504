// From a decoder's own YCbCr samples to the full-range BT.601 YCbCr that a JPEG stores, for the decoders
// that hand the encoder planes instead of RGB rows.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace codecs {

inline uint8_t Clamp8(int32_t value) { return uint8_t(std::clamp(value, 0, 255)); }

// Source YCbCr to full-range BT.601 YCbCr is linear: Y' = Y scaled plus some chroma, C' = a mix of the
// chroma. The weights are fixed point with 16 fraction bits.
struct YcbcrMapping {
  bool identity = true;
  int32_t yBlack = 0;  // 16 for limited range
  int32_t yGain = 1 << 16, cbToY = 0, crToY = 0;
  int32_t cbToCb = 1 << 16, crToCb = 0, cbToCr = 0, crToCr = 1 << 16;

  // For a source matrix with luma weights `kr` and `kb` for red and blue.
  static YcbcrMapping Make(double kr, double kb, bool fullRange) {
    YcbcrMapping mapping;
    double yScale = fullRange ? 1 : 255.0 / 219, cScale = fullRange ? 1 : 255.0 / 224;
    // Columns: what one unit of Y, Cb and Cr of the source becomes.
    double out[3][3];
    for (int column = 0; column < 3; ++column) {
      double y = column == 0 ? yScale : 0, cb = column == 1 ? cScale : 0, cr = column == 2 ? cScale : 0;
      double kg = 1 - kr - kb;
      double r = y + 2 * (1 - kr) * cr, b = y + 2 * (1 - kb) * cb;
      double g = (y - kr * r - kb * b) / kg;
      double y601 = 0.299 * r + 0.587 * g + 0.114 * b;
      out[0][column] = y601;
      out[1][column] = (b - y601) / (2 * (1 - 0.114));
      out[2][column] = (r - y601) / (2 * (1 - 0.299));
    }
    auto fixed = [](double value) { return int32_t(std::lround(value * 65536)); };
    mapping.yBlack = fullRange ? 0 : 16;
    mapping.yGain = fixed(out[0][0]), mapping.cbToY = fixed(out[0][1]), mapping.crToY = fixed(out[0][2]);
    mapping.cbToCb = fixed(out[1][1]), mapping.crToCb = fixed(out[1][2]);
    mapping.cbToCr = fixed(out[2][1]), mapping.crToCr = fixed(out[2][2]);
    mapping.identity = fullRange && mapping.yGain == 1 << 16 && mapping.cbToY == 0 && mapping.crToY == 0 &&
                       mapping.cbToCb == 1 << 16 && mapping.crToCb == 0 && mapping.cbToCr == 0 &&
                       mapping.crToCr == 1 << 16;
    return mapping;
  }
  uint8_t Luma(int y, int cb, int cr) const {
    return Clamp8((yGain * (y - yBlack) + cbToY * (cb - 128) + crToY * (cr - 128) + (1 << 15)) >> 16);
  }
  uint8_t Cb(int cb, int cr) const {
    return Clamp8(128 + ((cbToCb * (cb - 128) + crToCb * (cr - 128) + (1 << 15)) >> 16));
  }
  uint8_t Cr(int cb, int cr) const {
    return Clamp8(128 + ((cbToCr * (cb - 128) + crToCr * (cr - 128) + (1 << 15)) >> 16));
  }
};

}  // namespace codecs
