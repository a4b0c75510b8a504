// lcms2 as the colour conversions reach it: loaded the first time a picture needs one. The library binds
// every one of its symbols when it is loaded, some 300 look-ups, which would be most of the start-up of
// the many runs that convert no colour.
#pragma once

#include <lcms2.h>

namespace codecs {

#define TOJPEG_LCMS_FUNCTIONS(X) \
  X(cmsBuildGamma)               \
  X(cmsBuildParametricToneCurve) \
  X(cmsCloseProfile)             \
  X(cmsCreateContext)            \
  X(cmsCreateRGBProfileTHR)      \
  X(cmsCreateTransformTHR)       \
  X(cmsCreate_sRGBProfileTHR)    \
  X(cmsDeleteContext)            \
  X(cmsDeleteTransform)          \
  X(cmsDoTransform)              \
  X(cmsEvalToneCurveFloat)       \
  X(cmsFreeToneCurve)            \
  X(cmsGetColorSpace)            \
  X(cmsGetDeviceClass)           \
  X(cmsOpenProfileFromMemTHR)    \
  X(cmsSetLogErrorHandlerTHR)

// The functions the conversions use, each under its own name.
struct LcmsLibrary {
#define TOJPEG_LCMS_MEMBER(name) decltype(&::name) name = nullptr;
  TOJPEG_LCMS_FUNCTIONS(TOJPEG_LCMS_MEMBER)
#undef TOJPEG_LCMS_MEMBER
};

// The library, loaded once and kept for the life of the process; null when it cannot be loaded.
const LcmsLibrary* LoadLcms();

// A context of its own whose errors go nowhere, so that nothing global is touched and a damaged profile
// prints nothing; null when it cannot be made.
cmsContext CreateQuietContext(const LcmsLibrary& lcms);

}  // namespace codecs
