// How a colour-managed viewer shows a picture whose file states its colour in numbers: the statement read
// from the file's own bytes and its conversion to sRGB worked out in floating point, apart from the program's
// own colour code, as the tests' reference.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace testing_support {

struct StatedColour {
  enum class Curve { kSrgb, kPower, kRec709 };
  Curve curves[3] = {Curve::kSrgb, Curve::kSrgb, Curve::kSrgb};
  double gamma[3] = {1, 1, 1};  // kPower: linear light = sample ^ gamma
  bool hasPrimaries = false;    // false: sRGB's
  double white[2] = {0.3127, 0.3290};
  double red[2] = {0.64, 0.33};
  double green[2] = {0.30, 0.60};
  double blue[2] = {0.15, 0.06};
};

// A power curve within the tolerance PNG readers use of sRGB's 2.2 (a file exponent of 0.45 to 0.46) counts
// as the sRGB curve.
StatedColour::Curve CurveOfGamma(double gamma);

// What a PNG's chunks say: an iCCP or sRGB chunk means the samples are shown as stored (the default); else
// cHRM gives the primaries when they make a matrix, and gAMA the curve unless it is 0.
StatedColour PngStatedColour(const std::vector<uint8_t>& png);

// What a BMP's V4 or V5 header says: only calibrated RGB changes anything. Its endpoints give the primaries'
// chromaticities, the white is D65, and each non-zero 16.16 gamma its channel's curve.
StatedColour BmpStatedColour(const std::vector<uint8_t>& bmp);

// True when `stated` shows the samples as they are stored.
bool ShowsAsStored(const StatedColour& stated);

// Converts `count` pixels of `channels` 8-bit samples (grey, grey and alpha, RGB, RGBA) in place to what the
// viewer shows in sRGB; alpha is left alone and grey stays grey.
void ShowInSrgb(const StatedColour& stated, uint8_t* pixels, size_t count, int channels);

}  // namespace testing_support
