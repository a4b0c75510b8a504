// An EXIF block for a developed camera raw picture, from what LibRaw read of the file's metadata.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

namespace codecs {

struct RawShotFacts {
  std::string make, model, lens, artist, description;
  time_t taken = 0;       // 0: not known
  float exposure = 0;     // seconds
  float aperture = 0;     // the f-number
  float focalLength = 0;  // millimetres
  float iso = 0;
};

// A little-endian TIFF structure: IFD0 with the camera, the author and Orientation 1 (the pixels are turned
// already), and an EXIF IFD with the exposure, the lens and the time taken; facts not known are left out.
std::vector<uint8_t> MakeRawExif(const RawShotFacts& facts);

}  // namespace codecs
