// Tests of the PNG decoder, on fixtures made with libspng's encoder and checked against libspng's own
// decoding.
#include <gtest/gtest.h>
#include <lcms2.h>
#include <spng.h>
#include <sys/resource.h>
#include <unistd.h>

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
  EXPECT_EXIT(
      {
        Decoded decoded = DecodeAll(HugeImage(11000, 11000, true));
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

}  // namespace
