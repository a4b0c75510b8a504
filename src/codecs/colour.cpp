// Colour described in numbers (primaries, white point, transfer curves) into sRGB: lcms2 builds the source
// profile and one transform, which converts the rows in place as they come from the wrapped decoder.
#include "colour.h"

#include <array>
#include <cmath>
#include <new>
#include <vector>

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

bool IsGray(PixelFormat format) {
  return format == PixelFormat::kGray8 || format == PixelFormat::kGrayAlpha8;
}
bool HasAlpha(PixelFormat format) {
  return format == PixelFormat::kGrayAlpha8 || format == PixelFormat::kRgba8;
}

bool Near(const Chromaticity& a, const Chromaticity& b) {
  return std::fabs(a.x - b.x) <= kPrimariesTolerance && std::fabs(a.y - b.y) <= kPrimariesTolerance;
}

// True when the white is a positive mix of the three primaries, so that they make an RGB-to-XYZ matrix.
bool MakeMatrix(const ColourDescription& d) {
  const Chromaticity* points[] = {&d.white, &d.red, &d.green, &d.blue};
  for (const Chromaticity* p : points) {
    if (!std::isfinite(p->x) || !std::isfinite(p->y)) return false;
  }
  if (d.white.y <= 0 || d.red.y == 0 || d.green.y == 0 || d.blue.y == 0) return false;
  // Columns: each primary's XYZ at Y = 1. Solve m * s = white's XYZ for the primaries' weights s.
  const Chromaticity* primaries[] = {&d.red, &d.green, &d.blue};
  double m[3][3];
  for (int c = 0; c < 3; ++c) {
    const Chromaticity& p = *primaries[c];
    m[0][c] = p.x / p.y;
    m[1][c] = 1;
    m[2][c] = (1 - p.x - p.y) / p.y;
  }
  double w[3] = {d.white.x / d.white.y, 1, (1 - d.white.x - d.white.y) / d.white.y};
  double det = m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) -
               m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
               m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
  if (!std::isfinite(det) || std::fabs(det) < 1e-9) return false;
  for (int c = 0; c < 3; ++c) {
    double replaced[3][3];
    for (int r = 0; r < 3; ++r) {
      for (int k = 0; k < 3; ++k) replaced[r][k] = k == c ? w[r] : m[r][k];
    }
    double detC = replaced[0][0] * (replaced[1][1] * replaced[2][2] - replaced[1][2] * replaced[2][1]) -
                  replaced[0][1] * (replaced[1][0] * replaced[2][2] - replaced[1][2] * replaced[2][0]) +
                  replaced[0][2] * (replaced[1][0] * replaced[2][1] - replaced[1][1] * replaced[2][0]);
    if (!(detC / det > 0)) return false;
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
  plan.primaries = !IsGray(format) && d.hasPrimaries && !srgbPrimaries && MakeMatrix(d);
  // A grey picture has one curve: the green one, which carries most of the light.
  if (IsGray(format)) {
    plan.curves[0] = plan.curves[2] = plan.curves[1];
    plan.gamma[0] = plan.gamma[2] = plan.gamma[1];
  }
  plan.convert = plan.primaries;
  for (Curve curve : plan.curves) plan.convert |= curve != Curve::kSrgb;
  return plan;
}

void IgnoreLcmsError(cmsContext, cmsUInt32Number, const char*) {}

// The parametric type 4 curve: (a x + b)^g above d, c x below; lcms2 gives the inverse of type n as -n.
constexpr cmsFloat64Number kSrgbCurve[5] = {2.4, 1 / 1.055, 0.055 / 1.055, 1 / 12.92, 0.04045};
constexpr cmsFloat64Number kRec709Curve[5] = {1 / 0.45, 1 / 1.099, 0.099 / 1.099, 1 / 4.5, 0.081};

cmsToneCurve* BuildCurve(cmsContext context, Curve curve, double gamma) {
  switch (curve) {
    case Curve::kSrgb: return cmsBuildParametricToneCurve(context, 4, kSrgbCurve);
    case Curve::kRec709: return cmsBuildParametricToneCurve(context, 4, kRec709Curve);
    case Curve::kPower: return cmsBuildGamma(context, gamma);
  }
  return nullptr;
}

cmsUInt32Number LcmsFormat(PixelFormat format) {
  switch (format) {
    case PixelFormat::kGray8: return TYPE_GRAY_8;
    case PixelFormat::kGrayAlpha8: return TYPE_GRAYA_8;
    case PixelFormat::kRgb8: return TYPE_RGB_8;
    case PixelFormat::kRgba8: return TYPE_RGBA_8;
  }
  return 0;
}

using Table = std::array<uint8_t, 256>;

// How the rows are converted. Where each channel depends on itself alone (no primaries to convert, or
// grey), a table per channel gives every sample exactly, at the cost of a look-up; lcms2's own optimised
// 8-bit grey transform is up to 76 levels off in the shadows of steep curves. Otherwise lcms2's transform,
// whose 8-bit matrix road is within one level.
struct Conversion {
  cmsContext context = nullptr;
  cmsHTRANSFORM transform = nullptr;
  Table tables[3];
  Conversion() = default;
  Conversion(const Conversion&) = delete;
  Conversion& operator=(const Conversion&) = delete;
  ~Conversion() {
    if (transform) cmsDeleteTransform(transform);
    if (context) cmsDeleteContext(context);
  }
};

// The curves and profiles a conversion is made from, released once it is made.
struct Parts {
  cmsContext context;
  cmsToneCurve* curves[3] = {};
  cmsToneCurve* toSrgb = nullptr;
  cmsHPROFILE source = nullptr;
  cmsHPROFILE target = nullptr;
  explicit Parts(cmsContext c) : context(c) {}
  Parts(const Parts&) = delete;
  Parts& operator=(const Parts&) = delete;
  ~Parts() {
    if (source) cmsCloseProfile(source);
    if (target) cmsCloseProfile(target);
    for (cmsToneCurve* curve : curves) {
      if (curve) cmsFreeToneCurve(curve);
    }
    if (toSrgb) cmsFreeToneCurve(toSrgb);
  }
};

cmsCIExyY XyY(const Chromaticity& c) { return cmsCIExyY{c.x, c.y, 1}; }

// Prepares `conversion` for `plan`; false when lcms2 cannot build it.
bool Prepare(const Plan& plan, const ColourDescription& d, PixelFormat format, Conversion& conversion) {
  Parts parts(conversion.context);
  for (int c = 0; c < 3; ++c) {
    parts.curves[c] = BuildCurve(parts.context, plan.curves[c], plan.gamma[c]);
    if (!parts.curves[c]) return false;
  }
  if (!plan.primaries) {
    parts.toSrgb = cmsBuildParametricToneCurve(parts.context, -4, kSrgbCurve);
    if (!parts.toSrgb) return false;
    for (int c = 0; c < 3; ++c) {
      for (int value = 0; value < 256; ++value) {
        cmsFloat32Number linear = cmsEvalToneCurveFloat(parts.curves[c], value / 255.0f);
        cmsFloat32Number encoded = cmsEvalToneCurveFloat(parts.toSrgb, linear);
        encoded = encoded < 0 ? 0 : encoded > 1 ? 1 : encoded;
        conversion.tables[c][value] = static_cast<uint8_t>(std::lround(encoded * 255));
      }
    }
    return true;
  }
  cmsCIExyY white = XyY(d.white);
  cmsCIExyYTRIPLE primaries{XyY(d.red), XyY(d.green), XyY(d.blue)};
  parts.source = cmsCreateRGBProfileTHR(parts.context, &white, &primaries, parts.curves);
  parts.target = cmsCreate_sRGBProfileTHR(parts.context);
  if (!parts.source || !parts.target) return false;
  cmsUInt32Number flags = kRenderingFlags | (HasAlpha(format) ? cmsFLAGS_COPY_ALPHA : 0);
  cmsUInt32Number type = LcmsFormat(format);
  conversion.transform =
      cmsCreateTransformTHR(parts.context, parts.source, type, parts.target, type, kRenderingIntent, flags);
  return conversion.transform != nullptr;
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
    if (!conversion_->transform) {
      const Table* tables = conversion_->tables;
      size_t colours = IsGray(info_.format) ? 1 : 3;
      for (size_t i = 0; i < pixelCount; ++i, rows += channels) {
        for (size_t c = 0; c < colours; ++c) rows[c] = tables[c][rows[c]];
      }
      return CodecError::kNone;
    }
    // lcms2 counts pixels in 32 bits; rows in a call never come near that, but split anyway.
    constexpr size_t kPiece = 1u << 24;
    for (size_t done = 0; done < pixelCount; done += kPiece) {
      size_t count = pixelCount - done < kPiece ? pixelCount - done : kPiece;
      uint8_t* at = rows + done * channels;
      cmsDoTransform(conversion_->transform, at, at, static_cast<cmsUInt32Number>(count));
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
  if (conversion) conversion->context = cmsCreateContext(nullptr, nullptr);
  if (!conversion || !conversion->context) {
    decoder.reset();
    return CodecError::kOutOfMemory;
  }
  cmsSetLogErrorHandlerTHR(conversion->context, IgnoreLcmsError);
  // A description that lcms2 cannot make a profile of describes no display: the samples stay as stored.
  if (!Prepare(plan, decoder->metadata().colour, info.format, *conversion)) return CodecError::kNone;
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
