// DNG fixtures through libtiff (the mosaic, the levels, the white balance, the matrix and the orientation),
// and JPEG XL ones through cjxl.
#include "fixture_makers.h"

#include <tiffio.h>

#include <algorithm>
#include <cmath>
#include <iostream>
#include <memory>
#include <vector>

#include "test_support.h"

namespace testing_support {

bool WriteDng(const std::filesystem::path& path, const DngScene& scene) {
  std::unique_ptr<TIFF, void (*)(TIFF*)> tiff(TIFFOpen(path.c_str(), "w"), TIFFClose);
  if (!tiff) return false;
  TIFF* t = tiff.get();
  const uint8_t rggb[4] = {0, 1, 1, 2}, bggr[4] = {2, 1, 1, 0};
  const uint8_t* pattern = scene.pattern == DngScene::Pattern::kRggb ? rggb : bggr;
  const uint16_t repeat[2] = {2, 2};
  const uint8_t version[4] = {1, 4, 0, 0}, backward[4] = {1, 1, 0, 0};
  float matrix[9], neutral[3], black = scene.black;
  for (int i = 0; i < 9; ++i) matrix[i] = float(scene.colourMatrix[i]);
  for (int i = 0; i < 3; ++i) neutral[i] = float(scene.neutral[i]);
  uint32_t white = scene.white;
  bool set = TIFFSetField(t, TIFFTAG_SUBFILETYPE, 0) && TIFFSetField(t, TIFFTAG_IMAGEWIDTH, scene.width) &&
             TIFFSetField(t, TIFFTAG_IMAGELENGTH, scene.height) && TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 16) &&
             TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 1) && TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_NONE) &&
             TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_CFA) &&
             TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG) &&
             TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, scene.height) &&
             TIFFSetField(t, TIFFTAG_ORIENTATION, scene.orientation) &&
             TIFFSetField(t, TIFFTAG_MAKE, scene.make.c_str()) && TIFFSetField(t, TIFFTAG_MODEL, scene.model.c_str()) &&
             TIFFSetField(t, TIFFTAG_CFAREPEATPATTERNDIM, repeat) && TIFFSetField(t, TIFFTAG_CFAPATTERN, 4, pattern) &&
             TIFFSetField(t, TIFFTAG_DNGVERSION, version) && TIFFSetField(t, TIFFTAG_DNGBACKWARDVERSION, backward) &&
             TIFFSetField(t, TIFFTAG_UNIQUECAMERAMODEL, (scene.make + " " + scene.model).c_str()) &&
             TIFFSetField(t, TIFFTAG_BLACKLEVEL, 1, &black) && TIFFSetField(t, TIFFTAG_WHITELEVEL, 1, &white) &&
             TIFFSetField(t, TIFFTAG_COLORMATRIX1, 9, matrix) &&
             TIFFSetField(t, TIFFTAG_CALIBRATIONILLUMINANT1, 21) &&
             TIFFSetField(t, TIFFTAG_ASSHOTNEUTRAL, 3, neutral);
  if (!set) return false;
  std::vector<uint16_t> row(scene.width);
  const double span = double(scene.white) - scene.black;
  for (uint32_t y = 0; y < scene.height; ++y) {
    for (uint32_t x = 0; x < scene.width; ++x) {
      double rgb[3] = {0.5, 0.5, 0.5};
      if (scene.scene) scene.scene(x, y, rgb);
      const int colour = pattern[(y % 2) * 2 + x % 2];
      const double value = std::clamp(rgb[colour], 0.0, 1.0) * scene.neutral[colour];
      row[x] = uint16_t(std::lround(scene.black + value * span));
    }
    if (TIFFWriteScanline(t, row.data(), y, 0) < 0) return false;
  }
  return true;
}

bool CjxlAvailable() { return Run({"cjxl", "--version"}).exitCode == 0; }

bool MakeJxl(const std::filesystem::path& source, const std::vector<std::string>& args,
             const std::filesystem::path& output) {
  std::vector<std::string> argv = {"cjxl", source.string(), output.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  RunResult run = Run(argv);
  if (run.exitCode == 0 && std::filesystem::exists(output)) return true;
  std::cout << "cjxl failed: " << run.err << "\n";
  return false;
}

}  // namespace testing_support
