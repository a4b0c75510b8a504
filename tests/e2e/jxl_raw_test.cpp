// JPEG XL and camera raw files through the built program, whose decoders for them are modules: each
// converts to the JPEG the other formats get, a recompressed JPEG comes back as exactly its own picture, and
// a cut file is refused with nothing written.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e_support.h"
#include "fixture_makers.h"

namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;

// The fixed seed makes the picture the same on every run. It returns only the drawing arguments,
// so a test can append encoder options before it hands the list to the oracle with an output name.
std::vector<std::string> Photo() {
  return {"-seed", "9", "-size", "320x200", "plasma:fractal", "-blur", "0x1"};
}

class JxlRawTest : public testing::Test {
 protected:
  // A skip here also keeps the test body from running, so the bodies use both tools without asking
  // again.
  void SetUp() override {
    if (!testing_support::OracleAvailable()) GTEST_SKIP() << "ImageMagick is not installed";
    if (!testing_support::CjxlAvailable()) GTEST_SKIP() << "cjxl (libjxl-tools) is not installed";
  }
  // Converts `name` in dir_, expecting a baseline 4:2:0 JPEG; its pixels.
  testing_support::Raster Convert(const std::string& name) {
    testing_support::RunResult run = e2e::RunTojpeg({name}, dir_.path());
    EXPECT_EQ(run.exitCode, 0) << e2e::Describe(run);
    EXPECT_EQ(run.err, "");
    // Output goes beside the input under its stem: photo.jxl gives photo.jpg.
    fs::path jpeg = dir_ / (fs::path(name).stem().string() + ".jpg");
    std::string error;
    std::optional<e2e::JpegLayout> layout = e2e::ParseJpeg(testing_support::ReadFileBytes(jpeg), &error);
    EXPECT_TRUE(layout) << error;
    if (layout) {
      // 0xC0 is the baseline frame marker. Comparing the whole list also rejects a progressive
      // frame (0xC2) or a second frame.
      EXPECT_EQ(layout->frameMarkers, std::vector<uint8_t>{0xC0});
      EXPECT_EQ(layout->components.size(), 3u);
      // The size check above does not stop the function, so an empty list must not be indexed.
      if (!layout->components.empty()) {
        EXPECT_EQ(layout->components[0].h, 2);
      }
      // Kept for the caller to search after Convert returns; it stays as it was if the layout did
      // not parse.
      exif_ = layout->exif;
    }
    std::optional<testing_support::Raster> pixels = testing_support::DecodeWithOracle(jpeg);
    EXPECT_TRUE(pixels);
    return pixels.value_or(testing_support::Raster{});
  }
  TempDir dir_;
  std::vector<uint8_t> exif_;
};

TEST_F(JxlRawTest, JpegXlConverts) {
  ASSERT_TRUE(testing_support::MakeWithOracle(Photo(), "PNG24:" + (dir_ / "photo.png").string()));
  // Distance 1 is lossy, so the result is held to a PSNR floor and not to equality.
  ASSERT_TRUE(testing_support::MakeJxl(dir_ / "photo.png", {"-d", "1"}, dir_ / "photo.jxl"));
  testing_support::Raster converted = Convert("photo.jxl");
  std::optional<testing_support::Raster> source = testing_support::DecodeWithOracle(dir_ / "photo.png");
  ASSERT_TRUE(source);
  EXPECT_GE(testing_support::Compare(converted, *source).psnr, 30);
}

TEST_F(JxlRawTest, ARecompressedJpegComesBackAsItsOwnPicture) {
  std::vector<std::string> args = Photo();
  args.insert(args.end(), {"-quality", "75", "-sampling-factor", "2x2"});
  ASSERT_TRUE(testing_support::MakeWithOracle(args, "JPEG:" + (dir_ / "original.jpg").string()));
  // Given a JPEG and no options, cjxl repacks its coefficients without loss, which is what makes
  // an exact comparison possible.
  ASSERT_TRUE(testing_support::MakeJxl(dir_ / "original.jpg", {}, dir_ / "recompressed.jxl"));
  testing_support::Raster converted = Convert("recompressed.jxl");
  std::optional<testing_support::Raster> original = testing_support::DecodeWithOracle(dir_ / "original.jpg");
  ASSERT_TRUE(original);
  EXPECT_EQ(testing_support::Compare(converted, *original).maxAbsolute, 0);
}

TEST_F(JxlRawTest, ACameraRawFileConvertsAsLibRawDevelopsIt) {
  // Orientation 6 means a quarter turn for display, so the 320x200 sensor picture must come out
  // 200 wide.
  testing_support::DngScene scene;
  scene.width = 320, scene.height = 200, scene.black = 256, scene.white = 16383, scene.orientation = 6;
  scene.scene = [](uint32_t x, uint32_t y, double rgb[3]) {
    // Red and green are ramps; blue is a checkerboard of 16-pixel squares, 0.5 at (0, 0) and 0.8
    // at (16, 0).
    rgb[0] = x / 320.0, rgb[1] = y / 200.0, rgb[2] = 0.5 + 0.3 * ((x / 16 + y / 16) % 2);
  };
  ASSERT_TRUE(testing_support::WriteDng(dir_ / "shot.dng", scene));
  // Camera white balance and the sRGB curve's power and toe slope, so that the reference is in the
  // same tones as the JPEG.
  testing_support::RunResult developed =
      testing_support::Run({"dcraw_emu", "-w", "-g", "2.4", "12.92", "-Z", (dir_ / "reference.ppm").string(),
                            (dir_ / "shot.dng").string()});
  if (developed.exitCode != 0) GTEST_SKIP() << "dcraw_emu (libraw-bin) is not installed";
  testing_support::Raster converted = Convert("shot.dng");
  EXPECT_EQ(converted.width, 200u);
  std::optional<testing_support::Raster> reference =
      testing_support::ParsePnm(testing_support::ReadFileBytes(dir_ / "reference.ppm"));
  ASSERT_TRUE(reference);
  EXPECT_GE(testing_support::Compare(converted, *reference).psnr, 30);
  // Built from the range, the string keeps the zero bytes in Exif data, and the search runs past
  // them.
  std::string exif(exif_.begin(), exif_.end());
  EXPECT_NE(exif.find("Test Camera"), std::string::npos);
}

TEST_F(JxlRawTest, CutFilesAreRefusedWithNothingWritten) {
  ASSERT_TRUE(testing_support::MakeWithOracle(Photo(), "PNG24:" + (dir_ / "photo.png").string()));
  ASSERT_TRUE(testing_support::MakeJxl(dir_ / "photo.png", {"-d", "1"}, dir_ / "whole.jxl"));
  testing_support::DngScene scene;
  ASSERT_TRUE(testing_support::WriteDng(dir_ / "whole.dng", scene));
  for (const char* file : {"whole.jxl", "whole.dng"}) {
    std::vector<uint8_t> bytes = testing_support::ReadFileBytes(dir_ / file);
    // Rounds down: 1000 bytes become 666.
    bytes.resize(bytes.size() * 2 / 3);
    std::string name = std::string("cut") + fs::path(file).extension().string();
    testing_support::WriteFileBytes(dir_ / name, bytes);
    testing_support::RunResult run = e2e::RunTojpeg({name}, dir_.path());
    EXPECT_EQ(run.exitCode, 1) << name << ": " << e2e::Describe(run);
    EXPECT_EQ(run.err, "");
    // Both cut files would be written to this one name, so it must be absent after each run.
    EXPECT_FALSE(fs::exists(dir_ / "cut.jpg")) << name;
  }
}

}  // namespace
