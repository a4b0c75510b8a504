// Tests of the conversion of colour stated in numbers into sRGB: the adapter in front of a test decoder, then
// PNG and BMP files through the registry, each judged against the independent reference in colour_reference.
#include "colour.h"

#include <gtest/gtest.h>
#include <spng.h>
#include <zlib.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "colour_reference.h"
#include "decoder_test_util.h"
#include "decoders.h"

namespace {

using namespace codec_testing;
using codecs::ColourDescription;
using testing_support::StatedColour;
using Transfer = ColourDescription::Transfer;

constexpr uint32_t kWidth = 61;
constexpr uint32_t kHeight = 9;

// Every 8-bit value in each channel at least once, in a different order per channel.
Bytes TestPixels(PixelFormat format, uint32_t seed) {
  Bytes pixels(size_t{kWidth} * kHeight * codecs::ChannelCount(format));
  std::mt19937 random(seed);
  for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<uint8_t>(i < 256 ? i : random());
  std::shuffle(pixels.begin(), pixels.end(), random);
  return pixels;
}

// A decoder that hands out given pixels and states a given colour; it offers both faster roads, and can be
// told to fail at a row.
class StatedDecoder final : public codecs::ImageDecoder {
 public:
  StatedDecoder(PixelFormat format, const ColourDescription& colour, const Bytes& pixels) : pixels_(pixels) {
    info_ = {kWidth, kHeight, format};
    metadata_.colour = colour;
    metadata_.exif = {'M', 'M', 0, 42};
  }
  void SetIcc(const Bytes& icc) { metadata_.icc = icc; }
  void FailAt(uint32_t row) { failAt_ = row; }

  CodecError ReadRows(uint8_t* rows, uint32_t rowCount) override {
    if (next_ + rowCount > failAt_) return CodecError::kTruncated;
    size_t rowBytes = size_t{kWidth} * codecs::ChannelCount(info_.format);
    std::memcpy(rows, pixels_.data() + next_ * rowBytes, rowCount * rowBytes);
    next_ += rowCount;
    return CodecError::kNone;
  }
  bool ProvidesYcbcr420() const override { return true; }
  CodecError WriteJpegDirectly(int, const codecs::JpegSettings&) override { return CodecError::kNone; }

 private:
  Bytes pixels_;
  uint32_t next_ = 0;
  uint32_t failAt_ = std::numeric_limits<uint32_t>::max();
};

// Reads every row, three at a time.
Bytes ReadAll(codecs::ImageDecoder& decoder) {
  const codecs::ImageInfo& info = decoder.info();
  size_t rowBytes = size_t{info.width} * codecs::ChannelCount(info.format);
  Bytes rows(rowBytes * info.height);
  for (uint32_t y = 0; y < info.height; y += 3) {
    uint32_t count = std::min(3u, info.height - y);
    EXPECT_EQ(decoder.ReadRows(rows.data() + y * rowBytes, count), CodecError::kNone);
  }
  return rows;
}

int WorstDifference(const Bytes& a, const Bytes& b) {
  EXPECT_EQ(a.size(), b.size());
  int worst = 0;
  for (size_t i = 0; i < std::min(a.size(), b.size()); ++i) worst = std::max(worst, std::abs(a[i] - b[i]));
  return worst;
}

// The reference's statement of the same description, as a browser would take it.
StatedColour AsStated(const ColourDescription& d) {
  StatedColour stated;
  for (int c = 0; c < 3; ++c) {
    if (d.transfer == Transfer::kRec709) stated.curves[c] = StatedColour::Curve::kRec709;
    if (d.transfer == Transfer::kPower && d.gamma[c] > 0) {
      stated.curves[c] = testing_support::CurveOfGamma(d.gamma[c]);
      stated.gamma[c] = d.gamma[c];
    }
  }
  stated.hasPrimaries = d.hasPrimaries;
  const codecs::Chromaticity* from[] = {&d.white, &d.red, &d.green, &d.blue};
  double* to[] = {stated.white, stated.red, stated.green, stated.blue};
  for (int p = 0; p < 4; ++p) {
    to[p][0] = from[p]->x;
    to[p][1] = from[p]->y;
  }
  return stated;
}

// The reference's showing of `pixels` as `stated`, for pixels of `format` in either channel order.
void ShowInSrgb(PixelFormat format, const StatedColour& stated, Bytes& pixels) {
  int channels = codecs::ChannelCount(format);
  size_t count = pixels.size() / channels;
  auto swap = [&] {
    for (size_t i = 0; i < count; ++i) std::swap(pixels[i * channels], pixels[i * channels + 2]);
  };
  if (codecs::IsBlueFirst(format)) swap();
  testing_support::ShowInSrgb(stated, pixels.data(), count, channels);
  if (codecs::IsBlueFirst(format)) swap();
}

ColourDescription WithPrimaries(ColourDescription d, codecs::Chromaticity white, codecs::Chromaticity red,
                                codecs::Chromaticity green, codecs::Chromaticity blue) {
  d.hasPrimaries = true;
  d.white = white;
  d.red = red;
  d.green = green;
  d.blue = blue;
  return d;
}

ColourDescription Power(double red, double green, double blue) {
  ColourDescription d;
  d.transfer = Transfer::kPower;
  d.gamma[0] = red;
  d.gamma[1] = green;
  d.gamma[2] = blue;
  return d;
}

constexpr codecs::Chromaticity kD65{0.3127, 0.3290};
ColourDescription DisplayP3(ColourDescription d = {}) {
  return WithPrimaries(d, kD65, {0.680, 0.320}, {0.265, 0.690}, {0.150, 0.060});
}
ColourDescription Bt2020(ColourDescription d = {}) {
  return WithPrimaries(d, kD65, {0.708, 0.292}, {0.170, 0.797}, {0.131, 0.046});
}
ColourDescription Transferring(Transfer transfer, ColourDescription d = {}) {
  d.transfer = transfer;
  return d;
}

struct ConvertCase {
  const char* name;
  PixelFormat format;
  ColourDescription colour;
};

const ConvertCase kConverted[] = {
    {"DisplayP3", PixelFormat::kRgb8, DisplayP3()},
    {"DisplayP3WithAlpha", PixelFormat::kRgba8, DisplayP3()},
    {"DisplayP3BlueFirst", PixelFormat::kBgr8, DisplayP3()},
    {"DisplayP3BlueFirstWithAlpha", PixelFormat::kBgra8, DisplayP3()},
    {"CurvePerChannelBlueFirstPadded", PixelFormat::kBgrx8, Power(1.0, 1.8, 2.6)},
    {"Bt2020Bt709Curve", PixelFormat::kRgb8, Bt2020(Transferring(Transfer::kRec709))},
    {"DciWhiteIsAdapted", PixelFormat::kRgb8,
     WithPrimaries({}, {0.314, 0.351}, {0.680, 0.320}, {0.265, 0.690}, {0.150, 0.060})},
    {"Linear", PixelFormat::kRgb8, Power(1, 1, 1)},
    {"CurvePerChannel", PixelFormat::kRgba8, Power(1.0, 1.8, 2.6)},
    {"Bt709CurveOnly", PixelFormat::kRgb8, Transferring(Transfer::kRec709)},
    {"UnusableGammaKeepsPrimaries", PixelFormat::kRgb8, DisplayP3(Power(0, 0, 0))},
    {"GreyLinear", PixelFormat::kGray8, Power(1, 1, 1)},
    {"GreySteepCurve", PixelFormat::kGray8, Power(0.4, 0.4, 0.4)},
    {"GreyWithAlphaIgnoresPrimaries", PixelFormat::kGrayAlpha8, DisplayP3(Power(1.8, 1.8, 1.8))},
};

void PrintTo(const ConvertCase& c, std::ostream* os) { *os << c.name; }

class ConvertedColourTest : public testing::TestWithParam<ConvertCase> {};

// The rows come out as the reference shows them, in the same format, with alpha untouched.
TEST_P(ConvertedColourTest, MatchesTheReference) {
  const ConvertCase& c = GetParam();
  Bytes stored = TestPixels(c.format, 3);
  std::unique_ptr<codecs::ImageDecoder> decoder = std::make_unique<StatedDecoder>(c.format, c.colour, stored);
  codecs::ImageDecoder* original = decoder.get();
  ASSERT_EQ(codecs::ConvertColourToSrgb(decoder), CodecError::kNone);
  ASSERT_NE(decoder.get(), original) << "no conversion was put in front";
  EXPECT_EQ(decoder->info().format, c.format);
  Bytes converted = ReadAll(*decoder);

  Bytes expected = stored;
  int channels = codecs::ChannelCount(c.format);
  ShowInSrgb(c.format, AsStated(c.colour), expected);
  ASSERT_GT(WorstDifference(stored, expected), 8) << "the case changes too little to show a fault";
  EXPECT_LE(WorstDifference(converted, expected), 1);
  if (channels % 2 == 0) {
    for (size_t i = channels - 1; i < converted.size(); i += channels) ASSERT_EQ(converted[i], stored[i]);
  }
}

INSTANTIATE_TEST_SUITE_P(Descriptions, ConvertedColourTest, testing::ValuesIn(kConverted),
                         [](const auto& info) { return std::string(info.param.name); });

struct KeptCase {
  const char* name;
  PixelFormat format;
  ColourDescription colour;
};

const KeptCase kKept[] = {
    {"Default", PixelFormat::kRgb8, {}},
    {"Pq", PixelFormat::kRgb8, Bt2020(Transferring(Transfer::kPq))},
    {"Hlg", PixelFormat::kRgba8, Bt2020(Transferring(Transfer::kHlg))},
    {"GammaOfSrgb", PixelFormat::kRgb8, Power(1 / 0.45455, 1 / 0.45455, 1 / 0.45455)},
    {"GammaNearSrgb", PixelFormat::kRgb8, Power(1 / 0.45, 1 / 0.46, 2.2)},
    {"SrgbPrimariesWithinTolerance", PixelFormat::kRgb8,
     WithPrimaries({}, {0.3127, 0.3291}, {0.6400, 0.3300}, {0.3000, 0.6000}, {0.1500, 0.0600})},
    {"UnusableGammas", PixelFormat::kRgb8, Power(0, -1, std::numeric_limits<double>::quiet_NaN())},
    {"CollinearPrimaries", PixelFormat::kRgb8, WithPrimaries({}, kD65, {0.6, 0.3}, {0.4, 0.2}, {0.2, 0.1})},
    {"WhiteOutsidePrimaries", PixelFormat::kRgb8,
     WithPrimaries({}, {0.05, 0.8}, {0.64, 0.33}, {0.30, 0.60}, {0.15, 0.06})},
    {"ZeroPrimaries", PixelFormat::kRgb8, WithPrimaries({}, {}, {}, {}, {})},
    {"GreyIgnoresPrimaries", PixelFormat::kGray8, DisplayP3()},
};

void PrintTo(const KeptCase& c, std::ostream* os) { *os << c.name; }

class KeptColourTest : public testing::TestWithParam<KeptCase> {};

// Descriptions that change nothing that shows, or that describe no display, or HDR, get no adapter at all.
TEST_P(KeptColourTest, GetsNoAdapter) {
  const KeptCase& c = GetParam();
  std::unique_ptr<codecs::ImageDecoder> decoder =
      std::make_unique<StatedDecoder>(c.format, c.colour, TestPixels(c.format, 4));
  codecs::ImageDecoder* original = decoder.get();
  EXPECT_FALSE(codecs::NeedsColourConversion(decoder->metadata(), c.format));
  ASSERT_EQ(codecs::ConvertColourToSrgb(decoder), CodecError::kNone);
  EXPECT_EQ(decoder.get(), original);
}

INSTANTIATE_TEST_SUITE_P(Descriptions, KeptColourTest, testing::ValuesIn(kKept),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ColourAdapter, KeepsSamplesThatCarryAProfile) {
  auto stated =
      std::make_unique<StatedDecoder>(PixelFormat::kRgb8, DisplayP3(), TestPixels(PixelFormat::kRgb8, 5));
  stated->SetIcc(SerialiseProfile(cmsCreate_sRGBProfile()));
  std::unique_ptr<codecs::ImageDecoder> decoder = std::move(stated);
  codecs::ImageDecoder* original = decoder.get();
  ASSERT_EQ(codecs::ConvertColourToSrgb(decoder), CodecError::kNone);
  EXPECT_EQ(decoder.get(), original);
}

TEST(ColourAdapter, OffersRowsOnlyAndDescribesSrgb) {
  std::unique_ptr<codecs::ImageDecoder> decoder =
      std::make_unique<StatedDecoder>(PixelFormat::kRgb8, DisplayP3(), TestPixels(PixelFormat::kRgb8, 6));
  ASSERT_EQ(codecs::ConvertColourToSrgb(decoder), CodecError::kNone);
  EXPECT_FALSE(decoder->ProvidesYcbcr420());
  EXPECT_EQ(decoder->WriteJpegDirectly(-1, codecs::JpegSettings{}), CodecError::kUnsupported);
  EXPECT_FALSE(codecs::NeedsColourConversion(decoder->metadata(), PixelFormat::kRgb8));
  EXPECT_FALSE(decoder->metadata().colour.hasPrimaries);
  EXPECT_EQ(decoder->metadata().exif, (Bytes{'M', 'M', 0, 42}));
}

TEST(ColourAdapter, PassesTheDecodersErrorOn) {
  auto stated = std::make_unique<StatedDecoder>(PixelFormat::kRgba8, Power(1, 1, 1),
                                                TestPixels(PixelFormat::kRgba8, 7));
  stated->FailAt(5);
  std::unique_ptr<codecs::ImageDecoder> decoder = std::move(stated);
  ASSERT_EQ(codecs::ConvertColourToSrgb(decoder), CodecError::kNone);
  Bytes rows(size_t{kWidth} * 4 * 4);
  EXPECT_EQ(decoder->ReadRows(rows.data(), 4), CodecError::kNone);
  EXPECT_EQ(decoder->ReadRows(rows.data(), 4), CodecError::kTruncated);
}

// ---- Files through the registry ----

void PutBe32(Bytes& out, uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(value >> shift));
}

// A chunk of `type` holding `values` as big-endian 32-bit numbers, or `raw` bytes.
Bytes Chunk(const char* type, std::initializer_list<uint32_t> values, const Bytes& raw = {}) {
  Bytes data = raw;
  for (uint32_t value : values) PutBe32(data, value);
  Bytes chunk;
  PutBe32(chunk, static_cast<uint32_t>(data.size()));
  chunk.insert(chunk.end(), type, type + 4);
  chunk.insert(chunk.end(), data.begin(), data.end());
  PutBe32(chunk, static_cast<uint32_t>(crc32(0, chunk.data() + 4, static_cast<uInt>(chunk.size() - 4))));
  return chunk;
}

// A PNG of `rows` encoded by libspng, `setUp` given the encoder first, with `chunks` placed directly after
// the header.
Bytes MakePng(uint8_t colorType, const Bytes& rows, const std::vector<Bytes>& chunks,
              const std::function<void(spng_ctx*)>& setUp = {}) {
  spng_ctx* ctx = spng_ctx_new(SPNG_CTX_ENCODER);
  spng_set_option(ctx, SPNG_ENCODE_TO_BUFFER, 1);
  spng_ihdr ihdr{kWidth, kHeight, 8, colorType, 0, 0, 0};
  spng_set_ihdr(ctx, &ihdr);
  if (setUp) setUp(ctx);
  EXPECT_EQ(spng_encode_image(ctx, rows.data(), rows.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE), 0);
  size_t length = 0;
  int error = 0;
  auto* buffer = static_cast<uint8_t*>(spng_get_png_buffer(ctx, &length, &error));
  Bytes png(buffer, buffer + length);
  free(buffer);
  spng_ctx_free(ctx);
  size_t afterHeader = 8 + 25;
  for (auto it = chunks.rbegin(); it != chunks.rend(); ++it) {
    png.insert(png.begin() + static_cast<std::ptrdiff_t>(afterHeader), it->begin(), it->end());
  }
  return png;
}

PixelFormat FormatOf(uint8_t colorType) {
  switch (colorType) {
    case SPNG_COLOR_TYPE_GRAYSCALE: return PixelFormat::kGray8;
    case SPNG_COLOR_TYPE_TRUECOLOR_ALPHA: return PixelFormat::kRgba8;
    default: return PixelFormat::kRgb8;
  }
}

// Decodes `file` through the registry, expecting the picture's samples as stored (the format's own decoder)
// converted as the reference shows `stated`, and a change from the stored samples exactly when `converted`.
void ExpectShownAsReference(const Bytes& file, OpenFunction open, const StatedColour& stated,
                            bool converted) {
  ASSERT_EQ(!testing_support::ShowsAsStored(stated), converted) << "the reference reads the case otherwise";
  Decoded stored = DecodeBytes(file, open, 3), shown = DecodeBytes(file, codecs::OpenDecoder, 3);
  ASSERT_TRUE(stored.ok());
  ASSERT_TRUE(shown.ok());
  EXPECT_EQ(shown.info.format, stored.info.format);
  Bytes expected = stored.pixels;
  ShowInSrgb(stored.info.format, stated, expected);
  EXPECT_LE(WorstDifference(shown.pixels, expected), 1);
  EXPECT_EQ(shown.pixels != stored.pixels, converted);
}

// cHRM as the file stores it: white, red, green, blue, x then y, times 100000.
Bytes Chrm(std::initializer_list<uint32_t> values) { return Chunk("cHRM", values); }
Bytes Gama(uint32_t value) { return Chunk("gAMA", {value}); }
const Bytes kWideChrm = Chrm({31270, 32900, 70800, 29200, 17000, 79700, 13100, 4600});

struct PngCase {
  const char* name;
  uint8_t colorType;
  std::vector<Bytes> chunks;
  bool converted;
};

const PngCase kPngCases[] = {
    {"GammaOne", SPNG_COLOR_TYPE_TRUECOLOR, {Gama(100000)}, true},
    {"GammaOneGrey", SPNG_COLOR_TYPE_GRAYSCALE, {Gama(100000)}, true},
    {"GammaOneAlpha", SPNG_COLOR_TYPE_TRUECOLOR_ALPHA, {Gama(100000)}, true},
    {"GammaOfSrgb", SPNG_COLOR_TYPE_TRUECOLOR, {Gama(45455)}, false},
    {"WideChromaticitiesSrgbGamma", SPNG_COLOR_TYPE_TRUECOLOR, {kWideChrm, Gama(45455)}, true},
    {"WideChromaticitiesGammaOne", SPNG_COLOR_TYPE_TRUECOLOR, {Gama(100000), kWideChrm}, true},
    {"ChromaticitiesAlone", SPNG_COLOR_TYPE_TRUECOLOR, {kWideChrm}, true},
    {"SrgbChromaticities",
     SPNG_COLOR_TYPE_TRUECOLOR,
     {Chrm({31270, 32900, 64000, 33000, 30000, 60000, 15000, 6000}), Gama(45455)},
     false},
    {"SrgbChunkWins", SPNG_COLOR_TYPE_TRUECOLOR, {Chunk("sRGB", {}, {0}), kWideChrm, Gama(100000)}, false},
    {"GammaZeroIgnored", SPNG_COLOR_TYPE_TRUECOLOR, {Gama(0)}, false},
    {"ChromaticitiesWithoutMatrixIgnored",
     SPNG_COLOR_TYPE_TRUECOLOR,
     {Chrm({31270, 32900, 0, 0, 0, 0, 0, 0}), Gama(100000)},
     true},
};

void PrintTo(const PngCase& c, std::ostream* os) { *os << c.name; }

class PngColourTest : public testing::TestWithParam<PngCase> {};

TEST_P(PngColourTest, ShowsAsTheReference) {
  const PngCase& c = GetParam();
  Bytes png = MakePng(c.colorType, TestPixels(FormatOf(c.colorType), 11), c.chunks);
  ExpectShownAsReference(png, codecs::OpenPng, testing_support::PngStatedColour(png), c.converted);
}

INSTANTIATE_TEST_SUITE_P(Chunks, PngColourTest, testing::ValuesIn(kPngCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PngColour, CarriesAProfileAndKeepsTheSamples) {
  Bytes profile = SerialiseProfile(cmsCreate_sRGBProfile());
  Bytes rows = TestPixels(PixelFormat::kRgb8, 8);
  Bytes png = MakePng(SPNG_COLOR_TYPE_TRUECOLOR, rows, {Gama(100000)}, [&](spng_ctx* ctx) {
    spng_iccp iccp{};
    std::strcpy(iccp.profile_name, "test");
    iccp.profile_len = profile.size();
    iccp.profile = reinterpret_cast<char*>(profile.data());
    EXPECT_EQ(spng_set_iccp(ctx, &iccp), 0);
  });
  Decoded decoded = DecodeBytes(png, codecs::OpenDecoder, 3);
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ(decoded.metadata.icc, profile);
  EXPECT_EQ(decoded.pixels, rows);
}

// PngSuite's gamma and chromaticity files, read as the reference reads them.
TEST(PngColour, ShowsTheCorpusGammaFilesAsTheReference) {
  std::filesystem::path folder = CorpusDir() / "png";
  if (!std::filesystem::exists(folder / "MANIFEST.tsv")) GTEST_SKIP() << "no corpus at " << folder;
  for (const char* name : {"g03n0g16", "g03n2c08", "g03n3p04", "g04n0g16", "g04n2c08", "g04n3p04", "g05n0g16",
                           "g05n2c08", "g05n3p04", "g07n0g16", "g07n2c08", "g07n3p04", "g10n0g16", "g10n2c08",
                           "g10n3p04", "g25n0g16", "g25n2c08", "g25n3p04", "ccwn2c08", "ccwn3p08"}) {
    SCOPED_TRACE(name);
    Bytes png = testing_support::ReadFileBytes(folder / (std::string(name) + ".png"));
    bool nearSrgb = std::string(name).rfind("g04", 0) == 0;  // gamma 0.45
    ExpectShownAsReference(png, codecs::OpenPng, testing_support::PngStatedColour(png), !nearSrgb);
  }
}

// ---- Bitmaps ----

void PutLe32(Bytes& out, uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<uint8_t>(value >> shift));
}

constexpr uint32_t kCalibrated = 0;
constexpr uint32_t kLinked = 0x4C494E4B;  // 'LINK'
constexpr uint32_t kSrgbSpace = 0x73524742;

// A 24-bit bitmap with a V4 (108-byte) or V5 (124-byte) header of colour space `space`, its nine endpoint
// values (2.30 fixed point) and three gammas (16.16); a V5 header's profile data, when given, follows the
// pixels.
Bytes MakeBmp(uint32_t headerSize, uint32_t space, const std::array<double, 9>& endpoints,
              const std::array<double, 3>& gammas, const std::string& profileData = {}) {
  uint32_t stride = (kWidth * 3 + 3) / 4 * 4;
  uint32_t dataStart = 14 + headerSize;
  uint32_t profileStart = dataStart + stride * kHeight;
  Bytes bmp = {'B', 'M'};
  PutLe32(bmp, profileStart + static_cast<uint32_t>(profileData.size()));
  PutLe32(bmp, 0);
  PutLe32(bmp, dataStart);
  for (uint32_t value : {headerSize, kWidth, kHeight}) PutLe32(bmp, value);
  PutLe32(bmp, 1 | 24 << 16);  // planes, bits a pixel
  for (uint32_t value : {0u, stride * kHeight, 2835u, 2835u, 0u, 0u}) PutLe32(bmp, value);
  for (uint32_t mask : {0xFF0000u, 0xFF00u, 0xFFu, 0u}) PutLe32(bmp, mask);
  PutLe32(bmp, space);
  for (double e : endpoints) PutLe32(bmp, static_cast<uint32_t>(std::lround(e * (1 << 30))));
  for (double g : gammas) PutLe32(bmp, static_cast<uint32_t>(std::lround(g * 65536)));
  if (headerSize == 124) {
    for (uint32_t value : {4u, profileData.empty() ? 0 : profileStart - 14, uint32_t(profileData.size()), 0u})
      PutLe32(bmp, value);
  }
  std::mt19937 random(13);
  for (uint32_t i = 0; i < stride * kHeight; ++i) bmp.push_back(static_cast<uint8_t>(random()));
  bmp.insert(bmp.end(), profileData.begin(), profileData.end());
  return bmp;
}

// Display P3's primaries as CIE XYZ of each endpoint (as some writers fill them) and as xyz (as others do).
constexpr std::array<double, 9> kP3Xyz = {0.4866, 0.2290, 0.0,    0.2657, 0.6917,
                                          0.0451, 0.1982, 0.0793, 1.0439};
constexpr std::array<double, 9> kP3xyz = {0.680, 0.320, 0.0, 0.265, 0.690, 0.045, 0.150, 0.060, 0.790};

struct BmpCase {
  const char* name;
  uint32_t headerSize;
  uint32_t space;
  std::array<double, 9> endpoints;
  std::array<double, 3> gammas;
  bool converted;
};

const BmpCase kBmpCases[] = {
    {"V4CalibratedXyzEndpoints", 108, kCalibrated, kP3Xyz, {2.2, 2.2, 2.2}, true},
    {"V5CalibratedChromaticityEndpoints", 124, kCalibrated, kP3xyz, {1.8, 1.8, 1.8}, true},
    {"V5CalibratedGammaOnly", 124, kCalibrated, {}, {1.0, 1.0, 1.0}, true},
    {"V4CalibratedAllZero", 108, kCalibrated, {}, {0, 0, 0}, false},
    {"V5SrgbIgnoresEndpoints", 124, kSrgbSpace, kP3xyz, {1.0, 1.0, 1.0}, false},
};

void PrintTo(const BmpCase& c, std::ostream* os) { *os << c.name; }

class BmpColourTest : public testing::TestWithParam<BmpCase> {};

TEST_P(BmpColourTest, ShowsAsTheReference) {
  const BmpCase& c = GetParam();
  Bytes bmp = MakeBmp(c.headerSize, c.space, c.endpoints, c.gammas);
  ExpectShownAsReference(bmp, codecs::OpenBmp, testing_support::BmpStatedColour(bmp), c.converted);
}

INSTANTIATE_TEST_SUITE_P(Headers, BmpColourTest, testing::ValuesIn(kBmpCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A linked profile names a file; the name here is of a real profile that would change the colours, and
// the bitmap must still read as stored, with no profile carried.
TEST(BmpColour, NeverOpensALinkedProfile) {
  TempDir scratch;
  std::filesystem::path linked = scratch / "linked.icc";
  cmsToneCurve* linear = cmsBuildGamma(nullptr, 1.0);
  cmsToneCurve* curves[] = {linear, linear, linear};
  cmsCIExyY white{0.3127, 0.3290, 1};
  cmsCIExyYTRIPLE primaries{{0.68, 0.32, 1}, {0.265, 0.69, 1}, {0.15, 0.06, 1}};
  testing_support::WriteFileBytes(linked, SerialiseProfile(cmsCreateRGBProfile(&white, &primaries, curves)));
  cmsFreeToneCurve(linear);
  std::string name = linked.string();
  name.push_back('\0');
  Bytes bmp = MakeBmp(124, kLinked, kP3xyz, {1.0, 1.0, 1.0}, name);
  ExpectShownAsReference(bmp, codecs::OpenBmp, StatedColour{}, false);
  EXPECT_TRUE(DecodeBytes(bmp, codecs::OpenDecoder).metadata.icc.empty());
}

TEST(BmpColour, ShowsTheCorpusCalibratedFileAsTheReference) {
  std::filesystem::path path = CorpusDir() / "bmp" / "g" / "pal8v4.bmp";
  if (!std::filesystem::exists(path)) GTEST_SKIP() << "no corpus file " << path;
  Bytes bmp = testing_support::ReadFileBytes(path);
  // sRGB's primaries with a gamma of 2.2: shown as stored.
  ExpectShownAsReference(bmp, codecs::OpenBmp, testing_support::BmpStatedColour(bmp), false);
}

}  // namespace
