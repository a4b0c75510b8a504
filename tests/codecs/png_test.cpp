// Tests of the PNG decoder, on fixtures made with libspng's encoder and checked against libspng's own
// decoding and against the libspng-based decoder it replaced, which must agree with it byte for byte.
#include <gtest/gtest.h>
#include <lcms2.h>
#include <spng.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "decoder_test_util.h"
#include "decoders.h"
#include "png_policy.h"
#include "png_spng.h"

namespace {

using namespace codec_testing;

Decoded DecodeAll(const Bytes& bytes) { return DecodeBytes(bytes, codecs::OpenPng); }

struct PngFixture {
  uint32_t width = 37;
  uint32_t height = 11;
  uint8_t colorType = SPNG_COLOR_TYPE_TRUECOLOR;
  uint8_t depth = 8;
  bool interlaced = false;
  bool transparency = false;  // a tRNS chunk: alpha for some palette entries, or a colour key
  bool grayPalette = false;
  int compressionLevel = -1;
  int filters = -1;  // libspng's SPNG_FILTER_CHOICE bits
  Bytes icc;
  Bytes exif;
  std::string text;
};

int Channels(uint8_t colorType) {
  switch (colorType) {
    case SPNG_COLOR_TYPE_TRUECOLOR: return 3;
    case SPNG_COLOR_TYPE_GRAYSCALE_ALPHA: return 2;
    case SPNG_COLOR_TYPE_TRUECOLOR_ALPHA: return 4;
    default: return 1;
  }
}

// Random samples in the file's own row layout (libspng's SPNG_FMT_PNG, 16-bit host-endian).
Bytes RandomRows(const PngFixture& f, uint32_t seed) {
  size_t rowBytes = (size_t{f.width} * Channels(f.colorType) * f.depth + 7) / 8;
  Bytes rows(rowBytes * f.height);
  std::mt19937 random(seed);
  for (auto& byte : rows) byte = static_cast<uint8_t>(random());
  // Repeat the first pixel here and there so a colour key taken from it matches more than once.
  size_t pixelBytes = std::max<size_t>(1, size_t(Channels(f.colorType)) * f.depth / 8);
  for (size_t at = rowBytes + pixelBytes * 3; at + pixelBytes <= rows.size();
       at += rowBytes + pixelBytes * 5) {
    std::memcpy(&rows[at], &rows[0], pixelBytes);
  }
  return rows;
}

Bytes EncodePng(const PngFixture& f, const Bytes& rows) {
  spng_ctx* ctx = spng_ctx_new(SPNG_CTX_ENCODER);
  spng_set_option(ctx, SPNG_ENCODE_TO_BUFFER, 1);
  if (f.compressionLevel >= 0) spng_set_option(ctx, SPNG_IMG_COMPRESSION_LEVEL, f.compressionLevel);
  if (f.filters >= 0) spng_set_option(ctx, SPNG_FILTER_CHOICE, f.filters);
  spng_ihdr ihdr{f.width, f.height, f.depth, f.colorType, 0, 0, uint8_t(f.interlaced ? 1 : 0)};
  EXPECT_EQ(spng_set_ihdr(ctx, &ihdr), 0);
  if (f.colorType == SPNG_COLOR_TYPE_INDEXED) {
    spng_plte plte{};
    plte.n_entries = 1u << f.depth;
    std::mt19937 random(7);
    for (uint32_t i = 0; i < plte.n_entries; ++i) {
      uint8_t red = static_cast<uint8_t>(random());
      plte.entries[i].red = red;
      plte.entries[i].green = f.grayPalette ? red : static_cast<uint8_t>(random());
      plte.entries[i].blue = f.grayPalette ? red : static_cast<uint8_t>(random());
    }
    EXPECT_EQ(spng_set_plte(ctx, &plte), 0);
  }
  if (f.transparency) {
    spng_trns trns{};
    if (f.colorType == SPNG_COLOR_TYPE_INDEXED) {
      trns.n_type3_entries = std::min(5u, 1u << f.depth);
      for (uint32_t i = 0; i < trns.n_type3_entries; ++i) trns.type3_alpha[i] = static_cast<uint8_t>(i * 60);
    } else {
      // The key is the first pixel's colour.
      auto sample = [&](int index) -> uint16_t {
        if (f.depth == 16) {
          uint16_t value;
          std::memcpy(&value, &rows[2 * index], 2);
          return value;
        }
        if (f.depth == 8) return rows[index];
        return rows[0] >> (8 - f.depth);
      };
      trns.gray = sample(0);
      trns.red = sample(0);
      if (f.colorType == SPNG_COLOR_TYPE_TRUECOLOR) {
        trns.green = sample(1);
        trns.blue = sample(2);
      }
    }
    EXPECT_EQ(spng_set_trns(ctx, &trns), 0);
  }
  if (!f.icc.empty()) {
    spng_iccp iccp{};
    std::strcpy(iccp.profile_name, "test");
    iccp.profile_len = f.icc.size();
    iccp.profile = const_cast<char*>(reinterpret_cast<const char*>(f.icc.data()));
    EXPECT_EQ(spng_set_iccp(ctx, &iccp), 0);
  }
  if (!f.exif.empty()) {
    spng_exif exif{f.exif.size(), const_cast<char*>(reinterpret_cast<const char*>(f.exif.data()))};
    EXPECT_EQ(spng_set_exif(ctx, &exif), 0);
  }
  if (!f.text.empty()) {
    spng_text text{};
    std::strcpy(text.keyword, "Comment");
    text.type = SPNG_TEXT;
    text.length = f.text.size();
    text.text = const_cast<char*>(f.text.c_str());
    EXPECT_EQ(spng_set_text(ctx, &text, 1), 0);
  }
  EXPECT_EQ(spng_encode_image(ctx, rows.data(), rows.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE), 0);
  size_t length = 0;
  int error = 0;
  auto* buffer = static_cast<uint8_t*>(spng_get_png_buffer(ctx, &length, &error));
  Bytes png(buffer, buffer + length);
  free(buffer);
  spng_ctx_free(ctx);
  return png;
}

// libspng's own 16-bit RGBA decoding, brought to `format` with rounding: the independent reference.
Bytes ReferencePixels(const Bytes& png, PixelFormat format) {
  spng_ctx* ctx = spng_ctx_new(0);
  spng_set_png_buffer(ctx, png.data(), png.size());
  size_t size = 0;
  spng_decoded_image_size(ctx, SPNG_FMT_RGBA16, &size);
  std::vector<uint16_t> rgba(size / 2);
  EXPECT_EQ(spng_decode_image(ctx, rgba.data(), size, SPNG_FMT_RGBA16, SPNG_DECODE_TRNS), 0);
  spng_ctx_free(ctx);
  auto to8 = [](uint16_t v) { return static_cast<uint8_t>((v * 255u + 32767) / 65535); };
  int channels = codecs::ChannelCount(format);
  bool gray = channels <= 2, alpha = channels % 2 == 0;
  Bytes out;
  for (size_t i = 0; i < rgba.size(); i += 4) {
    if (gray) {
      EXPECT_TRUE(rgba[i] == rgba[i + 1] && rgba[i] == rgba[i + 2]) << "colour in a grey image";
      out.push_back(to8(rgba[i]));
    } else {
      for (int c = 0; c < 3; ++c) out.push_back(to8(rgba[i + c]));
    }
    if (alpha) {
      out.push_back(to8(rgba[i + 3]));
    } else {
      EXPECT_EQ(rgba[i + 3], 65535) << "transparency in an image decoded without alpha";
    }
  }
  return out;
}

struct FormatCase {
  const char* name;
  uint8_t colorType;
  uint8_t depth;
  bool transparency;
  bool grayPalette;
  PixelFormat expected;
};

void PrintTo(const FormatCase& c, std::ostream* os) { *os << c.name; }

constexpr uint8_t kG = SPNG_COLOR_TYPE_GRAYSCALE, kRgb = SPNG_COLOR_TYPE_TRUECOLOR,
                  kP = SPNG_COLOR_TYPE_INDEXED, kGa = SPNG_COLOR_TYPE_GRAYSCALE_ALPHA,
                  kRgba = SPNG_COLOR_TYPE_TRUECOLOR_ALPHA;

const FormatCase kFormatCases[] = {
    {"Gray1", kG, 1, false, false, PixelFormat::kGray8},
    {"Gray2", kG, 2, false, false, PixelFormat::kGray8},
    {"Gray4", kG, 4, false, false, PixelFormat::kGray8},
    {"Gray8", kG, 8, false, false, PixelFormat::kGray8},
    {"Gray16", kG, 16, false, false, PixelFormat::kGray8},
    {"Gray2Key", kG, 2, true, false, PixelFormat::kGrayAlpha8},
    {"Gray8Key", kG, 8, true, false, PixelFormat::kGrayAlpha8},
    {"Gray16Key", kG, 16, true, false, PixelFormat::kGrayAlpha8},
    {"Rgb8", kRgb, 8, false, false, PixelFormat::kRgb8},
    {"Rgb16", kRgb, 16, false, false, PixelFormat::kRgb8},
    {"Rgb8Key", kRgb, 8, true, false, PixelFormat::kRgba8},
    {"Rgb16Key", kRgb, 16, true, false, PixelFormat::kRgba8},
    {"Palette1", kP, 1, false, false, PixelFormat::kRgb8},
    {"Palette2", kP, 2, false, false, PixelFormat::kRgb8},
    {"Palette4", kP, 4, false, false, PixelFormat::kRgb8},
    {"Palette8", kP, 8, false, false, PixelFormat::kRgb8},
    {"Palette2Alpha", kP, 2, true, false, PixelFormat::kRgba8},
    {"Palette8Alpha", kP, 8, true, false, PixelFormat::kRgba8},
    {"GrayPalette4", kP, 4, false, true, PixelFormat::kGray8},
    {"GrayPalette8Alpha", kP, 8, true, true, PixelFormat::kGrayAlpha8},
    {"GrayAlpha8", kGa, 8, false, false, PixelFormat::kGrayAlpha8},
    {"GrayAlpha16", kGa, 16, false, false, PixelFormat::kGrayAlpha8},
    {"Rgba8", kRgba, 8, false, false, PixelFormat::kRgba8},
    {"Rgba16", kRgba, 16, false, false, PixelFormat::kRgba8},
};

class PngFormatTest : public testing::TestWithParam<FormatCase> {};

TEST_P(PngFormatTest, MatchesLibraryDecodingInterlacedOrNot) {
  const FormatCase& c = GetParam();
  PngFixture fixture;
  fixture.colorType = c.colorType;
  fixture.depth = c.depth;
  fixture.transparency = c.transparency;
  fixture.grayPalette = c.grayPalette;
  Bytes rows = RandomRows(fixture, 1);
  Bytes progressive = EncodePng(fixture, rows);
  fixture.interlaced = true;
  Bytes interlaced = EncodePng(fixture, rows);

  Bytes expected = ReferencePixels(progressive, c.expected);
  for (const Bytes* png : {&progressive, &interlaced}) {
    SCOPED_TRACE(png == &interlaced ? "interlaced" : "not interlaced");
    Decoded decoded = DecodeAll(*png);
    ASSERT_EQ(decoded.openError(), CodecError::kNone);
    ASSERT_EQ(decoded.rowError(), CodecError::kNone) << "row " << decoded.failedRow;
    EXPECT_EQ(decoded.info.width, fixture.width);
    EXPECT_EQ(decoded.info.height, fixture.height);
    EXPECT_EQ(decoded.info.format, c.expected);
    EXPECT_EQ(decoded.pixels, expected);
  }
  if (c.transparency) {
    int channels = codecs::ChannelCount(c.expected);
    int transparent = 0;
    for (size_t i = channels - 1; i < expected.size(); i += channels) transparent += expected[i] != 255;
    EXPECT_GT(transparent, 0) << "the fixture shows no transparency";
  }
}

INSTANTIATE_TEST_SUITE_P(EveryColourTypeAndDepth, PngFormatTest, testing::ValuesIn(kFormatCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PngDecoder, Rounds16BitSamplesToNearest) {
  // Values where rounding and dropping the low byte disagree, and the ends of the range.
  const std::pair<uint16_t, uint8_t> kSamples[] = {{0, 0},       {255, 1},     {448, 2},
                                                   {32767, 127}, {32768, 128}, {65152, 254},
                                                   {65280, 254}, {65407, 255}, {65535, 255}};
  PngFixture fixture;
  fixture.colorType = kG;
  fixture.depth = 16;
  fixture.width = std::size(kSamples);
  fixture.height = 1;
  Bytes rows;
  for (auto [value, rounded] : kSamples) {
    uint8_t bytes[2];
    std::memcpy(bytes, &value, 2);
    rows.insert(rows.end(), bytes, bytes + 2);
  }
  Decoded decoded = DecodeAll(EncodePng(fixture, rows));
  ASSERT_EQ(decoded.rowError(), CodecError::kNone);
  ASSERT_EQ(decoded.pixels.size(), std::size(kSamples));
  for (size_t i = 0; i < std::size(kSamples); ++i) {
    EXPECT_EQ(decoded.pixels[i], kSamples[i].second) << "sample " << kSamples[i].first;
  }
}

struct Chunk {
  size_t offset;  // of the length field
  uint32_t length;
  std::string type;
};

std::vector<Chunk> Chunks(const Bytes& png) {
  std::vector<Chunk> chunks;
  for (size_t at = 8; at + 12 <= png.size();) {
    uint32_t length = uint32_t(png[at]) << 24 | png[at + 1] << 16 | png[at + 2] << 8 | png[at + 3];
    chunks.push_back({at, length, std::string(png.begin() + at + 4, png.begin() + at + 8)});
    at += 12 + size_t{length};
  }
  return chunks;
}

const Chunk& Find(const std::vector<Chunk>& chunks, const std::string& type) {
  for (const Chunk& chunk : chunks) {
    if (chunk.type == type) return chunk;
  }
  static const Chunk kNone{};
  ADD_FAILURE() << "no " << type << " chunk";
  return kNone;
}

// The concatenated contents of the IDAT chunks: how much of it lies before file offset `cut`, and where a
// given amount of it has passed.
size_t ImageDataBefore(const std::vector<Chunk>& chunks, size_t cut) {
  size_t total = 0;
  for (const Chunk& c : chunks) {
    if (c.type != "IDAT" || cut <= c.offset + 8) continue;
    total += std::min<size_t>(c.length, cut - c.offset - 8);
  }
  return total;
}

size_t OffsetOfImageData(const std::vector<Chunk>& chunks, size_t amount) {
  for (const Chunk& c : chunks) {
    if (c.type != "IDAT") continue;
    if (amount <= c.length) return c.offset + 8 + amount;
    amount -= c.length;
  }
  return 0;
}

size_t LastImageDataEnd(const std::vector<Chunk>& chunks) {
  size_t end = 0;
  for (const Chunk& c : chunks) {
    if (c.type == "IDAT") end = c.offset + 8 + c.length;
  }
  return end;
}

enum class Fails { kOpening, kFirstRow, kRowAtCut, kLastRow };

struct TruncationCase {
  const char* name;
  bool interlaced;
  size_t (*cut)(const std::vector<Chunk>&, size_t size);
  Fails fails;
};

void PrintTo(const TruncationCase& c, std::ostream* os) { *os << c.name; }

size_t ImageDataShare(const std::vector<Chunk>& c, double share) {
  return OffsetOfImageData(c, static_cast<size_t>(ImageDataBefore(c, SIZE_MAX) * share));
}

const TruncationCase kTruncationCases[] = {
    {"InSignature", false, [](const auto&, size_t) -> size_t { return 5; }, Fails::kOpening},
    {"InHeader", false, [](const auto&, size_t) -> size_t { return 20; }, Fails::kOpening},
    {"BeforeImageData", false, [](const auto& c, size_t) { return Find(c, "IDAT").offset; }, Fails::kOpening},
    // The first 8 KiB piece of the image data is incomplete, so not even the first filter byte can be had.
    {"InFirstPieceOfImageData", false, [](const auto& c, size_t) { return Find(c, "IDAT").offset + 100; },
     Fails::kOpening},
    {"QuarterOfImageData", false, [](const auto& c, size_t) { return ImageDataShare(c, 0.25); },
     Fails::kRowAtCut},
    {"HalfOfImageData", false, [](const auto& c, size_t) { return ImageDataShare(c, 0.5) + 100; },
     Fails::kRowAtCut},
    {"NearEndOfImageData", false, [](const auto& c, size_t) { return LastImageDataEnd(c) - 40; },
     Fails::kRowAtCut},
    {"ImageDataChecksum", false, [](const auto& c, size_t) { return LastImageDataEnd(c) + 2; },
     Fails::kLastRow},
    {"EndChunk", false, [](const auto&, size_t size) { return size - 12; }, Fails::kLastRow},
    {"EndChunkChecksum", false, [](const auto&, size_t size) { return size - 1; }, Fails::kLastRow},
    {"InterlacedHalfOfImageData", true, [](const auto& c, size_t) { return ImageDataShare(c, 0.5); },
     Fails::kFirstRow},
    {"InterlacedEndChunkChecksum", true, [](const auto&, size_t size) { return size - 1; }, Fails::kFirstRow},
};

class PngTruncationTest : public testing::TestWithParam<TruncationCase> {};

TEST_P(PngTruncationTest, FailsWhereTheDataRunsOut) {
  const TruncationCase& c = GetParam();
  PngFixture fixture;
  // Big enough that every cut in the image data lies past the piece read on opening.
  fixture.width = 192;
  fixture.height = 96;
  fixture.interlaced = c.interlaced;
  fixture.compressionLevel = 0;
  Bytes rows = RandomRows(fixture, 2);
  Bytes png = EncodePng(fixture, rows);
  std::vector<Chunk> chunks = Chunks(png);
  ASSERT_GT(std::count_if(chunks.begin(), chunks.end(), [](const Chunk& k) { return k.type == "IDAT"; }), 1);
  Bytes whole = DecodeAll(png).pixels;
  ASSERT_EQ(whole.size(), rows.size());

  size_t cut = c.cut(chunks, png.size());
  Decoded decoded = DecodeAll(Bytes(png.begin(), png.begin() + cut));
  if (c.fails == Fails::kOpening) {
    EXPECT_EQ(decoded.openError(), CodecError::kTruncated);
    return;
  }
  ASSERT_EQ(decoded.openError(), CodecError::kNone);
  EXPECT_EQ(decoded.rowError(), CodecError::kTruncated);
  int row = int(decoded.failedRow);
  int rowBytes = int(rows.size() / fixture.height);
  switch (c.fails) {
    case Fails::kFirstRow: EXPECT_EQ(row, 0); break;
    case Fails::kLastRow: EXPECT_EQ(row, int(fixture.height) - 1); break;
    default: {
      // Stored deflate blocks put each row's filter byte and samples in turn after the two-byte zlib header.
      // libspng reads image data in pieces of up to 8 KiB, so the rows of the piece that ran out are lost.
      int rowAtCut = int((ImageDataBefore(chunks, cut) - 2) / (rowBytes + 1));
      EXPECT_LE(row, rowAtCut + 1);
      EXPECT_GE(row, rowAtCut - 8192 / (rowBytes + 1) - 1);
      break;
    }
  }
  // What came out before the failure is the image itself, not filler.
  EXPECT_TRUE(std::equal(decoded.pixels.begin(), decoded.pixels.end(), whole.begin()));
}

INSTANTIATE_TEST_SUITE_P(CutPoints, PngTruncationTest, testing::ValuesIn(kTruncationCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct DamageCase {
  const char* name;
  const char* chunk;
  size_t offsetInData;
  bool decodes;
};

void PrintTo(const DamageCase& c, std::ostream* os) { *os << c.name; }

// A flipped bit breaks the chunk's checksum: fatal in critical chunks, the chunk is dropped otherwise.
const DamageCase kDamageCases[] = {
    {"Header", "IHDR", 3, false},
    {"ImageData", "IDAT", 40, false},
    {"Text", "tEXt", 9, true},
};

class PngChecksumTest : public testing::TestWithParam<DamageCase> {};

TEST_P(PngChecksumTest, CriticalChunksMustBeIntact) {
  const DamageCase& c = GetParam();
  PngFixture fixture;
  fixture.text = "a comment long enough to damage";
  Bytes png = EncodePng(fixture, RandomRows(fixture, 3));
  Bytes expected = ReferencePixels(png, PixelFormat::kRgb8);
  png[Find(Chunks(png), c.chunk).offset + 8 + c.offsetInData] ^= 0x10;
  Decoded decoded = DecodeAll(png);
  if (c.decodes) {
    ASSERT_EQ(decoded.openError(), CodecError::kNone);
    ASSERT_EQ(decoded.rowError(), CodecError::kNone);
    EXPECT_EQ(decoded.pixels, expected);
  } else {
    EXPECT_TRUE(decoded.openError() == CodecError::kCorrupt || decoded.rowError() == CodecError::kCorrupt);
  }
}

INSTANTIATE_TEST_SUITE_P(DamagedChunks, PngChecksumTest, testing::ValuesIn(kDamageCases),
                         [](const auto& info) { return std::string(info.param.name); });

Bytes SrgbProfile() { return SerialiseProfile(cmsCreate_sRGBProfile()); }

TEST(PngDecoder, ReadsProfileAndExif) {
  PngFixture fixture;
  fixture.icc = SrgbProfile();
  fixture.exif = {'M', 'M', 0, 42, 0, 0, 0, 8, 0, 0, 0, 0, 0, 0};
  Bytes png = EncodePng(fixture, RandomRows(fixture, 4));
  Decoded decoded = DecodeAll(png);
  ASSERT_EQ(decoded.openError(), CodecError::kNone);
  EXPECT_EQ(decoded.metadata.icc, fixture.icc);  // stored compressed in iCCP
  EXPECT_EQ(decoded.metadata.exif, fixture.exif);
  EXPECT_EQ(decoded.rowError(), CodecError::kNone);
}

uint32_t Crc32(const uint8_t* data, size_t length) {
  uint32_t crc = 0xFFFFFFFFu;
  for (size_t i = 0; i < length; ++i) {
    crc ^= data[i];
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
  }
  return ~crc;
}

void AppendChunk(Bytes& png, const char* type, const Bytes& data) {
  uint32_t length = static_cast<uint32_t>(data.size());
  for (int shift = 24; shift >= 0; shift -= 8) png.push_back(static_cast<uint8_t>(length >> shift));
  size_t start = png.size();
  png.insert(png.end(), type, type + 4);
  png.insert(png.end(), data.begin(), data.end());
  uint32_t crc = Crc32(&png[start], png.size() - start);
  for (int shift = 24; shift >= 0; shift -= 8) png.push_back(static_cast<uint8_t>(crc >> shift));
}

// A header for a huge image and the start of its pixel data (a stored deflate block of zeros): enough to
// open, not to decode a row.
Bytes HugeImage(uint32_t width, uint32_t height, bool interlaced) {
  Bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  Bytes header;
  for (uint32_t value : {width, height}) {
    for (int shift = 24; shift >= 0; shift -= 8) header.push_back(static_cast<uint8_t>(value >> shift));
  }
  header.insert(header.end(), {8, SPNG_COLOR_TYPE_TRUECOLOR, 0, 0, uint8_t(interlaced ? 1 : 0)});
  AppendChunk(png, "IHDR", header);
  Bytes data = {0x78, 0x01, 0x00, 0xFF, 0xFF, 0x00, 0x00};
  data.resize(data.size() + 9000);
  AppendChunk(png, "IDAT", data);
  return png;
}

TEST(PngDecoder, RefusesOnlyInterlacedFramesAboveTheLimit) {
  // 20000 x 20000 is above codecs::kMaxFramePixels.
  static_assert(20000ull * 20000 > codecs::kMaxFramePixels);
  EXPECT_EQ(DecodeAll(HugeImage(20000, 20000, true)).openError(), CodecError::kTooLarge);
  // Rows of a non-interlaced image stream, so its height alone is no reason to refuse it.
  Decoded streamed = DecodeAll(HugeImage(20000, 20000, false));
  EXPECT_EQ(streamed.openError(), CodecError::kNone);
  EXPECT_EQ(streamed.rowError(), CodecError::kTruncated);
  EXPECT_EQ(streamed.failedRow, 0u);
}

TEST(PngDecoder, RefusesAnInterlacedFrameTheFileCannotHoldBeforeTakingItsBuffer) {
  // 11000 x 11000 is within the limit, but its 363 MB frame cannot come out of a 9 KB file.
  static_assert(11000ull * 11000 <= codecs::kMaxFramePixels);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Too large for what a file of its size may hold, at open; with that bound lifted, too short for its data,
  // at its first rows, which deflate's most packing tells.
  EXPECT_EQ(DecodeAll(HugeImage(11000, 11000, true)).openError(), CodecError::kTooLarge);
  EXPECT_EXIT(
      {
        MemoryFile file(HugeImage(11000, 11000, true));
        codecs::DecoderOptions options;
        options.limits.heldBytesPerFileByte = UINT64_MAX;
        Decoded decoded = DecodeSource(codecs::Source(file.fd()), codecs::OpenPng, 1, SIZE_MAX, options);
        rusage usage{};
        getrusage(RUSAGE_SELF, &usage);
        constexpr long kPeakKilobytes = 200 * 1024;
        bool refused =
            decoded.openError() == CodecError::kNone && decoded.rowError() == CodecError::kTruncated;
        std::_Exit(refused && usage.ru_maxrss < kPeakKilobytes ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

TEST(PngDecoder, SniffsTheSignatureOnly) {
  Bytes png = EncodePng(PngFixture{}, RandomRows(PngFixture{}, 5));
  EXPECT_TRUE(codecs::SniffPng(std::span(png).first(8)));
  EXPECT_FALSE(codecs::SniffPng(std::span(png).first(7)));
  png[1] = 'Q';
  EXPECT_FALSE(codecs::SniffPng(png));
}

// A copy without the chunks that make the oracle adjust colours, which this decoder passes through as stored.
Bytes WithoutColourChunks(const Bytes& png) {
  Bytes out(png.begin(), png.begin() + std::min<size_t>(8, png.size()));
  for (const Chunk& chunk : Chunks(png)) {
    if (chunk.type == "gAMA" || chunk.type == "cHRM" || chunk.type == "sRGB" || chunk.type == "iCCP")
      continue;
    out.insert(out.end(), png.begin() + chunk.offset, png.begin() + chunk.offset + 12 + chunk.length);
  }
  return out;
}

TEST(PngCorpus, DecodesValidFilesAndRefusesBrokenOnes) {
  std::filesystem::path folder = CorpusDir() / "png";
  if (!std::filesystem::exists(folder / "MANIFEST.tsv")) GTEST_SKIP() << "no corpus at " << folder;
  if (!testing_support::OracleAvailable()) GTEST_SKIP() << "no oracle decoder";
  TempDir scratch;
  int checked = 0;
  for (const auto& [file, expect, note] : ReadManifest(folder)) {
    SCOPED_TRACE(file);
    Bytes png = testing_support::ReadFileBytes(folder / file);
    Decoded decoded = DecodeAll(png);
    bool ok = decoded.ok();
    if (expect == "bad") {
      EXPECT_FALSE(ok);
    }
    if (expect != "ok") continue;
    ASSERT_TRUE(ok) << "open " << int(decoded.openError()) << ", row " << decoded.failedRow << ": "
                    << int(decoded.rowError());
    std::filesystem::path plain = scratch / "plain.png";
    testing_support::WriteFileBytes(plain, WithoutColourChunks(png));
    Raster ours = Flatten(decoded, true);
    auto oracle = testing_support::DecodeWithOracle(plain, ours.channels == 1);
    ASSERT_TRUE(oracle);
    // The oracle reduces 16-bit samples its own way, one level off at most.
    EXPECT_LE(testing_support::Compare(ours, *oracle).maxAbsolute, 1);
    ++checked;
  }
  EXPECT_GT(checked, 100);
}

void ExpectSameColour(const codecs::ColourDescription& ours, const codecs::ColourDescription& oracle,
                      const std::string& what) {
  EXPECT_EQ(ours.transfer, oracle.transfer) << what;
  for (int c = 0; c < 3; ++c) EXPECT_EQ(ours.gamma[c], oracle.gamma[c]) << what;
  EXPECT_EQ(ours.hasPrimaries, oracle.hasPrimaries) << what;
  for (auto point : {&codecs::ColourDescription::white, &codecs::ColourDescription::red,
                     &codecs::ColourDescription::green, &codecs::ColourDescription::blue}) {
    EXPECT_EQ((ours.*point).x, (oracle.*point).x) << what;
    EXPECT_EQ((ours.*point).y, (oracle.*point).y) << what;
  }
}

codecs::PngVerdict VerdictOf(const Decoded& decoded) {
  return {decoded.opened, decoded.ok(), decoded.error, decoded.info, decoded.metadata};
}

// Our decoder and the libspng-based oracle on the same bytes: the same verdict, size, format and metadata,
// but where a listed difference of policy accounts for their parting (named in `explained` when given), and
// the same rows as far as both got. Returns how many rows both handed out; counts the oracle's refusals in
// `refused` when given.
size_t ExpectSameAsOracle(const Bytes& png, const std::string& what, size_t* refused = nullptr,
                          std::string* explained = nullptr) {
  Decoded ours = DecodeBytes(png, codecs::OpenPng, 5);
  Decoded oracle = DecodeBytes(png, codecs::OpenPngWithSpng, 5);
  if (refused) *refused += !oracle.ok();
  const char* why = codecs::ExplainPngDifference(png, VerdictOf(ours), VerdictOf(oracle));
  if (explained) *explained = why ? why : "";
  if (why == nullptr) {
    EXPECT_EQ(ours.ok(), oracle.ok())
        << what << ": ours " << int(ours.error) << ", oracle " << int(oracle.error);
  }
  if (ours.opened && oracle.opened && why == nullptr) {
    EXPECT_EQ(ours.info.width, oracle.info.width) << what;
    EXPECT_EQ(ours.info.height, oracle.info.height) << what;
    EXPECT_EQ(ours.info.format, oracle.info.format) << what;
    EXPECT_EQ(ours.metadata.icc, oracle.metadata.icc) << what;
    EXPECT_EQ(ours.metadata.exif, oracle.metadata.exif) << what;
    ExpectSameColour(ours.metadata.colour, oracle.metadata.colour, what);
  }
  size_t common = std::min(ours.pixels.size(), oracle.pixels.size());
  EXPECT_TRUE(std::equal(ours.pixels.begin(), ours.pixels.begin() + common, oracle.pixels.begin())) << what;
  if (ours.ok() && oracle.ok()) {
    EXPECT_EQ(ours.pixels.size(), oracle.pixels.size()) << what;
  }
  size_t rowBytes = size_t(std::max(ours.info.width, 1u)) * std::max(ours.channels(), 1);
  return ours.opened ? common / rowBytes : 0;
}

TEST(PngOracle, AgreesOnEveryCorpusPng) {
  std::filesystem::path root = CorpusDir();
  if (!std::filesystem::exists(root / "png")) GTEST_SKIP() << "no corpus at " << root;
  size_t files = 0, rows = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    Bytes bytes = testing_support::ReadFileBytes(entry.path());
    if (!codecs::SniffPng(bytes)) continue;
    rows += ExpectSameAsOracle(bytes, entry.path().string());
    ++files;
  }
  std::cout << "compared " << files << " corpus PNG files, " << rows << " rows identical\n";
}

TEST(PngOracle, AgreesOnEveryLayoutAndFilter) {
  const std::pair<uint32_t, uint32_t> kSizes[] = {{1, 1}, {3, 5}, {17, 9}, {64, 4}};
  const int kFilters[] = {SPNG_FILTER_CHOICE_NONE, SPNG_FILTER_CHOICE_SUB,   SPNG_FILTER_CHOICE_UP,
                          SPNG_FILTER_CHOICE_AVG,  SPNG_FILTER_CHOICE_PAETH, SPNG_FILTER_CHOICE_ALL};
  size_t files = 0, rows = 0;
  for (const FormatCase& c : kFormatCases) {
    for (auto [width, height] : kSizes) {
      for (int filters : kFilters) {
        for (bool interlaced : {false, true}) {
          PngFixture f;
          f.colorType = c.colorType;
          f.depth = c.depth;
          f.transparency = c.transparency;
          f.grayPalette = c.grayPalette;
          f.width = width;
          f.height = height;
          f.filters = filters;
          f.interlaced = interlaced;
          f.compressionLevel = int(files % 10);
          std::ostringstream what;
          what << c.name << " " << width << "x" << height << " filters " << filters
               << (interlaced ? " interlaced" : "");
          rows += ExpectSameAsOracle(EncodePng(f, RandomRows(f, uint32_t(files))), what.str());
          ++files;
        }
      }
    }
  }
  std::cout << "compared " << files << " generated PNG files, " << rows << " rows identical\n";
}

// The PNG with its image data (the zlib stream `stream`) put into data chunks of `piece` bytes, a zero-length
// one first.
Bytes WithImageData(const Bytes& png, const Bytes& stream, size_t piece) {
  std::vector<Chunk> chunks = Chunks(png);
  Bytes out(png.begin(), png.begin() + 8);
  bool written = false;
  for (const Chunk& chunk : chunks) {
    if (chunk.type != "IDAT") {
      out.insert(out.end(), png.begin() + chunk.offset, png.begin() + chunk.offset + 12 + chunk.length);
      continue;
    }
    if (written) continue;
    written = true;
    AppendChunk(out, "IDAT", {});
    for (size_t at = 0; at < stream.size(); at += piece) {
      AppendChunk(out, "IDAT",
                  Bytes(stream.begin() + at, stream.begin() + std::min(stream.size(), at + piece)));
    }
  }
  return out;
}

Bytes ImageData(const Bytes& png) {
  Bytes data;
  for (const Chunk& chunk : Chunks(png)) {
    if (chunk.type == "IDAT")
      data.insert(data.end(), png.begin() + chunk.offset + 8, png.begin() + chunk.offset + 8 + chunk.length);
  }
  return data;
}

// Where the checksum after the image data lies against chunk and piece boundaries decides whether the
// oracle checks it, so the data is cut into chunks of many sizes, with the checksum right, wrong or missing
// and with bytes after the stream.
TEST(PngOracle, AgreesHoweverTheImageDataIsSplitOrItsEndDamaged) {
  struct Base {
    const char* name;
    uint8_t colorType, depth;
    bool interlaced;
    uint32_t width, height;
  };
  const Base kBases[] = {{"Rgb8", kRgb, 8, false, 96, 70},
                         {"Rgba16Interlaced", kRgba, 16, true, 45, 33},
                         {"Palette4", kP, 4, false, 300, 41}};
  const size_t kPieces[] = {1, 3, 100, 4093, 8190, 8191, 8192, 8193, 16386, 1 << 20};
  size_t files = 0, refused = 0;
  for (const Base& base : kBases) {
    PngFixture f;
    f.colorType = base.colorType;
    f.depth = base.depth;
    f.interlaced = base.interlaced;
    f.width = base.width;
    f.height = base.height;
    for (int level : {0, 6}) {
      f.compressionLevel = level;
      Bytes png = EncodePng(f, RandomRows(f, 9));
      Bytes stream = ImageData(png);
      ASSERT_GT(stream.size(), 6u);
      Bytes wrongChecksum = stream;
      wrongChecksum.back() ^= 1;
      Bytes noChecksum(stream.begin(), stream.end() - 4);
      Bytes trailing = stream;
      trailing.insert(trailing.end(), {1, 2, 3, 4, 5});
      const std::pair<const char*, const Bytes*> kStreams[] = {{"whole", &stream},
                                                               {"wrong checksum", &wrongChecksum},
                                                               {"no checksum", &noChecksum},
                                                               {"trailing", &trailing}};
      for (auto [streamName, variant] : kStreams) {
        for (size_t piece : kPieces) {
          // Shifts the stream's end across the piece boundaries too.
          for (size_t shift : {size_t{0}, size_t{1}, size_t{2}, size_t{5}}) {
            if (piece + shift < 1) continue;
            std::ostringstream what;
            what << base.name << " level " << level << ", " << streamName << ", chunks of " << piece + shift;
            ExpectSameAsOracle(WithImageData(png, *variant, piece + shift), what.str(), &refused);
            ++files;
          }
        }
      }
    }
  }
  std::cout << "compared " << files << " PNG files with split or damaged image data, " << refused
            << " of them refused\n";
}

Bytes Be32Bytes(uint32_t value) {
  return {uint8_t(value >> 24), uint8_t(value >> 16), uint8_t(value >> 8), uint8_t(value)};
}

// The PNG with `chunk` (type and data) put in before the chunk at index `before` (1 is just after IHDR),
// optionally with a wrong checksum.
Bytes WithChunk(const Bytes& png, size_t before, const char* type, const Bytes& data, bool wrongCrc = false) {
  std::vector<Chunk> chunks = Chunks(png);
  Bytes out(png.begin(), png.begin() + 8);
  for (size_t i = 0; i <= chunks.size(); ++i) {
    if (i == before) {
      AppendChunk(out, type, data);
      if (wrongCrc) out.back() ^= 0x40;
    }
    if (i < chunks.size())
      out.insert(out.end(), png.begin() + chunks[i].offset,
                 png.begin() + chunks[i].offset + 12 + chunks[i].length);
  }
  return out;
}

Bytes Deflated(const Bytes& data) {
  uLongf size = compressBound(data.size());
  Bytes out(size);
  compress(out.data(), &size, data.data(), data.size());
  out.resize(size);
  return out;
}

Bytes Text(const std::string& text) { return Bytes(text.begin(), text.end()); }

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// Ancillary chunks that break a rule are dropped and critical ones end the file; both decoders must draw
// the line in the same place.
TEST(PngOracle, AgreesOnWhichChunksAreDroppedAndWhichEndTheFile) {
  PngFixture rgb;
  PngFixture palette;
  palette.colorType = kP;
  palette.depth = 8;
  Bytes rgbPng = EncodePng(rgb, RandomRows(rgb, 11));
  Bytes palettePng = EncodePng(palette, RandomRows(palette, 12));
  size_t afterPalette = 2, beforeEnd = Chunks(rgbPng).size() - 1;
  Bytes exif = {'M', 'M', 0, 42, 0, 0, 0, 8, 0, 0, 0, 0, 0, 0};
  Bytes profile = Concat({Text("name"), {0, 0}, Deflated(SrgbProfile())});
  Bytes manyTexts = rgbPng;
  for (int i = 0; i < 1001; ++i) manyTexts = WithChunk(manyTexts, 1, "tEXt", Text("k\0v"));
  struct Case {
    const char* name;
    Bytes png;
    bool ourPolicy = false;  // parts from the oracle's by a listed difference, and ours converts it
  };
  const Case kCases[] = {
      {"GammaAfterPalette", WithChunk(palettePng, afterPalette, "gAMA", Be32Bytes(50000))},
      {"TwoGammas", WithChunk(WithChunk(rgbPng, 1, "gAMA", Be32Bytes(50000)), 1, "gAMA", Be32Bytes(70000))},
      {"GammaZero", WithChunk(rgbPng, 1, "gAMA", Be32Bytes(0))},
      {"GammaWrongCrc", WithChunk(rgbPng, 1, "gAMA", Be32Bytes(50000), true)},
      {"GammaAfterImage", WithChunk(rgbPng, beforeEnd, "gAMA", Be32Bytes(50000))},
      {"KeyBeforePalette", WithChunk(WithChunk(rgbPng, 1, "PLTE", Bytes(9, 7)), 1, "tRNS", Bytes(6, 0))},
      {"BackgroundBeforePalette", WithChunk(WithChunk(palettePng, 1, "PLTE", Bytes(9, 7)), 1, "bKGD", {1})},
      {"SecondPalette", WithChunk(palettePng, afterPalette, "PLTE", Bytes(6, 200))},
      {"PaletteTooLong", WithChunk(rgbPng, 1, "PLTE", Bytes(771, 1))},
      {"EmptyExif", WithChunk(rgbPng, 1, "eXIf", {}), true},
      {"ShortExif", WithChunk(rgbPng, 1, "eXIf", {'M', 'M'})},
      {"ExifWrongSignature", WithChunk(rgbPng, 1, "eXIf", {'X', 'X', 0, 42, 0})},
      {"TwoExifsFirstBroken", WithChunk(WithChunk(rgbPng, 1, "eXIf", exif), 1, "eXIf", {'X', 'X', 0, 0})},
      {"ExifAfterImage", WithChunk(rgbPng, beforeEnd, "eXIf", exif)},
      {"Profile", WithChunk(rgbPng, 1, "iCCP", profile)},
      {"ProfileWrongCrc", WithChunk(rgbPng, 1, "iCCP", profile, true)},
      {"ProfileBrokenStream",
       WithChunk(rgbPng, 1, "iCCP", Concat({Text("name"), {0, 0, 0x78, 0x9c, 1, 2, 3}}))},
      {"ProfileBadName",
       WithChunk(rgbPng, 1, "iCCP", Concat({Text(" name"), {0, 0}, Deflated(SrgbProfile())}))},
      {"ProfileCutShort", WithChunk(rgbPng, 1, "iCCP", Bytes(profile.begin(), profile.end() - 20))},
      {"TextBadKeyword", WithChunk(rgbPng, 1, "tEXt", Text(" bad  key\0value"))},
      {"CompressedText",
       WithChunk(rgbPng, 1, "zTXt", Concat({Text("key"), {0, 0}, Deflated(Text("value"))}))},
      {"CompressedTextBroken", WithChunk(rgbPng, 1, "zTXt", Concat({Text("key"), {0, 0, 0x78, 0x9c, 9}}))},
      {"InternationalText",
       WithChunk(rgbPng, 1, "iTXt",
                 Concat({Text("key"), {0, 1, 0}, Text("en"), {0}, Text("k"), {0}, Deflated(Text("value"))}))},
      {"SuggestedPalette", WithChunk(rgbPng, 1, "sPLT", Concat({Text("p"), {0, 8}, Bytes(12, 3)}))},
      {"SuggestedPalettesSameName",
       WithChunk(WithChunk(rgbPng, 1, "sPLT", Concat({Text("p"), {0, 8}, Bytes(6, 3)})), 1, "sPLT",
                 Concat({Text("p"), {0, 8}, Bytes(6, 4)}))},
      {"UnknownAncillary", WithChunk(rgbPng, 1, "ruSt", Bytes(20, 1))},
      {"UnknownCritical", WithChunk(rgbPng, 1, "RUST", Bytes(20, 1))},
      {"EndWithData", WithChunk(rgbPng, beforeEnd + 1, "IEND", {1})},
      {"EndBeforeImage", WithChunk(rgbPng, 1, "IEND", {})},
      {"DataAfterOtherChunk",
       WithChunk(WithChunk(rgbPng, beforeEnd, "IDAT", {1, 2}), beforeEnd, "tEXt", Text("k\0v"))},
      {"DataChunksAfterImage", WithChunk(rgbPng, beforeEnd, "IDAT", {1, 2, 3})},
      {"TooManyChunks", manyTexts, true},
  };
  size_t refused = 0;
  for (const Case& c : kCases) {
    std::string explained;
    ExpectSameAsOracle(c.png, c.name, &refused, &explained);
    EXPECT_EQ(!explained.empty(), c.ourPolicy) << c.name << ": " << explained;
    if (c.ourPolicy) {
      EXPECT_TRUE(DecodeAll(c.png).ok()) << c.name;
    }
  }
  // A length past 2^31 - 1 breaks the chunk rules.
  Bytes tooLong = WithChunk(rgbPng, 1, "ruSt", {});
  tooLong[33] = 0x80;
  ExpectSameAsOracle(tooLong, "LengthPastLimit", &refused);
  std::cout << "compared " << std::size(kCases) + 1 << " chunk variants, " << refused << " of them refused\n";
}

// The decoder's own limits: a profile or EXIF block larger than the limits allow is left out and the picture
// still converts; a frame above them is refused.
TEST(PngLimits, LeavesOutMetadataPastTheLimitAndRefusesFramesPastIt) {
  PngFixture rgb;
  Bytes png = EncodePng(rgb, RandomRows(rgb, 13));
  Bytes exif = {'M', 'M', 0, 42, 0, 0, 0, 8, 0, 0, 0, 0, 0, 0};
  Bytes profileData = SrgbProfile();
  Bytes withBoth = WithChunk(WithChunk(png, 1, "eXIf", exif), 1, "iCCP",
                             Concat({Text("name"), {0, 0}, Deflated(profileData)}));
  auto decode = [](const Bytes& bytes, uint64_t metadataBytes) {
    codecs::DecoderOptions options;
    options.limits.metadataBytes = metadataBytes;
    MemoryFile file(bytes);
    return DecodeSource(codecs::Source(file.fd()), codecs::OpenPng, 4, SIZE_MAX, options);
  };
  Decoded kept = decode(withBoth, profileData.size() + exif.size());
  ASSERT_TRUE(kept.ok());
  EXPECT_EQ(kept.metadata.icc, profileData);
  EXPECT_EQ(kept.metadata.exif, exif);
  Decoded profileLeftOut = decode(withBoth, profileData.size() - 1);
  ASSERT_TRUE(profileLeftOut.ok());
  EXPECT_TRUE(profileLeftOut.metadata.icc.empty());
  EXPECT_EQ(profileLeftOut.metadata.exif, exif);
  Decoded bothLeftOut = decode(withBoth, exif.size() - 1);
  ASSERT_TRUE(bothLeftOut.ok());
  EXPECT_TRUE(bothLeftOut.metadata.icc.empty());
  EXPECT_TRUE(bothLeftOut.metadata.exif.empty());
  EXPECT_EQ(bothLeftOut.pixels, kept.pixels);

  PngFixture interlaced = rgb;
  interlaced.interlaced = true;
  Bytes interlacedPng = EncodePng(interlaced, RandomRows(interlaced, 14));
  codecs::DecoderOptions small;
  small.limits.framePixels = uint64_t{interlaced.width} * interlaced.height - 1;
  MemoryFile file(interlacedPng);
  EXPECT_EQ(DecodeSource(codecs::Source(file.fd()), codecs::OpenPng, 4, SIZE_MAX, small).openError(),
            CodecError::kTooLarge);
  // Rows that stream are not held whole, so the same limit leaves the plain picture alone.
  MemoryFile plain(png);
  EXPECT_TRUE(DecodeSource(codecs::Source(plain.fd()), codecs::OpenPng, 4, SIZE_MAX, small).ok());
}

using Transfer = codecs::ColourDescription::Transfer;

// The colour a PNG's chunks describe, as the decoder reports it.
codecs::ColourDescription ColourOf(const Bytes& png) {
  Decoded decoded = DecodeAll(png);
  EXPECT_TRUE(decoded.ok()) << int(decoded.error);
  return decoded.metadata.colour;
}

void ExpectGamma(const codecs::ColourDescription& colour, double gamma, const std::string& what) {
  EXPECT_EQ(colour.transfer, Transfer::kPower) << what;
  for (double g : colour.gamma) EXPECT_NEAR(g, gamma, 1e-9) << what;
}

TEST(PngColour, DescribesTheGammaOfPngSuitesGammaFiles) {
  std::filesystem::path folder = CorpusDir() / "png";
  if (!std::filesystem::exists(folder / "g03n0g16.png")) GTEST_SKIP() << "no gamma files in " << folder;
  // The decoding exponent is the reciprocal of the file's; whether one near sRGB's needs converting is the
  // colour unit's to judge.
  const std::pair<const char*, double> kFiles[] = {{"g03", 1 / 0.35}, {"g04", 1 / 0.45}, {"g05", 1 / 0.55},
                                                   {"g07", 1 / 0.70}, {"g10", 1.0},      {"g25", 1 / 2.5}};
  for (auto [prefix, gamma] : kFiles) {
    for (const char* layout : {"n0g16", "n2c08", "n3p04"}) {
      std::string name = std::string(prefix) + layout + ".png";
      codecs::ColourDescription colour = ColourOf(testing_support::ReadFileBytes(folder / name));
      EXPECT_FALSE(colour.hasPrimaries) << name;
      ExpectGamma(colour, gamma, name);
    }
  }
  for (const char* name : {"ccwn2c08.png", "ccwn3p08.png"}) {
    codecs::ColourDescription colour = ColourOf(testing_support::ReadFileBytes(folder / name));
    ExpectGamma(colour, 1.0, name);
    ASSERT_TRUE(colour.hasPrimaries) << name;
    EXPECT_DOUBLE_EQ(colour.white.x, 0.3127);
    EXPECT_DOUBLE_EQ(colour.white.y, 0.329);
    EXPECT_DOUBLE_EQ(colour.red.x, 0.64);
    EXPECT_DOUBLE_EQ(colour.green.y, 0.6);
    EXPECT_DOUBLE_EQ(colour.blue.y, 0.06);
  }
}

Bytes ChromaticityChunk(std::array<double, 8> xy) {
  Bytes out;
  for (double v : xy) {
    Bytes be = Be32Bytes(uint32_t(std::lround(v * 100000)));
    out.insert(out.end(), be.begin(), be.end());
  }
  return out;
}

// A profile comes first, then sRGB, then gamma and chromaticities as the chunks state them; chunks dropped
// for breaking a rule (a gamma of 0, gamma after the palette) say nothing.
TEST(PngColour, FollowsTheChunksPrecedence) {
  const std::array<double, 8> kWideGamut = {0.3127, 0.329, 0.708, 0.292, 0.170, 0.797, 0.131, 0.046};
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, Bytes>> chunks;
    double gamma;  // 0: the sRGB curve
    bool primaries;
  };
  const Case kCases[] = {
      {"Nothing", {}, 0, false},
      {"GammaLinear", {{"gAMA", Be32Bytes(100000)}}, 1, false},
      {"GammaOfSrgb", {{"gAMA", Be32Bytes(45455)}}, 100000.0 / 45455, false},
      {"GammaZero", {{"gAMA", Be32Bytes(0)}}, 0, false},
      {"TwoGammas", {{"gAMA", Be32Bytes(50000)}, {"gAMA", Be32Bytes(100000)}}, 1, false},
      {"SrgbWins", {{"sRGB", {0}}, {"gAMA", Be32Bytes(100000)}}, 0, false},
      {"ProfileWins",
       {{"iCCP", Concat({Text("p"), {0, 0}, Deflated(SrgbProfile())})}, {"gAMA", Be32Bytes(100000)}},
       0,
       false},
      {"BrokenProfileLosesToGamma",
       {{"iCCP", Concat({Text("p"), {0, 0, 0x78, 0x9c, 1}})}, {"gAMA", Be32Bytes(100000)}},
       1,
       false},
      {"ChromaticitiesWithGamma",
       {{"gAMA", Be32Bytes(50000)}, {"cHRM", ChromaticityChunk(kWideGamut)}},
       2,
       true},
      {"ChromaticitiesAlone", {{"cHRM", ChromaticityChunk(kWideGamut)}}, 0, true},
  };
  PngFixture fixture;
  Bytes plain = EncodePng(fixture, RandomRows(fixture, 13));
  for (const Case& c : kCases) {
    Bytes png = plain;
    // Inserted one after another just after the header, so the last listed comes first in the file.
    for (const auto& [type, data] : c.chunks) png = WithChunk(png, 1, type, data);
    Decoded decoded = DecodeAll(png);
    ASSERT_TRUE(decoded.ok()) << c.name;
    const codecs::ColourDescription& colour = decoded.metadata.colour;
    EXPECT_EQ(colour.hasPrimaries, c.primaries) << c.name;
    if (c.gamma == 0) {
      EXPECT_EQ(colour.transfer, Transfer::kSrgb) << c.name;
    } else {
      ExpectGamma(colour, c.gamma, c.name);
    }
    if (c.primaries) {
      EXPECT_DOUBLE_EQ(colour.red.x, 0.708) << c.name;
      EXPECT_DOUBLE_EQ(colour.blue.y, 0.046) << c.name;
      EXPECT_DOUBLE_EQ(colour.white.x, 0.3127) << c.name;
    }
    EXPECT_EQ(decoded.metadata.icc.empty(), std::string(c.name) != "ProfileWins") << c.name;
    ExpectSameAsOracle(png, c.name);
  }
  // A gamma after the palette breaks the chunk order and is dropped.
  PngFixture palette;
  palette.colorType = kP;
  palette.depth = 8;
  Bytes late = WithChunk(EncodePng(palette, RandomRows(palette, 14)), 2, "gAMA", Be32Bytes(100000));
  EXPECT_EQ(DecodeAll(late).metadata.colour.transfer, Transfer::kSrgb);
}

// A zlib stream of `size` zero bytes at deflate's highest ratio: one fixed-code block of a zero literal and
// 258-byte copies of it.
Bytes ZeroStream(uint64_t size) {
  Bytes out = {0x78, 0x01};
  uint64_t bits = 0;
  int count = 0;
  auto put = [&](uint32_t value, int length) {
    bits |= uint64_t(value) << count;
    for (count += length; count >= 8; count -= 8, bits >>= 8) out.push_back(uint8_t(bits));
  };
  auto code = [&](uint32_t value, int length) {  // Huffman codes go most significant bit first
    uint32_t reversed = 0;
    for (int i = 0; i < length; ++i) reversed |= ((value >> i) & 1) << (length - 1 - i);
    put(reversed, length);
  };
  put(1, 1);  // the final block
  put(1, 2);  // fixed codes
  code(0x30, 8);
  uint64_t left = size - 1;
  for (; left >= 258; left -= 258) {
    code(0xc5, 8);  // length 258
    code(0, 5);     // distance 1
  }
  for (; left > 0; --left) code(0x30, 8);
  code(0, 7);  // end of block
  if (count > 0) out.push_back(uint8_t(bits));
  Bytes adler = Be32Bytes(uint32_t(size % 65521) << 16 | 1);
  out.insert(out.end(), adler.begin(), adler.end());
  return out;
}

// An interlaced 16-bit RGBA picture of zeros (transparent black) at deflate's highest ratio; with
// `dataShare` below 1 the file ends that far into its image data.
Bytes InterlacedZeros(uint32_t width, uint32_t height, double dataShare) {
  uint64_t dataBytes = 0;
  for (int p = 0; p < 7; ++p) {
    const uint32_t xs[] = {0, 4, 0, 2, 0, 1, 0}, ys[] = {0, 0, 4, 0, 2, 0, 1};
    const uint32_t dx[] = {8, 8, 4, 4, 2, 2, 1}, dy[] = {8, 8, 8, 4, 4, 2, 2};
    if (width <= xs[p] || height <= ys[p]) continue;
    uint64_t passWidth = (width - xs[p] + dx[p] - 1) / dx[p],
             passHeight = (height - ys[p] + dy[p] - 1) / dy[p];
    dataBytes += (passWidth * 8 + 1) * passHeight;
  }
  Bytes stream = ZeroStream(dataBytes);
  Bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  AppendChunk(png, "IHDR", Concat({Be32Bytes(width), Be32Bytes(height), {16, kRgba, 0, 0, 1}}));
  size_t keep = size_t(stream.size() * dataShare);
  for (size_t at = 0; at < keep; at += 1 << 20) {
    AppendChunk(png, "IDAT", Bytes(stream.begin() + at, stream.begin() + std::min(keep, at + (1 << 20))));
  }
  if (dataShare >= 1) AppendChunk(png, "IEND", {});
  return png;
}

// Decodes `png` in a child process, reading rows (when asked) only to pass them over: the child's peak
// memory, and whether the decoder opened and every row asked for came.
testing_support::ChildCost CostOfDecoding(const Bytes& png, bool readRows = true) {
  MemoryFile file(png);
  return testing_support::MeasureInChild([&] {
    codecs::Source source(file.fd());
    if (readRows) return DecodeSource(source, codecs::OpenPng, 16, 0).ok();
    std::unique_ptr<codecs::ImageDecoder> decoder;
    return codecs::OpenPng(source, {}, decoder) == CodecError::kNone;
  });
}

// 5000 x 5000 16-bit RGBA, interlaced: 200 MB of image data in a 1.2 MB file, a 100 MB frame at 8 bits a
// sample. Cut halfway, it is refused having held a few rows; whole, it converts holding the 8-bit frame.
TEST(PngDecoder, HoldsAnInterlacedFrameOnlyOnceItsDataProvesWhole) {
  if (testing_support::kUnderSanitizer) GTEST_SKIP() << "the sanitizer's own memory hides the decoder's";
  constexpr uint64_t kFrameKilobytes = 5000ull * 5000 * 4 / 1024;
  testing_support::ChildCost refused = CostOfDecoding(InterlacedZeros(5000, 5000, 0.5));
  ASSERT_TRUE(refused.exited);
  EXPECT_FALSE(refused.ok);
  EXPECT_LT(refused.peakKiB, 64u * 1024) << "KiB at the peak of a refused bomb";
  testing_support::ChildCost converted = CostOfDecoding(InterlacedZeros(5000, 5000, 1));
  EXPECT_TRUE(converted.ok);
  EXPECT_LT(converted.peakKiB, kFrameKilobytes + 32 * 1024) << "KiB at the peak of a converted frame";
  std::cout << "peak KiB: refused " << refused.peakKiB << ", converted " << converted.peakKiB << "\n";
}

// Opening reads up to the image data; the row buffers of a picture 100 million pixels wide (800 MB a row)
// cost nothing until rows are read, and the encoder refuses such a width before asking for one.
TEST(PngDecoder, OpensAVeryWidePictureWithoutTouchingItsRows) {
  if (testing_support::kUnderSanitizer) GTEST_SKIP() << "the sanitizer's own memory hides the decoder's";
  Bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  AppendChunk(png, "IHDR", Concat({Be32Bytes(100000000), Be32Bytes(2), {16, kRgba, 0, 0, 0}}));
  AppendChunk(png, "IDAT", ZeroStream(2 * (100000000ull * 8 + 1)));
  AppendChunk(png, "IEND", {});
  testing_support::ChildCost opening = CostOfDecoding(png, false);
  EXPECT_TRUE(opening.ok);
  EXPECT_LT(opening.peakKiB, 64u * 1024) << "KiB at the peak of opening";
}

}  // namespace
