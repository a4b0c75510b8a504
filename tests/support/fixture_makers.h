// Fixtures of the formats the oracle cannot write: camera raw files, as DNGs written through libtiff with a
// colour filter array mosaic (no camera raw sample ships in Debian), and JPEG XL files made by cjxl.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace testing_support {

struct DngScene {
  uint32_t width = 64;
  uint32_t height = 48;
  enum class Pattern { kRggb, kBggr } pattern = Pattern::kRggb;
  uint16_t black = 0;
  uint16_t white = 65535;
  // The camera's response to a neutral surface, green 1 (AsShotNeutral).
  double neutral[3] = {0.5, 1, 0.7};
  // XYZ (D65) to camera, row by row (ColorMatrix1); the default makes the camera's space linear sRGB.
  double colourMatrix[9] = {3.2406, -1.5372, -0.4986, -0.9689, 1.8758, 0.0415, 0.0557, -0.2040, 1.0570};
  uint16_t orientation = 1;
  std::string make = "Tojpeg";
  std::string model = "Test Camera";
  // The scene at a pixel as white-balanced linear camera values, 0 to 1 each; the raw samples are these
  // times `neutral`, spread from `black` to `white`.
  std::function<void(uint32_t x, uint32_t y, double rgb[3])> scene;
};

// Writes `scene` as an uncompressed 16-bit DNG; false when libtiff fails.
bool WriteDng(const std::filesystem::path& path, const DngScene& scene);

// The bytes of a little-endian DNG whose one directory, at the start, claims a `width` x `height` RGGB mosaic
// of 16-bit samples, all of them in one strip, followed by only `dataBytes` bytes of them.
std::vector<uint8_t> DngClaiming(uint32_t width, uint32_t height, uint32_t dataBytes);

// True when cjxl (libjxl-tools) is installed.
bool CjxlAvailable();

// Encodes `source` (PNG, APNG, GIF, JPEG or PPM) into the JPEG XL file `output` with cjxl and `args`;
// false, saying why on the test's output, when cjxl fails.
bool MakeJxl(const std::filesystem::path& source, const std::vector<std::string>& args,
             const std::filesystem::path& output);

}  // namespace testing_support
