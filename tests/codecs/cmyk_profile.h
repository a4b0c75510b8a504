// A CMYK profile made for the tests: the plain ink formula, but with cyan and yellow trading places, so a
// conversion through it is easy to tell from one by the formula.
#pragma once

#include <lcms2.h>

#include <cstdint>
#include <vector>

namespace cmyk_testing {

// sRGB of CMYK by the swapped formula, each channel 0..1.
inline void SwappedFormula(double c, double m, double y, double k, double rgb[3]) {
  rgb[0] = (1 - y) * (1 - k);
  rgb[1] = (1 - m) * (1 - k);
  rgb[2] = (1 - c) * (1 - k);
}

inline int SampleSwapped(const cmsUInt16Number in[], cmsUInt16Number out[], void* cargo) {
  double rgb[3];
  SwappedFormula(in[0] / 65535.0, in[1] / 65535.0, in[2] / 65535.0, in[3] / 65535.0, rgb);
  cmsCIELab lab;
  cmsDoTransform(static_cast<cmsHTRANSFORM>(cargo), rgb, &lab, 1);
  cmsFloat2LabEncodedV2(out, &lab);
  return 1;
}

// A version 2 output-class CMYK profile whose 4-D table (lut16, so Lab in the version 2 encoding) gives Lab,
// serialised.
inline std::vector<uint8_t> SwappedCmykProfile() {
  cmsHPROFILE srgb = cmsCreate_sRGBProfile();
  cmsHPROFILE lab = cmsCreateLab4Profile(nullptr);
  cmsHTRANSFORM toLab =
      cmsCreateTransform(srgb, TYPE_RGB_DBL, lab, TYPE_Lab_DBL, INTENT_RELATIVE_COLORIMETRIC, 0);
  cmsHPROFILE profile = cmsCreateProfilePlaceholder(nullptr);
  cmsSetProfileVersion(profile, 2.1);
  cmsSetDeviceClass(profile, cmsSigOutputClass);
  cmsSetColorSpace(profile, cmsSigCmykData);
  cmsSetPCS(profile, cmsSigLabData);
  cmsPipeline* pipeline = cmsPipelineAlloc(nullptr, 4, 3);
  cmsStage* table = cmsStageAllocCLut16bit(nullptr, 17, 4, 3, nullptr);
  cmsStageSampleCLut16bit(table, SampleSwapped, toLab, 0);
  cmsPipelineInsertStage(pipeline, cmsAT_BEGIN, table);
  cmsWriteTag(profile, cmsSigAToB0Tag, pipeline);
  cmsWriteTag(profile, cmsSigMediaWhitePointTag, cmsD50_XYZ());
  cmsUInt32Number size = 0;
  cmsSaveProfileToMem(profile, nullptr, &size);
  std::vector<uint8_t> bytes(size);
  cmsSaveProfileToMem(profile, bytes.data(), &size);
  cmsPipelineFree(pipeline);
  cmsCloseProfile(profile);
  cmsDeleteTransform(toLab);
  cmsCloseProfile(lab);
  cmsCloseProfile(srgb);
  return bytes;
}

}  // namespace cmyk_testing
