// Large pictures through the built program, so that every threaded road runs at once: the JPEG's stripes on
// the encoder's workers, a TIFF's strips on threads of the decoder's own, HEVC and AV1 on libde265's and
// dav1d's, libwebp's own thread, all from the process's one thread budget. Each converts cleanly and matches
// the oracle's decode of its source; under ThreadSanitizer a race ends the run and fails the case.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e_support.h"

namespace {

using testing_support::TempDir;

struct LargeCase {
  const char* name;
  const char* coder;  // the oracle's output prefix
  const char* size;
  std::vector<std::string> extra;  // oracle arguments for the variant
};

void PrintTo(const LargeCase& c, std::ostream* out) { *out << c.name; }

class LargeTest : public testing::TestWithParam<LargeCase> {};

TEST_P(LargeTest, ConvertsOnEveryThreadAtOnce) {
  const LargeCase& c = GetParam();
  if (!testing_support::OracleAvailable()) GTEST_SKIP() << "ImageMagick is not installed";
  TempDir dir;
  // Noise keeps the streams large, so that they are decoded on several threads.
  std::vector<std::string> args = {"-seed",      "5",   "-size",  c.size,    "plasma:fractal",
                                   "-attenuate", "0.5", "+noise", "Gaussian"};
  args.insert(args.end(), c.extra.begin(), c.extra.end());
  ASSERT_TRUE(e2e::MakeFixture(args, std::string(c.coder) + (dir / "large.img").string()));
  testing_support::RunResult run = e2e::RunTojpeg({"large.img"}, dir.path());
  ASSERT_EQ(run.exitCode, 0) << e2e::Describe(run);
  EXPECT_EQ(run.err, "");
  auto source = testing_support::DecodeWithOracle(dir / "large.img");
  auto jpeg = testing_support::DecodeWithOracle(dir / "large.jpg");
  ASSERT_TRUE(source && jpeg);
  EXPECT_GT(testing_support::Compare(*source, *jpeg).psnr, 25.0);
}

INSTANTIATE_TEST_SUITE_P(Pictures, LargeTest,
                         testing::Values(LargeCase{"TiffStrips",
                                                   "TIFF:",
                                                   "2400x1800",
                                                   {"-compress", "LZW", "-define", "tiff:rows-per-strip=16"}},
                                         LargeCase{"PngStripes", "PNG:", "2400x2400", {}},
                                         LargeCase{"Heic", "HEIC:", "1920x1440", {"-quality", "90"}},
                                         LargeCase{"Avif", "AVIF:", "1920x1440", {"-quality", "90"}},
                                         LargeCase{"Webp", "WEBP:", "2000x1500", {"-quality", "90"}},
                                         LargeCase{"BaselineJpeg", "JPEG:", "2400x1800", {"-quality", "95"}}),
                         [](const testing::TestParamInfo<LargeCase>& info) { return info.param.name; });

}  // namespace
