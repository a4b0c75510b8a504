// The built program over each source format variant: pixels against the oracle, the JPEG's own layout,
// carried metadata, and the size limits of the output.
#include <gtest/gtest.h>
#include <lcms2.h>
#include <zlib.h>

#include <cmath>
#include <functional>

#include "e2e_support.h"

namespace {

using testing_support::ReadFileBytes;
using testing_support::TempDir;
using testing_support::WriteFileBytes;
namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

uint32_t Le32(const Bytes& b, size_t at) {
  return b[at] | uint32_t{b[at + 1]} << 8 | uint32_t{b[at + 2]} << 16 | uint32_t{b[at + 3]} << 24;
}
void PutLe32(Bytes& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
void PutLe16(Bytes& b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v);
  b[at + 1] = static_cast<uint8_t>(v >> 8);
}

// Hand-made BMP variants the oracle does not write, derived from BMP3 files it does write (bottom-up,
// 40-byte header, uncompressed).
struct BmpParts {
  Bytes head;  // file header, info header and palette, up to the pixel data
  int32_t width = 0;
  int32_t height = 0;
  int bits = 0;
  size_t stride = 0;
  Bytes pixels;
};

BmpParts SplitBmp(const Bytes& bmp) {
  BmpParts parts;
  uint32_t offset = Le32(bmp, 10);
  parts.head.assign(bmp.begin(), bmp.begin() + offset);
  parts.width = static_cast<int32_t>(Le32(bmp, 18));
  parts.height = static_cast<int32_t>(Le32(bmp, 22));
  parts.bits = bmp[28] | bmp[29] << 8;
  parts.stride = (static_cast<size_t>(parts.width) * parts.bits + 31) / 32 * 4;
  parts.pixels.assign(bmp.begin() + offset, bmp.begin() + offset + parts.stride * parts.height);
  return parts;
}

Bytes JoinBmp(BmpParts parts) {
  PutLe32(parts.head, 34, static_cast<uint32_t>(parts.pixels.size()));
  Bytes bmp = parts.head;
  bmp.insert(bmp.end(), parts.pixels.begin(), parts.pixels.end());
  PutLe32(bmp, 2, static_cast<uint32_t>(bmp.size()));
  return bmp;
}

// Rows stored top row first, marked by a negative height.
Bytes MakeTopDown(const Bytes& bmp24) {
  BmpParts parts = SplitBmp(bmp24);
  Bytes flipped;
  for (int32_t row = parts.height - 1; row >= 0; --row) {
    auto start = parts.pixels.begin() + static_cast<std::ptrdiff_t>(row * parts.stride);
    flipped.insert(flipped.end(), start, start + static_cast<std::ptrdiff_t>(parts.stride));
  }
  parts.pixels = flipped;
  PutLe32(parts.head, 22, static_cast<uint32_t>(-parts.height));
  return JoinBmp(parts);
}

// 32 bits a pixel without bit fields: the fourth byte is unused and must not be taken for alpha.
Bytes MakeUnused32(const Bytes& bmp24) {
  BmpParts parts = SplitBmp(bmp24);
  Bytes wide;
  for (int32_t row = 0; row < parts.height; ++row) {
    for (int32_t x = 0; x < parts.width; ++x) {
      const uint8_t* bgr = &parts.pixels[row * parts.stride + 3 * x];
      wide.insert(wide.end(), {bgr[0], bgr[1], bgr[2], 0});
    }
  }
  parts.pixels = wide;
  PutLe16(parts.head, 28, 32);
  return JoinBmp(parts);
}

// 4-bit run-length coding: each run of one palette index as (count, index twice), rows closed by an
// end-of-line escape and the picture by end-of-bitmap.
Bytes MakeRle4(const Bytes& bmp4) {
  BmpParts parts = SplitBmp(bmp4);
  Bytes coded;
  for (int32_t row = 0; row < parts.height; ++row) {
    auto index = [&](int32_t x) {
      uint8_t pair = parts.pixels[row * parts.stride + x / 2];
      return static_cast<uint8_t>(x % 2 == 0 ? pair >> 4 : pair & 15);
    };
    for (int32_t x = 0; x < parts.width;) {
      uint8_t value = index(x);
      int32_t run = 1;
      while (x + run < parts.width && run < 255 && index(x + run) == value) ++run;
      coded.insert(coded.end(), {static_cast<uint8_t>(run), static_cast<uint8_t>(value << 4 | value)});
      x += run;
    }
    coded.insert(coded.end(), {0, static_cast<uint8_t>(row + 1 == parts.height ? 1 : 0)});
  }
  parts.pixels = coded;
  PutLe32(parts.head, 30, 2);
  return JoinBmp(parts);
}

// A 16-bit file with bit fields turned into plain 16-bit (5-5-5 implied) by clearing its compression field.
Bytes MakePlain16(const Bytes& bmp555) {
  Bytes bmp = bmp555;
  PutLe32(bmp, 30, 0);
  return bmp;
}

// ---------------------------------------------------------------------------------------------------------
// One fixture per source variant, converted and compared with the oracle.
//
// Tolerances: the oracle decodes both the source and our JPEG; the PSNR between them must reach the row's
// floor. A quality-75 4:2:0 JPEG of the smooth fixture measures about 42 dB against its source, palette and
// bilevel versions 29-38 dB, the sharp-edged transparency fixture 24 dB. The faults the test is there for
// all land far below every floor: swapped channels 10-11 dB, a vertical flip or a mirror about 8 dB,
// alpha dropped instead of composited over white 3-9 dB.

struct FormatCase {
  const char* name;
  std::vector<std::string> args;  // oracle arguments that make the fixture
  const char* coder;              // the oracle's coder prefix for the output
  const char* extension;
  std::function<Bytes(const Bytes&)>
      patch;            // turns the oracle's file into the variant, when it can't write it
  const char* fixture;  // what DescribeFixture must say of the fixture ("" for no check)
  int components;       // 1 for a grey JPEG, 3 for colour
  double minPsnr;
};

void PrintTo(const FormatCase& c, std::ostream* os) { *os << c.name; }

std::vector<std::string> With(std::vector<std::string> base, std::initializer_list<const char*> more) {
  base.insert(base.end(), more.begin(), more.end());
  return base;
}

// The quantisation tables of a quality-75 JPEG written by the oracle's own libjpeg: the tables ours must use.
const std::map<int, std::vector<uint16_t>>& Quality75Tables() {
  static const std::map<int, std::vector<uint16_t>> tables = [] {
    TempDir scratch;
    std::string path = (scratch / "q75.jpg").string();
    std::map<int, std::vector<uint16_t>> found;
    if (!e2e::MakeFixture(With(e2e::SmoothRgbArgs(), {"-quality", "75", "-sampling-factor", "2x2"}), path)) {
      return found;
    }
    std::optional<e2e::JpegLayout> layout = e2e::ParseJpeg(ReadFileBytes(path), nullptr);
    if (layout) found = layout->quantTables;
    return found;
  }();
  return tables;
}

// Checks the encoder's fixed choices: JFIF, baseline, 8-bit, quality 75, 4:2:0 (colour) or one component.
void ExpectOurJpegLayout(const e2e::JpegLayout& layout, int components, uint32_t width, uint32_t height) {
  EXPECT_TRUE(layout.jfifFirst) << "the JFIF APP0 segment must follow SOI";
  ASSERT_EQ(layout.frameMarkers, std::vector<uint8_t>{0xC0}) << "one baseline (SOF0) frame expected";
  EXPECT_EQ(layout.precision, 8);
  EXPECT_EQ(layout.width, width);
  EXPECT_EQ(layout.height, height);
  ASSERT_EQ(static_cast<int>(layout.components.size()), components);
  const std::map<int, std::vector<uint16_t>>& reference = Quality75Tables();
  ASSERT_EQ(reference.size(), 2u) << "could not read the reference tables";
  const e2e::JpegComponent& luma = layout.components[0];
  if (components == 3) {
    EXPECT_EQ(luma.h, 2);
    EXPECT_EQ(luma.v, 2);
    for (int i = 1; i < 3; ++i) {
      EXPECT_EQ(layout.components[i].h, 1) << "component " << i;
      EXPECT_EQ(layout.components[i].v, 1) << "component " << i;
    }
    ASSERT_EQ(layout.quantTables.count(layout.components[1].table), 1u);
    EXPECT_EQ(layout.quantTables.at(layout.components[1].table), reference.at(1))
        << "chroma table, quality 75";
  } else {
    EXPECT_EQ(luma.h, 1);
    EXPECT_EQ(luma.v, 1);
  }
  ASSERT_EQ(layout.quantTables.count(luma.table), 1u);
  EXPECT_EQ(layout.quantTables.at(luma.table), reference.at(0)) << "luma table, quality 75";
}

class FormatTest : public testing::TestWithParam<FormatCase> {};

TEST_P(FormatTest, MatchesTheOracle) {
  const FormatCase& c = GetParam();
  TempDir dir;
  std::string sourceName = std::string("source.") + c.extension;
  fs::path source = dir / sourceName;
  ASSERT_TRUE(e2e::MakeFixture(c.args, c.coder + source.string())) << "the oracle could not make the fixture";
  Bytes sourceBytes = ReadFileBytes(source);
  if (c.patch) {
    sourceBytes = c.patch(sourceBytes);
    WriteFileBytes(source, sourceBytes);
  }
  if (*c.fixture != 0) {
    ASSERT_EQ(e2e::DescribeFixture(sourceBytes), c.fixture) << "the fixture is not the intended variant";
  }

  testing_support::RunResult run = e2e::RunTojpeg({sourceName}, dir.path());
  ASSERT_EQ(run.exitCode, 0) << e2e::Describe(run);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "");
  fs::path output = dir / "source.jpg";
  ASSERT_TRUE(fs::exists(output));
  EXPECT_EQ(e2e::TakeSnapshot(dir.path()).size(), 2u) << "only the source and the JPEG may be left";

  std::string error;
  std::optional<e2e::JpegLayout> layout = e2e::ParseJpeg(ReadFileBytes(output), &error);
  ASSERT_TRUE(layout.has_value()) << error;
  ExpectOurJpegLayout(*layout, c.components, e2e::kFixtureWidth, e2e::kFixtureHeight);
  EXPECT_TRUE(layout->exif.empty()) << "the fixture has no EXIF to carry";
  EXPECT_TRUE(layout->icc.empty()) << "the fixture has no ICC profile to carry";

  std::optional<testing_support::Raster> expected = testing_support::DecodeWithOracle(source);
  std::optional<testing_support::Raster> actual = testing_support::DecodeWithOracle(output);
  ASSERT_TRUE(expected.has_value()) << "the oracle cannot decode the fixture";
  ASSERT_TRUE(actual.has_value()) << "the oracle cannot decode our JPEG";
  testing_support::Difference difference = testing_support::Compare(*expected, *actual);
  EXPECT_GE(difference.psnr, c.minPsnr)
      << "mean abs " << difference.meanAbsolute << ", max abs " << difference.maxAbsolute;
}

const std::vector<std::string> kRgb = e2e::SmoothRgbArgs();
const std::vector<std::string> kRgba = e2e::SmoothRgbaArgs();
const std::vector<std::string> kGrey = With(kRgb, {"-colorspace", "Gray"});
// Alpha cut to fully transparent or fully opaque, for the formats whose transparency is one key colour.
const std::vector<std::string> kBinaryAlpha = With(kRgba, {"-channel", "A", "-threshold", "50%", "+channel"});

const FormatCase kFormatCases[] = {
    // PNG: every colour type, depths from 1 to 16, tRNS, Adam7 interlacing.
    {"PngRgb8", kRgb, "PNG24:", "png", nullptr, "png ct=2 bd=8 il=0", 3, 35},
    {"PngRgb16", kRgb, "PNG48:", "png", nullptr, "png ct=2 bd=16 il=0", 3, 35},
    {"PngRgba8", kRgba, "PNG32:", "png", nullptr, "png ct=6 bd=8 il=0", 3, 35},
    {"PngRgba16", kRgba, "PNG64:", "png", nullptr, "png ct=6 bd=16 il=0", 3, 35},
    {"PngRgbTrns", With(kBinaryAlpha, {"-define", "png:color-type=2", "-define", "png:bit-depth=8"}),
     "PNG:", "png", nullptr, "png ct=2 bd=8 il=0 trns", 3, 33},
    {"PngPalette8", With(kRgb, {"+dither", "-colors", "200"}), "PNG8:", "png", nullptr, "png ct=3 bd=8 il=0",
     3, 28},
    {"PngPalette4",
     With(kRgb, {"+dither", "-colors", "16", "-define", "png:bit-depth=4", "-define", "png:color-type=3"}),
     "PNG:", "png", nullptr, "png ct=3 bd=4 il=0", 3, 26},
    {"PngPaletteTrns", With(kBinaryAlpha, {"+dither", "-colors", "64"}), "PNG8:", "png", nullptr,
     "png ct=3 bd=8 il=0 trns", 3, 30},
    {"PngGrey8", With(kGrey, {"-define", "png:color-type=0", "-define", "png:bit-depth=8"}), "PNG:", "png",
     nullptr, "png ct=0 bd=8 il=0", 1, 40},
    {"PngGrey16", With(kGrey, {"-define", "png:color-type=0", "-define", "png:bit-depth=16"}), "PNG:", "png",
     nullptr, "png ct=0 bd=16 il=0", 1, 40},
    {"PngGrey4",
     With(kGrey,
          {"+dither", "-posterize", "16", "-define", "png:color-type=0", "-define", "png:bit-depth=4"}),
     "PNG:", "png", nullptr, "png ct=0 bd=4 il=0", 1, 34},
    {"PngGrey2", With(kGrey, {"-define", "png:color-type=0", "-define", "png:bit-depth=2"}), "PNG:", "png",
     nullptr, "png ct=0 bd=2 il=0", 1, 28},
    {"PngGrey1",
     With(kGrey, {"-threshold", "50%", "-define", "png:color-type=0", "-define", "png:bit-depth=1"}),
     "PNG:", "png", nullptr, "png ct=0 bd=1 il=0", 1, 34},
    {"PngGreyTrns", With(kBinaryAlpha, {"-colorspace", "Gray", "-define", "png:color-type=0"}), "PNG:", "png",
     nullptr, "png ct=0 bd=16 il=0 trns", 1, 38},
    {"PngGreyAlpha8",
     With(kRgba, {"-colorspace", "Gray", "-define", "png:color-type=4", "-define", "png:bit-depth=8"}),
     "PNG:", "png", nullptr, "png ct=4 bd=8 il=0", 1, 40},
    {"PngGreyAlpha16", With(kRgba, {"-colorspace", "Gray", "-define", "png:color-type=4"}), "PNG:", "png",
     nullptr, "png ct=4 bd=16 il=0", 1, 40},
    {"PngInterlacedRgb8", With(kRgb, {"-interlace", "Plane"}), "PNG24:", "png", nullptr, "png ct=2 bd=8 il=1",
     3, 35},
    {"PngInterlacedRgba16", With(kRgba, {"-interlace", "Plane"}), "PNG64:", "png", nullptr,
     "png ct=6 bd=16 il=1", 3, 35},
    {"PngInterlacedPalette", With(kRgb, {"+dither", "-colors", "16", "-interlace", "Plane"}), "PNG8:", "png",
     nullptr, "png ct=3 bd=8 il=1", 3, 26},
    {"PngInterlacedGrey1",
     With(kGrey, {"-threshold", "50%", "-interlace", "Plane", "-define", "png:color-type=0", "-define",
                  "png:bit-depth=1"}),
     "PNG:", "png", nullptr, "png ct=0 bd=1 il=1", 1, 34},

    // BMP: 1/4/8/16/24/32 bits, RLE8 and RLE4, bit fields, top-down rows, the OS/2 header.
    {"Bmp24", With(kRgb, {"-type", "TrueColor"}), "BMP3:", "bmp", nullptr, "bmp hs=40 bpp=24 comp=0", 3, 35},
    {"Bmp8", With(kRgb, {"+dither", "-colors", "200", "-compress", "None"}), "BMP3:", "bmp", nullptr,
     "bmp hs=40 bpp=8 comp=0", 3, 30},
    {"Bmp4", With(kRgb, {"+dither", "-colors", "16"}), "BMP3:", "bmp", nullptr, "bmp hs=40 bpp=4 comp=0", 3,
     26},
    {"Bmp1", With(kRgb, {"+dither", "-colors", "2"}), "BMP3:", "bmp", nullptr, "bmp hs=40 bpp=1 comp=0", 3,
     27},
    {"BmpRle8", With(kRgb, {"+dither", "-colors", "200", "-compress", "RLE"}), "BMP3:", "bmp", nullptr,
     "bmp hs=40 bpp=8 comp=1", 3, 30},
    {"BmpRle4", With(kRgb, {"+dither", "-colors", "16"}), "BMP3:", "bmp", MakeRle4, "bmp hs=40 bpp=4 comp=2",
     3, 26},
    {"Bmp16Bitfields565", With(kRgb, {"-define", "bmp:subtype=RGB565"}), "BMP:", "bmp", nullptr,
     "bmp hs=124 bpp=16 comp=3", 3, 35},
    {"Bmp16Bitfields555", With(kRgb, {"-define", "bmp:subtype=RGB555"}), "BMP:", "bmp", nullptr,
     "bmp hs=124 bpp=16 comp=3", 3, 35},
    {"Bmp16Plain", With(kRgb, {"-define", "bmp:subtype=RGB555"}), "BMP:", "bmp", MakePlain16,
     "bmp hs=124 bpp=16 comp=0", 3, 35},
    {"Bmp32AlphaBitfields", kRgba, "BMP:", "bmp", nullptr, "bmp hs=124 bpp=32 comp=3", 3, 35},
    {"Bmp32UnusedByte", With(kRgb, {"-type", "TrueColor"}), "BMP3:", "bmp", MakeUnused32,
     "bmp hs=40 bpp=32 comp=0", 3, 35},
    {"BmpTopDown", With(kRgb, {"-type", "TrueColor"}), "BMP3:", "bmp", MakeTopDown,
     "bmp hs=40 bpp=24 comp=0 topdown", 3, 35},
    {"BmpOs2Rgb", With(kRgb, {"-type", "TrueColor"}), "BMP2:", "bmp", nullptr, "bmp hs=12 bpp=24 comp=0", 3,
     35},
    {"BmpOs2Palette", With(kRgb, {"+dither", "-colors", "16"}), "BMP2:", "bmp", nullptr,
     "bmp hs=12 bpp=4 comp=0", 3, 26},

    // JPEG: baseline with each common sampling, progressive, grey, CMYK (Adobe-marked, inverted).
    {"Jpeg420", With(kRgb, {"-quality", "90", "-sampling-factor", "2x2"}), "JPEG:", "jpeg", nullptr,
     "jpeg sof=C0 nc=3", 3, 35},
    {"Jpeg422", With(kRgb, {"-quality", "90", "-sampling-factor", "2x1"}), "JPEG:", "jpeg", nullptr,
     "jpeg sof=C0 nc=3", 3, 35},
    {"Jpeg444", With(kRgb, {"-quality", "90", "-sampling-factor", "1x1"}), "JPEG:", "jpeg", nullptr,
     "jpeg sof=C0 nc=3", 3, 35},
    {"JpegProgressive", With(kRgb, {"-quality", "90", "-interlace", "JPEG"}), "JPEG:", "jpeg", nullptr,
     "jpeg sof=C2 nc=3", 3, 35},
    {"JpegGrey", With(kGrey, {"-quality", "90"}), "JPEG:", "jpeg", nullptr, "jpeg sof=C0 nc=1", 1, 40},
    {"JpegProgressiveGrey", With(kGrey, {"-quality", "90", "-interlace", "JPEG"}), "JPEG:", "jpeg", nullptr,
     "jpeg sof=C2 nc=1", 1, 40},
    {"JpegCmyk", With(kRgb, {"-quality", "90", "-colorspace", "CMYK"}), "JPEG:", "jpeg", nullptr,
     "jpeg sof=C0 nc=4", 3, 33},

    // The formats that follow: GIF, TIFF, ICO, WebP, HEIF and AVIF.
    {"Gif", With(kRgb, {"+dither", "-colors", "200"}), "GIF:", "gif", nullptr, "", 3, 28},
    {"GifTransparent", With(kBinaryAlpha, {"+dither", "-colors", "64"}), "GIF:", "gif", nullptr, "", 3, 28},
    {"TiffLzw", With(kRgb, {"-compress", "LZW"}), "TIFF:", "tif", nullptr, "", 3, 35},
    {"TiffDeflateAlpha", With(kRgba, {"-compress", "Zip"}), "TIFF:", "tif", nullptr, "", 3, 35},
    {"TiffTiled", With(kRgb, {"-define", "tiff:tile-geometry=16x16"}), "TIFF:", "tif", nullptr, "", 3, 35},
    {"TiffPlanar", With(kRgb, {"-interlace", "Plane"}), "TIFF:", "tif", nullptr, "", 3, 35},
    {"TiffCmyk", With(kRgb, {"-colorspace", "CMYK"}), "TIFF:", "tif", nullptr, "", 3, 35},
    {"TiffGrey16", With(kGrey, {"-depth", "16"}), "TIFF:", "tif", nullptr, "", 1, 40},
    {"TiffPackBitsPalette", With(kRgb, {"+dither", "-colors", "200", "-compress", "RLE"}), "TIFF:", "tif",
     nullptr, "", 3, 28},
    {"Ico32", kRgba, "ICO:", "ico", nullptr, "", 3, 35},
    {"WebpLossy", With(kRgb, {"-quality", "90"}), "WEBP:", "webp", nullptr, "", 3, 35},
    {"WebpLossless", With(kRgb, {"-define", "webp:lossless=true"}), "WEBP:", "webp", nullptr, "", 3, 35},
    {"WebpLosslessAlpha", With(kRgba, {"-define", "webp:lossless=true"}), "WEBP:", "webp", nullptr, "", 3,
     35},
    {"Heic", With(kRgb, {"-quality", "90"}), "HEIC:", "heic", nullptr, "", 3, 33},
    {"Avif", With(kRgb, {"-quality", "90"}), "AVIF:", "avif", nullptr, "", 3, 33},
};

INSTANTIATE_TEST_SUITE_P(Variants, FormatTest, testing::ValuesIn(kFormatCases),
                         [](const testing::TestParamInfo<FormatCase>& info) { return info.param.name; });

// Fully transparent pixels come out white, opaque ones keep their colour; checked pixel by pixel on the edges
// of the alpha ramp, where compositing over black or dropping alpha would be off by more than 100.
TEST(TransparencyTest, CompositesOverWhite) {
  TempDir dir;
  ASSERT_TRUE(e2e::MakeFixture(kRgba, "PNG32:" + (dir / "ramp.png").string()));
  testing_support::RunResult run = e2e::RunTojpeg({"ramp.png"}, dir.path());
  ASSERT_EQ(run.exitCode, 0) << e2e::Describe(run);
  std::optional<testing_support::Raster> ours = testing_support::DecodeWithOracle(dir / "ramp.jpg");
  ASSERT_TRUE(ours.has_value());
  ASSERT_EQ(ours->width, e2e::kFixtureWidth);
  uint32_t right = ours->width - 1;
  for (uint32_t y = 2; y + 2 < ours->height; ++y) {
    for (int channel = 0; channel < 3; ++channel) {
      EXPECT_GE(ours->at(0, y, channel), 235) << "transparent pixel at row " << y << ", channel " << channel;
    }
    // The opaque right edge: red near full, blue rising down the rows, as drawn.
    EXPECT_GE(ours->at(right, y, 0), 225) << "row " << y;
    EXPECT_NEAR(ours->at(right, y, 2), 0, 30) << "row " << y;
  }
}

// ---------------------------------------------------------------------------------------------------------
// EXIF and ICC: carried from PNG (eXIf, iCCP) and JPEG (APP1, APP2) sources into APP1 and APP2, large
// profiles split into numbered chunks.

Bytes MakeIccProfile(size_t paddingBytes) {
  cmsHPROFILE profile = cmsCreate_sRGBProfile();
  if (paddingBytes > 0) {
    // A private tag makes the profile as large as wanted; readers skip tags they do not know.
    Bytes padding(paddingBytes);
    for (size_t i = 0; i < padding.size(); ++i) padding[i] = static_cast<uint8_t>(i * 7);
    cmsWriteRawTag(profile, static_cast<cmsTagSignature>(0x7470616Du), padding.data(),
                   static_cast<cmsUInt32Number>(padding.size()));
  }
  cmsUInt32Number size = 0;
  Bytes bytes;
  if (cmsSaveProfileToMem(profile, nullptr, &size) && size > 0) {
    bytes.resize(size);
    if (!cmsSaveProfileToMem(profile, bytes.data(), &size)) bytes.clear();
  }
  cmsCloseProfile(profile);
  return bytes;
}

Bytes IccpChunk(const Bytes& profile) {
  uLongf packedSize = compressBound(static_cast<uLong>(profile.size()));
  Bytes packed(packedSize);
  if (compress(packed.data(), &packedSize, profile.data(), static_cast<uLong>(profile.size())) != Z_OK)
    return {};
  packed.resize(packedSize);
  Bytes data{'i', 'c', 'c', 0, 0};  // profile name, compression method 0
  data.insert(data.end(), packed.begin(), packed.end());
  return e2e::PngChunk("iCCP", data);
}

// The profile as APP2 segments of at most 65519 bytes each, numbered from 1.
Bytes InsertIccSegments(Bytes jpeg, const Bytes& profile) {
  constexpr size_t kChunk = 65519;
  size_t count = (profile.size() + kChunk - 1) / kChunk;
  // Inserted after APP0 one by one, so the last is put in first.
  for (size_t i = count; i-- > 0;) {
    Bytes payload{'I',
                  'C',
                  'C',
                  '_',
                  'P',
                  'R',
                  'O',
                  'F',
                  'I',
                  'L',
                  'E',
                  0,
                  static_cast<uint8_t>(i + 1),
                  static_cast<uint8_t>(count)};
    auto from = profile.begin() + static_cast<std::ptrdiff_t>(i * kChunk);
    auto to = profile.begin() + static_cast<std::ptrdiff_t>(std::min(profile.size(), (i + 1) * kChunk));
    payload.reserve(payload.size() + static_cast<size_t>(to - from));  // GCC 12 misreads insert's growth
    payload.insert(payload.end(), from, to);
    jpeg = e2e::InsertJpegSegment(jpeg, 0xE2, payload);
  }
  return jpeg;
}

struct MetadataCase {
  const char* name;
  const char* extension;  // "png" or "jpeg"
  bool exif;
  size_t iccPadding;  // 0 for none; else the profile's private tag size
  bool icc;
};

void PrintTo(const MetadataCase& c, std::ostream* os) { *os << c.name; }

class MetadataTest : public testing::TestWithParam<MetadataCase> {};

TEST_P(MetadataTest, CarriesExifAndIcc) {
  const MetadataCase& c = GetParam();
  TempDir dir;
  bool png = std::string(c.extension) == "png";
  std::string sourceName = std::string("source.") + c.extension;
  ASSERT_TRUE(e2e::MakeFixture(With(kRgb, {"-quality", "90"}),
                               (png ? "PNG24:" : "JPEG:") + (dir / sourceName).string()));
  Bytes bytes = ReadFileBytes(dir / sourceName);

  Bytes exif = e2e::MakeExifBlock("made for the tojpeg tests");
  Bytes profile;
  if (c.icc) {
    profile = MakeIccProfile(c.iccPadding);
    ASSERT_FALSE(profile.empty());
  }
  if (png) {
    if (c.icc) bytes = e2e::InsertBeforeIdat(bytes, IccpChunk(profile));
    if (c.exif) bytes = e2e::InsertBeforeIdat(bytes, e2e::PngChunk("eXIf", exif));
  } else {
    if (c.icc) bytes = InsertIccSegments(bytes, profile);
    if (c.exif) {
      Bytes payload{'E', 'x', 'i', 'f', 0, 0};
      payload.reserve(payload.size() + exif.size());  // GCC 12 misreads insert's growth
      payload.insert(payload.end(), exif.begin(), exif.end());
      bytes = e2e::InsertJpegSegment(bytes, 0xE1, payload);
    }
  }
  ASSERT_FALSE(bytes.empty());
  WriteFileBytes(dir / sourceName, bytes);

  testing_support::RunResult run = e2e::RunTojpeg({sourceName}, dir.path());
  ASSERT_EQ(run.exitCode, 0) << e2e::Describe(run);
  EXPECT_EQ(run.out + run.err, "");
  std::string error;
  std::optional<e2e::JpegLayout> layout = e2e::ParseJpeg(ReadFileBytes(dir / "source.jpg"), &error);
  ASSERT_TRUE(layout.has_value()) << error;
  EXPECT_TRUE(layout->jfifFirst);

  EXPECT_EQ(layout->exif, c.exif ? exif : Bytes{}) << "EXIF block";
  EXPECT_EQ(layout->icc.size(), profile.size());
  EXPECT_TRUE(layout->icc == profile) << "ICC profile bytes";
  EXPECT_EQ(static_cast<size_t>(layout->iccChunks), (profile.size() + 65518) / 65519);
  EXPECT_TRUE(layout->iccSequenceOk) << "APP2 chunks must be numbered 1..n of n";
}

const MetadataCase kMetadataCases[] = {
    {"PngNone", "png", false, 0, false},         {"PngExif", "png", true, 0, false},
    {"PngIcc", "png", false, 0, true},           {"PngExifAndIcc", "png", true, 0, true},
    {"PngLargeIcc", "png", false, 100000, true}, {"JpegNone", "jpeg", false, 0, false},
    {"JpegExif", "jpeg", true, 0, false},        {"JpegIcc", "jpeg", false, 0, true},
    {"JpegExifAndIcc", "jpeg", true, 0, true},   {"JpegExifAndLargeIcc", "jpeg", true, 100000, true},
};

INSTANTIATE_TEST_SUITE_P(Sources, MetadataTest, testing::ValuesIn(kMetadataCases),
                         [](const testing::TestParamInfo<MetadataCase>& info) { return info.param.name; });

// ---------------------------------------------------------------------------------------------------------
// The largest side a JPEG can record is 65500: one more and nothing is written.

// A grey 8-bit PNG of mid-grey rows, made by hand so no tool's size policy stands in the way.
Bytes MakeGreyPng(uint32_t width, uint32_t height) {
  Bytes raw;
  raw.reserve(static_cast<size_t>(width + 1) * height);
  for (uint32_t y = 0; y < height; ++y) {
    raw.push_back(0);  // filter: none
    raw.insert(raw.end(), width, static_cast<uint8_t>(96 + y % 64));
  }
  uLongf packedSize = compressBound(static_cast<uLong>(raw.size()));
  Bytes packed(packedSize);
  if (compress(packed.data(), &packedSize, raw.data(), static_cast<uLong>(raw.size())) != Z_OK) return {};
  packed.resize(packedSize);
  Bytes ihdr;
  for (uint32_t v : {width, height}) {
    for (int shift = 24; shift >= 0; shift -= 8) ihdr.push_back(static_cast<uint8_t>(v >> shift));
  }
  ihdr.insert(ihdr.end(), {8, 0, 0, 0, 0});  // 8-bit grey, not interlaced
  Bytes png{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  for (const Bytes& chunk :
       {e2e::PngChunk("IHDR", ihdr), e2e::PngChunk("IDAT", packed), e2e::PngChunk("IEND", {})}) {
    png.insert(png.end(), chunk.begin(), chunk.end());
  }
  return png;
}

struct LimitCase {
  const char* name;
  uint32_t width;
  uint32_t height;
  bool written;
};

void PrintTo(const LimitCase& c, std::ostream* os) { *os << c.name; }

class JpegLimitTest : public testing::TestWithParam<LimitCase> {};

TEST_P(JpegLimitTest, WritesUpTo65500) {
  const LimitCase& c = GetParam();
  TempDir dir;
  WriteFileBytes(dir / "strip.png", MakeGreyPng(c.width, c.height));
  testing_support::RunResult run = e2e::RunTojpeg({"strip.png"}, dir.path());
  EXPECT_EQ(run.out + run.err, "");
  if (!c.written) {
    EXPECT_EQ(run.exitCode, 1) << e2e::Describe(run);
    EXPECT_EQ(e2e::TakeSnapshot(dir.path()).size(), 1u) << e2e::Names(e2e::TakeSnapshot(dir.path()));
    return;
  }
  ASSERT_EQ(run.exitCode, 0) << e2e::Describe(run);
  std::string error;
  std::optional<e2e::JpegLayout> layout = e2e::ParseJpeg(ReadFileBytes(dir / "strip.jpg"), &error);
  ASSERT_TRUE(layout.has_value()) << error;
  EXPECT_EQ(layout->width, c.width);
  EXPECT_EQ(layout->height, c.height);
  EXPECT_EQ(layout->components.size(), 1u);
}

const LimitCase kLimitCases[] = {
    {"WidestWritten", 65500, 1, true},
    {"OneTooWide", 65501, 1, false},
    {"TallestWritten", 1, 65500, true},
    {"OneTooTall", 1, 65501, false},
};

INSTANTIATE_TEST_SUITE_P(Sides, JpegLimitTest, testing::ValuesIn(kLimitCases),
                         [](const testing::TestParamInfo<LimitCase>& info) { return info.param.name; });

}  // namespace
