// Tests of the BMP decoder: hand-written bitmaps of each header, depth and compression, broken ones, corpus.
#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <optional>
#include <regex>

#include "crafted_files.h"
#include "decoder_test_util.h"
#include "decoders.h"

namespace {

using namespace codec_testing;

// Little-endian bytes, as a bitmap stores its fields.
class Bytes {
 public:
  Bytes& U8(uint32_t value) {
    data_.push_back(uint8_t(value));
    return *this;
  }
  Bytes& U16(uint32_t value) { return U8(value).U8(value >> 8); }
  Bytes& U32(uint32_t value) { return U16(value).U16(value >> 16); }
  Bytes& Raw(const std::vector<uint8_t>& bytes) {
    data_.insert(data_.end(), bytes.begin(), bytes.end());
    return *this;
  }
  Bytes& Zeros(size_t count) {
    data_.resize(data_.size() + count);
    return *this;
  }
  const std::vector<uint8_t>& data() const { return data_; }

 private:
  std::vector<uint8_t> data_;
};

// A bitmap to write: its header fields, bit fields, palette and pixel bytes exactly as they are to be stored.
struct Dib {
  uint32_t headerSize = 40;
  int32_t width = 2;
  int32_t height = 2;
  uint16_t bitCount = 24;
  uint32_t compression = 0;
  std::vector<uint32_t> masks;    // red, green, blue (and alpha); after a 40-byte header, else inside it
  std::vector<uint32_t> palette;  // 0xRRGGBB
  std::vector<uint8_t> pixels;
  uint32_t colorsUsed = 0;
  uint16_t planes = 1;
  uint32_t sizeImage = 0;
  int32_t density = 2835;
  std::optional<uint32_t> fileSize;  // bfSize, when it is to be wrong
  std::optional<uint32_t> dataOffset;
  size_t cutTo = SIZE_MAX;  // the file ends here
};

std::vector<uint8_t> WriteBmp(const Dib& dib) {
  Bytes header;
  header.U32(dib.headerSize);
  if (dib.headerSize == 12) {
    header.U16(uint32_t(dib.width)).U16(uint32_t(dib.height)).U16(dib.planes).U16(dib.bitCount);
  } else {
    header.U32(uint32_t(dib.width)).U32(uint32_t(dib.height)).U16(dib.planes).U16(dib.bitCount);
    header.U32(dib.compression).U32(dib.sizeImage).U32(uint32_t(dib.density)).U32(uint32_t(dib.density));
    header.U32(dib.colorsUsed).U32(0);
    if (dib.headerSize >= 52) {
      for (size_t i = 0; i < (dib.headerSize >= 56 ? 4u : 3u); ++i)
        header.U32(i < dib.masks.size() ? dib.masks[i] : 0);
    }
    if (dib.headerSize >= 108) header.U32(0x73524742);  // 'sRGB'
  }
  std::vector<uint8_t> info = header.data();
  info.resize(dib.headerSize < 16 ? 12 : dib.headerSize);
  Bytes body;
  body.Raw(info);
  if (dib.headerSize == 40) {
    for (uint32_t mask : dib.masks) body.U32(mask);
  }
  for (uint32_t colour : dib.palette) {
    body.U8(colour).U8(colour >> 8).U8(colour >> 16);
    if (dib.headerSize != 12) body.U8(0);
  }
  uint32_t offset = dib.dataOffset.value_or(uint32_t(14 + body.data().size()));
  body.Raw(dib.pixels);
  Bytes file;
  file.U8('B').U8('M').U32(dib.fileSize.value_or(uint32_t(14 + body.data().size()))).U32(0).U32(offset);
  file.Raw(body.data());
  std::vector<uint8_t> bytes = file.data();
  if (dib.cutTo < bytes.size()) bytes.resize(dib.cutTo);
  return bytes;
}

Decoded DecodeBmp(const std::vector<uint8_t>& bytes, uint32_t rowsPerCall = 1) {
  return DecodeBytes(bytes, codecs::OpenBmp, rowsPerCall);
}

std::vector<uint8_t> Pixels(std::initializer_list<std::initializer_list<uint8_t>> pixels) {
  std::vector<uint8_t> flat;
  for (const auto& pixel : pixels) flat.insert(flat.end(), pixel.begin(), pixel.end());
  return flat;
}

struct GoodCase {
  const char* name;
  Dib dib;
  PixelFormat format;
  std::vector<uint8_t> expected;  // top row first, in `format`
  bool oracleReadsIt = true;      // false where the oracle decodes the variant differently or not at all
};

constexpr uint32_t kRed = 0xFF0000, kGreen = 0x00FF00, kBlue = 0x0000FF, kWhite = 0xFFFFFF;

std::vector<GoodCase> GoodCases() {
  std::vector<GoodCase> cases;
  // 24-bit rows are B, G, R per pixel, padded to four bytes; the first stored row is the bottom one.
  std::vector<uint8_t> bottom24 = {0xFF, 0, 0, 0xFF, 0xFF, 0xFF, 0, 0},
                       top24 = {0, 0, 0xFF, 0, 0xFF, 0, 0, 0};
  std::vector<uint8_t> rgbSquare = Pixels({{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {255, 255, 255}});
  {
    Dib dib;
    dib.pixels = bottom24;
    dib.pixels.insert(dib.pixels.end(), top24.begin(), top24.end());
    cases.push_back({"Rgb24BottomUp", dib, PixelFormat::kRgb8, rgbSquare});
    dib.fileSize = 30;  // bfSize smaller than the file, as some writers leave it
    dib.sizeImage = 3;  // and a wrong image size
    cases.push_back({"Rgb24WithWrongSizeFields", dib, PixelFormat::kRgb8, rgbSquare, false});
  }
  {
    Dib dib;
    dib.height = -2;
    dib.pixels = top24;
    dib.pixels.insert(dib.pixels.end(), bottom24.begin(), bottom24.end());
    cases.push_back({"Rgb24TopDown", dib, PixelFormat::kRgb8, rgbSquare});
  }
  {
    Dib dib;  // 3x2, 1 bit: top row 1,0,1 and bottom row 0,1,1
    dib.width = 3;
    dib.bitCount = 1;
    dib.palette = {0x102030, 0xF0E0D0};
    dib.pixels = {0x60, 0, 0, 0, 0xA0, 0, 0, 0};
    cases.push_back({"Palette1Bit", dib, PixelFormat::kRgb8,
                     Pixels({{0xF0, 0xE0, 0xD0},
                             {0x10, 0x20, 0x30},
                             {0xF0, 0xE0, 0xD0},
                             {0x10, 0x20, 0x30},
                             {0xF0, 0xE0, 0xD0},
                             {0xF0, 0xE0, 0xD0}})});
  }
  {
    Dib dib;  // 3x1, 2 bits: indices 3, 1, 2
    dib.width = 3;
    dib.height = 1;
    dib.bitCount = 2;
    dib.palette = {kRed, kGreen, kBlue, 0x808000};
    dib.pixels = {0xD8, 0, 0, 0};
    cases.push_back(
        {"Palette2Bit", dib, PixelFormat::kRgb8, Pixels({{0x80, 0x80, 0}, {0, 255, 0}, {0, 0, 255}}), false});
  }
  {
    Dib dib;  // 3x2, 4 bits, a palette of 3 in a 16-colour depth: top 2,0,1 and bottom 1,1,2
    dib.width = 3;
    dib.bitCount = 4;
    dib.palette = {kRed, kGreen, kBlue};
    dib.colorsUsed = 3;
    dib.pixels = {0x11, 0x20, 0, 0, 0x20, 0x10, 0, 0};
    cases.push_back({"Palette4Bit", dib, PixelFormat::kRgb8,
                     Pixels({{0, 0, 255}, {255, 0, 0}, {0, 255, 0}, {0, 255, 0}, {0, 255, 0}, {0, 0, 255}})});
  }
  {
    Dib dib;  // 8 bits with a grey palette: the picture is grey
    dib.bitCount = 8;
    dib.palette = {0x000000, 0x808080, 0xFFFFFF};
    dib.colorsUsed = 3;
    dib.pixels = {0, 2, 0, 0, 2, 1, 0, 0};
    cases.push_back({"Palette8BitGrey", dib, PixelFormat::kGray8, {255, 128, 0, 255}});
    dib.height = -2;
    dib.palette = {kRed, 0x808080, kBlue};
    cases.push_back({"Palette8BitTopDown", dib, PixelFormat::kRgb8,
                     Pixels({{255, 0, 0}, {0, 0, 255}, {0, 0, 255}, {128, 128, 128}})});
  }
  {
    Dib dib;  // OS/2 1.x: 12-byte header, 16-bit sizes, 3-byte palette entries
    dib.headerSize = 12;
    dib.bitCount = 8;
    dib.palette = std::vector<uint32_t>(256, 0x123456);
    dib.palette[1] = kRed;
    dib.palette[2] = kWhite;
    dib.pixels = {1, 2, 0, 0, 2, 0, 0, 0};
    cases.push_back({"Os2CoreHeader", dib, PixelFormat::kRgb8,
                     Pixels({{255, 255, 255}, {0x12, 0x34, 0x56}, {255, 0, 0}, {255, 255, 255}})});
    // OS/2 2.x, cut short after the bit count. The oracle reads a compression field past such a header.
    dib.headerSize = 16;
    cases.push_back({"Os2ShortHeader", dib, PixelFormat::kRgb8,
                     Pixels({{255, 255, 255}, {0x12, 0x34, 0x56}, {255, 0, 0}, {255, 255, 255}}), false});
  }
  {
    Dib dib;  // 16 bits, no bit fields: 5-5-5 with the top bit unused
    dib.bitCount = 16;
    dib.pixels = {0x1F, 0x00, 0x10, 0x00, 0xFF, 0xFF, 0x00, 0x7C};
    cases.push_back({"Rgb555", dib, PixelFormat::kRgb8,
                     Pixels({{255, 255, 255}, {255, 0, 0}, {0, 0, 255}, {0, 0, 132}})});
    dib.compression = 3;  // 5-6-5 bit fields after a 40-byte header
    dib.masks = {0xF800, 0x07E0, 0x001F};
    dib.pixels = {0xE0, 0x07, 0x1F, 0x00, 0xFF, 0xFF, 0x00, 0xF8};
    cases.push_back({"Bitfields565", dib, PixelFormat::kRgb8,
                     Pixels({{255, 255, 255}, {255, 0, 0}, {0, 255, 0}, {0, 0, 255}})});
  }
  {
    Dib dib;  // 32 bits with channels in an unusual order: red in the second byte, blue in the top one
    dib.bitCount = 32;
    dib.compression = 3;
    dib.masks = {0x0000FF00, 0x00FF0000, 0xFF000000};
    dib.pixels = {0, 0, 0, 0xFF, 0, 0xFF, 0xFF, 0xFF, 0, 0xFF, 0, 0, 0, 0, 0xFF, 0};
    cases.push_back({"Bitfields32Reordered", dib, PixelFormat::kRgb8,
                     Pixels({{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {255, 255, 255}})});
  }
  {
    Dib dib;  // BITMAPV5HEADER, bit fields with alpha: B, G, R, A bytes
    dib.headerSize = 124;
    dib.bitCount = 32;
    dib.compression = 3;
    dib.masks = {0x00FF0000, 0x0000FF00, 0x000000FF, 0xFF000000};
    dib.pixels = {0, 0, 0xFF, 0xFF, 0xFF, 0, 0, 0x80, 0, 0xFF, 0, 0x00, 0x10, 0x20, 0x30, 0x40};
    cases.push_back(
        {"V5AlphaBitfields", dib, PixelFormat::kRgba8,
         Pixels({{0, 255, 0, 0}, {0x30, 0x20, 0x10, 0x40}, {255, 0, 0, 255}, {0, 0, 255, 0x80}})});
    dib.headerSize = 108;  // BITMAPV4HEADER, BI_RGB with an alpha mask, every alpha zero: opaque
    dib.compression = 0;
    dib.pixels = {0, 0, 0xFF, 0, 0xFF, 0, 0, 0, 0, 0xFF, 0, 0, 0x10, 0x20, 0x30, 0};
    cases.push_back({"V4ZeroAlphaIsOpaque", dib, PixelFormat::kRgb8,
                     Pixels({{0, 255, 0}, {0x30, 0x20, 0x10}, {255, 0, 0}, {0, 0, 255}})});
    dib.headerSize = 40;  // 32-bit BI_RGB under a 40-byte header: the fourth byte is not alpha
    dib.masks.clear();
    dib.pixels[3] = 0x80;
    cases.push_back({"Rgb32FourthByteIgnored", dib, PixelFormat::kRgb8,
                     Pixels({{0, 255, 0}, {0x30, 0x20, 0x10}, {255, 0, 0}, {0, 0, 255}}), false});
    dib.compression = 6;  // BI_ALPHABITFIELDS: four masks after a 40-byte header
    dib.masks = {0x00FF0000, 0x0000FF00, 0x000000FF, 0xFF000000};
    cases.push_back({"AlphaBitfields", dib, PixelFormat::kRgba8,
                     Pixels({{0, 255, 0, 0}, {0x30, 0x20, 0x10, 0}, {255, 0, 0, 0x80}, {0, 0, 255, 0}}),
                     false});
  }
  {
    Dib dib;  // RLE8 4x3: bottom row a run, middle row an absolute run then end of line, top row a delta
    dib.width = 4;
    dib.height = 3;
    dib.bitCount = 8;
    dib.compression = 1;
    dib.palette = {kRed, kGreen, kBlue};
    dib.colorsUsed = 3;
    dib.pixels = {4, 1, 0, 0, 0, 3, 2, 0, 1, 0, 0, 0, 0, 2, 2, 0, 1, 2, 0, 1};
    cases.push_back({"Rle8EscapesLeaveTransparentPixels", dib, PixelFormat::kRgba8,
                     Pixels({{0, 0, 0, 0},
                             {0, 0, 0, 0},
                             {0, 0, 255, 255},
                             {0, 0, 0, 0},
                             {0, 0, 255, 255},
                             {255, 0, 0, 255},
                             {0, 255, 0, 255},
                             {0, 0, 0, 0},
                             {0, 255, 0, 255},
                             {0, 255, 0, 255},
                             {0, 255, 0, 255},
                             {0, 255, 0, 255}}),
                     false});
    dib.pixels = {4, 1, 0, 0, 0, 4, 2, 0, 1, 2, 0, 0, 2, 0, 2, 2, 0, 1};
    // Rows encoded with their padding, as some writers do: a run of 6 and an absolute run of 7 in a 5-pixel
    // row (padded to 8), the pixels past the fifth dropped.
    Dib padded = dib;
    padded.width = 5;
    padded.height = 2;
    padded.pixels = {6, 1, 0, 0, 0, 7, 0, 1, 2, 0, 1, 9, 9, 0, 0, 1};
    cases.push_back({"Rle8RunsIntoPadding", padded, PixelFormat::kRgb8,
                     Pixels({{255, 0, 0},
                             {0, 255, 0},
                             {0, 0, 255},
                             {255, 0, 0},
                             {0, 255, 0},
                             {0, 255, 0},
                             {0, 255, 0},
                             {0, 255, 0},
                             {0, 255, 0},
                             {0, 255, 0}})});
    cases.push_back({"Rle8Whole", dib, PixelFormat::kRgb8,
                     Pixels({{255, 0, 0},
                             {255, 0, 0},
                             {0, 0, 255},
                             {0, 0, 255},
                             {0, 0, 255},
                             {255, 0, 0},
                             {0, 255, 0},
                             {0, 0, 255},
                             {0, 255, 0},
                             {0, 255, 0},
                             {0, 255, 0},
                             {0, 255, 0}})});
  }
  {
    Dib dib;  // RLE4 5x2: bottom row a run of alternating nibbles, top row an absolute run of 5 (3 bytes +
              // pad)
    dib.width = 5;
    dib.bitCount = 4;
    dib.compression = 2;
    dib.palette = {0x000000, kRed, kGreen, kBlue, kWhite, 0x808080};
    dib.colorsUsed = 6;
    dib.pixels = {5, 0x12, 0, 0, 0, 5, 0x34, 0x05, 0x10, 0, 0, 1};
    cases.push_back({"Rle4", dib, PixelFormat::kRgb8,
                     Pixels({{0, 0, 255},
                             {255, 255, 255},
                             {0, 0, 0},
                             {128, 128, 128},
                             {255, 0, 0},
                             {255, 0, 0},
                             {0, 255, 0},
                             {255, 0, 0},
                             {0, 255, 0},
                             {255, 0, 0}})});
  }
  return cases;
}

void PrintTo(const GoodCase& c, std::ostream* out) { *out << c.name; }

class GoodBitmap : public testing::TestWithParam<GoodCase> {};

TEST_P(GoodBitmap, DecodesToTheWrittenPixels) {
  const GoodCase& c = GetParam();
  std::vector<uint8_t> bytes = WriteBmp(c.dib);
  Decoded decoded = DecodeBmp(bytes);
  ASSERT_EQ(decoded.error, CodecError::kNone);
  EXPECT_EQ(decoded.info.width, uint32_t(c.dib.width));
  EXPECT_EQ(decoded.info.height, uint32_t(std::abs(c.dib.height)));
  EXPECT_EQ(decoded.info.format, c.format);
  EXPECT_EQ(decoded.pixels, c.expected);
  // Reading everything in one call gives the same rows.
  EXPECT_EQ(DecodeBmp(bytes, decoded.info.height).pixels, c.expected);

  if (!c.oracleReadsIt || !testing_support::OracleAvailable()) return;
  TempDir dir;
  testing_support::WriteFileBytes(dir / "fixture.bmp", bytes);
  auto oracle = testing_support::DecodeWithOracle(dir / "fixture.bmp");
  ASSERT_TRUE(oracle);
  auto difference = testing_support::Compare(Flatten(decoded), *oracle);
  EXPECT_LE(difference.maxAbsolute, 1);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, GoodBitmap, testing::ValuesIn(GoodCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// A valid 8-bit 2x2 bitmap for the broken variants to start from.
Dib Base8() {
  Dib dib;
  dib.bitCount = 8;
  dib.palette = {kRed, kGreen};
  dib.colorsUsed = 2;
  dib.pixels = {0, 1, 0, 0, 1, 0, 0, 0};
  return dib;
}

Dib BaseRle8() {
  Dib dib = Base8();
  dib.compression = 1;
  dib.pixels = {2, 1, 0, 0, 2, 0, 0, 1};
  return dib;
}

Dib Base16() {
  Dib dib;
  dib.bitCount = 16;
  dib.compression = 3;
  dib.masks = {0xF800, 0x07E0, 0x001F};
  dib.pixels = std::vector<uint8_t>(8, 0x55);
  return dib;
}

struct BadCase {
  const char* name;
  Dib dib;
  CodecError error;
  bool atOpen = true;       // else the first ReadRows reports it
  uint32_t rowsBefore = 0;  // rows that ReadRows delivers first
};

std::vector<BadCase> BadCases() {
  std::vector<BadCase> cases;
  auto with = [](Dib dib, auto change) {
    change(dib);
    return dib;
  };
  cases.push_back({"HeaderSize66", with(Base8(), [](Dib& d) { d.headerSize = 66; }), CodecError::kCorrupt});
  cases.push_back({"TwoPlanes", with(Base8(), [](Dib& d) { d.planes = 2; }), CodecError::kCorrupt});
  cases.push_back({"ZeroWidth", with(Base8(), [](Dib& d) { d.width = 0; }), CodecError::kCorrupt});
  cases.push_back({"NegativeWidth", with(Base8(), [](Dib& d) { d.width = -2; }), CodecError::kCorrupt});
  cases.push_back({"ZeroHeight", with(Base8(), [](Dib& d) { d.height = 0; }), CodecError::kCorrupt});
  cases.push_back({"SevenBits", with(Base8(), [](Dib& d) { d.bitCount = 7; }), CodecError::kCorrupt});
  cases.push_back(
      {"SixtyFourBits", with(Base8(), [](Dib& d) { d.bitCount = 64; }), CodecError::kUnsupported});
  cases.push_back(
      {"EmbeddedJpeg", with(Base8(), [](Dib& d) { d.compression = 4; }), CodecError::kUnsupported});
  cases.push_back(
      {"EmbeddedPng", with(Base8(), [](Dib& d) { d.compression = 5; }), CodecError::kUnsupported});
  cases.push_back(
      {"UnknownCompression", with(Base8(), [](Dib& d) { d.compression = 9; }), CodecError::kCorrupt});
  cases.push_back({"Os2Huffman", with(Base8(), [](Dib& d) { d.headerSize = 64, d.compression = 3; }),
                   CodecError::kUnsupported});
  cases.push_back({"Rle8At24Bits", with(BaseRle8(), [](Dib& d) { d.bitCount = 24; }), CodecError::kCorrupt});
  cases.push_back({"Rle4At8Bits", with(BaseRle8(), [](Dib& d) { d.compression = 2; }), CodecError::kCorrupt});
  cases.push_back({"RleTopDown", with(BaseRle8(), [](Dib& d) { d.height = -2; }), CodecError::kCorrupt});
  cases.push_back({"BitfieldsAt8Bits",
                   with(Base8(),
                        [](Dib& d) {
                          d.compression = 3, d.masks = {1, 2, 4};
                        }),
                   CodecError::kCorrupt});
  cases.push_back({"ZeroBlueMask", with(Base16(), [](Dib& d) { d.masks[2] = 0; }), CodecError::kCorrupt});
  cases.push_back({"SplitMask", with(Base16(), [](Dib& d) { d.masks[0] = 0xF00F; }), CodecError::kCorrupt});
  cases.push_back(
      {"OverlappingMasks", with(Base16(), [](Dib& d) { d.masks[1] = 0x0FE0; }), CodecError::kCorrupt});
  cases.push_back(
      {"MaskBeyondDepth", with(Base16(), [](Dib& d) { d.masks[0] = 0x1F0000; }), CodecError::kCorrupt});
  cases.push_back(
      {"HugeColoursUsed", with(Base8(), [](Dib& d) { d.colorsUsed = 0xFF000006; }), CodecError::kCorrupt});
  cases.push_back(
      {"DataInsideHeader", with(Base8(), [](Dib& d) { d.dataOffset = 20; }), CodecError::kCorrupt});
  cases.push_back(
      {"AbsurdDensity", with(Base8(), [](Dib& d) { d.density = 30000000; }), CodecError::kCorrupt});
  cases.push_back(
      {"AbsurdImageSize", with(Base8(), [](Dib& d) { d.sizeImage = 2000000000; }), CodecError::kCorrupt});
  cases.push_back(
      {"AbsurdFileSize", with(Base8(), [](Dib& d) { d.fileSize = 2000000000; }), CodecError::kCorrupt});
  cases.push_back({"CutInHeader", with(Base8(), [](Dib& d) { d.cutTo = 30; }), CodecError::kTruncated});
  cases.push_back({"CutInPalette", with(Base8(), [](Dib& d) { d.cutTo = 57; }), CodecError::kTruncated});
  // The rows of a 2-pixel RLE8 bitmap are padded to 4 pixels, which runs may cover, but not more.
  cases.push_back(
      {"RleRunPastPadding", with(BaseRle8(), [](Dib& d) { d.pixels[0] = 5; }), CodecError::kCorrupt});
  cases.push_back({"RleAbsolutePastPadding",
                   with(BaseRle8(), [](Dib& d) { d.pixels = {0, 5, 0, 1, 0, 1, 0, 0, 0, 0, 0, 1}; }),
                   CodecError::kCorrupt});
  cases.push_back({"RleDeltaPastImage", with(BaseRle8(), [](Dib& d) { d.pixels = {0, 2, 0, 3, 0, 1}; }),
                   CodecError::kCorrupt});
  cases.push_back(
      {"RleIndexPastPalette", with(BaseRle8(), [](Dib& d) { d.pixels[1] = 2; }), CodecError::kCorrupt});
  cases.push_back({"RlePastLastRow",
                   with(BaseRle8(), [](Dib& d) { d.pixels = {2, 1, 0, 0, 2, 0, 0, 0, 1, 1, 0, 1}; }),
                   CodecError::kCorrupt});
  cases.push_back({"RleFrameTooLarge", with(BaseRle8(), [](Dib& d) { d.width = 65536, d.height = 65536; }),
                   CodecError::kTooLarge});
  // Damage found only in the pixels is reported by ReadRows, after the rows before it.
  cases.push_back(
      {"IndexPastPalette", with(Base8(), [](Dib& d) { d.pixels[0] = 2; }), CodecError::kCorrupt, false, 1});
  cases.push_back({"RleStreamCut", with(BaseRle8(), [](Dib& d) { d.pixels.resize(4); }),
                   CodecError::kTruncated, false, 0});
  Dib rgb3;  // 2x3, 24 bits
  rgb3.height = 3;
  rgb3.pixels = std::vector<uint8_t>(24, 0x40);
  size_t full = WriteBmp(rgb3).size();
  cases.push_back(
      {"BottomUpCut", with(rgb3, [&](Dib& d) { d.cutTo = full - 8; }), CodecError::kTruncated, false, 0});
  cases.push_back({"TopDownCut", with(rgb3, [&](Dib& d) { d.height = -3, d.cutTo = full - 8; }),
                   CodecError::kTruncated, false, 2});
  cases.push_back({"TopDownCutInLastRow", with(rgb3, [&](Dib& d) { d.height = -3, d.cutTo = full - 3; }),
                   CodecError::kTruncated, false, 2});
  cases.push_back({"LessThanARow", with(rgb3, [&](Dib& d) { d.height = -3, d.cutTo = full - 19; }),
                   CodecError::kTruncated});
  cases.push_back(
      {"HugeWidthInATinyFile", with(rgb3, [&](Dib& d) { d.width = 0x7FFFFFFF; }), CodecError::kTruncated});
  return cases;
}

void PrintTo(const BadCase& c, std::ostream* out) { *out << c.name; }

class BadBitmap : public testing::TestWithParam<BadCase> {};

TEST_P(BadBitmap, IsRefusedCleanly) {
  const BadCase& c = GetParam();
  std::vector<uint8_t> bytes = WriteBmp(c.dib);
  TempDir dir;
  testing_support::WriteFileBytes(dir / "bad.bmp", bytes);
  int fd = ::open((dir / "bad.bmp").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  codecs::Source source(fd);
  std::unique_ptr<codecs::ImageDecoder> decoder;
  CodecError opened = codecs::OpenBmp(source, {}, decoder);
  if (c.atOpen) {
    EXPECT_EQ(opened, c.error);
    EXPECT_EQ(decoder, nullptr);
  } else {
    ASSERT_EQ(opened, CodecError::kNone);
    const codecs::ImageInfo& info = decoder->info();
    std::vector<uint8_t> row(size_t(info.width) * codecs::ChannelCount(info.format));
    uint32_t delivered = 0;
    CodecError error = CodecError::kNone;
    while (delivered < info.height && (error = decoder->ReadRows(row.data(), 1)) == CodecError::kNone)
      ++delivered;
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(delivered, c.rowsBefore);
    EXPECT_EQ(decoder->ReadRows(row.data(), 1), c.error) << "a failed decoder stays failed";
  }
  ::close(fd);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, BadBitmap, testing::ValuesIn(BadCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(BmpDecoder, RowsBeforeTheCutAreTheFilesRows) {
  Dib dib;
  dib.height = -3;
  dib.pixels = {1, 2, 3, 4, 5, 6, 0, 0, 7, 8, 9, 10, 11, 12, 0, 0};
  Decoded decoded = DecodeBmp(WriteBmp(dib));
  EXPECT_EQ(decoded.error, CodecError::kTruncated);
  std::vector<uint8_t> firstRows(decoded.pixels.begin(), decoded.pixels.begin() + 12);
  EXPECT_EQ(firstRows, std::vector<uint8_t>({3, 2, 1, 6, 5, 4, 9, 8, 7, 12, 11, 10}));
}

struct StoredCase {
  const char* name;
  uint32_t headerSize;
  uint16_t bitCount;
  uint32_t compression;
  std::vector<uint32_t> masks;
  bool topDown;
  uint32_t wholeRows;  // the file is cut after this many stored rows; 0 keeps it whole
  PixelFormat stored;
};

void PrintTo(const StoredCase& c, std::ostream* os) { *os << c.name; }

class StoredLayoutTest : public testing::TestWithParam<StoredCase> {};

// Tall enough that the rows come in several reads, so a block's rows must be put back in picture order.
TEST_P(StoredLayoutTest, HandsTheUsualLayoutsOutAsStored) {
  const StoredCase& c = GetParam();
  const int32_t width = 700, height = 1300;
  int bytesPerPixel = c.bitCount / 8;
  size_t stride = (size_t(width) * bytesPerPixel + 3) / 4 * 4;
  bool alpha = c.masks.size() == 4;
  bool redFirst = !c.masks.empty() && c.masks[0] == 0xFF;
  auto sample = [](int x, int y, int channel) {
    int values[4] = {(x + y) % 239, y % 241, x % 251, 1 + (x * y) % 254};  // red, green, blue, alpha
    return uint8_t(values[channel]);
  };
  Dib dib;
  dib.headerSize = c.headerSize;
  dib.width = width;
  dib.height = c.topDown ? -height : height;
  dib.bitCount = c.bitCount;
  dib.compression = c.compression;
  dib.masks = c.masks;
  dib.pixels.resize(stride * height);
  for (int stored = 0; stored < height; ++stored) {
    int y = c.topDown ? stored : height - 1 - stored;
    for (int x = 0; x < width; ++x) {
      uint8_t* pixel = &dib.pixels[stored * stride + size_t(x) * bytesPerPixel];
      pixel[0] = sample(x, y, redFirst ? 0 : 2), pixel[1] = sample(x, y, 1),
      pixel[2] = sample(x, y, redFirst ? 2 : 0);
      if (bytesPerPixel == 4) pixel[3] = alpha ? sample(x, y, 3) : 0;
    }
  }
  if (c.wholeRows != 0) dib.pixels.resize(stride * c.wholeRows + 5);
  Decoded decoded = DecodeBmp(WriteBmp(dib), 16);
  EXPECT_EQ(decoded.storedFormat, c.stored);
  uint32_t expectedRows = c.wholeRows == 0 ? height : c.topDown ? c.wholeRows / 16 * 16 : 0;
  EXPECT_EQ(decoded.error, c.wholeRows == 0 ? CodecError::kNone : CodecError::kTruncated);
  ASSERT_EQ(decoded.pixels.size(), size_t(width) * expectedRows * decoded.channels());
  int channels = decoded.channels();
  for (uint32_t y = 0; y < expectedRows; ++y) {
    for (int x = 0; x < width; ++x) {
      for (int channel = 0; channel < channels; ++channel) {
        ASSERT_EQ(decoded.at(x, y, channel), sample(x, y, channel))
            << x << "," << y << " channel " << channel;
      }
    }
  }
}

const uint32_t kBiBitfields = 3;
const std::vector<uint32_t> kUsualMasks = {0xFF0000, 0xFF00, 0xFF};

INSTANTIATE_TEST_SUITE_P(
    Layouts, StoredLayoutTest,
    testing::Values(
        StoredCase{"Bgr24BottomUp", 40, 24, 0, {}, false, 0, PixelFormat::kBgr8},
        StoredCase{"Bgr24TopDown", 40, 24, 0, {}, true, 0, PixelFormat::kBgr8},
        StoredCase{"Bgr24TopDownCut", 40, 24, 0, {}, true, 1000, PixelFormat::kBgr8},
        StoredCase{"Bgr24BottomUpCut", 40, 24, 0, {}, false, 1000, PixelFormat::kBgr8},
        StoredCase{"Bgrx32", 40, 32, 0, {}, false, 0, PixelFormat::kBgrx8},
        StoredCase{"Bgrx32Bitfields", 40, 32, kBiBitfields, kUsualMasks, false, 0, PixelFormat::kBgrx8},
        StoredCase{"Bgra32V5",
                   124,
                   32,
                   kBiBitfields,
                   {0xFF0000, 0xFF00, 0xFF, 0xFF000000u},
                   true,
                   0,
                   PixelFormat::kBgra8},
        StoredCase{
            "Rgb32OtherOrder", 40, 32, kBiBitfields, {0xFF, 0xFF00, 0xFF0000}, false, 0, PixelFormat::kRgb8}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(BmpDecoder, CarriesAnEmbeddedProfile) {
  // A V5 header whose profile follows the pixels; the decoder hands it on as found.
  Dib dib;
  dib.headerSize = 124;
  dib.pixels = std::vector<uint8_t>(16, 0x80);
  std::vector<uint8_t> profile(200, 0x11);
  std::memcpy(profile.data() + 36, "acsp", 4);
  std::vector<uint8_t> bytes = WriteBmp(dib);
  uint32_t profileOffset = uint32_t(bytes.size() - 14);
  auto put32 = [&](size_t at, uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes[at + i] = uint8_t(value >> (8 * i));
  };
  put32(14 + 56, 0x4D424544);  // 'MBED'
  put32(14 + 112, profileOffset);
  put32(14 + 116, uint32_t(profile.size()));
  bytes.insert(bytes.end(), profile.begin(), profile.end());
  put32(2, uint32_t(bytes.size()));
  Decoded decoded = DecodeBmp(bytes);
  ASSERT_EQ(decoded.error, CodecError::kNone);
  EXPECT_EQ(decoded.metadata.icc, profile);
  EXPECT_EQ(decoded.info.format, PixelFormat::kRgb8);
}

// An RLE stream is walked through before its frame is taken: one cut short of its last rows is refused for
// a few of its own bytes, not a frame it would have filled almost to the end.
TEST(BmpDecoder, RefusesACutRleStreamBeforeTakingItsFrame) {
  constexpr int32_t kSide = 5000;
  for (uint32_t cutRows : {0u, 3u}) {
    SCOPED_TRACE(cutRows);
    testing_support::ChildCost cost = DecodeInChild(crafted::RleBmp(kSide, kSide, cutRows), codecs::OpenBmp);
    ASSERT_TRUE(cost.exited);
    EXPECT_EQ(cost.ok, cutRows == 0);
    if (testing_support::kUnderSanitizer || cutRows == 0) continue;
    EXPECT_LT(cost.extraKiB, uint64_t{kSide} * kSide / 1024 / 4);
  }
}

TEST(BmpSniff, KnowsBitmapsFromOtherFiles) {
  struct Case {
    std::vector<uint8_t> head;
    bool bmp;
  };
  std::vector<uint8_t> bitmap = WriteBmp(Base8());
  bitmap.resize(codecs::kSniffLength);
  std::vector<uint8_t> text(codecs::kSniffLength, 'x');
  std::memcpy(text.data(), "BMW owners' club minutes", 24);
  std::vector<Case> cases = {{bitmap, true},
                             {{'B', 'M'}, true},
                             {text, false},
                             {{'B', 'A', 0, 0}, false},
                             {{0, 0, 1, 0, 1, 0}, false},
                             {{'B'}, false}};
  for (const Case& c : cases) EXPECT_EQ(codecs::SniffBmp(c.head), c.bmp);
}

// The corpus: every `ok` file decodes and matches the oracle and the suite's own reference rendering, every
// `bad` one is refused, and nothing crashes.

std::vector<std::string> References(const std::string& note) {
  std::vector<std::string> references;
  std::regex reference(R"(reference/[A-Za-z0-9_.-]+\.png)");
  for (auto it = std::sregex_iterator(note.begin(), note.end(), reference); it != std::sregex_iterator();
       ++it) {
    references.push_back(it->str());
  }
  return references;
}

// The oracle's reading before flattening: the colours as stored, and the alpha apart (255 where it has none).
std::optional<Raster> OracleRgba(const std::filesystem::path& path) {
  TempDir scratch;
  auto colourPath = scratch / "colour.ppm", alphaPath = scratch / "alpha.pgm";
  std::string oracle = testing_support::OraclePath().string(), input = path.string() + "[0]";
  if (testing_support::Run({oracle, input, "-alpha", "off", "-depth", "8", colourPath.string()}).exitCode !=
      0)
    return std::nullopt;
  auto colour = testing_support::ParsePnm(testing_support::ReadFileBytes(colourPath));
  if (!colour || colour->channels != 3) return std::nullopt;
  // The oracle's alpha extraction of a picture without alpha holds stray zeros when it runs on one
  // processor, so alpha is extracted only from pictures the oracle says have it.
  testing_support::RunResult hasAlpha = testing_support::Run({oracle, input, "-format", "%A", "info:"});
  if (hasAlpha.exitCode != 0) return std::nullopt;
  std::optional<Raster> alpha = Raster{colour->width, colour->height, 1, {}};
  alpha->pixels.assign(colour->pixels.size() / 3, 255);
  if (hasAlpha.out.rfind("True", 0) == 0 || hasAlpha.out.rfind("Blend", 0) == 0) {
    if (testing_support::Run({oracle, input, "-alpha", "extract", "-depth", "8", alphaPath.string()})
            .exitCode != 0)
      return std::nullopt;
    alpha = testing_support::ParsePnm(testing_support::ReadFileBytes(alphaPath));
  }
  if (!alpha || alpha->channels != 1 || alpha->pixels.size() * 3 != colour->pixels.size())
    return std::nullopt;
  Raster rgba{colour->width, colour->height, 4, {}};
  for (size_t i = 0; i < alpha->pixels.size(); ++i) {
    rgba.pixels.insert(rgba.pixels.end(), colour->pixels.begin() + i * 3, colour->pixels.begin() + i * 3 + 3);
    rgba.pixels.push_back(alpha->pixels[i]);
  }
  return rgba;
}

// `ok` files that the oracle reads differently, each by a choice this decoder makes on purpose.
struct OracleGap {
  const char* file;
  bool fourBitColour;    // the oracle widens 4-bit channels by shifting (15 -> 240); we scale (15 -> 255)
  bool oneBitAlpha;      // the oracle gives a set 1-bit alpha as 128; we give 255
  bool alphaUnderBiRgb;  // the oracle ignores a V5 alpha mask under BI_RGB; we use it
};
constexpr OracleGap kOracleGaps[] = {
    {"image-rs/V3_X4_R4_G4_B4.bmp", true, false, false},
    {"image-rs/V3_X4_R4_G4_B4_Top_Down.bmp", true, false, false},
    {"image-rs/V3_A4_R4_G4_B4.bmp", true, false, false},
    {"image-rs/V3_A4_R4_G4_B4_Top_Down.bmp", true, false, false},
    {"image-rs/V5_A1_R5_G5_B5.bmp", false, true, false},
    {"image-rs/V5_A8_R8_G8_B8_Rgb.bmp", false, false, true},
};

// The oracle's pixels with the known gaps closed, flattened over white like ours.
std::optional<Raster> OracleAsWeReadIt(const std::filesystem::path& folder, const std::string& file) {
  auto path = folder / file;
  std::vector<uint8_t> bytes = testing_support::ReadFileBytes(path);
  auto rgba = OracleRgba(path);
  TempDir scratch;
  if (!rgba && bytes.size() >= 6) {
    // The oracle refuses a bitmap whose bfSize is not the file's length, which we tolerate.
    for (int i = 0; i < 4; ++i) bytes[2 + i] = uint8_t(bytes.size() >> (8 * i));
    testing_support::WriteFileBytes(scratch / "sized.bmp", bytes);
    rgba = OracleRgba(scratch / "sized.bmp");
  }
  if (!rgba) return std::nullopt;
  OracleGap gap{};
  for (const OracleGap& known : kOracleGaps) {
    if (file == known.file) gap = known;
  }
  std::vector<uint8_t>& p = rgba->pixels;
  size_t count = p.size() / 4;
  // An alpha channel that is zero everywhere was left unset by the writer: we read the picture as opaque.
  bool alphaAllZero = true;
  for (size_t i = 0; i < count; ++i) alphaAllZero &= p[i * 4 + 3] == 0;
  for (size_t i = 0; i < count; ++i) {
    uint8_t* pixel = &p[i * 4];
    if (gap.fourBitColour) {
      for (int c = 0; c < 3; ++c) pixel[c] = uint8_t(pixel[c] + (pixel[c] >> 4));
    }
    if (alphaAllZero) pixel[3] = 255;
    if (gap.oneBitAlpha && pixel[3] != 0) pixel[3] = 255;
  }
  if (gap.alphaUnderBiRgb) {
    // A top-down 32-bit bitmap: the alpha is every pixel's fourth byte.
    uint32_t offset = bytes[10] | bytes[11] << 8 | bytes[12] << 16 | uint32_t(bytes[13]) << 24;
    if (bytes.size() < offset + count * 4) return std::nullopt;
    for (size_t i = 0; i < count; ++i) p[i * 4 + 3] = bytes[offset + i * 4 + 3];
  }
  Raster flat{rgba->width, rgba->height, 3, std::vector<uint8_t>(count * 3)};
  for (size_t i = 0; i < count; ++i) {
    for (int c = 0; c < 3; ++c) flat.pixels[i * 3 + c] = OverWhite(p[i * 4 + c], p[i * 4 + 3]);
  }
  return flat;
}

TEST(BmpCorpus, DecodesGoodFilesLikeTheReferencesAndRefusesBadOnes) {
  auto folder = CorpusDir() / "bmp";
  if (!testing_support::OracleAvailable()) GTEST_SKIP() << "no oracle at " << testing_support::OraclePath();
  std::map<std::string, std::optional<Raster>> renderings;  // many files share a reference
  // Through the registry, one row a call, keeping the pixels only when they are few: a broken header could
  // claim absurdly many.
  auto decode = [](const std::filesystem::path& path) {
    return DecodeQuietly(path, codecs::OpenDecoder, 1, size_t{64} << 20);
  };
  WalkCorpus(folder, Either::kJudge, decode,
             [&](const ManifestEntry& entry, const std::filesystem::path&, const Decoded& decoded,
                 CorpusTally& tally) {
               Raster ours = Flatten(decoded);
               // The suite's renderings, where it names any: one of them must match.
               std::vector<std::string> references = References(entry.note);
               int fromReference = 255;
               for (const std::string& reference : references) {
                 if (!renderings.count(reference))
                   renderings[reference] = testing_support::DecodeWithOracle(folder / reference);
                 const std::optional<Raster>& rendering = renderings[reference];
                 if (rendering)
                   fromReference =
                       std::min(fromReference, testing_support::Compare(ours, *rendering).maxAbsolute);
               }
               std::string outcome = "decoded";
               if (!references.empty())
                 outcome += fromReference <= 1 ? ", like reference" : ", unlike reference";
               if (entry.expect == "ok") {
                 if (!references.empty()) {
                   EXPECT_LE(fromReference, 1) << "against " << references[0];
                 }
                 auto oracle = OracleAsWeReadIt(folder, entry.file);
                 EXPECT_TRUE(oracle) << "the oracle cannot read it";
                 int fromOracle = oracle ? testing_support::Compare(ours, *oracle).maxAbsolute : 255;
                 EXPECT_LE(fromOracle, 1) << "against the oracle";
                 outcome += fromOracle <= 1 ? ", like oracle" : ", unlike oracle";
               }
               tally.Add(entry.expect, outcome);
             });
}

}  // namespace
