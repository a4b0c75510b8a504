// CMYK pixels to RGB, shared by the decoders of formats that store ink separations.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "codec.h"

namespace codecs {

class CmykConverter {
 public:
  CmykConverter();
  ~CmykConverter();
  CmykConverter(const CmykConverter&) = delete;
  CmykConverter& operator=(const CmykConverter&) = delete;

  // Prepares the conversion: through `iccProfile` into sRGB when it is a usable CMYK profile, else by the
  // usual formula. `inverted` says the samples are stored as 255 minus the ink (as Adobe-marked JPEGs store
  // them).
  CodecError Init(std::span<const uint8_t> iccProfile, bool inverted);
  // Converts `pixelCount` CMYK pixels (4 bytes each) to RGB (3 bytes each).
  void Convert(const uint8_t* cmyk, uint8_t* rgb, size_t pixelCount) const;
  // True when the embedded profile is in use; the profile is then not carried into the JPEG.
  bool usesProfile() const;

 private:
  struct Transform;
  std::unique_ptr<Transform> transform_;
  bool inverted_ = false;
};

}  // namespace codecs
