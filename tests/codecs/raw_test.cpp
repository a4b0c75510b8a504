// Tests of the camera raw decoder on DNGs written here through libtiff (no camera raw sample ships in
// Debian): both mosaic layouts, black and white levels, the as-shot white balance, the colour matrix and the
// orientation, each held to LibRaw's own dcraw_emu with the same settings, and to what the scene was.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "decoder_test_util.h"
#include "decoders.h"
#include "exif.h"
#include "fixture_makers.h"

namespace {

using namespace codec_testing;
using testing_support::DngScene;
namespace fs = std::filesystem;

constexpr uint32_t kMarker = 12;  // the red square in the scene's top left corner

// Smooth colour with a red square at the top left and a neutral grey one at the bottom right.
void Scene(uint32_t width, uint32_t height, uint32_t x, uint32_t y, double rgb[3]) {
  const double fx = double(x) / width, fy = double(y) / height;
  rgb[0] = 0.3 + 0.3 * fx;
  rgb[1] = 0.3 + 0.3 * fy;
  rgb[2] = 0.3 + 0.2 * std::sin(fx * 6 + fy * 4);
  if (x < kMarker && y < kMarker) rgb[0] = 0.9, rgb[1] = rgb[2] = 0.05;
  if (x >= width - kMarker && y >= height - kMarker) rgb[0] = rgb[1] = rgb[2] = 0.4;
}

bool DcrawEmuAvailable() { return testing_support::Run({"dcraw_emu"}).exitCode >= 0; }

// LibRaw's own development of `dng` with the settings the decoder uses: the camera's white balance, sRGB
// with its curve, 8 bits, the file's orientation.
std::optional<testing_support::Raster> DevelopWithDcrawEmu(const fs::path& dng) {
  fs::path out = dng.string() + ".ppm";
  testing_support::RunResult run =
      testing_support::Run({"dcraw_emu", "-w", "-g", "2.4", "12.92", "-Z", out.string(), dng.string()});
  if (run.exitCode != 0) return std::nullopt;
  return testing_support::ParsePnm(testing_support::ReadFileBytes(out));
}

struct RawCase {
  const char* name;
  DngScene::Pattern pattern;
  uint16_t black, white, orientation;
  uint32_t width, height;
};

void PrintTo(const RawCase& c, std::ostream* out) { *out << c.name; }

const RawCase kCases[] = {
    {"RggbFullRange", DngScene::Pattern::kRggb, 0, 65535, 1, 96, 64},
    {"BggrWithLevels", DngScene::Pattern::kBggr, 512, 15000, 1, 96, 64},
    {"RggbTurnedRight", DngScene::Pattern::kRggb, 256, 4095, 6, 96, 64},
    {"BggrUpsideDown", DngScene::Pattern::kBggr, 64, 16383, 3, 96, 64},
    {"RggbTurnedLeft", DngScene::Pattern::kRggb, 0, 1023, 8, 90, 60},
};

class RawTest : public testing::TestWithParam<RawCase> {};

TEST_P(RawTest, DevelopsAsLibRawsOwnToolAndAsTheSceneWas) {
  const RawCase& c = GetParam();
  if (!DcrawEmuAvailable()) GTEST_SKIP() << "dcraw_emu (libraw-bin) is not installed";
  TempDir dir;
  DngScene scene;
  scene.width = c.width, scene.height = c.height, scene.pattern = c.pattern;
  scene.black = c.black, scene.white = c.white, scene.orientation = c.orientation;
  scene.scene = [&](uint32_t x, uint32_t y, double rgb[3]) { Scene(c.width, c.height, x, y, rgb); };
  fs::path dng = dir / "scene.dng";
  ASSERT_TRUE(testing_support::WriteDng(dng, scene));

  // Through the registry, as the program opens it: the TIFF decoder hands it on.
  Decoded decoded = DecodeQuietly(dng, codecs::OpenDecoder);
  ASSERT_TRUE(decoded.ok()) << int(decoded.error);
  EXPECT_EQ(DecodeFile(dng, codecs::OpenTiff).error, CodecError::kUnknownFormat);
  const bool turned = c.orientation >= 5;
  ASSERT_EQ(decoded.info.width, turned ? c.height : c.width);
  ASSERT_EQ(decoded.info.height, turned ? c.width : c.height);
  ASSERT_EQ(decoded.info.format, PixelFormat::kRgb8);

  std::optional<testing_support::Raster> reference = DevelopWithDcrawEmu(dng);
  ASSERT_TRUE(reference);
  EXPECT_EQ(testing_support::Compare(Flatten(decoded), *reference).maxAbsolute, 0);

  // The red square where the orientation puts the stored top left, and the grey one neutral: the white
  // balance undid the camera's tint.
  const uint32_t w = decoded.info.width, h = decoded.info.height, m = kMarker / 2;
  uint32_t rx = m, ry = m, gx = w - 1 - m, gy = h - 1 - m;
  if (c.orientation == 3) std::swap(rx, gx), std::swap(ry, gy);
  if (c.orientation == 6) rx = w - 1 - m, ry = m, gx = m, gy = h - 1 - m;
  if (c.orientation == 8) rx = m, ry = h - 1 - m, gx = w - 1 - m, gy = m;
  EXPECT_GT(decoded.at(rx, ry, 0), 150);
  EXPECT_LT(decoded.at(rx, ry, 1), 90);
  EXPECT_LT(decoded.at(rx, ry, 2), 90);
  EXPECT_NEAR(decoded.at(gx, gy, 0), decoded.at(gx, gy, 1), 6);
  EXPECT_NEAR(decoded.at(gx, gy, 2), decoded.at(gx, gy, 1), 6);
  EXPECT_GT(decoded.at(gx, gy, 1), 60);

  // The EXIF block made for it names the camera, upright.
  ASSERT_FALSE(decoded.metadata.exif.empty());
  EXPECT_EQ(codecs::ExifOrientation(decoded.metadata.exif), 1);
  std::string exif(decoded.metadata.exif.begin(), decoded.metadata.exif.end());
  EXPECT_NE(exif.find("Tojpeg"), std::string::npos);
  EXPECT_NE(exif.find("Test Camera"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Dng, RawTest, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<RawCase>& info) { return info.param.name; });

TEST(RawRegistry, APlainTiffStillGoesToTheTiffDecoder) {
  if (!testing_support::OracleAvailable()) GTEST_SKIP() << "ImageMagick is not installed";
  TempDir dir;
  fs::path tiff = dir / "plain.tif";
  ASSERT_TRUE(testing_support::MakeWithOracle({"-size", "40x30", "plasma:fractal"}, "TIFF:" + tiff.string()));
  Decoded registry = DecodeFile(tiff, codecs::OpenDecoder), direct = DecodeFile(tiff, codecs::OpenTiff);
  ASSERT_TRUE(direct.ok());
  ASSERT_TRUE(registry.ok());
  EXPECT_EQ(registry.pixels, direct.pixels);
  EXPECT_EQ(DecodeFile(tiff, codecs::OpenRaw).error, CodecError::kUnknownFormat);
}

TEST(RawLimits, RefusedForTheFrameLimitTheDataMissingOrCut) {
  TempDir dir;
  DngScene scene;
  scene.width = 40, scene.height = 30;
  fs::path dng = dir / "small.dng";
  ASSERT_TRUE(testing_support::WriteDng(dng, scene));
  Bytes bytes = testing_support::ReadFileBytes(dng);
  for (uint64_t limit : {uint64_t{1199}, uint64_t{1200}}) {
    codecs::DecoderOptions options;
    options.limits.framePixels = limit;
    MemoryFile file(bytes);
    Decoded decoded = DecodeSource(codecs::Source(file.fd()), codecs::OpenRaw, 7, SIZE_MAX, options);
    EXPECT_EQ(decoded.error, limit < 1200 ? CodecError::kTooLarge : CodecError::kNone) << limit;
  }

  // Pictures whose samples are missing: far too few for the mosaic, refused before LibRaw unpacks them, or
  // cut short within it.
  struct Cut {
    uint32_t width, height, dataBytes;
    CodecError expected;
  };
  for (const Cut& cut :
       {Cut{11000, 11000, 100, CodecError::kTruncated}, Cut{4000, 3000, 12000000, CodecError::kTruncated}}) {
    SCOPED_TRACE(cut.width);
    Decoded decoded =
        DecodeBytes(testing_support::DngClaiming(cut.width, cut.height, cut.dataBytes), codecs::OpenRaw, 64);
    EXPECT_EQ(decoded.error, cut.expected);
  }
}

// LibRaw reads some tags without checking that the read was whole: a CFA pattern stored past the end of the
// file (its 5 bytes at an offset far beyond) must still give the same outcome on every decode, not one made
// from whatever the buffer held before.
// Fills the stack below the caller with `value`, so what a decode finds in stack bytes it never set differs
// from one decode to the next.
[[gnu::noinline]] void ScribbleOnTheStack(uint8_t value) {
  volatile uint8_t area[256 * 1024];
  for (size_t i = 0; i < sizeof area; ++i) area[i] = value;
}

TEST(RawDamage, ATagStoredPastTheEndGivesTheSameOutcomeEveryTime) {
  Bytes bytes = testing_support::DngClaiming(38, 24, 38 * 24 * 2);
  bool patched = false;
  for (size_t entry = 10; entry + 12 <= bytes.size() && !patched; entry += 12) {
    if (bytes[entry] != 0x8e || bytes[entry + 1] != 0x82) continue;  // CFAPattern
    const uint8_t countAndOffset[8] = {5, 0, 0, 0, 0x02, 0x01, 0x01, 0};
    std::copy(std::begin(countAndOffset), std::end(countAndOffset), bytes.begin() + entry + 4);
    patched = true;
  }
  ASSERT_TRUE(patched);
  const Decoded first = DecodeBytes(bytes, codecs::OpenRaw, 24);
  for (int run = 0; run < 20; ++run) {
    ScribbleOnTheStack(uint8_t(run * 37 + 1));
    const Decoded again = DecodeBytes(bytes, codecs::OpenRaw, 24);
    ASSERT_EQ(again.error, first.error) << "run " << run;
    ASSERT_EQ(again.info.format, first.info.format) << "run " << run;
    ASSERT_EQ(again.pixels, first.pixels) << "run " << run;
  }
}

TEST(RawSniff, KnowsTheRawSignatures) {
  struct Head {
    std::string bytes;
    bool raw;
  };
  using namespace std::string_literals;
  const Head heads[] = {
      {"II*\0\x08\0\0\0"s, true},
      {"MM\0*\0\0\0\x08"s, true},
      {"IIRO\x08\0\0\0"s, true},
      {"IIU\0\x08\0\0\0"s, true},
      {"FUJIFILMCCD-RAW 0201"s, true},
      {"\0\0\0\x18"
       "ftypcrx "s,
       true},
      {"II\x1a\0\0\0HEAPCCDR"s, true},
      {"\x89PNG\r\n\x1a\n"s, false},
      {"\0\0\0\x18"
       "ftypheic"s,
       false},
      {"II"s, false},
  };
  for (const Head& head : heads) {
    Bytes bytes(head.bytes.begin(), head.bytes.end());
    EXPECT_EQ(codecs::SniffRaw(bytes), head.raw) << head.bytes;
  }
}

}  // namespace
