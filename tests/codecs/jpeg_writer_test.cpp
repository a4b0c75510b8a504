// Tests of the JPEG encoder: what it writes is read back with libjpeg for structure and with the oracle for
// pixels.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

// clang-format off
#include <jpeglib.h>
// clang-format on

#include "decoder_test_util.h"
#include "decoders.h"
#include "pipeline.h"
#include "threads.h"

namespace {

using namespace codec_testing;

// A continuous ramp up and down, cheap enough for very tall images.
uint8_t Triangle(uint32_t t) {
  t %= 510;
  return static_cast<uint8_t>(t < 255 ? t : 509 - t);
}

// Which colour channel (0 red or grey, 1 green, 2 blue, 3 alpha) each byte of a pixel holds; -1 is padding.
std::vector<int> ByteChannels(PixelFormat format) {
  switch (format) {
    case PixelFormat::kGray8: return {0};
    case PixelFormat::kGrayAlpha8: return {0, 3};
    case PixelFormat::kRgb8: return {0, 1, 2};
    case PixelFormat::kRgba8: return {0, 1, 2, 3};
    case PixelFormat::kBgr8: return {2, 1, 0};
    case PixelFormat::kBgrx8: return {2, 1, 0, -1};
    case PixelFormat::kBgra8: return {2, 1, 0, 3};
  }
  return {};
}

// A decoder that makes up its rows and notes how it is read.
class PatternDecoder final : public codecs::ImageDecoder {
 public:
  PatternDecoder(uint32_t width, uint32_t height, PixelFormat format) { info_ = {width, height, format}; }

  static uint8_t Sample(uint32_t x, uint32_t y, int channel) {
    if (channel < 0) return 0x5A;  // padding the encoder must not look at
    return channel == 3 ? Triangle(x * 4 + y) : Triangle(x * 2 + y + 60 * channel);
  }

  CodecError ReadRows(uint8_t* rows, uint32_t rowCount) override {
    ++calls;
    largestRequest = std::max(largestRequest, rowCount);
    if (nextRow + rowCount > info_.height) return CodecError::kCorrupt;
    if (nextRow + rowCount > failAt) return failure;
    std::vector<int> channels = ByteChannels(info_.format);
    for (uint32_t y = nextRow; y < nextRow + rowCount; ++y) {
      for (uint32_t x = 0; x < info_.width; ++x) {
        for (int channel : channels) *rows++ = Sample(x, y, channel);
      }
    }
    nextRow += rowCount;
    return CodecError::kNone;
  }

  codecs::Metadata& metadata() { return metadata_; }

  uint32_t failAt = UINT32_MAX;  // the first row that fails
  CodecError failure = CodecError::kCorrupt;
  uint32_t nextRow = 0;
  uint32_t calls = 0;
  uint32_t largestRequest = 0;
};

// The pattern as the JPEG should show it: alpha over white, grey or RGB, rounded as the encoder rounds.
testing_support::Raster Flattened(uint32_t width, uint32_t height, PixelFormat format) {
  bool gray = codecs::IsGrayFormat(format), alpha = codecs::HasAlpha(format);
  testing_support::Raster raster{width, height, gray ? 1 : 3, {}};
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      int a = alpha ? PatternDecoder::Sample(x, y, 3) : 255;
      for (int c = 0; c < raster.channels; ++c)
        raster.pixels.push_back(OverWhite(PatternDecoder::Sample(x, y, c), a));
    }
  }
  return raster;
}

struct Written {
  CodecError error;
  Bytes jpeg;
};

Written Write(codecs::ImageDecoder& decoder, const codecs::JpegSettings& settings = {}) {
  testing_support::TempDir scratch;
  std::filesystem::path path = scratch / "out.jpg";
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  Written written{codecs::WriteJpeg(decoder, fd, settings), {}};
  close(fd);
  written.jpeg = testing_support::ReadFileBytes(path);
  return written;
}

// How libjpeg reads the file back: its frame, its markers and its first quantisation table entry.
struct Structure {
  int components = 0;
  J_COLOR_SPACE colorSpace = JCS_UNKNOWN;
  bool jfif = false;
  bool progressive = false;
  bool arithmetic = false;
  std::vector<std::pair<int, int>> sampling;
  int firstQuantiser = 0;
  std::vector<Bytes> app1;
  int app2Count = 0;
  Bytes icc;
  uint32_t width = 0, height = 0;
};

Structure ReadStructure(const Bytes& jpeg) {
  Structure s;
  jpeg_decompress_struct decompress{};
  jpeg_error_mgr error{};
  decompress.err = jpeg_std_error(&error);
  jpeg_create_decompress(&decompress);
  jpeg_mem_src(&decompress, jpeg.data(), jpeg.size());
  jpeg_save_markers(&decompress, JPEG_APP0 + 1, 0xFFFF);
  jpeg_save_markers(&decompress, JPEG_APP0 + 2, 0xFFFF);
  jpeg_read_header(&decompress, TRUE);
  s.components = decompress.num_components;
  s.colorSpace = decompress.jpeg_color_space;
  s.jfif = decompress.saw_JFIF_marker;
  s.progressive = decompress.progressive_mode;
  s.arithmetic = decompress.arith_code;
  s.width = decompress.image_width;
  s.height = decompress.image_height;
  for (int c = 0; c < decompress.num_components; ++c) {
    s.sampling.emplace_back(decompress.comp_info[c].h_samp_factor, decompress.comp_info[c].v_samp_factor);
  }
  s.firstQuantiser = decompress.quant_tbl_ptrs[0] ? decompress.quant_tbl_ptrs[0]->quantval[0] : 0;
  for (jpeg_saved_marker_ptr marker = decompress.marker_list; marker; marker = marker->next) {
    if (marker->marker == JPEG_APP0 + 1)
      s.app1.emplace_back(marker->data, marker->data + marker->data_length);
    if (marker->marker == JPEG_APP0 + 2) ++s.app2Count;
  }
  JOCTET* icc = nullptr;
  unsigned length = 0;
  if (jpeg_read_icc_profile(&decompress, &icc, &length)) s.icc.assign(icc, icc + length);
  free(icc);
  jpeg_destroy_decompress(&decompress);
  return s;
}

struct FormatCase {
  const char* name;
  PixelFormat format;
};

void PrintTo(const FormatCase& c, std::ostream* os) { *os << c.name; }

const FormatCase kFormatCases[] = {
    {"Gray", PixelFormat::kGray8}, {"GrayAlpha", PixelFormat::kGrayAlpha8},
    {"Rgb", PixelFormat::kRgb8},   {"Rgba", PixelFormat::kRgba8},
    {"Bgr", PixelFormat::kBgr8},   {"Bgrx", PixelFormat::kBgrx8},
    {"Bgra", PixelFormat::kBgra8},
};

class JpegWriterFormatTest : public testing::TestWithParam<FormatCase> {};

TEST_P(JpegWriterFormatTest, WritesBaselineJfifWithDefaultSettings) {
  PatternDecoder decoder(203, 97, GetParam().format);
  Written written = Write(decoder);
  ASSERT_EQ(written.error, CodecError::kNone);
  Structure s = ReadStructure(written.jpeg);
  bool gray = codecs::IsGrayFormat(GetParam().format);
  EXPECT_EQ(s.width, 203u);
  EXPECT_EQ(s.height, 97u);
  EXPECT_EQ(s.components, gray ? 1 : 3);
  EXPECT_EQ(s.colorSpace, gray ? JCS_GRAYSCALE : JCS_YCbCr);
  using Sampling = std::vector<std::pair<int, int>>;
  Sampling expectedSampling = gray ? Sampling{{1, 1}} : Sampling{{2, 2}, {1, 1}, {1, 1}};
  EXPECT_EQ(s.sampling, expectedSampling);
  EXPECT_TRUE(s.jfif);
  EXPECT_FALSE(s.progressive);
  EXPECT_FALSE(s.arithmetic);
  // Quality 75 halves the standard luminance table, whose first entry is 16.
  EXPECT_EQ(s.firstQuantiser, 8);
  EXPECT_TRUE(s.app1.empty());
  EXPECT_EQ(s.app2Count, 0);
}

TEST_P(JpegWriterFormatTest, PixelsMatchThePatternOverWhite) {
  if (!testing_support::OracleAvailable()) GTEST_SKIP() << "no oracle decoder";
  PixelFormat format = GetParam().format;
  PatternDecoder decoder(203, 97, format);
  Written written = Write(decoder);
  ASSERT_EQ(written.error, CodecError::kNone);
  testing_support::TempDir scratch;
  testing_support::WriteFileBytes(scratch / "out.jpg", written.jpeg);
  testing_support::Raster expected = Flattened(203, 97, format);
  auto oracle = testing_support::DecodeWithOracle(scratch / "out.jpg", expected.channels == 1);
  ASSERT_TRUE(oracle);
  testing_support::Difference difference = testing_support::Compare(*oracle, expected);
  // Quality 75 on a smooth pattern: well under two levels off on average.
  EXPECT_LT(difference.meanAbsolute, 2.0);
  EXPECT_GT(difference.psnr, 35.0);
}

INSTANTIATE_TEST_SUITE_P(SourceFormats, JpegWriterFormatTest, testing::ValuesIn(kFormatCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(JpegWriter, FlattensAlphaExactlyOverWhite) {
  // Uniform 8x8 blocks survive the encoder almost untouched, so single alpha values can be checked.
  struct Flat final : codecs::ImageDecoder {
    Flat() { info_ = {8 * 6, 8, PixelFormat::kGrayAlpha8}; }
    CodecError ReadRows(uint8_t* rows, uint32_t rowCount) override {
      const uint8_t kPairs[6][2] = {{0, 0}, {0, 255}, {100, 128}, {200, 1}, {255, 0}, {40, 254}};
      for (uint32_t r = 0; r < rowCount; ++r) {
        for (int block = 0; block < 6; ++block) {
          for (int x = 0; x < 8; ++x, rows += 2) std::memcpy(rows, kPairs[block], 2);
        }
      }
      return CodecError::kNone;
    }
  } decoder;
  Written written = Write(decoder, codecs::JpegSettings{100});
  ASSERT_EQ(written.error, CodecError::kNone);
  Decoded decoded = DecodeBytes(written.jpeg, codecs::OpenJpeg);
  ASSERT_TRUE(decoded.ok());
  const int kExpected[6] = {255,
                            0,
                            (100 * 128 + 255 * 127 + 127) / 255,
                            (200 + 255 * 254 + 127) / 255,
                            255,
                            (40 * 254 + 255 + 127) / 255};
  for (int block = 0; block < 6; ++block) EXPECT_NEAR(decoded.pixels[block * 8 + 3], kExpected[block], 1);
}

struct QualityCase {
  int quality;
  int firstQuantiser;  // the standard table's 16, scaled as libjpeg scales it for this quality
};

class JpegWriterQualityTest : public testing::TestWithParam<QualityCase> {};

TEST_P(JpegWriterQualityTest, UsesTheRequestedQuality) {
  PatternDecoder decoder(32, 32, PixelFormat::kRgb8);
  Written written = Write(decoder, codecs::JpegSettings{GetParam().quality});
  ASSERT_EQ(written.error, CodecError::kNone);
  EXPECT_EQ(ReadStructure(written.jpeg).firstQuantiser, GetParam().firstQuantiser);
}

INSTANTIATE_TEST_SUITE_P(Qualities, JpegWriterQualityTest,
                         testing::Values(QualityCase{50, 16}, QualityCase{75, 8}, QualityCase{95, 2},
                                         QualityCase{100, 1}, QualityCase{0, 255}));

Bytes RandomBytes(size_t size, uint32_t seed) {
  Bytes bytes(size);
  std::mt19937 random(seed);
  for (auto& byte : bytes) byte = static_cast<uint8_t>(random());
  return bytes;
}

TEST(JpegWriter, CarriesExifAndAProfileThatNeedsSeveralMarkers) {
  PatternDecoder decoder(40, 30, PixelFormat::kRgb8);
  decoder.metadata().exif = RandomBytes(3000, 1);
  decoder.metadata().exif[0] = 'M', decoder.metadata().exif[1] = 'M';
  decoder.metadata().icc = RandomBytes(200000, 2);
  Written written = Write(decoder);
  ASSERT_EQ(written.error, CodecError::kNone);
  Structure s = ReadStructure(written.jpeg);
  ASSERT_EQ(s.app1.size(), 1u);
  Bytes expectedApp1 = {'E', 'x', 'i', 'f', 0, 0};
  expectedApp1.insert(expectedApp1.end(), decoder.metadata().exif.begin(), decoder.metadata().exif.end());
  EXPECT_EQ(s.app1[0], expectedApp1);
  EXPECT_EQ(s.icc, decoder.metadata().icc);
  EXPECT_EQ(s.app2Count, 4);  // 200000 bytes at up to 65519 a marker
  // And this program's own decoder reads back the same.
  Decoded decoded = DecodeBytes(written.jpeg, codecs::OpenJpeg);
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ(decoded.metadata.exif, decoder.metadata().exif);
  EXPECT_EQ(decoded.metadata.icc, decoder.metadata().icc);
}

class JpegWriterExifSizeTest : public testing::TestWithParam<std::pair<size_t, bool>> {};

TEST_P(JpegWriterExifSizeTest, KeepsExifOnlyWhenOneMarkerHoldsIt) {
  auto [size, kept] = GetParam();
  PatternDecoder decoder(16, 16, PixelFormat::kGray8);
  decoder.metadata().exif = RandomBytes(size, 3);
  Written written = Write(decoder);
  ASSERT_EQ(written.error, CodecError::kNone);
  Structure s = ReadStructure(written.jpeg);
  ASSERT_EQ(s.app1.size(), kept ? 1u : 0u);
  if (kept) {
    EXPECT_EQ(s.app1[0].size(), size + 6);
  }
}

// A marker carries 65533 bytes after its length field, six of them the Exif prefix.
INSTANTIATE_TEST_SUITE_P(Sizes, JpegWriterExifSizeTest,
                         testing::Values(std::pair<size_t, bool>{65527, true},
                                         std::pair<size_t, bool>{65528, false},
                                         std::pair<size_t, bool>{200000, false}));

struct SizeCase {
  const char* name;
  uint32_t width, height;
  CodecError expected;
};

void PrintTo(const SizeCase& c, std::ostream* os) { *os << c.name; }

const SizeCase kSizeCases[] = {
    {"NoWidth", 0, 10, CodecError::kTooLarge},
    {"NoHeight", 10, 0, CodecError::kTooLarge},
    {"TooWide", codecs::kMaxJpegDimension + 1, 1, CodecError::kTooLarge},
    {"TooTall", 1, codecs::kMaxJpegDimension + 1, CodecError::kTooLarge},
    {"Widest", codecs::kMaxJpegDimension, 1, CodecError::kNone},
    {"Tallest", 1, codecs::kMaxJpegDimension, CodecError::kNone},
};

class JpegWriterSizeTest : public testing::TestWithParam<SizeCase> {};

TEST_P(JpegWriterSizeTest, RefusesSizesAJpegCannotRecordBeforeWriting) {
  const SizeCase& c = GetParam();
  PatternDecoder decoder(c.width, c.height, PixelFormat::kRgb8);
  Written written = Write(decoder);
  EXPECT_EQ(written.error, c.expected);
  if (c.expected == CodecError::kNone) {
    EXPECT_EQ(ReadStructure(written.jpeg).width, c.width);
  } else {
    EXPECT_TRUE(written.jpeg.empty());
    EXPECT_EQ(decoder.calls, 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(Sizes, JpegWriterSizeTest, testing::ValuesIn(kSizeCases),
                         [](const auto& info) { return std::string(info.param.name); });

class JpegWriterDecoderErrorTest : public testing::TestWithParam<std::tuple<CodecError, uint32_t>> {};

// The picture is several stripes tall, so an error may come while earlier stripes are still being encoded.
TEST_P(JpegWriterDecoderErrorTest, StopsAtTheDecodersErrorAndReturnsIt) {
  auto [failure, failAt] = GetParam();
  PatternDecoder decoder(64, 9000, PixelFormat::kRgb8);
  decoder.failAt = failAt;
  decoder.failure = failure;
  EXPECT_EQ(Write(decoder).error, failure);
  EXPECT_LE(decoder.nextRow, failAt);
  EXPECT_EQ(decoder.calls, decoder.nextRow / 16 + 1) << "asked again after the error";
}

INSTANTIATE_TEST_SUITE_P(Errors, JpegWriterDecoderErrorTest,
                         testing::Combine(testing::Values(CodecError::kTruncated, CodecError::kCorrupt,
                                                          CodecError::kIo),
                                          testing::Values(37u, 6000u)));

struct SinkCase {
  const char* name;
  const char* path;
  int flags;
};

void PrintTo(const SinkCase& c, std::ostream* os) { *os << c.name; }

class JpegWriterSinkTest : public testing::TestWithParam<SinkCase> {};

TEST_P(JpegWriterSinkTest, ReportsAFailedWrite) {
  int fd = open(GetParam().path, GetParam().flags | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  PatternDecoder decoder(300, 300, PixelFormat::kRgb8);
  EXPECT_EQ(codecs::WriteJpeg(decoder, fd, {}), CodecError::kIo);
  close(fd);
}

INSTANTIATE_TEST_SUITE_P(Sinks, JpegWriterSinkTest,
                         testing::Values(SinkCase{"DiskFull", "/dev/full", O_WRONLY},
                                         SinkCase{"ReadOnly", "/dev/zero", O_RDONLY}),
                         [](const auto& info) { return std::string(info.param.name); });

long PeakResidentKilobytes() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

TEST(JpegWriter, ReadsInBandsSoMemoryDoesNotGrowWithHeight) {
  // 1000 x 40000 RGB is 120 MB of pixels; a few bands of it are well under a megabyte. What grows is the
  // Huffman symbols held until the tables are fitted, about one and a half times the finished scan.
  PatternDecoder decoder(1000, 40000, PixelFormat::kRgb8);
  long before = PeakResidentKilobytes();
  testing_support::TempDir scratch;
  std::filesystem::path path = scratch / "tall.jpg";
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_EQ(codecs::WriteJpeg(decoder, fd, {}), CodecError::kNone);
  close(fd);
  EXPECT_EQ(decoder.nextRow, 40000u);
  EXPECT_LE(decoder.largestRequest, 16u);
  long held = long(2 * std::filesystem::file_size(path) / 1024);
  // A sanitizer's shadow of the held symbols counts too (ThreadSanitizer's several times over them).
  if (testing_support::kUnderSanitizer) GTEST_SKIP() << "the sanitizer's own memory hides the encoder's";
  EXPECT_LT(PeakResidentKilobytes() - before, 32 * 1024 + held);
}

// The flattened pattern as one plain libjpeg session encodes it with the encoder's settings: no restarts.
Bytes EncodeInOneSession(const testing_support::Raster& raster) {
  jpeg_compress_struct compress{};
  jpeg_error_mgr error{};
  compress.err = jpeg_std_error(&error);
  jpeg_create_compress(&compress);
  unsigned char* out = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&compress, &out, &size);
  compress.image_width = raster.width;
  compress.image_height = raster.height;
  compress.input_components = raster.channels;
  compress.in_color_space = raster.channels == 1 ? JCS_GRAYSCALE : JCS_RGB;
  jpeg_set_defaults(&compress);
  jpeg_set_quality(&compress, 75, TRUE);
  jpeg_start_compress(&compress, TRUE);
  size_t stride = size_t(raster.width) * raster.channels;
  while (compress.next_scanline < compress.image_height) {
    JSAMPROW row = const_cast<uint8_t*>(raster.pixels.data()) + compress.next_scanline * stride;
    jpeg_write_scanlines(&compress, &row, 1);
  }
  jpeg_finish_compress(&compress);
  jpeg_destroy_compress(&compress);
  Bytes bytes(out, out + size);
  free(out);
  return bytes;
}

// What libjpeg decodes, and the restart interval and markers it met on the way.
struct LibjpegDecoded {
  Bytes pixels;
  unsigned restartInterval = 0;
  int restartMarkers = 0;
};

LibjpegDecoded DecodeWithLibjpeg(const Bytes& jpeg) {
  LibjpegDecoded result;
  jpeg_decompress_struct decompress{};
  jpeg_error_mgr error{};
  decompress.err = jpeg_std_error(&error);
  jpeg_create_decompress(&decompress);
  jpeg_mem_src(&decompress, jpeg.data(), jpeg.size());
  jpeg_read_header(&decompress, TRUE);
  jpeg_start_decompress(&decompress);
  result.restartInterval = decompress.restart_interval;
  size_t stride = size_t(decompress.output_width) * decompress.output_components;
  result.pixels.resize(stride * decompress.output_height);
  while (decompress.output_scanline < decompress.output_height) {
    JSAMPROW row = result.pixels.data() + decompress.output_scanline * stride;
    jpeg_read_scanlines(&decompress, &row, 1);
  }
  jpeg_finish_decompress(&decompress);
  jpeg_destroy_decompress(&decompress);
  // Entropy-coded data stuffs a zero after every 0xFF, so 0xFF then D0-D7 is always a restart marker.
  for (size_t i = 0; i + 1 < jpeg.size(); ++i) {
    if (jpeg[i] == 0xFF && jpeg[i + 1] >= 0xD0 && jpeg[i + 1] <= 0xD7) ++result.restartMarkers;
  }
  return result;
}

struct StripeCase {
  const char* name;
  uint32_t width, height;
  PixelFormat format;
};

void PrintTo(const StripeCase& c, std::ostream* os) { *os << c.name; }

class JpegWriterStripeTest : public testing::TestWithParam<StripeCase> {};

// Each picture is cut into several stripes, with partial MCUs at the right and bottom edges where its size
// makes them.
TEST_P(JpegWriterStripeTest, JoinedStripesDecodeLikeOneEncode) {
  const StripeCase& c = GetParam();
  PatternDecoder decoder(c.width, c.height, c.format);
  Written written = Write(decoder);
  ASSERT_EQ(written.error, CodecError::kNone);
  testing_support::Raster flattened = Flattened(c.width, c.height, c.format);
  Bytes single = EncodeInOneSession(flattened);

  LibjpegDecoded joined = DecodeWithLibjpeg(written.jpeg), plain = DecodeWithLibjpeg(single);
  ASSERT_GT(joined.restartMarkers, 0) << "one stripe only: nothing was joined";
  EXPECT_GT(joined.restartInterval, 0u);
  EXPECT_EQ(plain.restartMarkers, 0);
  EXPECT_TRUE(joined.pixels == plain.pixels) << "the joined stripes decode to other pixels";
  EXPECT_LT(double(written.jpeg.size()), single.size() * 1.005) << "restart markers cost more than 0.5%";

  if (!testing_support::OracleAvailable()) GTEST_SKIP() << "no oracle decoder";
  testing_support::TempDir scratch;
  testing_support::WriteFileBytes(scratch / "joined.jpg", written.jpeg);
  testing_support::WriteFileBytes(scratch / "single.jpg", single);
  bool gray = flattened.channels == 1;
  auto oracleJoined = testing_support::DecodeWithOracle(scratch / "joined.jpg", gray);
  auto oracleSingle = testing_support::DecodeWithOracle(scratch / "single.jpg", gray);
  ASSERT_TRUE(oracleJoined && oracleSingle);
  EXPECT_EQ(testing_support::Compare(*oracleJoined, *oracleSingle).maxAbsolute, 0);
}

INSTANTIATE_TEST_SUITE_P(Pictures, JpegWriterStripeTest,
                         testing::Values(StripeCase{"RgbOddEdges", 1001, 703, PixelFormat::kRgb8},
                                         StripeCase{"GrayOddEdges", 1003, 1501, PixelFormat::kGray8},
                                         StripeCase{"RgbaOverWhite", 700, 900, PixelFormat::kRgba8},
                                         StripeCase{"Bgrx", 640, 1000, PixelFormat::kBgrx8},
                                         StripeCase{"TallAndNarrow", 24, 16000, PixelFormat::kRgb8},
                                         StripeCase{"Wide", 16000, 100, PixelFormat::kRgb8}),
                         [](const auto& info) { return std::string(info.param.name); });

// With every thread of the process's budget taken, as on one CPU, the stripes are encoded on the calling
// thread alone, and the file is the same.
TEST(JpegWriter, WritesTheSameBytesWithoutWorkers) {
  PatternDecoder many(1500, 1200, PixelFormat::kRgb8);
  Written threaded = Write(many);
  Written alone;
  {
    codecs::ThreadGrant everything(~0u);
    EXPECT_EQ(codecs::ThreadGrant(1).count(), 0u);
    PatternDecoder one(1500, 1200, PixelFormat::kRgb8);
    alone = Write(one);
  }
  ASSERT_EQ(threaded.error, CodecError::kNone);
  ASSERT_EQ(alone.error, CodecError::kNone);
  EXPECT_TRUE(threaded.jpeg == alone.jpeg);
}

// Hands out the pattern as full-range BT.601 4:2:0 planes, chroma averaged over each 2x2 block (over the
// pixels there are at the edges); its rows must never be asked for.
class PlanarDecoder final : public codecs::ImageDecoder {
 public:
  PlanarDecoder(uint32_t width, uint32_t height) { info_ = {width, height, PixelFormat::kRgb8}; }
  bool ProvidesYcbcr420() const override { return true; }
  CodecError ReadRows(uint8_t*, uint32_t) override {
    rowsAsked = true;
    return CodecError::kUnsupported;
  }
  CodecError ReadYcbcr420(const codecs::Ycbcr420Band& band, uint32_t rowCount) override {
    if (nextRow + rowCount > info_.height) return CodecError::kCorrupt;
    if (rowCount % 2 != 0 && nextRow + rowCount != info_.height) oddBand = true;
    for (uint32_t r = 0; r < rowCount; ++r) {
      for (uint32_t x = 0; x < info_.width; ++x) band.y[r * band.yStride + x] = Luma(x, nextRow + r);
    }
    for (uint32_t r = 0; r < (rowCount + 1) / 2; ++r) {
      for (uint32_t x = 0; x < (info_.width + 1) / 2; ++x) {
        double cb = 0, cr = 0;
        int count = 0;
        for (uint32_t y = nextRow + 2 * r; y < std::min(nextRow + 2 * r + 2, info_.height); ++y) {
          for (uint32_t column = 2 * x; column < std::min(2 * x + 2, info_.width); ++column, ++count) {
            double red = Sample(column, y, 0), green = Sample(column, y, 1), blue = Sample(column, y, 2);
            cb += -0.168736 * red - 0.331264 * green + 0.5 * blue + 128;
            cr += 0.5 * red - 0.418688 * green - 0.081312 * blue + 128;
          }
        }
        band.cb[r * band.chromaStride + x] = Clamp(cb / count);
        band.cr[r * band.chromaStride + x] = Clamp(cr / count);
      }
    }
    nextRow += rowCount;
    return CodecError::kNone;
  }

  bool rowsAsked = false;
  bool oddBand = false;
  uint32_t nextRow = 0;

 private:
  static double Sample(uint32_t x, uint32_t y, int channel) { return PatternDecoder::Sample(x, y, channel); }
  static uint8_t Clamp(double value) { return uint8_t(std::lround(std::clamp(value, 0.0, 255.0))); }
  static uint8_t Luma(uint32_t x, uint32_t y) {
    return Clamp(0.299 * Sample(x, y, 0) + 0.587 * Sample(x, y, 1) + 0.114 * Sample(x, y, 2));
  }
};

class JpegWriterPlanesTest : public testing::TestWithParam<std::pair<uint32_t, uint32_t>> {};

TEST_P(JpegWriterPlanesTest, WritesTheDecodersPlanesAsTheRgbWouldBeWritten) {
  auto [width, height] = GetParam();
  PlanarDecoder planar(width, height);
  Written fromPlanes = Write(planar);
  ASSERT_EQ(fromPlanes.error, CodecError::kNone);
  EXPECT_FALSE(planar.rowsAsked);
  EXPECT_FALSE(planar.oddBand);
  EXPECT_EQ(planar.nextRow, height);
  PatternDecoder rgb(width, height, PixelFormat::kRgb8);
  Written fromRows = Write(rgb);
  ASSERT_EQ(fromRows.error, CodecError::kNone);

  Structure s = ReadStructure(fromPlanes.jpeg);
  EXPECT_EQ(s.sampling, (std::vector<std::pair<int, int>>{{2, 2}, {1, 1}, {1, 1}}));
  EXPECT_TRUE(s.jfif);
  EXPECT_EQ(s.height, height);
  LibjpegDecoded planes = DecodeWithLibjpeg(fromPlanes.jpeg), rows = DecodeWithLibjpeg(fromRows.jpeg);
  testing_support::Raster a{width, height, 3, planes.pixels}, b{width, height, 3, rows.pixels};
  testing_support::Difference difference = testing_support::Compare(a, b);
  // The planes are rounded once in floating point where libjpeg rounds in fixed point: a level here and
  // there.
  EXPECT_GT(difference.psnr, 45.0);
  EXPECT_LE(difference.maxAbsolute, 8);
}

INSTANTIATE_TEST_SUITE_P(Sizes, JpegWriterPlanesTest,
                         testing::Values(std::pair<uint32_t, uint32_t>{640, 480},
                                         std::pair<uint32_t, uint32_t>{333, 1251},
                                         std::pair<uint32_t, uint32_t>{1, 1}));

// The same coefficients written again by libjpeg, as jpegtran would: with tables it fits itself
// (optimize_coding) or with the standard ones, and with the given restart interval in MCUs.
Bytes Transcode(const Bytes& jpeg, bool optimize, unsigned restartInterval) {
  jpeg_decompress_struct decompress{};
  jpeg_compress_struct compress{};
  jpeg_error_mgr decodeError{}, encodeError{};
  decompress.err = jpeg_std_error(&decodeError);
  compress.err = jpeg_std_error(&encodeError);
  jpeg_create_decompress(&decompress);
  jpeg_create_compress(&compress);
  jpeg_mem_src(&decompress, jpeg.data(), jpeg.size());
  jpeg_read_header(&decompress, TRUE);
  jvirt_barray_ptr* coefficients = jpeg_read_coefficients(&decompress);
  unsigned char* out = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&compress, &out, &size);
  jpeg_copy_critical_parameters(&decompress, &compress);
  compress.optimize_coding = optimize ? TRUE : FALSE;
  compress.restart_interval = restartInterval;
  jpeg_write_coefficients(&compress, coefficients);
  jpeg_finish_compress(&compress);
  jpeg_finish_decompress(&decompress);
  jpeg_destroy_compress(&compress);
  jpeg_destroy_decompress(&decompress);
  Bytes bytes(out, out + size);
  free(out);
  return bytes;
}

Written WriteHolding(codecs::ImageDecoder& decoder, uint64_t heldSymbolBytes) {
  codecs::JpegSettings settings;
  settings.heldSymbolBytes = heldSymbolBytes;
  return Write(decoder, settings);
}

struct TablesCase {
  const char* name;
  uint32_t width, height;
  PixelFormat format;
  bool planes;  // the decoder hands out 4:2:0 planes
};

void PrintTo(const TablesCase& c, std::ostream* os) { *os << c.name; }

std::unique_ptr<codecs::ImageDecoder> TablesSource(const TablesCase& c) {
  if (c.planes) return std::make_unique<PlanarDecoder>(c.width, c.height);
  return std::make_unique<PatternDecoder>(c.width, c.height, c.format);
}

class JpegWriterTablesTest : public testing::TestWithParam<TablesCase> {};

// The tables fitted to the whole picture over its stripes are exactly those libjpeg fits to the same
// coefficients itself, and so is every byte of the scan; past the bound on held symbols the file is the
// one the standard tables give. The pixels are the same either way.
TEST_P(JpegWriterTablesTest, WritesWhatLibjpegWritesWhenItFitsTheTables) {
  const TablesCase& c = GetParam();
  Written fitted = WriteHolding(*TablesSource(c), codecs::JpegSettings{}.heldSymbolBytes);
  ASSERT_EQ(fitted.error, CodecError::kNone);
  unsigned interval = DecodeWithLibjpeg(fitted.jpeg).restartInterval;
  EXPECT_TRUE(fitted.jpeg == Transcode(fitted.jpeg, true, interval)) << "not libjpeg's own fitted coding";

  Bytes standard = Transcode(fitted.jpeg, false, interval);
  Bytes fittedWithoutRestarts = Transcode(fitted.jpeg, true, 0);
  EXPECT_LE(double(fitted.jpeg.size()), fittedWithoutRestarts.size() * 1.005);
  bool large = c.width * c.height > 10000;
  if (large) {
    EXPECT_LT(fitted.jpeg.size(), standard.size());
  }
  std::cout << c.name << ": " << fitted.jpeg.size() << " bytes, standard tables " << standard.size()
            << ", fitted without restarts " << fittedWithoutRestarts.size() << "\n";

  // Bounds that stop holding at the first stripe and, on a large picture, part way through: the symbols
  // held always outweigh the coded scan.
  for (uint64_t bound : {uint64_t{0}, large ? uint64_t{standard.size() / 4} : uint64_t{0}}) {
    SCOPED_TRACE(bound);
    Written bounded = WriteHolding(*TablesSource(c), bound);
    ASSERT_EQ(bounded.error, CodecError::kNone);
    EXPECT_TRUE(bounded.jpeg == standard) << "past the bound, not the standard tables' file";
    EXPECT_TRUE(DecodeWithLibjpeg(bounded.jpeg).pixels == DecodeWithLibjpeg(fitted.jpeg).pixels);
  }
}

INSTANTIATE_TEST_SUITE_P(Pictures, JpegWriterTablesTest,
                         testing::Values(TablesCase{"RgbStripes", 1001, 1703, PixelFormat::kRgb8, false},
                                         TablesCase{"GrayStripes", 1003, 1501, PixelFormat::kGray8, false},
                                         TablesCase{"PlanesStripes", 999, 1400, PixelFormat::kRgb8, true},
                                         TablesCase{"OneStripe", 203, 97, PixelFormat::kRgba8, false},
                                         TablesCase{"OnePixel", 1, 1, PixelFormat::kRgb8, false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
