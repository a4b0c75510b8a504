// Colour described in numbers (primaries, white point, transfer curves) into sRGB: lcms2 works out the curves
// and the matrix, and the adapter applies them to the rows in place as they come from the wrapped decoder.
#include "colour.h"

#include <array>
#include <cmath>
#include <new>
#include <vector>

#include "lcms_library.h"

namespace codecs {

namespace {

using Transfer = ColourDescription::Transfer;

constexpr Chromaticity kSrgbWhite{0.3127, 0.3290};
constexpr Chromaticity kSrgbRed{0.64, 0.33};
constexpr Chromaticity kSrgbGreen{0.30, 0.60};
constexpr Chromaticity kSrgbBlue{0.15, 0.06};
constexpr double kPrimariesTolerance = 0.001;
// PNG readers take a file exponent of 0.455 +- 0.005 for sRGB; a hair more lets 0.45 itself in.
constexpr double kSrgbFileExponent = 0.455;
constexpr double kSrgbExponentTolerance = 0.005 + 1e-9;

enum class Curve { kSrgb, kPower, kRec709 };

// The conversion a description asks for, with the values that describe nothing already dropped.
struct Plan {
  bool convert = false;
  Curve curves[3] = {Curve::kSrgb, Curve::kSrgb, Curve::kSrgb};
  double gamma[3] = {1, 1, 1};
  bool primaries = false;  // the description's own primaries, not sRGB's
};

bool Near(const Chromaticity& a, const Chromaticity& b) {
  return std::fabs(a.x - b.x) <= kPrimariesTolerance && std::fabs(a.y - b.y) <= kPrimariesTolerance;
}

double Determinant(const double m[3][3]) {
  return m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) -
         m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
         m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
}

// True when the white is a positive mix of the three primaries, so that they make an RGB-to-XYZ matrix.
bool MakesMatrix(const ColourDescription& d) {
  const Chromaticity* points[] = {&d.white, &d.red, &d.green, &d.blue};
  for (const Chromaticity* p : points) {
    if (!std::isfinite(p->x) || !std::isfinite(p->y)) return false;
  }
  if (d.white.y <= 0 || d.red.y == 0 || d.green.y == 0 || d.blue.y == 0) return false;
  // Columns: each primary's XYZ at Y = 1. The weights s in m * s = white come by Cramer's rule.
  const Chromaticity* primaries[] = {&d.red, &d.green, &d.blue};
  double m[3][3];
  for (int c = 0; c < 3; ++c) {
    const Chromaticity& p = *primaries[c];
    m[0][c] = p.x / p.y;
    m[1][c] = 1;
    m[2][c] = (1 - p.x - p.y) / p.y;
  }
  double w[3] = {d.white.x / d.white.y, 1, (1 - d.white.x - d.white.y) / d.white.y};
  double det = Determinant(m);
  if (!std::isfinite(det) || std::fabs(det) < 1e-9) return false;
  for (int c = 0; c < 3; ++c) {
    double replaced[3][3];
    for (int r = 0; r < 3; ++r) {
      for (int k = 0; k < 3; ++k) replaced[r][k] = k == c ? w[r] : m[r][k];
    }
    if (!(Determinant(replaced) / det > 0)) return false;
  }
  return true;
}

Plan MakePlan(const Metadata& metadata, PixelFormat format) {
  Plan plan;
  const ColourDescription& d = metadata.colour;
  if (!metadata.icc.empty() || d.transfer == Transfer::kPq || d.transfer == Transfer::kHlg) return plan;
  for (int c = 0; c < 3; ++c) {
    if (d.transfer == Transfer::kRec709) {
      plan.curves[c] = Curve::kRec709;
    } else if (d.transfer == Transfer::kPower) {
      double gamma = d.gamma[c];
      bool usable = std::isfinite(gamma) && gamma > 0;
      if (usable && std::fabs(1 / gamma - kSrgbFileExponent) > kSrgbExponentTolerance) {
        plan.curves[c] = Curve::kPower;
        plan.gamma[c] = gamma;
      }
    }
  }
  bool srgbPrimaries = Near(d.white, kSrgbWhite) && Near(d.red, kSrgbRed) && Near(d.green, kSrgbGreen) &&
                       Near(d.blue, kSrgbBlue);
  plan.primaries = !IsGrayFormat(format) && d.hasPrimaries && !srgbPrimaries && MakesMatrix(d);
  // A grey picture has one curve: the green one, which carries most of the light.
  if (IsGrayFormat(format)) {
    plan.curves[0] = plan.curves[2] = plan.curves[1];
    plan.gamma[0] = plan.gamma[2] = plan.gamma[1];
  }
  plan.convert = plan.primaries;
  for (Curve curve : plan.curves) plan.convert |= curve != Curve::kSrgb;
  return plan;
}

// The parametric type 4 curve: (a x + b)^g above d, c x below; lcms2 gives the inverse of type n as -n.
constexpr cmsFloat64Number kSrgbCurve[5] = {2.4, 1 / 1.055, 0.055 / 1.055, 1 / 12.92, 0.04045};
constexpr cmsFloat64Number kRec709Curve[5] = {1 / 0.45, 1 / 1.099, 0.099 / 1.099, 1 / 4.5, 0.081};

cmsToneCurve* BuildCurve(const LcmsLibrary& lcms, cmsContext context, Curve curve, double gamma) {
  switch (curve) {
    case Curve::kSrgb: return lcms.cmsBuildParametricToneCurve(context, 4, kSrgbCurve);
    case Curve::kRec709: return lcms.cmsBuildParametricToneCurve(context, 4, kRec709Curve);
    case Curve::kPower: return lcms.cmsBuildGamma(context, gamma);
  }
  return nullptr;
}

using Table = std::array<uint8_t, 256>;
// Steps of linear light between 0 and 1 in the table back to sRGB: fine enough that a step moves the
// darkest sRGB values, where the curve is steepest, by a fifth of a level.
constexpr int kLinearSteps = 16384;

// How the rows are converted, worked out by lcms2 and applied here: its own optimised 8-bit transforms
// run at about 35 million pixels a second, which more than doubles a conversion's time, and its 8-bit grey
// transform is up to 76 levels off in the shadows of steep curves. Where each channel depends on itself
// alone (no primaries to convert, or grey) a table per channel gives the whole conversion exactly;
// otherwise tables into linear light, the 3x3 matrix lcms2's transform applies to linear light, and a fine
// table back to sRGB, within a level of the exact result.
struct Conversion {
  bool matrix = false;
  Table tables[3];
  float toLinear[3][256];
  float rgbToSrgb[3][3];
  std::array<uint8_t, kLinearSteps + 1> toSrgb;
};

// The lcms2 objects a conversion is worked out with, released once it is.
struct Lcms {
  explicit Lcms(const LcmsLibrary& library) : library(library) {}
  const LcmsLibrary& library;
  cmsContext context = nullptr;
  cmsToneCurve* curves[3] = {};
  cmsToneCurve* linear = nullptr;
  cmsToneCurve* toSrgb = nullptr;
  cmsHPROFILE source = nullptr;
  cmsHPROFILE target = nullptr;
  cmsHTRANSFORM transform = nullptr;
  Lcms(const Lcms&) = delete;
  Lcms& operator=(const Lcms&) = delete;
  ~Lcms() {
    if (transform) library.cmsDeleteTransform(transform);
    if (source) library.cmsCloseProfile(source);
    if (target) library.cmsCloseProfile(target);
    for (cmsToneCurve* curve : curves) {
      if (curve) library.cmsFreeToneCurve(curve);
    }
    if (linear) library.cmsFreeToneCurve(linear);
    if (toSrgb) library.cmsFreeToneCurve(toSrgb);
    if (context) library.cmsDeleteContext(context);
  }
};

cmsCIExyY XyY(const Chromaticity& c) { return cmsCIExyY{c.x, c.y, 1}; }

float Clamp(float v) { return !(v > 0) ? 0 : v > 1 ? 1 : v; }

// A sample of 0 to 255, rounded half up as std::lround does; by hand, so that the program needs no maths
// library loaded for it.
uint8_t RoundSample(float value) { return static_cast<uint8_t>(static_cast<double>(value) + 0.5); }

// The matrix lcms2's transform applies to linear light between the stated primaries and sRGB's: what it
// makes of each primary at full strength, with the rendering every conversion uses.
bool BuildMatrix(const ColourDescription& d, Lcms& lcms, Conversion& conversion) {
  cmsToneCurve* linear[3] = {lcms.linear, lcms.linear, lcms.linear};
  cmsCIExyY white = XyY(d.white), srgbWhite = XyY(kSrgbWhite);
  cmsCIExyYTRIPLE primaries{XyY(d.red), XyY(d.green), XyY(d.blue)};
  cmsCIExyYTRIPLE srgbPrimaries{XyY(kSrgbRed), XyY(kSrgbGreen), XyY(kSrgbBlue)};
  const LcmsLibrary& library = lcms.library;
  lcms.source = library.cmsCreateRGBProfileTHR(lcms.context, &white, &primaries, linear);
  lcms.target = library.cmsCreateRGBProfileTHR(lcms.context, &srgbWhite, &srgbPrimaries, linear);
  if (!lcms.source || !lcms.target) return false;
  lcms.transform =
      library.cmsCreateTransformTHR(lcms.context, lcms.source, TYPE_RGB_DBL, lcms.target, TYPE_RGB_DBL,
                                    kRenderingIntent, kRenderingFlags | cmsFLAGS_NOCACHE);
  if (!lcms.transform) return false;
  double unit[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}, images[3][3];
  library.cmsDoTransform(lcms.transform, unit, images, 3);
  for (int row = 0; row < 3; ++row) {
    for (int column = 0; column < 3; ++column) {
      if (!std::isfinite(images[column][row])) return false;
      conversion.rgbToSrgb[row][column] = static_cast<float>(images[column][row]);
    }
  }
  return true;
}

// Works out `conversion` for `plan`; false when lcms2 cannot, or cannot be loaded.
bool Prepare(const Plan& plan, const ColourDescription& d, Conversion& conversion) {
  const LcmsLibrary* library = LoadLcms();
  if (library == nullptr) return false;
  Lcms lcms(*library);
  lcms.context = CreateQuietContext(*library);
  if (!lcms.context) return false;
  for (int c = 0; c < 3; ++c) {
    lcms.curves[c] = BuildCurve(*library, lcms.context, plan.curves[c], plan.gamma[c]);
    if (!lcms.curves[c]) return false;
  }
  lcms.toSrgb = library->cmsBuildParametricToneCurve(lcms.context, -4, kSrgbCurve);
  lcms.linear = library->cmsBuildGamma(lcms.context, 1);
  if (!lcms.toSrgb || !lcms.linear) return false;
  for (int c = 0; c < 3; ++c) {
    for (int value = 0; value < 256; ++value) {
      float linear = library->cmsEvalToneCurveFloat(lcms.curves[c], value / 255.0f);
      conversion.toLinear[c][value] = linear;
      conversion.tables[c][value] =
          RoundSample(Clamp(library->cmsEvalToneCurveFloat(lcms.toSrgb, linear)) * 255);
    }
  }
  if (!plan.primaries) return true;
  for (int step = 0; step <= kLinearSteps; ++step) {
    float encoded =
        Clamp(library->cmsEvalToneCurveFloat(lcms.toSrgb, static_cast<float>(step) / kLinearSteps));
    conversion.toSrgb[step] = RoundSample(encoded * 255);
  }
  conversion.matrix = true;
  return BuildMatrix(d, lcms, conversion);
}

class SrgbConverter final : public ImageDecoder {
 public:
  // Takes its parts by reference, so that nothing is moved from the caller when allocation fails.
  SrgbConverter(std::unique_ptr<ImageDecoder>& inner, std::unique_ptr<Conversion>& conversion,
                std::vector<uint8_t>& exif)
      : inner_(std::move(inner)), conversion_(std::move(conversion)) {
    info_ = inner_->info();
    metadata_.exif = std::move(exif);
  }

  CodecError ReadRows(uint8_t* rows, uint32_t rowCount) override {
    if (CodecError error = inner_->ReadRows(rows, rowCount); error != CodecError::kNone) return error;
    size_t channels = static_cast<size_t>(ChannelCount(info_.format));
    size_t pixelCount = size_t{info_.width} * rowCount;
    const Conversion& conversion = *conversion_;
    // Where red and blue sit in a pixel; a fourth byte (alpha, or nothing) is left alone.
    size_t redAt = IsBlueFirst(info_.format) ? 2 : 0, blueAt = 2 - redAt;
    if (!conversion.matrix) {
      if (IsGrayFormat(info_.format)) {
        for (size_t i = 0; i < pixelCount; ++i, rows += channels) rows[0] = conversion.tables[0][rows[0]];
        return CodecError::kNone;
      }
      for (size_t i = 0; i < pixelCount; ++i, rows += channels) {
        rows[redAt] = conversion.tables[0][rows[redAt]];
        rows[1] = conversion.tables[1][rows[1]];
        rows[blueAt] = conversion.tables[2][rows[blueAt]];
      }
      return CodecError::kNone;
    }
    // Kept in locals: stores through the byte pointer could otherwise alias them and force reloads.
    const float(*toLinear)[256] = conversion.toLinear;
    const uint8_t* toSrgb = conversion.toSrgb.data();
    const auto& m = conversion.rgbToSrgb;
    float m00 = m[0][0], m01 = m[0][1], m02 = m[0][2], m10 = m[1][0], m11 = m[1][1], m12 = m[1][2],
          m20 = m[2][0], m21 = m[2][1], m22 = m[2][2];
    auto encode = [toSrgb](float linear) {
      return toSrgb[static_cast<int>(Clamp(linear) * kLinearSteps + 0.5f)];
    };
    for (size_t i = 0; i < pixelCount; ++i, rows += channels) {
      float r = toLinear[0][rows[redAt]], g = toLinear[1][rows[1]], b = toLinear[2][rows[blueAt]];
      uint8_t red = encode(m00 * r + m01 * g + m02 * b);
      uint8_t green = encode(m10 * r + m11 * g + m12 * b);
      uint8_t blue = encode(m20 * r + m21 * g + m22 * b);
      rows[redAt] = red;
      rows[1] = green;
      rows[blueAt] = blue;
    }
    return CodecError::kNone;
  }

 private:
  std::unique_ptr<ImageDecoder> inner_;
  std::unique_ptr<Conversion> conversion_;
};

}  // namespace

bool NeedsColourConversion(const Metadata& metadata, PixelFormat format) {
  return MakePlan(metadata, format).convert;
}

CodecError ConvertColourToSrgb(std::unique_ptr<ImageDecoder>& decoder) {
  const ImageInfo& info = decoder->info();
  Plan plan = MakePlan(decoder->metadata(), info.format);
  if (!plan.convert) return CodecError::kNone;
  std::unique_ptr<Conversion> conversion(new (std::nothrow) Conversion);
  if (!conversion) {
    decoder.reset();
    return CodecError::kOutOfMemory;
  }
  // A description that lcms2 cannot make a profile of describes no display: the samples stay as stored.
  if (!Prepare(plan, decoder->metadata().colour, *conversion)) return CodecError::kNone;
  // The rows are sRGB once converted: the converter's metadata keeps only the EXIF block.
  std::vector<uint8_t> exif;
  try {
    exif = decoder->metadata().exif;
  } catch (const std::bad_alloc&) {
    decoder.reset();
    return CodecError::kOutOfMemory;
  }
  std::unique_ptr<ImageDecoder> converter(new (std::nothrow) SrgbConverter(decoder, conversion, exif));
  if (!converter) {
    decoder.reset();
    return CodecError::kOutOfMemory;
  }
  decoder = std::move(converter);
  return CodecError::kNone;
}

}  // namespace codecs
