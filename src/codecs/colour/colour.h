// Colour that a file describes in numbers, turned into sRGB with lcms2 as the rows pass.
#pragma once

#include <lcms2.h>

#include <memory>

#include "codec.h"

namespace codecs {

// How every conversion into sRGB renders, from a CMYK profile as from colour described in numbers. The
// perceptual intent is what a profile's maker built for showing its colours on another medium; for the
// matrix profiles built from numbers every intent but the absolute one gives the same result. Black-point
// compensation maps a source's darkest black (a print's ink black) onto sRGB's black, so shadows keep their
// detail instead of turning grey or being crushed.
inline constexpr cmsUInt32Number kRenderingIntent = INTENT_PERCEPTUAL;
inline constexpr cmsUInt32Number kRenderingFlags = cmsFLAGS_BLACKPOINTCOMPENSATION;

// What a picture's rows look like once its colour description is honoured:
// - an ICC profile: kept as stored (the profile goes into the JPEG);
// - PQ or HLG transfers: kept as stored, primaries and all; showing HDR in sRGB needs a tone mapping that
//   no file states;
// - otherwise the description, where it differs from sRGB in something that shows, is converted to sRGB.
//   Values that describe no display are ignored: a gamma that is not a positive number, primaries whose
//   white is not a positive mix of them. A power curve whose exponent is within the tolerance PNG readers
//   use of 2.2 (a file exponent of 0.455 +- 0.005) is the sRGB curve as writers approximate it, and
//   primaries within 0.001 of sRGB's are sRGB's. Grey pictures stay grey: only their curve is converted.
bool NeedsColourConversion(const Metadata& metadata, PixelFormat format);

// Puts an adapter in front of `decoder` that hands out its rows converted to sRGB, when its colour
// description needs converting; otherwise leaves `decoder` as it is. The adapter offers rows only (neither
// of the faster roads), keeps alpha as it is, and its metadata describes sRGB. kOutOfMemory, with `decoder`
// released, when the adapter cannot be made.
CodecError ConvertColourToSrgb(std::unique_ptr<ImageDecoder>& decoder);

}  // namespace codecs
