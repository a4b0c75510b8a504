// Tests of the TIFF decoder: pages written with libtiff in many layouts, cut-short files, and the corpus.
#include <gtest/gtest.h>
#include <lcms2.h>
#include <tiffio.h>

#include <cmath>
#include <cstring>
#include <optional>

#include "decoder_test_util.h"
#include "decoders.h"

namespace {

using namespace codec_testing;

constexpr uint16_t kNoExtra = 0xffff;

// Which independent decoder judges a page. ImageMagick is the default; where it is known to go wrong,
// libtiff's own RGBA reader stands in, or only the values written decide.
enum class Oracle {
  kMagick,
  kMagickRgbFirst,  // ImageMagick, turning inks into RGB before flattening, as a screen shows them
  kLibtiff,
  kNone,
};

struct TiffPage {
  const char* name;
  uint16_t bits = 8;
  uint16_t photometric = PHOTOMETRIC_MINISBLACK;
  PixelFormat expect = PixelFormat::kGray8;
  uint16_t extra = kNoExtra;  // the kind of the one extra sample, if any
  uint16_t planar = PLANARCONFIG_CONTIG;
  uint16_t compression = COMPRESSION_NONE;
  bool tiled = false;
  bool bigEndian = false;
  uint16_t orientation = ORIENTATION_TOPLEFT;
  uint32_t width = 21, height = 11;
  int oracleTolerance = 1;  // largest sample difference from the oracle
  bool smooth = false;      // a gentle gradient, for lossy compression
  Oracle oracle = Oracle::kMagick;
};

int ColourChannels(const TiffPage& page) {
  switch (page.photometric) {
    case PHOTOMETRIC_RGB:
    case PHOTOMETRIC_YCBCR: return 3;
    case PHOTOMETRIC_SEPARATED: return 4;
    default: return 1;
  }
}
int SampleCount(const TiffPage& page) { return ColourChannels(page) + (page.extra != kNoExtra ? 1 : 0); }
uint32_t MaxValue(const TiffPage& page) { return (1u << page.bits) - 1; }

uint32_t AlphaValue(const TiffPage& page, uint32_t x, uint32_t y) {
  return ((x * 7 + y * 3) % 5) * MaxValue(page) / 4;
}

// The stored value of sample `c` at (x, y); colour stored with associated alpha is already multiplied by it.
uint32_t SampleValue(const TiffPage& page, uint32_t x, uint32_t y, int c) {
  uint32_t max = MaxValue(page);
  if (c == ColourChannels(page)) return AlphaValue(page, x, y);
  uint64_t value;
  if (page.smooth) {
    value = (uint64_t(x) * max / page.width + uint64_t(y) * max / page.height / 2 + uint64_t(c) * max / 5) %
            (max + 1);
  } else {
    value = (uint64_t(x) * 2654435761u + uint64_t(y) * 40503u + uint64_t(c) * 977u + x * y) % (max + 1);
  }
  if (page.extra == EXTRASAMPLE_ASSOCALPHA) value = value * AlphaValue(page, x, y) / max;
  return uint32_t(value);
}

std::vector<uint16_t> ColourMap(const TiffPage& page, int channel) {
  std::vector<uint16_t> map(size_t{1} << page.bits);
  for (size_t i = 0; i < map.size(); ++i) map[i] = uint16_t((i * 40961 + channel * 21011 + 777) % 65536);
  return map;
}

// One row of `samples` samples a pixel starting at sample `first`, packed most significant bit first (16-bit
// samples in the machine's order, which libtiff expects).
std::vector<uint8_t> PackRow(const TiffPage& page, uint32_t y, int first, int samples) {
  std::vector<uint8_t> row((size_t(page.width) * samples * page.bits + 7) / 8);
  uint64_t bit = 0;
  for (uint32_t x = 0; x < page.width; ++x) {
    for (int c = first; c < first + samples; ++c) {
      uint32_t value = SampleValue(page, x, y, c);
      if (page.bits == 16) {
        uint16_t word = uint16_t(value);
        std::memcpy(row.data() + bit / 8, &word, 2);
      } else if (page.bits == 8) {
        row[bit / 8] = uint8_t(value);
      } else {
        for (int b = page.bits - 1; b >= 0; --b, ++bit) {
          if ((value >> b) & 1) row[bit / 8] |= uint8_t(0x80 >> (bit % 8));
        }
        continue;
      }
      bit += page.bits;
    }
  }
  return row;
}

constexpr uint32_t kTileSize = 16;

bool WriteTiff(const TiffPage& page, const std::filesystem::path& path, std::span<const uint8_t> icc = {}) {
  TIFF* tiff = TIFFOpen(path.c_str(), page.bigEndian ? "wb" : "wl");
  if (!tiff) return false;
  const int samples = SampleCount(page);
  TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, page.width);
  TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, page.height);
  TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, page.bits);
  TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, samples);
  TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, page.photometric);
  TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, page.planar);
  TIFFSetField(tiff, TIFFTAG_COMPRESSION, page.compression);
  TIFFSetField(tiff, TIFFTAG_ORIENTATION, page.orientation);
  if (page.compression == COMPRESSION_JPEG) {
    TIFFSetField(tiff, TIFFTAG_JPEGQUALITY, 95);
    if (page.photometric == PHOTOMETRIC_YCBCR) TIFFSetField(tiff, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
  }
  if (page.extra != kNoExtra) {
    uint16_t kind = page.extra;
    TIFFSetField(tiff, TIFFTAG_EXTRASAMPLES, 1, &kind);
  }
  std::vector<uint16_t> red, green, blue;
  if (page.photometric == PHOTOMETRIC_PALETTE) {
    red = ColourMap(page, 0), green = ColourMap(page, 1), blue = ColourMap(page, 2);
    TIFFSetField(tiff, TIFFTAG_COLORMAP, red.data(), green.data(), blue.data());
  }
  if (page.photometric == PHOTOMETRIC_SEPARATED) TIFFSetField(tiff, TIFFTAG_INKSET, INKSET_CMYK);
  if (!icc.empty()) TIFFSetField(tiff, TIFFTAG_ICCPROFILE, uint32_t(icc.size()), icc.data());

  const bool separate = page.planar == PLANARCONFIG_SEPARATE;
  const int planes = separate ? samples : 1;
  const int perRow = separate ? 1 : samples;
  bool ok = true;
  if (page.tiled) {
    TIFFSetField(tiff, TIFFTAG_TILEWIDTH, kTileSize);
    TIFFSetField(tiff, TIFFTAG_TILELENGTH, kTileSize);
    const size_t tileRowBytes = (size_t(kTileSize) * perRow * page.bits + 7) / 8;
    std::vector<uint8_t> tile(tileRowBytes * kTileSize);
    for (int plane = 0; plane < planes; ++plane) {
      std::vector<std::vector<uint8_t>> rows;
      for (uint32_t y = 0; y < page.height; ++y)
        rows.push_back(PackRow(page, y, separate ? plane : 0, perRow));
      for (uint32_t ty = 0; ty < page.height; ty += kTileSize) {
        for (uint32_t tx = 0; tx < page.width; tx += kTileSize) {
          std::fill(tile.begin(), tile.end(), 0);
          size_t from = size_t(tx) * perRow * page.bits / 8;
          for (uint32_t r = 0; r < kTileSize && ty + r < page.height; ++r) {
            const auto& row = rows[ty + r];
            size_t count = std::min(tileRowBytes, row.size() - from);
            std::memcpy(tile.data() + r * tileRowBytes, row.data() + from, count);
          }
          ok = ok && TIFFWriteTile(tiff, tile.data(), tx, ty, 0, uint16_t(plane)) > 0;
        }
      }
    }
  } else {
    TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, page.compression == COMPRESSION_JPEG ? 16 : 4);
    for (int plane = 0; plane < planes; ++plane) {
      for (uint32_t y = 0; y < page.height; ++y) {
        auto row = PackRow(page, y, separate ? plane : 0, perRow);
        ok = ok && TIFFWriteScanline(tiff, row.data(), y, uint16_t(plane)) >= 0;
      }
    }
  }
  TIFFClose(tiff);
  return ok;
}

// An extra sample of no stated meaning is alpha beside colour only.
bool ExtraIsAlpha(const TiffPage& page) {
  return page.extra == EXTRASAMPLE_ASSOCALPHA || page.extra == EXTRASAMPLE_UNASSALPHA ||
         (page.extra == EXTRASAMPLE_UNSPECIFIED && ColourChannels(page) == 3);
}

// What a viewer shows, worked out in real numbers from the values written and flattened over white.
Raster ExpectedFlattened(const TiffPage& page, bool gray) {
  Raster raster;
  raster.width = page.width;
  raster.height = page.height;
  raster.channels = gray ? 1 : 3;
  const double max = MaxValue(page);
  std::vector<uint16_t> maps[3];
  if (page.photometric == PHOTOMETRIC_PALETTE) {
    for (int c = 0; c < 3; ++c) maps[c] = ColourMap(page, c);
  }
  for (uint32_t y = 0; y < page.height; ++y) {
    for (uint32_t x = 0; x < page.width; ++x) {
      double alpha = ExtraIsAlpha(page) ? AlphaValue(page, x, y) / max : 1.0;
      for (int c = 0; c < raster.channels; ++c) {
        double colour;
        if (page.photometric == PHOTOMETRIC_SEPARATED) {
          // No profile: each light is (1 - ink) * (1 - black).
          colour = (1 - SampleValue(page, x, y, c) / max) * (1 - SampleValue(page, x, y, 3) / max);
        } else if (page.photometric == PHOTOMETRIC_PALETTE) {
          colour = maps[c][SampleValue(page, x, y, 0)] / 65535.0;
        } else {
          colour = SampleValue(page, x, y, ColourChannels(page) == 1 ? 0 : c) / max;
          if (page.photometric == PHOTOMETRIC_MINISWHITE) colour = 1 - colour;
        }
        // Associated colour is already weighted by alpha.
        double shown =
            page.extra == EXTRASAMPLE_ASSOCALPHA ? colour + (1 - alpha) : colour * alpha + (1 - alpha);
        raster.pixels.push_back(uint8_t(std::lround(std::clamp(shown, 0.0, 1.0) * 255)));
      }
    }
  }
  return raster;
}

// libtiff's RGBA reader, whose raster carries colour premultiplied by alpha, flattened over white.
std::optional<Raster> LibtiffFlattened(const std::filesystem::path& path, bool gray) {
  TIFF* tiff = TIFFOpen(path.c_str(), "r");
  if (!tiff) return std::nullopt;
  uint32_t width = 0, height = 0;
  TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &width);
  TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &height);
  std::vector<uint32_t> words(size_t(width) * height);
  bool ok = TIFFReadRGBAImageOriented(tiff, width, height, words.data(), ORIENTATION_TOPLEFT, 1);
  TIFFClose(tiff);
  if (!ok) return std::nullopt;
  Raster raster{width, height, gray ? 1 : 3, {}};
  for (uint32_t word : words) {
    uint32_t light[3] = {TIFFGetR(word), TIFFGetG(word), TIFFGetB(word)};
    for (int c = 0; c < raster.channels; ++c) {
      raster.pixels.push_back(uint8_t(std::min<uint32_t>(255, light[c] + 255 - TIFFGetA(word))));
    }
  }
  return raster;
}

std::optional<Raster> JudgeWith(Oracle oracle, const std::filesystem::path& path, bool gray) {
  switch (oracle) {
    case Oracle::kMagick: return testing_support::DecodeWithOracle(path, gray);
    case Oracle::kMagickRgbFirst: {
      TempDir scratch;
      auto output = scratch / "oracle.ppm";
      auto run = testing_support::Run({testing_support::OraclePath().string(), path.string() + "[0]",
                                       "-colorspace", "sRGB", "-background", "white", "-alpha", "remove",
                                       "-alpha", "off", "-depth", "8", output.string()});
      if (run.exitCode != 0) return std::nullopt;
      return testing_support::ParsePnm(testing_support::ReadFileBytes(output));
    }
    case Oracle::kLibtiff: return LibtiffFlattened(path, gray);
    case Oracle::kNone: break;
  }
  return std::nullopt;
}

bool IsGray(PixelFormat format) {
  return format == PixelFormat::kGray8 || format == PixelFormat::kGrayAlpha8;
}

const std::vector<TiffPage>& Fixtures() {
  using P = PixelFormat;
  static const std::vector<TiffPage> fixtures = {
      {.name = "gray1", .bits = 1},
      {.name = "gray2", .bits = 2},
      {.name = "gray4", .bits = 4},
      {.name = "gray8", .bits = 8},
      {.name = "gray12", .bits = 12},
      {.name = "gray16", .bits = 16},
      {.name = "gray16_big_endian", .bits = 16, .bigEndian = true},
      {.name = "white_is_zero1", .bits = 1, .photometric = PHOTOMETRIC_MINISWHITE},
      {.name = "white_is_zero8", .bits = 8, .photometric = PHOTOMETRIC_MINISWHITE},
      {.name = "gray8_unassociated_alpha", .expect = P::kGrayAlpha8, .extra = EXTRASAMPLE_UNASSALPHA},
      {.name = "gray8_associated_alpha", .expect = P::kGrayAlpha8, .extra = EXTRASAMPLE_ASSOCALPHA},
      // ImageMagick ignores a separate alpha plane beside grey.
      {.name = "gray16_alpha_planar",
       .bits = 16,
       .expect = P::kGrayAlpha8,
       .extra = EXTRASAMPLE_UNASSALPHA,
       .planar = PLANARCONFIG_SEPARATE,
       .oracle = Oracle::kNone},
      {.name = "gray8_associated_alpha_planar",
       .expect = P::kGrayAlpha8,
       .extra = EXTRASAMPLE_ASSOCALPHA,
       .planar = PLANARCONFIG_SEPARATE,
       .oracle = Oracle::kLibtiff},
      // An unnamed extra sample beside grey is dropped, and a plane's row holds one sample however many
      // planes are kept.
      {.name = "gray8_unnamed_extra", .extra = EXTRASAMPLE_UNSPECIFIED, .oracle = Oracle::kNone},
      {.name = "gray8_unnamed_extra_planar",
       .extra = EXTRASAMPLE_UNSPECIFIED,
       .planar = PLANARCONFIG_SEPARATE,
       .oracle = Oracle::kNone},
      {.name = "gray8_unnamed_extra_planar_tiled",
       .extra = EXTRASAMPLE_UNSPECIFIED,
       .planar = PLANARCONFIG_SEPARATE,
       .tiled = true,
       .oracle = Oracle::kNone},
      {.name = "palette1", .bits = 1, .photometric = PHOTOMETRIC_PALETTE, .expect = P::kRgb8},
      {.name = "palette4", .bits = 4, .photometric = PHOTOMETRIC_PALETTE, .expect = P::kRgb8},
      {.name = "palette8_lzw",
       .bits = 8,
       .photometric = PHOTOMETRIC_PALETTE,
       .expect = P::kRgb8,
       .compression = COMPRESSION_LZW},
      {.name = "rgb8", .photometric = PHOTOMETRIC_RGB, .expect = P::kRgb8},
      {.name = "rgb16", .bits = 16, .photometric = PHOTOMETRIC_RGB, .expect = P::kRgb8},
      {.name = "rgb16_big_endian_deflate",
       .bits = 16,
       .photometric = PHOTOMETRIC_RGB,
       .expect = P::kRgb8,
       .compression = COMPRESSION_ADOBE_DEFLATE,
       .bigEndian = true},
      {.name = "rgb8_planar",
       .photometric = PHOTOMETRIC_RGB,
       .expect = P::kRgb8,
       .planar = PLANARCONFIG_SEPARATE},
      {.name = "rgb8_packbits",
       .photometric = PHOTOMETRIC_RGB,
       .expect = P::kRgb8,
       .compression = COMPRESSION_PACKBITS},
      {.name = "rgb8_lzw_tiled",
       .photometric = PHOTOMETRIC_RGB,
       .expect = P::kRgb8,
       .compression = COMPRESSION_LZW,
       .tiled = true,
       .width = 37,
       .height = 20},
      {.name = "rgb8_planar_tiled",
       .photometric = PHOTOMETRIC_RGB,
       .expect = P::kRgb8,
       .planar = PLANARCONFIG_SEPARATE,
       .tiled = true,
       .width = 33,
       .height = 17},
      {.name = "gray4_tiled", .bits = 4, .tiled = true, .width = 35, .height = 18},
      {.name = "rgba8_unassociated",
       .photometric = PHOTOMETRIC_RGB,
       .expect = P::kRgba8,
       .extra = EXTRASAMPLE_UNASSALPHA},
      {.name = "rgba8_associated",
       .photometric = PHOTOMETRIC_RGB,
       .expect = P::kRgba8,
       .extra = EXTRASAMPLE_ASSOCALPHA},
      {.name = "rgba16_associated_planar",
       .bits = 16,
       .photometric = PHOTOMETRIC_RGB,
       .expect = P::kRgba8,
       .extra = EXTRASAMPLE_ASSOCALPHA,
       .planar = PLANARCONFIG_SEPARATE},
      {.name = "rgba8_unassociated_tiled_zip",
       .photometric = PHOTOMETRIC_RGB,
       .expect = P::kRgba8,
       .extra = EXTRASAMPLE_UNASSALPHA,
       .compression = COMPRESSION_ADOBE_DEFLATE,
       .tiled = true},
      {.name = "cmyk8", .photometric = PHOTOMETRIC_SEPARATED, .expect = P::kRgb8},
      // The oracle works in 16 bits before it rounds; this decoder rounds each ink first.
      {.name = "cmyk16_lzw",
       .bits = 16,
       .photometric = PHOTOMETRIC_SEPARATED,
       .expect = P::kRgb8,
       .compression = COMPRESSION_LZW,
       .oracleTolerance = 2},
      {.name = "cmyk8_alpha",
       .photometric = PHOTOMETRIC_SEPARATED,
       .expect = P::kRgba8,
       .extra = EXTRASAMPLE_UNASSALPHA,
       .oracle = Oracle::kMagickRgbFirst},
      // Pages above a few megabytes decode on several threads, a piece of strips or tile rows each.
      {.name = "rgb8_lzw_large",
       .photometric = PHOTOMETRIC_RGB,
       .expect = P::kRgb8,
       .compression = COMPRESSION_LZW,
       .width = 1601,
       .height = 1003},
      {.name = "rgba8_associated_large",
       .photometric = PHOTOMETRIC_RGB,
       .expect = P::kRgba8,
       .extra = EXTRASAMPLE_ASSOCALPHA,
       .width = 1203,
       .height = 1001},
      {.name = "gray16_tiled_large", .bits = 16, .tiled = true, .width = 1499, .height = 1507},
      {.name = "gray8_jpeg",
       .expect = P::kGray8,
       .compression = COMPRESSION_JPEG,
       .width = 40,
       .height = 24,
       .oracleTolerance = 2,
       .smooth = true},
      {.name = "rgb8_jpeg",
       .photometric = PHOTOMETRIC_RGB,
       .expect = P::kRgb8,
       .compression = COMPRESSION_JPEG,
       .width = 40,
       .height = 24,
       .oracleTolerance = 2,
       .smooth = true},
      {.name = "ycbcr8_jpeg",
       .photometric = PHOTOMETRIC_YCBCR,
       .expect = P::kRgb8,
       .compression = COMPRESSION_JPEG,
       .width = 40,
       .height = 36,
       .oracleTolerance = 2,
       .smooth = true},
      {.name = "ycbcr8_jpeg_tiled",
       .photometric = PHOTOMETRIC_YCBCR,
       .expect = P::kRgb8,
       .compression = COMPRESSION_JPEG,
       .tiled = true,
       .width = 40,
       .height = 36,
       .oracleTolerance = 2,
       .smooth = true},
  };
  return fixtures;
}

class TiffFixtureTest : public testing::TestWithParam<TiffPage> {};

TEST_P(TiffFixtureTest, MatchesTheWrittenValuesAndTheOracle) {
  const TiffPage& page = GetParam();
  TempDir dir;
  auto path = dir / "fixture.tif";
  ASSERT_TRUE(WriteTiff(page, path));
  auto head = testing_support::ReadFileBytes(path);
  ASSERT_TRUE(codecs::SniffTiff(head));

  Decoded decoded = DecodeQuietly(path, codecs::OpenTiff);
  ASSERT_EQ(decoded.error, CodecError::kNone);
  ASSERT_EQ(decoded.info.width, page.width);
  ASSERT_EQ(decoded.info.height, page.height);
  ASSERT_EQ(decoded.info.format, page.expect);
  const bool gray = IsGray(page.expect);
  Raster ours = Flatten(decoded, gray);

  // Lossy pages are judged by the oracle alone.
  bool exact = page.compression != COMPRESSION_JPEG;
  if (exact) {
    auto difference = testing_support::Compare(ours, ExpectedFlattened(page, gray));
    EXPECT_LE(difference.maxAbsolute, 1) << "mean " << difference.meanAbsolute;
  }
  bool magick = page.oracle == Oracle::kMagick || page.oracle == Oracle::kMagickRgbFirst;
  if (page.oracle == Oracle::kNone || (magick && !testing_support::OracleAvailable())) return;
  auto oracle = JudgeWith(page.oracle, path, gray);
  ASSERT_TRUE(oracle.has_value());
  auto difference = testing_support::Compare(ours, *oracle);
  EXPECT_LE(difference.maxAbsolute, page.oracleTolerance) << "mean " << difference.meanAbsolute;
}

INSTANTIATE_TEST_SUITE_P(Generated, TiffFixtureTest, testing::ValuesIn(Fixtures()),
                         [](const auto& info) { return std::string(info.param.name); });

class TiffOrientationTest : public testing::TestWithParam<std::tuple<uint16_t, bool>> {};

TEST_P(TiffOrientationTest, ShowsThePageTheWayTheOracleTurnsIt) {
  auto [orientation, viaLibrary] = GetParam();
  // Uncompressed YCbCr goes through libtiff's own RGBA conversion, plain RGB through the sample reader.
  TiffPage page{.name = "turned",
                .photometric = PHOTOMETRIC_RGB,
                .expect = PixelFormat::kRgb8,
                .orientation = orientation,
                .width = 9,
                .height = 5};
  TempDir dir;
  auto path = dir / "turned.tif";
  if (viaLibrary) {
    TIFF* tiff = TIFFOpen(path.c_str(), "w");
    ASSERT_NE(tiff, nullptr);
    TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, page.width);
    TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, page.height);
    TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 3);
    TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_YCBCR);
    TIFFSetField(tiff, TIFFTAG_YCBCRSUBSAMPLING, 1, 1);
    TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tiff, TIFFTAG_ORIENTATION, orientation);
    for (uint32_t y = 0; y < page.height; ++y) {
      auto row = PackRow(page, y, 0, 3);
      ASSERT_GE(TIFFWriteScanline(tiff, row.data(), y, 0), 0);
    }
    TIFFClose(tiff);
  } else {
    ASSERT_TRUE(WriteTiff(page, path));
  }
  Decoded decoded = DecodeQuietly(path, codecs::OpenTiff);
  ASSERT_EQ(decoded.error, CodecError::kNone);
  bool transposed = orientation >= ORIENTATION_LEFTTOP;
  EXPECT_EQ(decoded.info.width, transposed ? page.height : page.width);
  EXPECT_EQ(decoded.info.height, transposed ? page.width : page.height);
  if (!testing_support::OracleAvailable()) GTEST_SKIP() << "no oracle";
  auto oracle = testing_support::DecodeWithOracle(path);
  ASSERT_TRUE(oracle.has_value());
  EXPECT_LE(testing_support::Compare(Flatten(decoded), *oracle).maxAbsolute, viaLibrary ? 2 : 0);
}

INSTANTIATE_TEST_SUITE_P(AllEight, TiffOrientationTest,
                         testing::Combine(testing::Range<uint16_t>(1, 9), testing::Bool()),
                         [](const auto& info) {
                           return "orientation" + std::to_string(std::get<0>(info.param)) +
                                  (std::get<1>(info.param) ? "_library" : "_samples");
                         });

TEST(TiffDecoder, CarriesTheProfileOfAnRgbPage) {
  std::vector<uint8_t> icc(300);
  for (size_t i = 0; i < icc.size(); ++i) icc[i] = uint8_t(i * 7);
  TempDir dir;
  ASSERT_TRUE(WriteTiff({.name = "rgb", .photometric = PHOTOMETRIC_RGB}, dir / "icc.tif", icc));
  Decoded decoded = DecodeQuietly(dir / "icc.tif", codecs::OpenTiff);
  ASSERT_EQ(decoded.error, CodecError::kNone);
  EXPECT_EQ(decoded.metadata.icc, icc);
}

TEST(TiffDecoder, ConvertsCmykThroughItsProfileAndDropsIt) {
  const std::filesystem::path profile = "/usr/share/color/icc/ghostscript/default_cmyk.icc";
  if (!std::filesystem::exists(profile)) GTEST_SKIP() << "no CMYK profile at " << profile;
  auto icc = testing_support::ReadFileBytes(profile);
  TiffPage page{.name = "cmyk", .photometric = PHOTOMETRIC_SEPARATED, .expect = PixelFormat::kRgb8};
  TempDir dir;
  ASSERT_TRUE(WriteTiff(page, dir / "plain.tif"));
  ASSERT_TRUE(WriteTiff(page, dir / "profiled.tif", icc));
  Decoded plain = DecodeQuietly(dir / "plain.tif", codecs::OpenTiff);
  Decoded profiled = DecodeQuietly(dir / "profiled.tif", codecs::OpenTiff);
  ASSERT_EQ(plain.error, CodecError::kNone);
  ASSERT_EQ(profiled.error, CodecError::kNone);
  EXPECT_TRUE(profiled.metadata.icc.empty());
  // The profile's inks are not the formula's, so the pictures must differ clearly.
  EXPECT_GT(testing_support::Compare(Flatten(plain), Flatten(profiled)).meanAbsolute, 5);
  // lcms2 itself, asked for the same conversion a colour-managed viewer makes, decides the expected light.
  cmsHPROFILE inks = cmsOpenProfileFromMem(icc.data(), cmsUInt32Number(icc.size()));
  cmsHPROFILE screen = cmsCreate_sRGBProfile();
  ASSERT_NE(inks, nullptr);
  cmsHTRANSFORM transform = cmsCreateTransform(inks, TYPE_CMYK_8, screen, TYPE_RGB_8, INTENT_PERCEPTUAL, 0);
  ASSERT_NE(transform, nullptr);
  Raster expected{page.width, page.height, 3, std::vector<uint8_t>(size_t(page.width) * page.height * 3)};
  std::vector<uint8_t> samples;
  for (uint32_t y = 0; y < page.height; ++y) {
    for (uint32_t x = 0; x < page.width; ++x) {
      for (int c = 0; c < 4; ++c) samples.push_back(uint8_t(SampleValue(page, x, y, c)));
    }
  }
  cmsDoTransform(transform, samples.data(), expected.pixels.data(), page.width * page.height);
  cmsDeleteTransform(transform);
  cmsCloseProfile(inks);
  cmsCloseProfile(screen);
  EXPECT_LE(testing_support::Compare(Flatten(profiled), expected).maxAbsolute, 1);
}

// A page laid out header, directory, then data, rebuilt from what libtiff wrote, so that cutting the file
// short cuts the pixels and not the directory.
std::vector<uint8_t> DirectoryFirst(const std::filesystem::path& written, uint16_t compression) {
  TIFF* tiff = TIFFOpen(written.c_str(), "r");
  EXPECT_NE(tiff, nullptr);
  uint32_t width = 0, height = 0, rowsPerStrip = 0;
  uint16_t predictor = PREDICTOR_NONE;
  TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &width);
  TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &height);
  TIFFGetField(tiff, TIFFTAG_ROWSPERSTRIP, &rowsPerStrip);
  // Only the codecs that have a predictor know the tag.
  if (compression == COMPRESSION_LZW || compression == COMPRESSION_ADOBE_DEFLATE) {
    TIFFGetFieldDefaulted(tiff, TIFFTAG_PREDICTOR, &predictor);
  }
  std::vector<std::vector<uint8_t>> strips;
  for (uint32_t s = 0; s < TIFFNumberOfStrips(tiff); ++s) {
    std::vector<uint8_t> strip(static_cast<size_t>(TIFFRawStripSize(tiff, s)));
    EXPECT_EQ(TIFFReadRawStrip(tiff, s, strip.data(), tmsize_t(strip.size())), tmsize_t(strip.size()));
    strips.push_back(strip);
  }
  TIFFClose(tiff);

  std::vector<uint8_t> out = {'I', 'I', 42, 0, 8, 0, 0, 0};
  auto put = [&](uint32_t value, int size) {
    for (int i = 0; i < size; ++i) out.push_back(uint8_t(value >> (8 * i)));
  };
  const uint32_t stripCount = uint32_t(strips.size());
  const uint16_t entries = 10;
  const uint32_t arrays = 8 + 2 + entries * 12 + 4;
  uint32_t data = arrays + stripCount * 8;
  put(entries, 2);
  auto entry = [&](uint16_t tag, uint16_t type, uint32_t count, uint32_t value) {
    put(tag, 2), put(type, 2), put(count, 4);
    put(value, type == 3 && count == 1 ? 2 : 4);
    if (type == 3 && count == 1) put(0, 2);
  };
  entry(TIFFTAG_IMAGEWIDTH, 4, 1, width);
  entry(TIFFTAG_IMAGELENGTH, 4, 1, height);
  entry(TIFFTAG_BITSPERSAMPLE, 3, 1, 8);
  entry(TIFFTAG_COMPRESSION, 3, 1, compression);
  entry(TIFFTAG_PHOTOMETRIC, 3, 1, PHOTOMETRIC_MINISBLACK);
  entry(TIFFTAG_STRIPOFFSETS, 4, stripCount, arrays);
  entry(TIFFTAG_SAMPLESPERPIXEL, 3, 1, 1);
  entry(TIFFTAG_ROWSPERSTRIP, 4, 1, rowsPerStrip);
  entry(TIFFTAG_STRIPBYTECOUNTS, 4, stripCount, arrays + stripCount * 4);
  entry(TIFFTAG_PREDICTOR, 3, 1, predictor);
  put(0, 4);
  for (const auto& strip : strips) put(data, 4), data += uint32_t(strip.size());
  for (const auto& strip : strips) put(uint32_t(strip.size()), 4);
  for (const auto& strip : strips) out.insert(out.end(), strip.begin(), strip.end());
  return out;
}

struct CutCase {
  const char* name;
  uint16_t compression;
  double keep;  // the share of the pixel data left; below 0, the number of bytes of the whole file left
};

class TiffTruncationTest : public testing::TestWithParam<CutCase> {};

TEST_P(TiffTruncationTest, CutShortFilesAreRefused) {
  const CutCase& cut = GetParam();
  TempDir dir;
  TiffPage page{.name = "cut", .compression = cut.compression, .width = 64, .height = 40};
  ASSERT_TRUE(WriteTiff(page, dir / "written.tif"));
  auto bytes = DirectoryFirst(dir / "written.tif", cut.compression);
  const size_t dataStart = 8 + 2 + 10 * 12 + 4 + 8 * ((40 + 3) / 4);

  // The rebuilt file itself must decode, or the cuts prove nothing.
  testing_support::WriteFileBytes(dir / "whole.tif", bytes);
  Decoded whole = DecodeQuietly(dir / "whole.tif", codecs::OpenTiff);
  ASSERT_EQ(whole.error, CodecError::kNone);
  EXPECT_EQ(testing_support::Compare(Flatten(whole, true), ExpectedFlattened(page, true)).maxAbsolute, 0);

  size_t keep =
      cut.keep < 0 ? size_t(-cut.keep) : dataStart + size_t(double(bytes.size() - dataStart) * cut.keep);
  if (cut.keep >= 0 && keep == bytes.size()) --keep;
  bytes.resize(keep);
  testing_support::WriteFileBytes(dir / "cut.tif", bytes);
  Decoded decoded = DecodeQuietly(dir / "cut.tif", codecs::OpenTiff);
  EXPECT_EQ(decoded.error, CodecError::kTruncated);
}

INSTANTIATE_TEST_SUITE_P(Cuts, TiffTruncationTest,
                         testing::ValuesIn(std::vector<CutCase>{
                             {"header", COMPRESSION_NONE, -6},
                             {"directory_count", COMPRESSION_NONE, -9},
                             {"directory_entries", COMPRESSION_NONE, -60},
                             {"strip_tables", COMPRESSION_NONE, -140},
                             {"no_pixels", COMPRESSION_NONE, 0},
                             {"half_pixels", COMPRESSION_NONE, 0.5},
                             {"last_byte", COMPRESSION_NONE, 1},
                             {"lzw_half", COMPRESSION_LZW, 0.5},
                             {"lzw_last_byte", COMPRESSION_LZW, 1},
                             {"deflate_half", COMPRESSION_ADOBE_DEFLATE, 0.5},
                             {"deflate_last_byte", COMPRESSION_ADOBE_DEFLATE, 1},
                             {"packbits_half", COMPRESSION_PACKBITS, 0.5},
                         }),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(TiffDecoder, RefusesPagesBeyondThePixelLimitBeforeReading) {
  TempDir dir;
  ASSERT_TRUE(WriteTiff({.name = "small", .width = 16, .height = 16}, dir / "small.tif"));
  TIFF* tiff = TIFFOpen((dir / "small.tif").c_str(), "r+");
  ASSERT_NE(tiff, nullptr);
  TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, 60000u);
  TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, 60000u);
  TIFFRewriteDirectory(tiff);
  TIFFClose(tiff);
  Decoded decoded = DecodeQuietly(dir / "small.tif", codecs::OpenTiff);
  EXPECT_EQ(decoded.error, CodecError::kTooLarge);
}

// A page put together by hand: the header, one directory of `entries` (with any values too long to stand
// in their entry after it), then `dataBytes` bytes of junk where every offset of kAtData points.
struct Entry {
  uint16_t tag, type;
  std::vector<uint32_t> values;
};
constexpr uint32_t kAtData = 0xFFFFFFFF;

Bytes HandMadeTiff(std::vector<Entry> entries, size_t dataBytes) {
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.tag < b.tag; });
  auto size = [](const Entry& e) { return (e.type == 3 ? 2u : 4u) * uint32_t(e.values.size()); };
  uint32_t arrays = 8 + 2 + 12 * uint32_t(entries.size()) + 4, data = arrays;
  for (const Entry& e : entries) data += size(e) > 4 ? size(e) : 0;
  Bytes out = {'I', 'I', 42, 0, 8, 0, 0, 0}, tail;
  auto put = [](Bytes& to, uint32_t value, uint32_t bytes) {
    for (uint32_t i = 0; i < bytes; ++i) to.push_back(uint8_t(value >> (8 * i)));
  };
  put(out, uint32_t(entries.size()), 2);
  for (const Entry& e : entries) {
    put(out, e.tag, 2), put(out, e.type, 2), put(out, uint32_t(e.values.size()), 4);
    Bytes& to = size(e) > 4 ? tail : out;
    if (size(e) > 4) put(out, arrays + uint32_t(tail.size()), 4);
    for (uint32_t value : e.values) put(to, value == kAtData ? data : value, e.type == 3 ? 2 : 4);
    if (size(e) < 4) put(out, 0, 4 - size(e));
  }
  put(out, 0, 4);
  out.insert(out.end(), tail.begin(), tail.end());
  out.resize(out.size() + dataBytes, 0x80);
  return out;
}

struct BombCase {
  const char* name;
  std::vector<Entry> changes;  // entries added to, or put in place of, a plain page's
};

// 16384 x 8192 RGB, at the frame limit, claimed by a file of a few hundred bytes.
Bytes Bomb(const BombCase& bomb) {
  std::vector<Entry> entries = {
      {TIFFTAG_IMAGEWIDTH, 4, {16384}},
      {TIFFTAG_IMAGELENGTH, 4, {8192}},
      {TIFFTAG_BITSPERSAMPLE, 3, {8, 8, 8}},
      {TIFFTAG_COMPRESSION, 3, {COMPRESSION_LZW}},
      {TIFFTAG_PHOTOMETRIC, 3, {PHOTOMETRIC_RGB}},
      {TIFFTAG_SAMPLESPERPIXEL, 3, {3}},
      {TIFFTAG_STRIPOFFSETS, 4, {kAtData}},
      {TIFFTAG_ROWSPERSTRIP, 4, {8192}},
      {TIFFTAG_STRIPBYTECOUNTS, 4, {100}},
  };
  for (const Entry& change : bomb.changes) {
    std::erase_if(entries, [&](const Entry& e) { return e.tag == change.tag; });
    entries.push_back(change);
  }
  return HandMadeTiff(entries, 100);
}

const BombCase kBombs[] = {
    {"lzw_strip", {}},
    {"deflate_strip", {{TIFFTAG_COMPRESSION, 3, {COMPRESSION_ADOBE_DEFLATE}}}},
    {"uncompressed_strip", {{TIFFTAG_COMPRESSION, 3, {COMPRESSION_NONE}}}},
    {"packbits_strip", {{TIFFTAG_COMPRESSION, 3, {COMPRESSION_PACKBITS}}}},
    {"rgba16_strip",
     {{TIFFTAG_BITSPERSAMPLE, 3, {16, 16, 16, 16}},
      {TIFFTAG_SAMPLESPERPIXEL, 3, {4}},
      {TIFFTAG_EXTRASAMPLES, 3, {EXTRASAMPLE_UNASSALPHA}}}},
    {"many_strips", {{TIFFTAG_ROWSPERSTRIP, 4, {1}}}},
    {"turned", {{TIFFTAG_ORIENTATION, 3, {ORIENTATION_RIGHTTOP}}}},
    {"planar_strips",
     {{TIFFTAG_PLANARCONFIG, 3, {PLANARCONFIG_SEPARATE}},
      {TIFFTAG_STRIPOFFSETS, 4, {kAtData, kAtData, kAtData}},
      {TIFFTAG_STRIPBYTECOUNTS, 4, {100, 100, 100}}}},
    {"tiles",
     {{TIFFTAG_TILEWIDTH, 4, {4096}},
      {TIFFTAG_TILELENGTH, 4, {4096}},
      {TIFFTAG_TILEOFFSETS, 4, std::vector<uint32_t>(8, kAtData)},
      {TIFFTAG_TILEBYTECOUNTS, 4, std::vector<uint32_t>(8, 100)},
      {TIFFTAG_ROWSPERSTRIP, 4, {}}}},
    {"library_rgba",
     {{TIFFTAG_PHOTOMETRIC, 3, {PHOTOMETRIC_YCBCR}},
      {TIFFTAG_COMPRESSION, 3, {COMPRESSION_NONE}},
      {TIFFTAG_YCBCRSUBSAMPLING, 3, {1, 1}}}},
};

class TiffBombTest : public testing::TestWithParam<BombCase> {};

TEST_P(TiffBombTest, IsRefusedCheaply) {
  Bytes file = Bomb(GetParam());
  testing_support::ChildCost cost = DecodeInChild(file, codecs::OpenTiff);
  ASSERT_TRUE(cost.exited);
  EXPECT_FALSE(cost.ok);
  EXPECT_LE(cost.cpuSeconds, 1.0);
  if (!testing_support::kUnderSanitizer) {
    EXPECT_LE(cost.extraKiB, 64u * 1024) << file.size() << " bytes";
  }
}

INSTANTIATE_TEST_SUITE_P(Headers, TiffBombTest, testing::ValuesIn(kBombs),
                         [](const auto& info) { return std::string(info.param.name); });

// Where each strip of the file's first page starts; none when libtiff cannot read it.
std::vector<uint64_t> StripOffsets(const std::filesystem::path& path) {
  TIFF* tiff = TIFFOpen(path.c_str(), "r");
  if (tiff == nullptr) return {};
  uint64_t* offsets = nullptr;
  std::vector<uint64_t> result;
  if (TIFFGetField(tiff, TIFFTAG_STRIPOFFSETS, &offsets))
    result.assign(offsets, offsets + TIFFNumberOfStrips(tiff));
  TIFFClose(tiff);
  return result;
}

TEST(TiffDecoder, ReportsDamageInAPieceDecodedOnAnotherThread) {
  // Large enough to be decoded in pieces on several threads; the damage falls in a piece past the first.
  TiffPage page{.name = "large",
                .photometric = PHOTOMETRIC_RGB,
                .expect = PixelFormat::kRgb8,
                .compression = COMPRESSION_LZW,
                .width = 1600,
                .height = 1200};
  TempDir dir;
  ASSERT_TRUE(WriteTiff(page, dir / "whole.tif"));
  auto bytes = testing_support::ReadFileBytes(dir / "whole.tif");
  // libtiff writes the strips first and the directory last; keep the directory and damage the later strips.
  std::vector<uint64_t> offsets = StripOffsets(dir / "whole.tif");
  ASSERT_FALSE(offsets.empty());
  uint64_t from = offsets[offsets.size() * 2 / 3], to = offsets.back();
  std::fill(bytes.begin() + long(from), bytes.begin() + long(to), 0xFF);
  testing_support::WriteFileBytes(dir / "damaged.tif", bytes);
  Decoded decoded = DecodeQuietly(dir / "damaged.tif", codecs::OpenTiff, 16);
  EXPECT_EQ(decoded.error, CodecError::kCorrupt);
  EXPECT_GT(decoded.failedRow, page.height / 2);
  // Every row before the damage is the page itself.
  Raster expected = ExpectedFlattened(page, false);
  ASSERT_LE(decoded.pixels.size(), expected.pixels.size());
  EXPECT_TRUE(std::equal(decoded.pixels.begin(), decoded.pixels.end(), expected.pixels.begin()));
}

// `stored` as the page's orientation shows it.
Raster Turned(const Raster& stored, uint16_t orientation) {
  const bool transposed = orientation >= ORIENTATION_LEFTTOP;
  Raster out;
  out.width = transposed ? stored.height : stored.width;
  out.height = transposed ? stored.width : stored.height;
  out.channels = stored.channels;
  out.pixels.resize(stored.pixels.size());
  const uint32_t lastX = stored.width - 1, lastY = stored.height - 1;
  for (uint32_t y = 0; y < out.height; ++y) {
    for (uint32_t x = 0; x < out.width; ++x) {
      uint32_t sx = x, sy = y;
      switch (orientation) {
        case ORIENTATION_TOPRIGHT: sx = lastX - x; break;
        case ORIENTATION_BOTRIGHT: sx = lastX - x, sy = lastY - y; break;
        case ORIENTATION_BOTLEFT: sy = lastY - y; break;
        case ORIENTATION_LEFTTOP: sx = y, sy = x; break;
        case ORIENTATION_RIGHTTOP: sx = y, sy = lastY - x; break;
        case ORIENTATION_RIGHTBOT: sx = lastX - y, sy = lastY - x; break;
        case ORIENTATION_LEFTBOT: sx = lastX - y, sy = x; break;
        default: break;
      }
      for (int c = 0; c < stored.channels; ++c)
        out.pixels[(size_t(y) * out.width + x) * out.channels + c] = stored.at(sx, sy, c);
    }
  }
  return out;
}

// A page large enough for the threads, mirrored or upside down, streams in pieces from whichever end it
// shows first; turned a quarter, it is held whole. Either way every orientation shows the page as it must,
// in strips and in tiles, read a few rows at a time.
TEST(TiffDecoder, ShowsLargePagesInEveryOrientationAsStreamedOrHeld) {
  for (bool tiled : {false, true}) {
    for (uint16_t orientation = 1; orientation <= 8; ++orientation) {
      SCOPED_TRACE(std::to_string(orientation) + (tiled ? " tiled" : " in strips"));
      TiffPage page{.name = "large",
                    .photometric = PHOTOMETRIC_RGB,
                    .expect = PixelFormat::kRgb8,
                    .compression = COMPRESSION_LZW,
                    .tiled = tiled,
                    .orientation = orientation,
                    .width = 1203,
                    .height = 1201};
      TempDir dir;
      ASSERT_TRUE(WriteTiff(page, dir / "page.tif"));
      Decoded decoded = DecodeQuietly(dir / "page.tif", codecs::OpenTiff, 7);
      ASSERT_EQ(decoded.error, CodecError::kNone);
      Raster expected = Turned(ExpectedFlattened(page, false), orientation);
      ASSERT_EQ(decoded.info.width, expected.width);
      EXPECT_TRUE(decoded.pixels == expected.pixels);
    }
  }
}

// A page held whole is read through once before its frame is taken when the frame passes freeHeldBytes, so
// its damaged last strip costs a strip; and it needs a file of its size.
TEST(TiffDecoder, ReadsAHeldPageThroughBeforeTakingItsFrame) {
  TiffPage page{.name = "turned",
                .photometric = PHOTOMETRIC_RGB,
                .expect = PixelFormat::kRgb8,
                .compression = COMPRESSION_LZW,
                .orientation = ORIENTATION_RIGHTTOP,
                .width = 2400,
                .height = 2400};
  TempDir dir;
  ASSERT_TRUE(WriteTiff(page, dir / "whole.tif"));
  Bytes bytes = testing_support::ReadFileBytes(dir / "whole.tif");
  std::vector<uint64_t> offsets = StripOffsets(dir / "whole.tif");
  ASSERT_FALSE(offsets.empty());
  uint64_t last = offsets.back();
  std::fill(bytes.begin() + long(last), bytes.begin() + long(last) + 64, 0xFF);
  const uint64_t frameBytes = uint64_t{page.width} * page.height * 3;
  for (uint64_t freeHeld : {frameBytes, uint64_t{1} << 20}) {
    SCOPED_TRACE(freeHeld);
    MemoryFile file(bytes);
    testing_support::ChildCost cost = testing_support::MeasureInChild([&] {
      codecs::DecoderOptions options;
      options.limits.freeHeldBytes = freeHeld;
      return DecodeSource(codecs::Source(file.fd()), codecs::OpenTiff, 16, 0, options).ok();
    });
    ASSERT_TRUE(cost.exited);
    EXPECT_FALSE(cost.ok);
    if (testing_support::kUnderSanitizer) continue;
    if (freeHeld == frameBytes) {
      EXPECT_GT(cost.extraKiB, frameBytes / 1024 / 2) << "the frame was to be filled before the damage";
    } else {
      EXPECT_LT(cost.extraKiB, frameBytes / 1024 / 4);
    }
  }
  MemoryFile file(bytes);
  codecs::DecoderOptions options;
  options.limits.freeHeldBytes = 0;
  options.limits.heldBytesPerFileByte = frameBytes / bytes.size() - 1;
  EXPECT_EQ(DecodeSource(codecs::Source(file.fd()), codecs::OpenTiff, 16, 0, options).error,
            CodecError::kTooLarge);
}

TEST(TiffDecoder, SniffsBothByteOrdersAndBigTiff) {
  EXPECT_TRUE(codecs::SniffTiff(std::vector<uint8_t>{'I', 'I', 42, 0}));
  EXPECT_TRUE(codecs::SniffTiff(std::vector<uint8_t>{'M', 'M', 0, 42}));
  EXPECT_TRUE(codecs::SniffTiff(std::vector<uint8_t>{'I', 'I', 43, 0}));
  EXPECT_FALSE(codecs::SniffTiff(std::vector<uint8_t>{'I', 'M', 42, 0}));
  EXPECT_FALSE(codecs::SniffTiff(std::vector<uint8_t>{'I', 'I', 42}));
}

// 16-bit samples and inks are rounded at different steps here and in the oracle.
constexpr int kCorpusTolerance = 2;

// Good files that ImageMagick gets wrong (or will not read), judged by libtiff's RGBA reader instead.
const std::map<std::string, std::string> kMagickWrong = {
    {"image-tiff/minisblack-2c-8b-alpha.tiff", "ImageMagick ignores the separate alpha plane"},
    {"libtiffpic/ycbcr-cat.tif", "ImageMagick garbles subsampled YCbCr not held in JPEG"},
    {"libtiffpic/dscf0013.tif", "ImageMagick garbles subsampled YCbCr not held in JPEG"},
    {"image-tiff/big_g4.tif", "ImageMagick's policy refuses a page 65537 rows tall"},
};

TEST(TiffCorpus, DecodesGoodFilesLikeTheOracleAndRefusesBadOnes) {
  WalkCorpus(
      CorpusDir() / "tiff", Either::kCount,
      [](const auto& path) { return DecodeQuietly(path, codecs::OpenTiff); },
      [](const ManifestEntry& entry, const std::filesystem::path& path, const Decoded& decoded,
         CorpusTally& tally) {
        bool gray = IsGray(decoded.info.format);
        bool magickWrong = kMagickWrong.count(entry.file) > 0;
        auto oracle = JudgeWith(magickWrong ? Oracle::kLibtiff : Oracle::kMagick, path, gray);
        ASSERT_TRUE(oracle.has_value());
        auto difference = testing_support::Compare(Flatten(decoded, gray), *oracle);
        EXPECT_LE(difference.maxAbsolute, kCorpusTolerance) << "mean " << difference.meanAbsolute;
        bool same = difference.maxAbsolute <= kCorpusTolerance;
        tally.Add(entry.expect, std::string(same ? "decoded, matches " : "decoded, differs from ") +
                                    (magickWrong ? "libtiff" : "oracle"));
      });
}

}  // namespace
