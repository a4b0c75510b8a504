// Every decoder holds a file to the limits it is given (DecodeLimits), which a test lowers to reach them with
// a small picture: each limit, lowered to just below what the picture needs, refuses it, and at what it needs
// lets it through.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "decoder_test_util.h"
#include "decoders.h"

namespace codec_testing {
namespace {

struct LimitCase {
  const char* name;
  const char* fixture;             // the oracle's output, with its coder: "GIF:x.gif"
  std::vector<std::string> extra;  // oracle arguments for the variant
  uint32_t width, height;
  OpenFunction open;
  uint64_t codecs::DecodeLimits::*limit;
  // The least the limit may be for the picture to pass; 0 for its file's size in bytes.
  uint64_t needed;
  // For a limit of so much a byte of the file: this many (pixels, bytes held) over the file's size, rounded
  // up, is what is needed, once `zeroed` (what may pass on the file's word alone) is 0.
  uint64_t perByteOf = 0;
  uint64_t codecs::DecodeLimits::*zeroed = nullptr;
};

void PrintTo(const LimitCase& c, std::ostream* out) { *out << c.name; }

class LimitTest : public testing::TestWithParam<LimitCase> {};

TEST_P(LimitTest, RefusesJustPastTheLimitAndPassesAtIt) {
  const LimitCase& c = GetParam();
  if (!testing_support::OracleAvailable()) GTEST_SKIP() << "ImageMagick is not installed";
  TempDir dir;
  std::string fixture = c.fixture;
  std::filesystem::path path = dir / fixture.substr(fixture.find(':') + 1);
  std::vector<std::string> args = {"-size", std::to_string(c.width) + "x" + std::to_string(c.height),
                                   "plasma:fractal"};
  args.insert(args.end(), c.extra.begin(), c.extra.end());
  ASSERT_TRUE(
      testing_support::MakeWithOracle(args, fixture.substr(0, fixture.find(':') + 1) + path.string()));
  Bytes bytes = testing_support::ReadFileBytes(path);
  const uint64_t needed = c.perByteOf != 0 ? (c.perByteOf + bytes.size() - 1) / bytes.size()
                          : c.needed != 0  ? c.needed
                                           : bytes.size();
  for (uint64_t value : {needed - 1, needed}) {
    SCOPED_TRACE(value);
    codecs::DecoderOptions options;
    if (c.zeroed != nullptr) options.limits.*c.zeroed = 0;
    options.limits.*c.limit = value;
    MemoryFile file(bytes);
    Decoded decoded = DecodeSource(codecs::Source(file.fd()), c.open, 7, SIZE_MAX, options);
    if (value < needed) {
      EXPECT_EQ(decoded.error, CodecError::kTooLarge);
    } else {
      EXPECT_EQ(decoded.error, CodecError::kNone);
      EXPECT_EQ(decoded.info.width, c.width);
    }
  }
}

using Limits = codecs::DecodeLimits;

INSTANTIATE_TEST_SUITE_P(
    Decoders, LimitTest,
    testing::Values(
        LimitCase{"GifFrame", "GIF:a.gif", {}, 40, 30, codecs::OpenGif, &Limits::framePixels, 1200},
        LimitCase{"WebpFrame", "WEBP:a.webp", {}, 40, 30, codecs::OpenWebp, &Limits::framePixels, 1200},
        LimitCase{"WebpWholeFile", "WEBP:a.webp", {}, 40, 30, codecs::OpenWebp, &Limits::wholeFileBytes, 0},
        // What libwebp may decode at once: a lossy picture's planes; a lossless one's rows and its own copy.
        LimitCase{"WebpLossyHeld",
                  "WEBP:a.webp",
                  {},
                  40,
                  30,
                  codecs::OpenWebp,
                  &Limits::heldBytesPerFileByte,
                  0,
                  1200 + 2 * 20 * 15,
                  &Limits::freeHeldBytes},
        LimitCase{"WebpLosslessHeld",
                  "WEBP:a.webp",
                  {"-define", "webp:lossless=true"},
                  40,
                  30,
                  codecs::OpenWebp,
                  &Limits::heldBytesPerFileByte,
                  0,
                  1200 * (3 + 4),
                  &Limits::freeHeldBytes},
        LimitCase{"ProgressiveJpegFrame",
                  "JPEG:a.jpg",
                  {"-interlace", "JPEG"},
                  40,
                  30,
                  codecs::OpenJpeg,
                  &Limits::framePixels,
                  1200},
        LimitCase{"InterlacedPngFrame",
                  "PNG:a.png",
                  {"-interlace", "PNG"},
                  40,
                  30,
                  codecs::OpenPng,
                  &Limits::framePixels,
                  1200},
        LimitCase{"InterlacedPngHeld",
                  "PNG24:a.png",
                  {"-interlace", "PNG"},
                  40,
                  30,
                  codecs::OpenPng,
                  &Limits::heldBytesPerFileByte,
                  0,
                  1200 * 3,
                  &Limits::freeHeldBytes},
        LimitCase{"TiffFrame", "TIFF:a.tif", {}, 40, 30, codecs::OpenTiff, &Limits::framePixels, 1200},
        // Rows of 3000 RGB pixels, each in a strip of its own: more than libtiff's own records take.
        LimitCase{
            "TiffLibraryAllocation",
            "TIFF:a.tif",
            {"-define", "tiff:rows-per-strip=1", "-depth", "8", "-type", "TrueColor", "-compress", "None"},
            3000,
            2,
            codecs::OpenTiff,
            &Limits::libraryAllocationBytes,
            9000},
        LimitCase{"RleBmpFrame",
                  "BMP3:a.bmp",
                  {"-colors", "16", "-compress", "RLE"},
                  40,
                  30,
                  codecs::OpenBmp,
                  &Limits::framePixels,
                  1200},
        LimitCase{"HeifFrame", "HEIC:a.heic", {}, 40, 30, codecs::OpenHeif, &Limits::framePixels, 1200},
        LimitCase{"ProgressiveJpegScans",
                  "JPEG:a.jpg",
                  {"-interlace", "JPEG"},
                  40,
                  30,
                  codecs::OpenJpeg,
                  &Limits::jpegScans,
                  10},
        // Any format's pixels, held to its file's size by the registry.
        LimitCase{"PixelsForTheFile",
                  "PNG:a.png",
                  {},
                  40,
                  30,
                  codecs::OpenDecoder,
                  &Limits::pixelsPerFileByte,
                  0,
                  1200,
                  &Limits::freePixels}),
    [](const testing::TestParamInfo<LimitCase>& info) { return info.param.name; });

}  // namespace
}  // namespace codec_testing
