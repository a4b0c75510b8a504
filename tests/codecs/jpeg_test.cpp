// Tests of the JPEG decoder, on fixtures made with libjpeg and checked against libjpeg's own decoding.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

// clang-format off
#include <jpeglib.h>
// clang-format on

#include "decoder_test_util.h"
#include "decoders.h"

namespace {

using namespace codec_testing;

Decoded DecodeAll(const Bytes& bytes) { return DecodeBytes(bytes, codecs::OpenJpeg); }

struct JpegFixture {
  uint32_t width = 61;
  uint32_t height = 47;
  J_COLOR_SPACE input = JCS_RGB;       // JCS_RGB, JCS_GRAYSCALE or JCS_CMYK
  J_COLOR_SPACE stored = JCS_UNKNOWN;  // what the file holds; JCS_UNKNOWN keeps libjpeg's choice
  int lumaH = 2, lumaV = 2;            // the first component's sampling factors
  bool progressive = false;
  bool arithmetic = false;
  bool componentPerScan = false;  // sequential, but one scan for each component
  int restartRows = 0;
  int quality = 90;
  bool adobeMarker = true;  // libjpeg writes one for CMYK and YCCK unless told not to
  Bytes exif;               // written after an XMP block, both in APP1
  Bytes icc;
};

int Components(J_COLOR_SPACE space) { return space == JCS_GRAYSCALE ? 1 : space == JCS_CMYK ? 4 : 3; }

// A smooth pattern with some detail, `components` samples a pixel.
Bytes Pattern(uint32_t width, uint32_t height, int components) {
  Bytes samples;
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      for (int c = 0; c < components; ++c) {
        double wave = std::sin((x + 2.0 * y) / 9.0 + c) * 40;
        samples.push_back(
            static_cast<uint8_t>(std::clamp(128 + wave + (c % 2 ? x : y) * 60.0 / height, 0.0, 255.0)));
      }
    }
  }
  return samples;
}

Bytes Noise(uint32_t width, uint32_t height, int components) {
  Bytes samples(size_t{width} * height * components);
  std::mt19937 random(3);
  for (auto& sample : samples) sample = static_cast<uint8_t>(random());
  return samples;
}

Bytes EncodeJpeg(const JpegFixture& f, const Bytes& samples) {
  jpeg_compress_struct compress{};
  jpeg_error_mgr error{};
  compress.err = jpeg_std_error(&error);
  jpeg_create_compress(&compress);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&compress, &buffer, &size);
  compress.image_width = f.width;
  compress.image_height = f.height;
  compress.input_components = Components(f.input);
  compress.in_color_space = f.input;
  jpeg_set_defaults(&compress);
  if (f.stored != JCS_UNKNOWN) jpeg_set_colorspace(&compress, f.stored);
  jpeg_set_quality(&compress, f.quality, TRUE);
  compress.comp_info[0].h_samp_factor = f.lumaH;
  compress.comp_info[0].v_samp_factor = f.lumaV;
  if (Components(f.input) == 4) {
    for (int c = 1; c < 4; ++c) compress.comp_info[c].h_samp_factor = compress.comp_info[c].v_samp_factor = 1;
  }
  compress.write_Adobe_marker = f.adobeMarker && compress.write_Adobe_marker;
  compress.arith_code = f.arithmetic;
  compress.restart_in_rows = f.restartRows;
  if (f.progressive) jpeg_simple_progression(&compress);
  jpeg_scan_info scans[4];
  if (f.componentPerScan) {
    for (int c = 0; c < compress.num_components; ++c) scans[c] = {1, {c, 0, 0, 0}, 0, 63, 0, 0};
    compress.scan_info = scans;
    compress.num_scans = compress.num_components;
  }
  jpeg_start_compress(&compress, TRUE);
  if (!f.exif.empty()) {
    std::string xmp = std::string("http://ns.adobe.com/xap/1.0/") + '\0' + "<x:xmpmeta/>";
    jpeg_write_marker(&compress, JPEG_APP0 + 1, reinterpret_cast<const JOCTET*>(xmp.data()), xmp.size());
    Bytes app1 = {'E', 'x', 'i', 'f', 0, 0};
    app1.insert(app1.end(), f.exif.begin(), f.exif.end());
    jpeg_write_marker(&compress, JPEG_APP0 + 1, app1.data(), app1.size());
  }
  if (!f.icc.empty()) jpeg_write_icc_profile(&compress, f.icc.data(), f.icc.size());
  size_t stride = size_t{f.width} * compress.input_components;
  while (compress.next_scanline < f.height) {
    auto* row = const_cast<JSAMPROW>(samples.data() + stride * compress.next_scanline);
    jpeg_write_scanlines(&compress, &row, 1);
  }
  jpeg_finish_compress(&compress);
  jpeg_destroy_compress(&compress);
  Bytes jpeg(buffer, buffer + size);
  free(buffer);
  return jpeg;
}

// A JPEG in memory with its header read by libjpeg, keeping its APP1 and APP2 markers.
struct HeaderReader {
  explicit HeaderReader(const Bytes& jpeg) {
    decompress.err = jpeg_std_error(&error);
    jpeg_create_decompress(&decompress);
    jpeg_mem_src(&decompress, jpeg.data(), jpeg.size());
    jpeg_save_markers(&decompress, JPEG_APP0 + 1, 0xFFFF);
    jpeg_save_markers(&decompress, JPEG_APP0 + 2, 0xFFFF);
    jpeg_read_header(&decompress, TRUE);
  }
  ~HeaderReader() { jpeg_destroy_decompress(&decompress); }
  HeaderReader(const HeaderReader&) = delete;
  HeaderReader& operator=(const HeaderReader&) = delete;
  jpeg_decompress_struct decompress{};
  jpeg_error_mgr error{};
};

// libjpeg's own decoding to RGB or grey, the reference for fixtures it can decode to those.
testing_support::Raster ReferenceRaster(const Bytes& jpeg) {
  HeaderReader reader(jpeg);
  jpeg_decompress_struct& decompress = reader.decompress;
  bool gray = decompress.jpeg_color_space == JCS_GRAYSCALE;
  decompress.out_color_space = gray ? JCS_GRAYSCALE : JCS_RGB;
  jpeg_start_decompress(&decompress);
  size_t stride = size_t{decompress.output_width} * decompress.output_components;
  testing_support::Raster raster{decompress.output_width, decompress.output_height, gray ? 1 : 3,
                                 Bytes(stride * decompress.output_height)};
  while (decompress.output_scanline < decompress.output_height) {
    JSAMPROW row = raster.pixels.data() + stride * decompress.output_scanline;
    jpeg_read_scanlines(&decompress, &row, 1);
  }
  jpeg_finish_decompress(&decompress);
  return raster;
}

Bytes ReferencePixels(const Bytes& jpeg) { return ReferenceRaster(jpeg).pixels; }

struct LayoutCase {
  const char* name;
  JpegFixture fixture;
  PixelFormat expected;
};

void PrintTo(const LayoutCase& c, std::ostream* os) { *os << c.name; }

JpegFixture With(void (*change)(JpegFixture&)) {
  JpegFixture f;
  change(f);
  return f;
}

const LayoutCase kLayoutCases[] = {
    {"Baseline420", JpegFixture{}, PixelFormat::kRgb8},
    {"Baseline422", With([](JpegFixture& f) { f.lumaV = 1; }), PixelFormat::kRgb8},
    {"Baseline444", With([](JpegFixture& f) { f.lumaH = f.lumaV = 1; }), PixelFormat::kRgb8},
    {"Progressive420", With([](JpegFixture& f) { f.progressive = true; }), PixelFormat::kRgb8},
    {"Grayscale", With([](JpegFixture& f) { f.input = JCS_GRAYSCALE, f.lumaH = f.lumaV = 1; }),
     PixelFormat::kGray8},
    {"ProgressiveGrayscale",
     With([](JpegFixture& f) { f.input = JCS_GRAYSCALE, f.lumaH = f.lumaV = 1, f.progressive = true; }),
     PixelFormat::kGray8},
    {"GrayscaleFromColour", With([](JpegFixture& f) { f.stored = JCS_GRAYSCALE, f.lumaH = f.lumaV = 1; }),
     PixelFormat::kGray8},
    {"StoredAsRgb", With([](JpegFixture& f) { f.stored = JCS_RGB, f.lumaH = f.lumaV = 1; }),
     PixelFormat::kRgb8},
    {"RestartIntervals", With([](JpegFixture& f) { f.restartRows = 1; }), PixelFormat::kRgb8},
    {"Arithmetic", With([](JpegFixture& f) { f.arithmetic = true; }), PixelFormat::kRgb8},
    {"ProgressiveArithmetic", With([](JpegFixture& f) { f.arithmetic = f.progressive = true; }),
     PixelFormat::kRgb8},
    {"ScanPerComponent", With([](JpegFixture& f) { f.componentPerScan = true; }), PixelFormat::kRgb8},
    {"OnePixel", With([](JpegFixture& f) { f.width = f.height = 1; }), PixelFormat::kRgb8},
};

class JpegLayoutTest : public testing::TestWithParam<LayoutCase> {};

TEST_P(JpegLayoutTest, MatchesLibraryDecoding) {
  const LayoutCase& c = GetParam();
  Bytes jpeg = EncodeJpeg(c.fixture, Pattern(c.fixture.width, c.fixture.height, Components(c.fixture.input)));
  Decoded decoded = DecodeAll(jpeg);
  ASSERT_EQ(decoded.openError(), CodecError::kNone);
  ASSERT_EQ(decoded.rowError(), CodecError::kNone) << "row " << decoded.failedRow;
  EXPECT_EQ(decoded.info.width, c.fixture.width);
  EXPECT_EQ(decoded.info.height, c.fixture.height);
  EXPECT_EQ(decoded.info.format, c.expected);
  EXPECT_EQ(decoded.pixels, ReferencePixels(jpeg));
}

INSTANTIATE_TEST_SUITE_P(Layouts, JpegLayoutTest, testing::ValuesIn(kLayoutCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct InkCase {
  const char* name;
  J_COLOR_SPACE stored;
  bool adobeMarker;
  bool storeInverted;
};

void PrintTo(const InkCase& c, std::ostream* os) { *os << c.name; }

// Adobe-marked files hold 255 minus the ink; a file without the marker holds the ink itself.
const InkCase kInkCases[] = {
    {"AdobeCmyk", JCS_CMYK, true, true},
    {"AdobeYcck", JCS_YCCK, true, true},
    {"PlainCmyk", JCS_CMYK, false, false},
};

class JpegCmykTest : public testing::TestWithParam<InkCase> {};

TEST_P(JpegCmykTest, ConvertsInkToRgb) {
  const InkCase& c = GetParam();
  JpegFixture fixture;
  fixture.input = JCS_CMYK;
  fixture.stored = c.stored;
  fixture.adobeMarker = c.adobeMarker;
  fixture.lumaH = fixture.lumaV = 1;
  fixture.quality = 98;
  Bytes ink = Pattern(fixture.width, fixture.height, 4);
  Bytes stored = ink;
  if (c.storeInverted) {
    for (auto& sample : stored) sample = static_cast<uint8_t>(255 - sample);
  }
  Bytes jpeg = EncodeJpeg(fixture, stored);
  Decoded decoded = DecodeAll(jpeg);
  ASSERT_TRUE(decoded.ok());
  ASSERT_EQ(decoded.info.format, PixelFormat::kRgb8);
  // Against the ink formula: the loss is the encoder's alone at this quality.
  int worst = 0;
  for (size_t i = 0; i < ink.size() / 4; ++i) {
    double key = 1 - ink[4 * i + 3] / 255.0;
    for (int k = 0; k < 3; ++k) {
      int expected = int(std::lround(255 * (1 - ink[4 * i + k] / 255.0) * key));
      worst = std::max(worst, std::abs(expected - int(decoded.pixels[3 * i + k])));
    }
  }
  EXPECT_LE(worst, 12);

  // The oracle takes every CMYK JPEG as inverted, so it can only vouch for the Adobe-marked ones.
  if (!c.adobeMarker) return;
  if (!testing_support::OracleAvailable()) GTEST_SKIP() << "no oracle decoder";
  testing_support::TempDir scratch;
  testing_support::WriteFileBytes(scratch / "cmyk.jpg", jpeg);
  auto oracle = testing_support::DecodeWithOracle(scratch / "cmyk.jpg");
  ASSERT_TRUE(oracle);
  testing_support::Raster ours{decoded.info.width, decoded.info.height, 3, decoded.pixels};
  EXPECT_LE(testing_support::Compare(ours, *oracle).maxAbsolute, 2);
}

INSTANTIATE_TEST_SUITE_P(InkConventions, JpegCmykTest, testing::ValuesIn(kInkCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(JpegDecoder, ConvertsCmykThroughItsProfileAndDropsIt) {
  JpegFixture fixture;
  fixture.input = JCS_CMYK;
  fixture.lumaH = fixture.lumaV = 1;
  fixture.quality = 98;
  fixture.icc = SwappedCmykProfile();  // spans several APP2 markers
  Bytes ink = Pattern(fixture.width, fixture.height, 4);
  Bytes stored = ink;
  for (auto& sample : stored) sample = static_cast<uint8_t>(255 - sample);
  Decoded decoded = DecodeAll(EncodeJpeg(fixture, stored));
  ASSERT_TRUE(decoded.ok());
  EXPECT_TRUE(decoded.metadata.icc.empty()) << "the pixels are sRGB now, not CMYK";
  EXPECT_LE(WorstError(decoded.pixels, ink, SwappedFormula), 12);
}

TEST(JpegDecoder, ReadsExifAfterOtherApp1BlocksAndAProfileOverSeveralMarkers) {
  JpegFixture fixture;
  fixture.exif = {'I', 'I', 42, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  fixture.icc.resize(150000);
  std::mt19937 random(5);
  for (auto& byte : fixture.icc) byte = static_cast<uint8_t>(random());
  Decoded decoded = DecodeAll(EncodeJpeg(fixture, Pattern(fixture.width, fixture.height, 3)));
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ(decoded.metadata.exif, fixture.exif);
  EXPECT_EQ(decoded.metadata.icc, fixture.icc);
}

// Offsets of each start-of-scan marker; only valid markers follow 0xFF outside entropy-coded data's stuffing.
std::vector<size_t> ScanStarts(const Bytes& jpeg) {
  std::vector<size_t> starts;
  for (size_t i = 0; i + 1 < jpeg.size(); ++i) {
    if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xDA) starts.push_back(i);
  }
  return starts;
}

enum class Outcome { kOpenTruncated, kRowTruncated, kWhole };

struct CutCase {
  const char* name;
  bool progressive;
  size_t (*cut)(const Bytes& jpeg);
  Outcome outcome;
  double failingShare;  // for kRowTruncated with a sequential file: where the failing row should be
};

void PrintTo(const CutCase& c, std::ostream* os) { *os << c.name; }

size_t ShareOfScan(const Bytes& jpeg, double share) {
  size_t start = ScanStarts(jpeg).back();
  return start + static_cast<size_t>((jpeg.size() - start) * share);
}

const CutCase kCutCases[] = {
    {"InHeader", false, [](const Bytes&) -> size_t { return 100; }, Outcome::kOpenTruncated, 0},
    {"ThirdOfScan", false, [](const Bytes& j) { return ShareOfScan(j, 1 / 3.0); }, Outcome::kRowTruncated,
     1 / 3.0},
    {"TwoThirdsOfScan", false, [](const Bytes& j) { return ShareOfScan(j, 2 / 3.0); }, Outcome::kRowTruncated,
     2 / 3.0},
    {"LastBytesOfScan", false, [](const Bytes& j) { return j.size() - 10; }, Outcome::kRowTruncated, 1},
    {"EndMarkerOnly", false, [](const Bytes& j) { return j.size() - 2; }, Outcome::kWhole, 0},
    {"ProgressiveFirstScan", true, [](const Bytes& j) { return ScanStarts(j)[0] + 200; },
     Outcome::kRowTruncated, 0},
    {"ProgressiveBetweenScans", true, [](const Bytes& j) { return ScanStarts(j).back(); },
     Outcome::kRowTruncated, 0},
    {"ProgressiveLastScan", true, [](const Bytes& j) { return j.size() - 10; }, Outcome::kRowTruncated, 0},
    {"ProgressiveEndMarkerOnly", true, [](const Bytes& j) { return j.size() - 2; }, Outcome::kWhole, 0},
};

class JpegTruncationTest : public testing::TestWithParam<std::tuple<CutCase, bool>> {};

TEST_P(JpegTruncationTest, FailsWhereTheDataRunsOut) {
  const auto& [c, arithmetic] = GetParam();
  JpegFixture fixture;
  fixture.width = 256;
  fixture.height = 192;
  fixture.progressive = c.progressive;
  fixture.arithmetic = arithmetic;
  Bytes jpeg = EncodeJpeg(fixture, Noise(fixture.width, fixture.height, 3));
  Bytes whole = ReferencePixels(jpeg);
  Decoded decoded = DecodeAll(Bytes(jpeg.begin(), jpeg.begin() + c.cut(jpeg)));
  switch (c.outcome) {
    case Outcome::kOpenTruncated: EXPECT_EQ(decoded.openError(), CodecError::kTruncated); return;
    case Outcome::kWhole:
      ASSERT_TRUE(decoded.ok());
      EXPECT_EQ(decoded.pixels, whole);
      return;
    case Outcome::kRowTruncated:
      ASSERT_EQ(decoded.openError(), CodecError::kNone);
      EXPECT_EQ(decoded.rowError(), CodecError::kTruncated);
      break;
  }
  if (c.progressive) {
    // A progressive image needs every scan before its first row.
    EXPECT_EQ(decoded.failedRow, 0u);
  } else {
    // Noise spends about the same bytes on every row.
    EXPECT_NEAR(decoded.failedRow, c.failingShare * fixture.height, fixture.height / 8.0);
  }
  // What came out before the failure is the image itself, not filler. A whole arithmetic-coded scan may
  // stop a few bytes before its last symbols, so the few MCUs before a cut, and the rows upsampled from
  // them, can only be told from the image one band (16 rows) on.
  size_t trusted = decoded.pixels.size();
  if (arithmetic) trusted = size_t(std::max(0, int(decoded.failedRow) - 32)) * fixture.width * 3;
  EXPECT_TRUE(std::equal(decoded.pixels.begin(), decoded.pixels.begin() + trusted, whole.begin()));
}

// Arithmetic-coded scans meet the end of the file without the warning Huffman-coded ones give.
INSTANTIATE_TEST_SUITE_P(CutPoints, JpegTruncationTest,
                         testing::Combine(testing::ValuesIn(kCutCases), testing::Bool()),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) +
                                  (std::get<1>(info.param) ? "_arithmetic" : "_huffman");
                         });

TEST(JpegDecoder, AMarkerInsideTheScanIsCorruption) {
  JpegFixture fixture;
  fixture.width = 128;
  fixture.height = 128;
  Bytes jpeg = EncodeJpeg(fixture, Noise(fixture.width, fixture.height, 3));
  size_t middle = ScanStarts(jpeg).back() + (jpeg.size() - ScanStarts(jpeg).back()) / 2;
  Bytes broken(jpeg.begin(), jpeg.begin() + middle);
  broken.insert(broken.end(), {0xFF, 0xD9});
  broken.insert(broken.end(), jpeg.begin() + middle, jpeg.end());
  Decoded decoded = DecodeAll(broken);
  ASSERT_EQ(decoded.openError(), CodecError::kNone);
  EXPECT_EQ(decoded.rowError(), CodecError::kCorrupt);
}

TEST(JpegDecoder, ToleratesJunkBeforeTheEndMarker) {
  JpegFixture fixture;
  Bytes jpeg = EncodeJpeg(fixture, Pattern(fixture.width, fixture.height, 3));
  Bytes padded(jpeg.begin(), jpeg.end() - 2);
  padded.insert(padded.end(), {0x12, 0x34, 0x56, 0xFF, 0xD9});
  Decoded decoded = DecodeAll(padded);
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ(decoded.pixels, ReferencePixels(jpeg));
}

// The fixture with its frame header claiming a larger size.
Bytes Resized(Bytes jpeg, uint16_t width, uint16_t height) {
  for (size_t i = 0; i + 9 < jpeg.size(); ++i) {
    if (jpeg[i] == 0xFF &&
        (jpeg[i + 1] == 0xC0 || jpeg[i + 1] == 0xC2 || jpeg[i + 1] == 0xC9 || jpeg[i + 1] == 0xCA)) {
      jpeg[i + 5] = uint8_t(height >> 8), jpeg[i + 6] = uint8_t(height);
      jpeg[i + 7] = uint8_t(width >> 8), jpeg[i + 8] = uint8_t(width);
      return jpeg;
    }
  }
  ADD_FAILURE() << "no frame header";
  return jpeg;
}

TEST(JpegDecoder, RefusesOnlyBufferedFramesAboveTheLimit) {
  // A 3000 x 32 picture whose frame header claims 3000 x 60000, above codecs::kMaxFramePixels.
  static_assert(3000ull * 60000 > codecs::kMaxFramePixels);
  JpegFixture fixture;
  fixture.width = 3000;
  fixture.height = 32;
  fixture.progressive = true;
  Bytes pattern = Pattern(fixture.width, fixture.height, 3);
  EXPECT_EQ(DecodeAll(Resized(EncodeJpeg(fixture, pattern), 3000, 60000)).openError(), CodecError::kTooLarge);
  // A sequential file streams, so its size alone is no reason to refuse it: its rows come until the scan
  // meets the end marker far too early.
  fixture.progressive = false;
  Decoded streamed = DecodeAll(Resized(EncodeJpeg(fixture, pattern), 3000, 60000));
  EXPECT_EQ(streamed.openError(), CodecError::kNone);
  EXPECT_EQ(streamed.rowError(), CodecError::kCorrupt);
  // Smooth 4:2:0 upsampling holds back the last rows of a band until the band below is decoded.
  EXPECT_GE(streamed.failedRow, 16u);
  EXPECT_LE(streamed.failedRow, 32u);
}

struct BombCase {
  const char* name;
  bool progressive;
};

class JpegBombTest : public testing::TestWithParam<BombCase> {};

TEST_P(JpegBombTest, IsRefusedCheaply) {
  // A 64 x 64 picture whose frame header claims 11000 x 11000, within codecs::kMaxFramePixels: libjpeg would
  // buffer 360 MB of coefficients for it.
  static_assert(11000ull * 11000 <= codecs::kMaxFramePixels);
  JpegFixture fixture;
  fixture.width = fixture.height = 64;
  fixture.progressive = GetParam().progressive;
  Bytes file = Resized(EncodeJpeg(fixture, Pattern(64, 64, 3)), 11000, 11000);
  if (fixture.arithmetic) {
    for (size_t i = 0; i + 1 < file.size(); ++i) {
      if (file[i] == 0xFF && (file[i + 1] == 0xC9 || file[i + 1] == 0xCA)) {
        file[i + 5] = 11000 >> 8, file[i + 6] = 11000 & 0xFF, file[i + 7] = 11000 >> 8,
                 file[i + 8] = 11000 & 0xFF;
      }
    }
  }
  testing_support::ChildCost cost = DecodeInChild(file, codecs::OpenJpeg);
  ASSERT_TRUE(cost.exited);
  EXPECT_FALSE(cost.ok);
  EXPECT_LE(cost.cpuSeconds, 1.0);
  if (!testing_support::kUnderSanitizer) {
    EXPECT_LE(cost.extraKiB, 64u * 1024);
  }
}

INSTANTIATE_TEST_SUITE_P(Headers, JpegBombTest,
                         testing::Values(BombCase{"Sequential", false}, BombCase{"Progressive", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(JpegDecoder, RefusesABufferedFrameTooLargeForItsFileBeforeTakingItsCoefficients) {
  JpegFixture fixture;
  fixture.width = fixture.height = 64;
  fixture.progressive = true;
  Decoded decoded = DecodeAll(Resized(EncodeJpeg(fixture, Pattern(64, 64, 3)), 11000, 11000));
  EXPECT_EQ(decoded.openError(), CodecError::kTruncated);
}

TEST(JpegDecoder, SniffsTheStartOfImageMarker) {
  EXPECT_TRUE(codecs::SniffJpeg(Bytes{0xFF, 0xD8, 0xFF}));
  EXPECT_FALSE(codecs::SniffJpeg(Bytes{0xFF, 0xD8}));
  EXPECT_FALSE(codecs::SniffJpeg(Bytes{0xFF, 0xD9, 0xFF}));
  EXPECT_EQ(DecodeAll(Bytes{0xFF, 0xD8, 0xFF}).openError(), CodecError::kTruncated);
}

// Photo-like content: smooth light and colour, edges, and grain, the same for the same seed.
Bytes PhotoLike(uint32_t width, uint32_t height, int components, unsigned seed) {
  std::mt19937 random(seed);
  std::normal_distribution<double> grain(0, 6);
  Bytes samples;
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      bool inside = (x / 37 + y / 53) % 3 == 0;
      for (int c = 0; c < components; ++c) {
        double light = 110 + 60 * std::sin(x / 41.0 + c) * std::cos(y / 67.0 - c) + (inside ? 35 : 0);
        samples.push_back(uint8_t(std::clamp(light + grain(random), 0.0, 255.0)));
      }
    }
  }
  return samples;
}

// A decoder that hands out another's rows only, so the JPEG is written from rows.
class RowsOnly final : public codecs::ImageDecoder {
 public:
  explicit RowsOnly(codecs::ImageDecoder& inner) : inner_(inner) {
    info_ = inner.info();
    metadata_ = inner.metadata();
  }
  CodecError ReadRows(uint8_t* rows, uint32_t rowCount) override { return inner_.ReadRows(rows, rowCount); }

 private:
  codecs::ImageDecoder& inner_;
};

struct Written {
  CodecError error = CodecError::kNone;
  Bytes jpeg;
};

// The JPEG written from `source` straight from its coefficients, or from its rows.
Written WriteFrom(const Bytes& source, bool direct, const char* sink = nullptr) {
  MemoryFile input(source), output(Bytes{});
  Written written;
  std::unique_ptr<codecs::ImageDecoder> decoder;
  written.error = codecs::OpenJpeg(codecs::Source(input.fd()), {}, decoder);
  if (written.error != CodecError::kNone) return written;
  int fd = sink ? open(sink, O_WRONLY | O_CLOEXEC) : output.fd();
  RowsOnly rows(*decoder);
  written.error = direct ? decoder->WriteJpegDirectly(fd, {}) : codecs::WriteJpeg(rows, fd, {});
  if (sink) close(fd);
  off_t size = lseek(output.fd(), 0, SEEK_END);
  written.jpeg.resize(size_t(size));
  if (size > 0 && pread(output.fd(), written.jpeg.data(), written.jpeg.size(), 0) != size) ADD_FAILURE();
  return written;
}

// The parts of a JPEG's layout that tojpeg promises for every file it writes.
struct Layout {
  bool baseline = false, jfif = false;
  int components = 0;
  std::vector<int> sampling;                  // h << 4 | v for each component
  std::vector<std::vector<unsigned>> tables;  // each component's quantiser, in natural order
  Bytes exif, icc;
  bool operator==(const Layout&) const = default;
};

Layout LayoutOf(const Bytes& jpeg) {
  Layout layout;
  for (size_t i = 2; i + 3 < jpeg.size() && jpeg[i] == 0xFF; i += 2 + (jpeg[i + 2] << 8 | jpeg[i + 3])) {
    if (jpeg[i + 1] == 0xC0) layout.baseline = true;
    if (jpeg[i + 1] == 0xDA) break;
  }
  HeaderReader reader(jpeg);
  const jpeg_decompress_struct& decompress = reader.decompress;
  layout.jfif = decompress.saw_JFIF_marker;
  layout.components = decompress.num_components;
  for (int c = 0; c < decompress.num_components; ++c) {
    const jpeg_component_info& component = decompress.comp_info[c];
    layout.sampling.push_back(component.h_samp_factor << 4 | component.v_samp_factor);
    const JQUANT_TBL* table = decompress.quant_tbl_ptrs[component.quant_tbl_no];
    layout.tables.emplace_back(table->quantval, table->quantval + DCTSIZE2);
  }
  JOCTET* icc = nullptr;
  unsigned iccLength = 0;
  if (jpeg_read_icc_profile(&reader.decompress, &icc, &iccLength)) layout.icc.assign(icc, icc + iccLength);
  free(icc);
  for (jpeg_saved_marker_ptr marker = decompress.marker_list; marker; marker = marker->next) {
    if (marker->marker == JPEG_APP0 + 1 && marker->data_length > 6)
      layout.exif.assign(marker->data + 6, marker->data + marker->data_length);
  }
  return layout;
}

// The direct road must give the picture the rows give: as close to the source, no larger, laid out alike.
void ExpectSamePictureBothRoads(const Bytes& source) {
  Written direct = WriteFrom(source, true), rows = WriteFrom(source, false);
  ASSERT_EQ(direct.error, CodecError::kNone);
  ASSERT_EQ(rows.error, CodecError::kNone);
  testing_support::Raster original = ReferenceRaster(source);
  double directPsnr = testing_support::Compare(ReferenceRaster(direct.jpeg), original).psnr;
  double rowsPsnr = testing_support::Compare(ReferenceRaster(rows.jpeg), original).psnr;
  EXPECT_GE(directPsnr, rowsPsnr - 0.1);
  // Both are coded with tables fitted to them; the exact copy may keep a little detail the rows' second
  // quantisation loses, which costs small pictures a few bytes.
  EXPECT_LE(double(direct.jpeg.size()), double(rows.jpeg.size()) * 1.01);
  Layout directLayout = LayoutOf(direct.jpeg), rowsLayout = LayoutOf(rows.jpeg);
  EXPECT_TRUE(directLayout.baseline && directLayout.jfif);
  EXPECT_TRUE(directLayout == rowsLayout) << "the layouts differ";
  std::cout << "direct " << directPsnr << " dB, " << direct.jpeg.size() << " bytes; rows " << rowsPsnr
            << " dB, " << rows.jpeg.size() << " bytes\n";
}

struct DirectCase {
  const char* name;
  JpegFixture fixture;
};

void PrintTo(const DirectCase& c, std::ostream* os) { *os << c.name; }

// A photo-like progressive source already quantised as the output is, the kind the direct road takes.
JpegFixture Photo(void (*change)(JpegFixture&)) {
  JpegFixture f;
  f.width = 803, f.height = 601, f.quality = 75, f.progressive = true;
  change(f);
  return f;
}

const DirectCase kDirectCases[] = {
    {"Progressive420", Photo([](JpegFixture&) {})},
    {"ProgressiveArithmetic", Photo([](JpegFixture& f) { f.arithmetic = true; })},
    {"RestartIntervals", Photo([](JpegFixture& f) { f.restartRows = 2; })},
    {"ScanPerComponent", Photo([](JpegFixture& f) { f.progressive = false, f.componentPerScan = true; })},
    {"OddSize", Photo([](JpegFixture& f) { f.width = 37, f.height = 1001; })},
    {"Grayscale", Photo([](JpegFixture& f) { f.input = JCS_GRAYSCALE, f.lumaH = f.lumaV = 1; })},
    {"WithMetadata", Photo([](JpegFixture& f) {
       f.exif = {'M', 'M', 0, 42, 0, 0, 0, 8, 0, 0, 0, 0, 0, 0};
       f.icc.assign(70000, 7);
     })},
    {"Tiny", Photo([](JpegFixture& f) { f.width = 9, f.height = 5; })},
};

class JpegDirectTest : public testing::TestWithParam<DirectCase> {};

TEST_P(JpegDirectTest, GivesTheRowsPicture) {
  const JpegFixture& f = GetParam().fixture;
  ExpectSamePictureBothRoads(EncodeJpeg(f, PhotoLike(f.width, f.height, Components(f.input), 5)));
}

INSTANTIATE_TEST_SUITE_P(Sources, JpegDirectTest, testing::ValuesIn(kDirectCases),
                         [](const auto& info) { return std::string(info.param.name); });

const DirectCase kNotDirectCases[] = {
    {"SingleScan", Photo([](JpegFixture& f) { f.progressive = false; })},
    {"FinerThanOutput", Photo([](JpegFixture& f) { f.quality = 92; })},
    {"CoarserThanOutput", Photo([](JpegFixture& f) { f.quality = 50; })},
    {"Chroma422", With([](JpegFixture& f) { f.lumaV = 1; })},
    {"Chroma444", With([](JpegFixture& f) { f.lumaH = f.lumaV = 1; })},
    {"StoredAsRgb", With([](JpegFixture& f) { f.stored = JCS_RGB, f.lumaH = f.lumaV = 1; })},
    {"Cmyk", With([](JpegFixture& f) { f.input = JCS_CMYK, f.lumaH = f.lumaV = 1; })},
    {"GraySubsampled", With([](JpegFixture& f) { f.input = JCS_GRAYSCALE; })},
};

class JpegNotDirectTest : public testing::TestWithParam<DirectCase> {};

TEST_P(JpegNotDirectTest, RefusesTheRoadAndStillGivesRows) {
  const JpegFixture& f = GetParam().fixture;
  Bytes source = EncodeJpeg(f, Pattern(f.width, f.height, Components(f.input)));
  Written direct = WriteFrom(source, true);
  EXPECT_EQ(direct.error, CodecError::kUnsupported);
  EXPECT_TRUE(direct.jpeg.empty());
  // The decoder is untouched: WriteJpeg goes on to rows.
  MemoryFile input(source), output(Bytes{});
  std::unique_ptr<codecs::ImageDecoder> decoder;
  ASSERT_EQ(codecs::OpenJpeg(codecs::Source(input.fd()), {}, decoder), CodecError::kNone);
  EXPECT_EQ(codecs::WriteJpeg(*decoder, output.fd(), {}), CodecError::kNone);
  EXPECT_GT(lseek(output.fd(), 0, SEEK_END), 0);
}

INSTANTIATE_TEST_SUITE_P(Sources, JpegNotDirectTest, testing::ValuesIn(kNotDirectCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(JpegDirect, RefusesDamagedSourcesAsTheRowsDo) {
  JpegFixture f = Photo([](JpegFixture&) {});
  Bytes whole = EncodeJpeg(f, PhotoLike(f.width, f.height, 3, 9));
  size_t scan = ScanStarts(whole).back();
  Bytes cut(whole.begin(), whole.begin() + long(scan + (whole.size() - scan) / 2));
  Bytes marked = whole;
  marked[scan + (whole.size() - scan) / 2] = 0xFF, marked[scan + (whole.size() - scan) / 2 + 1] = 0xD9;
  for (const Bytes& damaged : {cut, marked}) {
    Written direct = WriteFrom(damaged, true), rows = WriteFrom(damaged, false);
    EXPECT_NE(rows.error, CodecError::kNone);
    EXPECT_EQ(direct.error, rows.error);
    EXPECT_TRUE(direct.jpeg.empty()) << "the source is read whole before anything is written";
  }
  f.arithmetic = true;
  Bytes arithmetic = EncodeJpeg(f, PhotoLike(f.width, f.height, 3, 9));
  EXPECT_EQ(WriteFrom(Bytes(arithmetic.begin(), arithmetic.end() - 300), true).error, CodecError::kTruncated);
}

TEST(JpegDirect, ReportsAFailedWrite) {
  JpegFixture f = Photo([](JpegFixture&) {});
  EXPECT_EQ(WriteFrom(EncodeJpeg(f, PhotoLike(f.width, f.height, 3, 9)), true, "/dev/full").error,
            CodecError::kIo);
}

TEST(JpegDirectCorpus, GivesTheRowsPictureForEveryFileItTakes) {
  std::filesystem::path folder = CorpusDir() / "jpeg";
  if (!std::filesystem::exists(folder / "MANIFEST.tsv")) GTEST_SKIP() << "no corpus at " << folder;
  int taken = 0;
  for (const auto& [file, expect, note] : ReadManifest(folder)) {
    if (expect != "ok") continue;
    SCOPED_TRACE(file);
    Bytes source = testing_support::ReadFileBytes(folder / file);
    Written direct = WriteFrom(source, true);
    if (direct.error == CodecError::kUnsupported) {
      EXPECT_TRUE(direct.jpeg.empty());
      continue;
    }
    ++taken;
    ExpectSamePictureBothRoads(source);
  }
  std::cout << taken << " corpus files took the direct road\n";
}

// libjpeg's own raw decoding, cut to the picture.
Ycbcr420 ReferencePlanes(const Bytes& jpeg) {
  HeaderReader reader(jpeg);
  jpeg_decompress_struct& decompress = reader.decompress;
  decompress.raw_data_out = TRUE;
  jpeg_start_decompress(&decompress);
  size_t width = decompress.image_width, chromaWidth = (width + 1) / 2;
  uint32_t chromaHeight = (decompress.image_height + 1) / 2;
  size_t lumaStride = decompress.comp_info[0].width_in_blocks * DCTSIZE;
  size_t chromaStride = decompress.comp_info[1].width_in_blocks * DCTSIZE;
  Bytes buffer(lumaStride * 16 + chromaStride * 16);
  JSAMPROW luma[16], cb[8], cr[8];
  for (int i = 0; i < 16; ++i) luma[i] = buffer.data() + lumaStride * i;
  for (int i = 0; i < 8; ++i) {
    cb[i] = buffer.data() + lumaStride * 16 + chromaStride * i;
    cr[i] = cb[i] + chromaStride * 8;
  }
  JSAMPARRAY planes[3] = {luma, cb, cr};
  const uint32_t w = uint32_t(width), h = decompress.image_height, cw = uint32_t(chromaWidth);
  Ycbcr420 out{{w, h, 1, {}}, {cw, chromaHeight, 1, {}}, {cw, chromaHeight, 1, {}}};
  while (decompress.output_scanline < decompress.output_height) {
    uint32_t top = decompress.output_scanline;
    jpeg_read_raw_data(&decompress, planes, 16);
    for (uint32_t i = 0; i < 16 && top + i < decompress.image_height; ++i)
      out.y.pixels.insert(out.y.pixels.end(), luma[i], luma[i] + width);
    for (uint32_t i = 0; i < 8 && top / 2 + i < chromaHeight; ++i) {
      out.cb.pixels.insert(out.cb.pixels.end(), cb[i], cb[i] + chromaWidth);
      out.cr.pixels.insert(out.cr.pixels.end(), cr[i], cr[i] + chromaWidth);
    }
  }
  jpeg_finish_decompress(&decompress);
  return out;
}

struct PlanesCase {
  const char* name;
  JpegFixture fixture;
  uint32_t bandRows;
};

void PrintTo(const PlanesCase& c, std::ostream* os) { *os << c.name; }

// An EXIF block whose first IFD holds Orientation 6 (turned a quarter clockwise) and nothing else.
const Bytes kTurnedExif = {'I', 'I', 42, 0, 8, 0, 0, 0, 1, 0, 0x12, 0x01, 3,
                           0,   1,   0,  0, 0, 6, 0, 0, 0, 0, 0,    0,    0};

// Band heights that match libjpeg's 16 rows, split them and straddle them, on frames of every kind libjpeg
// decodes to 4:2:0.
const PlanesCase kPlanesCases[] = {
    {"BaselineWriterBands", JpegFixture{}, 16},
    {"BaselinePairs", JpegFixture{}, 2},
    {"BandsAcrossMcuRows", With([](JpegFixture& f) { f.width = 250, f.height = 97; }), 6},
    {"Progressive", With([](JpegFixture& f) { f.width = 250, f.height = 97, f.progressive = true; }), 10},
    {"Arithmetic", With([](JpegFixture& f) { f.arithmetic = true; }), 16},
    {"RestartIntervals", With([](JpegFixture& f) { f.restartRows = 1; }), 4},
    {"ScanPerComponent", With([](JpegFixture& f) { f.componentPerScan = true; }), 16},
    {"OddSides", With([](JpegFixture& f) { f.width = 17, f.height = 33; }), 16},
    {"OnePixel", With([](JpegFixture& f) { f.width = f.height = 1; }), 16},
    // The pixels stay as stored, on either road, and the Orientation is carried for viewers to apply.
    {"TurnedByExif", With([](JpegFixture& f) { f.exif = kTurnedExif; }), 16},
};

class JpegPlanesTest : public testing::TestWithParam<PlanesCase> {};

// Both come from the same library's decoding of the same coefficients, so they must agree exactly.
TEST_P(JpegPlanesTest, GivesLibjpegsRawPlanes) {
  const PlanesCase& c = GetParam();
  Bytes jpeg = EncodeJpeg(c.fixture, Noise(c.fixture.width, c.fixture.height, 3));
  MemoryFile input(jpeg);
  std::unique_ptr<codecs::ImageDecoder> decoder;
  ASSERT_EQ(codecs::OpenJpeg(codecs::Source(input.fd()), {}, decoder), CodecError::kNone);
  ASSERT_TRUE(decoder->ProvidesYcbcr420());
  EXPECT_EQ(decoder->metadata().exif, c.fixture.exif);
  Ycbcr420 ours;
  ASSERT_EQ(ReadYcbcrBands(*decoder, c.bandRows, ours), CodecError::kNone);
  Ycbcr420 reference = ReferencePlanes(jpeg);
  EXPECT_EQ(ours.y.pixels, reference.y.pixels);
  EXPECT_EQ(ours.cb.pixels, reference.cb.pixels);
  EXPECT_EQ(ours.cr.pixels, reference.cr.pixels);
  // The pass has taken its road.
  Bytes row(size_t{c.fixture.width} * 3);
  EXPECT_EQ(decoder->ReadRows(row.data(), 0), CodecError::kCorrupt);
}

INSTANTIATE_TEST_SUITE_P(Sources, JpegPlanesTest, testing::ValuesIn(kPlanesCases),
                         [](const auto& info) { return std::string(info.param.name); });

// 4:2:2 and 4:4:4 give planes too, their chroma halved (jpeg_scan_test.cpp).
const DirectCase kNoPlanesCases[] = {
    {"Chroma411", With([](JpegFixture& f) { f.lumaH = 4, f.lumaV = 1; })},
    {"Grayscale", With([](JpegFixture& f) { f.input = JCS_GRAYSCALE, f.lumaH = f.lumaV = 1; })},
    {"GraySubsampled", With([](JpegFixture& f) { f.input = JCS_GRAYSCALE; })},
    {"StoredAsRgb", With([](JpegFixture& f) { f.stored = JCS_RGB; })},
    {"Cmyk", With([](JpegFixture& f) { f.input = JCS_CMYK, f.lumaH = f.lumaV = 1; })},
    {"Ycck", With([](JpegFixture& f) { f.input = JCS_CMYK, f.stored = JCS_YCCK; })},
};

class JpegNoPlanesTest : public testing::TestWithParam<DirectCase> {};

TEST_P(JpegNoPlanesTest, RefusesThePlanesAndStillGivesRows) {
  const JpegFixture& f = GetParam().fixture;
  Bytes jpeg = EncodeJpeg(f, Pattern(f.width, f.height, Components(f.input)));
  MemoryFile input(jpeg);
  std::unique_ptr<codecs::ImageDecoder> decoder;
  ASSERT_EQ(codecs::OpenJpeg(codecs::Source(input.fd()), {}, decoder), CodecError::kNone);
  EXPECT_FALSE(decoder->ProvidesYcbcr420());
  Ycbcr420 planes;
  EXPECT_EQ(ReadYcbcrBands(*decoder, 16, planes), CodecError::kUnsupported);
  Bytes rows(size_t{f.width} * f.height * codecs::ChannelCount(decoder->info().format));
  EXPECT_EQ(decoder->ReadRows(rows.data(), f.height), CodecError::kNone);
}

INSTANTIATE_TEST_SUITE_P(Sources, JpegNoPlanesTest, testing::ValuesIn(kNoPlanesCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct DamageCase {
  const char* name;
  JpegFixture fixture;
  Bytes (*damage)(const Bytes& jpeg);
  CodecError expected;
};

void PrintTo(const DamageCase& c, std::ostream* os) { *os << c.name; }

Bytes CutInLastScan(const Bytes& jpeg) {
  return Bytes(jpeg.begin(), jpeg.begin() + long(ShareOfScan(jpeg, 0.5)));
}

const DamageCase kDamageCases[] = {
    {"CutBaseline", JpegFixture{}, CutInLastScan, CodecError::kTruncated},
    {"CutArithmetic", With([](JpegFixture& f) { f.arithmetic = true; }), CutInLastScan,
     CodecError::kTruncated},
    {"CutProgressive", With([](JpegFixture& f) { f.progressive = true; }), CutInLastScan,
     CodecError::kTruncated},
    {"CutBetweenScans", With([](JpegFixture& f) { f.progressive = true; }),
     [](const Bytes& j) { return Bytes(j.begin(), j.begin() + long(ScanStarts(j).back())); },
     CodecError::kTruncated},
    {"MarkerInScan", JpegFixture{},
     [](const Bytes& j) {
       Bytes broken = j;
       size_t middle = ShareOfScan(j, 0.5);
       broken.insert(broken.begin() + long(middle), {0xFF, 0xD9});
       return broken;
     },
     CodecError::kCorrupt},
};

class JpegPlanesDamageTest : public testing::TestWithParam<DamageCase> {};

// The planes fail as the rows do for the same file.
TEST_P(JpegPlanesDamageTest, ReportsTheRowsError) {
  const DamageCase& c = GetParam();
  JpegFixture f = c.fixture;
  f.width = 256, f.height = 192;
  Bytes damaged = c.damage(EncodeJpeg(f, Noise(f.width, f.height, 3)));
  EXPECT_EQ(DecodeAll(damaged).rowError(), c.expected);
  MemoryFile input(damaged);
  std::unique_ptr<codecs::ImageDecoder> decoder;
  ASSERT_EQ(codecs::OpenJpeg(codecs::Source(input.fd()), {}, decoder), CodecError::kNone);
  ASSERT_TRUE(decoder->ProvidesYcbcr420());
  Ycbcr420 planes;
  EXPECT_EQ(ReadYcbcrBands(*decoder, 16, planes), c.expected);
  // The failure stays.
  EXPECT_EQ(ReadYcbcrBands(*decoder, 16, planes), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Sources, JpegPlanesDamageTest, testing::ValuesIn(kDamageCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The JPEG written from the planes is as close to the source as the one written from rows, and no larger
// to speak of: it keeps the source's chroma where the rows resample it.
TEST(JpegPlanes, WritesAPictureAsGoodAsTheRows) {
  for (bool progressive : {false, true}) {
    JpegFixture f = Photo([](JpegFixture& fixture) { fixture.quality = 90; });
    f.progressive = progressive;
    Bytes source = EncodeJpeg(f, PhotoLike(f.width, f.height, 3, 5));
    MemoryFile input(source), output(Bytes{});
    std::unique_ptr<codecs::ImageDecoder> decoder;
    ASSERT_EQ(codecs::OpenJpeg(codecs::Source(input.fd()), {}, decoder), CodecError::kNone);
    ASSERT_TRUE(decoder->ProvidesYcbcr420());
    ASSERT_EQ(codecs::WriteJpeg(*decoder, output.fd(), {}), CodecError::kNone);
    Bytes planes(size_t(lseek(output.fd(), 0, SEEK_END)));
    ASSERT_EQ(pread(output.fd(), planes.data(), planes.size(), 0), ssize_t(planes.size()));
    Written rows = WriteFrom(source, false);
    ASSERT_EQ(rows.error, CodecError::kNone);
    testing_support::Raster original = ReferenceRaster(source);
    double planesPsnr = testing_support::Compare(ReferenceRaster(planes), original).psnr;
    double rowsPsnr = testing_support::Compare(ReferenceRaster(rows.jpeg), original).psnr;
    EXPECT_GE(planesPsnr, rowsPsnr - 0.1);
    EXPECT_LE(double(planes.size()), double(rows.jpeg.size()) * 1.005);
    EXPECT_TRUE(LayoutOf(planes) == LayoutOf(rows.jpeg)) << "the layouts differ";
    std::cout << (progressive ? "progressive" : "baseline") << ": planes " << planesPsnr << " dB, "
              << planes.size() << " bytes; rows " << rowsPsnr << " dB, " << rows.jpeg.size() << " bytes\n";
  }
}

// The oracle's reading of a file as stored: no rotation, no colour management.
std::optional<testing_support::Raster> OracleAsStored(const std::filesystem::path& path, bool gray) {
  testing_support::TempDir scratch;
  std::filesystem::path output = scratch / (gray ? "out.pgm" : "out.ppm");
  auto run = testing_support::Run({testing_support::OraclePath().string(), path.string() + "[0]",
                                   "-colorspace", gray ? "Gray" : "sRGB", "-depth", "8", output.string()});
  if (run.exitCode != 0) return std::nullopt;
  return testing_support::ParsePnm(testing_support::ReadFileBytes(output));
}

// True for CMYK files with a profile, which this decoder applies and the oracle by default does not.
bool CmykWithProfile(const Bytes& jpeg) {
  HeaderReader reader(jpeg);
  J_COLOR_SPACE space = reader.decompress.jpeg_color_space;
  JOCTET* icc = nullptr;
  unsigned length = 0;
  bool profile = jpeg_read_icc_profile(&reader.decompress, &icc, &length);
  free(icc);
  return (space == JCS_CMYK || space == JCS_YCCK) && profile;
}

TEST(JpegCorpus, DecodesValidFilesAndRefusesBrokenOnes) {
  std::filesystem::path folder = CorpusDir() / "jpeg";
  if (!std::filesystem::exists(folder / "MANIFEST.tsv")) GTEST_SKIP() << "no corpus at " << folder;
  if (!testing_support::OracleAvailable()) GTEST_SKIP() << "no oracle decoder";
  int compared = 0;
  for (const auto& [file, expect, note] : ReadManifest(folder)) {
    SCOPED_TRACE(file);
    Bytes jpeg = testing_support::ReadFileBytes(folder / file);
    Decoded decoded = DecodeAll(jpeg);
    if (expect == "bad") {
      EXPECT_FALSE(decoded.ok());
    }
    if (expect != "ok") continue;
    ASSERT_TRUE(decoded.ok()) << "open " << int(decoded.openError()) << ", row " << decoded.failedRow << ": "
                              << int(decoded.rowError());
    if (CmykWithProfile(jpeg)) continue;
    bool gray = decoded.info.format == PixelFormat::kGray8;
    auto oracle = OracleAsStored(folder / file, gray);
    ASSERT_TRUE(oracle);
    testing_support::Raster ours{decoded.info.width, decoded.info.height, gray ? 1 : 3, decoded.pixels};
    // The oracle decodes with the same library; CMYK conversion may round differently.
    EXPECT_LE(testing_support::Compare(ours, *oracle).maxAbsolute, 2);
    ++compared;
  }
  EXPECT_GT(compared, 40);
}

}  // namespace
