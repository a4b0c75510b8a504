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

// Makes DNG and JPEG XL test inputs by separate routes. Scene colours become mosaic samples
// written row by row through libtiff; a directory that can promise more pixels than follow it is
// assembled in memory as little-endian bytes; and an external cjxl process does the JPEG XL
// encoding. On the libtiff route the tags must be set before the first row is written, and closing
// the handle on return completes the file.
bool WriteDng(const std::filesystem::path& path, const DngScene& scene) {
  std::unique_ptr<TIFF, void (*)(TIFF*)> tiff(TIFFOpen(path.c_str(), "w"), TIFFClose);
  if (!tiff) return false;
  TIFF* t = tiff.get();
  const uint8_t rggb[4] = {0, 1, 1, 2}, bggr[4] = {2, 1, 1, 0};
  const uint8_t* pattern = scene.pattern == DngScene::Pattern::kRggb ? rggb : bggr;
  const uint16_t repeat[2] = {2, 2};
  const uint8_t version[4] = {1, 4, 0, 0}, backward[4] = {1, 1, 0, 0};
  // libtiff reads these tags through float pointers, so the doubles and the 16-bit black level are
  // copied into floats first.
  float matrix[9], neutral[3], black = scene.black;
  for (int i = 0; i < 9; ++i) matrix[i] = float(scene.colourMatrix[i]);
  for (int i = 0; i < 3; ++i) neutral[i] = float(scene.neutral[i]);
  uint32_t white = scene.white;
  bool set =
      TIFFSetField(t, TIFFTAG_SUBFILETYPE, 0) && TIFFSetField(t, TIFFTAG_IMAGEWIDTH, scene.width) &&
      TIFFSetField(t, TIFFTAG_IMAGELENGTH, scene.height) && TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 16) &&
      TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 1) && TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_NONE) &&
      TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_CFA) &&
      TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG) &&
      TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, scene.height) &&
      TIFFSetField(t, TIFFTAG_ORIENTATION, scene.orientation) &&
      TIFFSetField(t, TIFFTAG_MAKE, scene.make.c_str()) &&
      TIFFSetField(t, TIFFTAG_MODEL, scene.model.c_str()) &&
      TIFFSetField(t, TIFFTAG_CFAREPEATPATTERNDIM, repeat) &&
      TIFFSetField(t, TIFFTAG_CFAPATTERN, 4, pattern) && TIFFSetField(t, TIFFTAG_DNGVERSION, version) &&
      TIFFSetField(t, TIFFTAG_DNGBACKWARDVERSION, backward) &&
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
      // Mid grey stands when no scene function is given, and for any channel the function leaves
      // unset.
      double rgb[3] = {0.5, 0.5, 0.5};
      if (scene.scene) scene.scene(x, y, rgb);
      // The 2x2 pattern repeats from the top left: with RGGB, pixel (1, 0) takes index 1, green,
      // and (1, 1) index 3, blue.
      const int colour = pattern[(y % 2) * 2 + x % 2];
      // Multiplying by neutral undoes the white balance, as a sensor would record it. With the
      // defaults, red 0.5 becomes 0.25, and 0.25 * 65535 rounds to 16384.
      const double value = std::clamp(rgb[colour], 0.0, 1.0) * scene.neutral[colour];
      row[x] = uint16_t(std::lround(scene.black + value * span));
    }
    if (TIFFWriteScanline(t, row.data(), y, 0) < 0) return false;
  }
  return true;
}

std::vector<uint8_t> DngClaiming(uint32_t width, uint32_t height, uint32_t dataBytes) {
  struct Entry {
    uint16_t tag, type;
    uint32_t count, value;  // a value of four bytes or fewer, inline
  };
  constexpr uint16_t kByte = 1, kShort = 3, kLong = 4;
  // Header, entry count, 14 entries of 12 bytes and the next-directory offset: 8 + 2 + 168 + 4 =
  // 182, where the strip begins.
  constexpr uint32_t kEntries = 14, kDataStart = 8 + 2 + kEntries * 12 + 4;
  // TIFF wants entries in ascending tag order. Packed values are stored low byte first, so
  // 0x02010100 comes out as 0, 1, 1, 2, the RGGB pattern.
  const Entry entries[kEntries] = {
      {254, kLong, 1, 0},
      {256, kLong, 1, width},
      {257, kLong, 1, height},
      {258, kShort, 1, 16},
      {259, kShort, 1, 1},
      {262, kShort, 1, 32803},
      {273, kLong, 1, kDataStart},
      {277, kShort, 1, 1},
      {278, kLong, 1, height},
      {279, kLong, 1, width * height * 2},
      {284, kShort, 1, 1},
      {33421, kShort, 2, 0x00020002},
      {33422, kByte, 4, 0x02010100},
      {50706, kByte, 4, 0x00000401},
  };
  std::vector<uint8_t> bytes = {'I', 'I', 42, 0, 8, 0, 0, 0};
  auto put = [&](uint32_t value, int size) {
    for (int i = 0; i < size; ++i) bytes.push_back(uint8_t(value >> (8 * i)));
  };
  put(kEntries, 2);
  for (const Entry& entry : entries) {
    put(entry.tag, 2), put(entry.type, 2), put(entry.count, 4);
    // A single short fills two bytes and is padded to four, keeping every entry at 12 bytes as
    // kDataStart assumes.
    put(entry.value, entry.type == kShort && entry.count == 1 ? 2 : 4);
    if (entry.type == kShort && entry.count == 1) put(0, 2);
  }
  put(0, 4);
  // Appends exactly dataBytes of filler, whatever strip length the directory claims.
  bytes.resize(bytes.size() + dataBytes, 0x40);
  return bytes;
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
