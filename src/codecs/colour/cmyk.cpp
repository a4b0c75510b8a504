// CMYK to RGB: through the file's own profile with lcms2 when it has a usable one, else by the plain formula.
#include "cmyk.h"

#include <new>

#include "colour.h"
#include "lcms_library.h"

namespace codecs {

// The lcms2 state, each piece with its own context so nothing global is touched.
struct CmykConverter::Transform {
  explicit Transform(const LcmsLibrary& library) : lcms(library) {}
  Transform(const Transform&) = delete;
  Transform& operator=(const Transform&) = delete;
  const LcmsLibrary& lcms;
  cmsContext context = nullptr;
  cmsHTRANSFORM transform = nullptr;

  ~Transform() {
    if (transform) lcms.cmsDeleteTransform(transform);
    if (context) lcms.cmsDeleteContext(context);
  }
};

CmykConverter::CmykConverter() = default;
CmykConverter::~CmykConverter() = default;

CodecError CmykConverter::Init(std::span<const uint8_t> iccProfile, bool inverted) {
  transform_.reset();
  inverted_ = inverted;
  if (iccProfile.empty()) return CodecError::kNone;

  // Without lcms2 the profile cannot be used, and the plain formula stands in as for a broken one.
  const LcmsLibrary* lcms = LoadLcms();
  if (lcms == nullptr) return CodecError::kNone;
  std::unique_ptr<Transform> transform(new (std::nothrow) Transform(*lcms));
  if (!transform) return CodecError::kOutOfMemory;
  transform->context = CreateQuietContext(*lcms);
  if (!transform->context) return CodecError::kNone;
  cmsHPROFILE input = lcms->cmsOpenProfileFromMemTHR(transform->context, iccProfile.data(),
                                                     static_cast<cmsUInt32Number>(iccProfile.size()));
  if (!input) return CodecError::kNone;
  cmsHPROFILE output = lcms->cmsCreate_sRGBProfileTHR(transform->context);
  cmsProfileClassSignature profileClass = lcms->cmsGetDeviceClass(input);
  bool usable = output && lcms->cmsGetColorSpace(input) == cmsSigCmykData &&
                profileClass != cmsSigLinkClass && profileClass != cmsSigAbstractClass &&
                profileClass != cmsSigNamedColorClass;
  if (usable) {
    // No cache: Convert is const and may be called from more than one place on the same converter.
    transform->transform =
        lcms->cmsCreateTransformTHR(transform->context, input, inverted ? TYPE_CMYK_8_REV : TYPE_CMYK_8,
                                    output, TYPE_RGB_8, kRenderingIntent, kRenderingFlags | cmsFLAGS_NOCACHE);
  }
  lcms->cmsCloseProfile(input);
  if (output) lcms->cmsCloseProfile(output);
  if (transform->transform) transform_ = std::move(transform);
  return CodecError::kNone;
}

void CmykConverter::Convert(const uint8_t* cmyk, uint8_t* rgb, size_t pixelCount) const {
  if (transform_) {
    // lcms2 counts pixels in 32 bits; a row never comes near that, but split anyway.
    constexpr size_t kPiece = 1u << 24;
    for (size_t done = 0; done < pixelCount; done += kPiece) {
      size_t count = pixelCount - done < kPiece ? pixelCount - done : kPiece;
      transform_->lcms.cmsDoTransform(transform_->transform, cmyk + 4 * done, rgb + 3 * done,
                                      static_cast<cmsUInt32Number>(count));
    }
    return;
  }
  // Each channel is (1 - ink) * (1 - black); inverted samples already hold 1 - ink.
  for (size_t i = 0; i < pixelCount; ++i, cmyk += 4, rgb += 3) {
    unsigned key = inverted_ ? cmyk[3] : 255u - cmyk[3];
    for (int c = 0; c < 3; ++c) {
      unsigned paper = inverted_ ? cmyk[c] : 255u - cmyk[c];
      rgb[c] = static_cast<uint8_t>((paper * key + 127) / 255);
    }
  }
}

bool CmykConverter::usesProfile() const { return transform_ != nullptr; }

}  // namespace codecs
