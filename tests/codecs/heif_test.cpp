// Tests of the HEIF decoder on HEIC and AVIF files made with libheif's encoders at test time.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <libheif/heif.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <optional>
#include <thread>

#include "decoder_test_util.h"
#include "decoders.h"
#include "exif.h"

// x265, which only makes the fixtures here, keeps a few blocks until the process ends; LeakSanitizer asks
// this hook (when it is linked in) what to overlook.
extern "C" const char* __lsan_default_suppressions() { return "leak:libx265.so\n"; }

namespace {

using namespace codec_testing;

struct HeifFixture {
  const char* name;
  heif_compression_format format = heif_compression_HEVC;
  uint32_t width = 64, height = 48;
  bool alpha = false;
  heif_orientation orientation = heif_orientation_normal;
  Bytes exif = {};  // handed to libheif as is
  Bytes icc = {};
  // The colour box written: -1 leaves libheif's own (BT.601 matrix, full range, no primaries stated).
  int matrix = -1;
  bool fullRange = true;
  int primaries = 2, transfer = 2;
  const char* chroma = nullptr;  // the encoder's chroma parameter ("444"), when not its default
};

// The encoders and decoders are libheif plugins, registered by heif_init.
class HeifLibrary : public testing::Environment {
 public:
  void SetUp() override { ASSERT_EQ(heif_init(nullptr).code, heif_error_Ok); }
  void TearDown() override { heif_deinit(); }
};
[[maybe_unused]] testing::Environment* const kHeifLibrary =
    testing::AddGlobalTestEnvironment(new HeifLibrary);

// Blocks of strong colours that survive lossy coding and show at once which way the picture is turned.
void PatternPixel(uint32_t x, uint32_t y, uint8_t* rgba) {
  static constexpr uint8_t kColours[6][3] = {{220, 30, 30},  {30, 200, 40},  {40, 50, 210},
                                             {230, 220, 40}, {20, 200, 210}, {240, 240, 240}};
  const uint8_t* colour = kColours[(x / 8 + 2 * (y / 8)) % 6];
  std::memcpy(rgba, colour, 3);
  rgba[3] = uint8_t(x < 16 ? 0 : x < 32 ? 128 : 255);
}

bool HaveCodecs(heif_compression_format format) {
  return heif_have_decoder_for_format(format) && heif_have_encoder_for_format(format);
}

bool WriteHeif(const HeifFixture& fixture, const std::filesystem::path& path) {
  heif_context* context = heif_context_alloc();
  heif_encoder* encoder = nullptr;
  bool ok = heif_context_get_encoder_for_format(context, fixture.format, &encoder).code == heif_error_Ok;
  heif_image* image = nullptr;
  if (ok) {
    heif_encoder_set_logging_level(encoder, 0);
    heif_encoder_set_lossy_quality(encoder, 92);
    if (fixture.chroma) heif_encoder_set_parameter_string(encoder, "chroma", fixture.chroma);
    heif_chroma chroma = fixture.alpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB;
    ok = heif_image_create(int(fixture.width), int(fixture.height), heif_colorspace_RGB, chroma, &image)
                 .code == heif_error_Ok &&
         heif_image_add_plane(image, heif_channel_interleaved, int(fixture.width), int(fixture.height), 8)
                 .code == heif_error_Ok;
  }
  if (ok) {
    int stride = 0;
    uint8_t* plane = heif_image_get_plane(image, heif_channel_interleaved, &stride);
    int channels = fixture.alpha ? 4 : 3;
    for (uint32_t y = 0; y < fixture.height; ++y) {
      for (uint32_t x = 0; x < fixture.width; ++x) {
        uint8_t rgba[4];
        PatternPixel(x, y, rgba);
        std::memcpy(plane + size_t(y) * stride + x * channels, rgba, channels);
      }
    }
    if (!fixture.icc.empty()) {
      heif_image_set_raw_color_profile(image, "prof", fixture.icc.data(), fixture.icc.size());
    }
    heif_encoding_options* options = heif_encoding_options_alloc();
    options->image_orientation = fixture.orientation;
    heif_color_profile_nclx* nclx = heif_nclx_color_profile_alloc();
    if (fixture.matrix >= 0) {
      heif_nclx_color_profile_set_matrix_coefficients(nclx, uint16_t(fixture.matrix));
      heif_nclx_color_profile_set_color_primaries(nclx, uint16_t(fixture.primaries));
      heif_nclx_color_profile_set_transfer_characteristics(nclx, uint16_t(fixture.transfer));
      nclx->full_range_flag = fixture.fullRange;
      options->output_nclx_profile = nclx;
      heif_image_set_nclx_color_profile(image, nclx);
      options->save_two_colr_boxes_when_ICC_and_nclx_available = 1;
    }
    heif_image_handle* handle = nullptr;
    ok = heif_context_encode_image(context, image, encoder, options, &handle).code == heif_error_Ok;
    heif_encoding_options_free(options);
    heif_nclx_color_profile_free(nclx);
    if (ok && !fixture.exif.empty()) {
      ok = heif_context_add_exif_metadata(context, handle, fixture.exif.data(), int(fixture.exif.size()))
               .code == heif_error_Ok;
    }
    if (handle) heif_image_handle_release(handle);
    ok = ok && heif_context_write_to_file(context, path.c_str()).code == heif_error_Ok;
  }
  if (image) heif_image_release(image);
  if (encoder) heif_encoder_release(encoder);
  heif_context_free(context);
  return ok;
}

// Where output pixel (x, y) comes from in the picture as encoded, for each EXIF-numbered orientation.
std::pair<uint32_t, uint32_t> StoredPosition(int orientation, uint32_t x, uint32_t y, uint32_t storedWidth,
                                             uint32_t storedHeight) {
  uint32_t lastX = storedWidth - 1, lastY = storedHeight - 1;
  switch (orientation) {
    case 2: return {lastX - x, y};
    case 3: return {lastX - x, lastY - y};
    case 4: return {x, lastY - y};
    case 5: return {y, x};
    case 6: return {y, lastY - x};
    case 7: return {lastX - y, lastY - x};
    case 8: return {lastX - y, x};
    default: return {x, y};
  }
}

// The pattern as a viewer should show it, flattened over white.
Raster ExpectedFlattened(const HeifFixture& fixture) {
  bool transposed = fixture.orientation >= heif_orientation_flip_vertically + 1;
  Raster raster{
      transposed ? fixture.height : fixture.width, transposed ? fixture.width : fixture.height, 3, {}};
  for (uint32_t y = 0; y < raster.height; ++y) {
    for (uint32_t x = 0; x < raster.width; ++x) {
      auto [sx, sy] = StoredPosition(fixture.orientation, x, y, fixture.width, fixture.height);
      uint8_t rgba[4];
      PatternPixel(sx, sy, rgba);
      int alpha = fixture.alpha ? rgba[3] : 255;
      for (int c = 0; c < 3; ++c) raster.pixels.push_back(OverWhite(rgba[c], alpha));
    }
  }
  return raster;
}

// Lossy coding of flat blocks keeps well above this; a turned or mirrored picture falls far below it.
constexpr double kMinimumPsnr = 30;

class HeifFixtureTest : public testing::TestWithParam<HeifFixture> {};

TEST_P(HeifFixtureTest, DecodesThePictureTurnedAsTheFileSays) {
  const HeifFixture& fixture = GetParam();
  if (!HaveCodecs(fixture.format)) GTEST_SKIP() << "libheif here lacks an encoder or decoder for this format";
  TempDir dir;
  auto path = dir / "fixture.heif";
  ASSERT_TRUE(WriteHeif(fixture, path));
  ASSERT_TRUE(codecs::SniffHeif(testing_support::ReadFileBytes(path)));

  Decoded decoded = DecodeQuietly(path, codecs::OpenHeif);
  ASSERT_EQ(decoded.error, CodecError::kNone);
  Raster expected = ExpectedFlattened(fixture);
  ASSERT_EQ(decoded.info.width, expected.width);
  ASSERT_EQ(decoded.info.height, expected.height);
  ASSERT_EQ(decoded.info.format, fixture.alpha ? PixelFormat::kRgba8 : PixelFormat::kRgb8);
  Raster ours = Flatten(decoded);
  EXPECT_GT(testing_support::Compare(ours, expected).psnr, kMinimumPsnr);

  // The oracle reads HEIF through libheif too, but drops alpha, and would turn by both the boxes and the EXIF
  // tag; it judges the plain opaque pictures.
  if (!fixture.alpha && fixture.orientation == heif_orientation_normal && fixture.exif.empty() &&
      testing_support::OracleAvailable()) {
    auto oracle = testing_support::DecodeWithOracle(path);
    ASSERT_TRUE(oracle.has_value());
    EXPECT_LE(testing_support::Compare(ours, *oracle).maxAbsolute, 2);
  }
}

std::vector<HeifFixture> Fixtures() {
  std::vector<HeifFixture> fixtures = {
      {.name = "heic_rgb"},
      {.name = "heic_plain", .width = 96, .height = 64},
      {.name = "heic_odd_size", .width = 37, .height = 23},
      {.name = "heic_alpha", .alpha = true},
      {.name = "avif_rgb", .format = heif_compression_AV1},
      {.name = "avif_alpha", .format = heif_compression_AV1, .alpha = true},
      {.name = "avif_odd_size", .format = heif_compression_AV1, .width = 41, .height = 19},
  };
  static const char* kTurned[] = {"",
                                  "",
                                  "heic_mirrored",
                                  "heic_rotated_180",
                                  "heic_flipped",
                                  "heic_transposed",
                                  "heic_rotated_90_cw",
                                  "heic_transversed",
                                  "heic_rotated_270_cw"};
  for (int orientation = 2; orientation <= 8; ++orientation) {
    fixtures.push_back({.name = kTurned[orientation],
                        .width = 48,
                        .height = 32,
                        .orientation = heif_orientation(orientation)});
  }
  fixtures.push_back({.name = "avif_rotated_90_cw",
                      .format = heif_compression_AV1,
                      .width = 48,
                      .height = 32,
                      .orientation = heif_orientation_rotate_90_cw});
  return fixtures;
}

INSTANTIATE_TEST_SUITE_P(Encoded, HeifFixtureTest, testing::ValuesIn(Fixtures()),
                         [](const auto& info) { return std::string(info.param.name); });

Bytes SampleExif(uint16_t orientation, bool bigEndian) {
  // One IFD holding Orientation and an ASCII Make, so that the rest of the block can be checked unchanged.
  Bytes exif =
      bigEndian ? Bytes{'M', 'M', 0, 42, 0, 0, 0, 8, 0, 2} : Bytes{'I', 'I', 42, 0, 8, 0, 0, 0, 2, 0};
  auto put = [&](uint32_t value, int size) {
    for (int i = 0; i < size; ++i) exif.push_back(uint8_t(value >> (bigEndian ? 8 * (size - 1 - i) : 8 * i)));
  };
  put(0x010F, 2), put(2, 2), put(4, 4), exif.insert(exif.end(), {'A', 'B', 'C', 0});
  put(0x0112, 2), put(3, 2), put(1, 4), put(orientation, 2), put(0, 2);
  put(0, 4);
  return exif;
}

struct MetadataCase {
  const char* name;
  heif_compression_format format;
  bool bigEndian;
  bool exifMarker;  // the block handed to libheif starts with "Exif\0\0"
};

class HeifMetadataTest : public testing::TestWithParam<MetadataCase> {};

TEST_P(HeifMetadataTest, ResetsExifOrientationAndKeepsTheProfile) {
  const MetadataCase& meta = GetParam();
  if (!HaveCodecs(meta.format)) GTEST_SKIP() << "libheif here lacks this format";
  Bytes exif = SampleExif(6, meta.bigEndian);
  HeifFixture fixture{.name = meta.name,
                      .format = meta.format,
                      .width = 48,
                      .height = 32,
                      .orientation = heif_orientation_rotate_90_cw,
                      .exif = exif};
  if (meta.exifMarker) fixture.exif.insert(fixture.exif.begin(), {'E', 'x', 'i', 'f', 0, 0});
  fixture.icc.resize(420);
  for (size_t i = 0; i < fixture.icc.size(); ++i) fixture.icc[i] = uint8_t(i * 31 + 5);
  TempDir dir;
  ASSERT_TRUE(WriteHeif(fixture, dir / "meta.heif"));

  Decoded decoded = DecodeQuietly(dir / "meta.heif", codecs::OpenHeif);
  ASSERT_EQ(decoded.error, CodecError::kNone);
  EXPECT_EQ(decoded.metadata.icc, fixture.icc);
  ASSERT_EQ(decoded.metadata.exif.size(), exif.size());
  EXPECT_EQ(codecs::ExifOrientation(decoded.metadata.exif), 1);
  Bytes expectedExif = exif;
  ASSERT_TRUE(codecs::SetExifOrientation(expectedExif, 1));
  EXPECT_EQ(decoded.metadata.exif, expectedExif);
  // The pixels were turned by the file's own boxes, once.
  EXPECT_EQ(decoded.info.width, 32u);
  EXPECT_GT(testing_support::Compare(Flatten(decoded), ExpectedFlattened(fixture)).psnr, kMinimumPsnr);
}

INSTANTIATE_TEST_SUITE_P(Blocks, HeifMetadataTest,
                         testing::ValuesIn(std::vector<MetadataCase>{
                             {"heic_little_endian", heif_compression_HEVC, false, false},
                             {"heic_big_endian", heif_compression_HEVC, true, false},
                             {"heic_exif_marker", heif_compression_HEVC, false, true},
                             {"avif_big_endian", heif_compression_AV1, true, false},
                         }),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(HeifDecoder, NoProfileAndNoExifLeaveMetadataEmpty) {
  if (!HaveCodecs(heif_compression_HEVC)) GTEST_SKIP() << "libheif here lacks HEVC";
  TempDir dir;
  ASSERT_TRUE(WriteHeif({.name = "bare"}, dir / "bare.heic"));
  Decoded decoded = DecodeQuietly(dir / "bare.heic", codecs::OpenHeif);
  ASSERT_EQ(decoded.error, CodecError::kNone);
  EXPECT_TRUE(decoded.metadata.exif.empty());
  EXPECT_TRUE(decoded.metadata.icc.empty());
}

class HeifTruncationTest : public testing::TestWithParam<std::tuple<heif_compression_format, double>> {};

TEST_P(HeifTruncationTest, CutShortFilesAreRefused) {
  auto [format, share] = GetParam();
  if (!HaveCodecs(format)) GTEST_SKIP() << "libheif here lacks this format";
  TempDir dir;
  ASSERT_TRUE(
      WriteHeif({.name = "cut", .format = format, .width = 96, .height = 64, .alpha = true}, dir / "w.heif"));
  Bytes file = testing_support::ReadFileBytes(dir / "w.heif");
  size_t keep = share < 0 ? size_t(-share) : std::min(file.size() - 1, size_t(double(file.size()) * share));
  file.resize(keep);
  testing_support::WriteFileBytes(dir / "cut.heif", file);
  Decoded decoded = DecodeQuietly(dir / "cut.heif", codecs::OpenHeif);
  EXPECT_EQ(decoded.error, CodecError::kTruncated) << keep << " bytes kept";
}

INSTANTIATE_TEST_SUITE_P(Cuts, HeifTruncationTest,
                         testing::Combine(testing::Values(heif_compression_HEVC, heif_compression_AV1),
                                          testing::Values(-16.0, -40.0, -200.0, 0.5, 0.8, 0.97, 1.0)),
                         [](const auto& info) {
                           double share = std::get<1>(info.param);
                           std::string cut = share < 0 ? std::to_string(int(-share)) + "_bytes"
                                                       : std::to_string(int(share * 100)) + "_percent";
                           return std::string(std::get<0>(info.param) == heif_compression_AV1 ? "avif_"
                                                                                              : "heic_") +
                                  cut;
                         });

Bytes Ftyp(const char* major, std::vector<const char*> compatible) {
  Bytes box = {0, 0, 0, uint8_t(16 + 4 * compatible.size()), 'f', 't', 'y', 'p'};
  box.reserve(16 + 4 * compatible.size());  // GCC 12 misreads insert's growth path as overflowing
  box.insert(box.end(), major, major + 4);
  box.insert(box.end(), {0, 0, 0, 0});
  for (const char* brand : compatible) box.insert(box.end(), brand, brand + 4);
  return box;
}

TEST(HeifDecoder, SniffsHeifAndAvifBrandsOnly) {
  EXPECT_TRUE(codecs::SniffHeif(Ftyp("heic", {"mif1", "heic"})));
  EXPECT_TRUE(codecs::SniffHeif(Ftyp("avif", {"mif1", "miaf"})));
  EXPECT_TRUE(codecs::SniffHeif(Ftyp("mif1", {"heic"})));
  EXPECT_TRUE(codecs::SniffHeif(Ftyp("msf1", {})));
  EXPECT_TRUE(codecs::SniffHeif(Ftyp("heix", {})));
  EXPECT_TRUE(codecs::SniffHeif(Ftyp("miaf", {"avif"})));
  EXPECT_FALSE(codecs::SniffHeif(Ftyp("isom", {"iso2", "mp41"})));
  EXPECT_FALSE(codecs::SniffHeif(Ftyp("crx ", {"crx "})));
  Bytes wrongBox = Ftyp("heic", {});
  wrongBox[4] = 'm';
  EXPECT_FALSE(codecs::SniffHeif(wrongBox));
  EXPECT_FALSE(codecs::SniffHeif(Bytes{0, 0, 0, 16, 'f', 't', 'y', 'p'}));
}

class HeifStreamSizeTest : public testing::TestWithParam<heif_compression_format> {};

// A decoder takes memory for the frame a stream's parameter sets declare, so an item that says it is far
// smaller than its stream is refused before any decoder sees it; the same file as written converts.
TEST_P(HeifStreamSizeTest, AStreamLargerThanItsItemIsRefused) {
  if (!HaveCodecs(GetParam())) GTEST_SKIP() << "libheif here lacks this format";
  TempDir dir;
  ASSERT_TRUE(WriteHeif({.name = "size", .format = GetParam(), .width = 192, .height = 128}, dir / "w.heif"));
  EXPECT_EQ(DecodeQuietly(dir / "w.heif", codecs::OpenHeif).error, CodecError::kNone);
  Bytes file = testing_support::ReadFileBytes(dir / "w.heif");
  const uint8_t ispe[] = {'i', 's', 'p', 'e'};
  auto at = std::search(file.begin(), file.end(), std::begin(ispe), std::end(ispe));
  ASSERT_NE(at, file.end());
  // After the type, the version and flags, then the width and height, made 16 each.
  const size_t size = size_t(at - file.begin()) + 8;
  for (size_t i = 0; i < 8; ++i) file[size + i] = i % 4 == 3 ? 16 : 0;
  testing_support::WriteFileBytes(dir / "small.heif", file);
  EXPECT_EQ(DecodeQuietly(dir / "small.heif", codecs::OpenHeif).error, CodecError::kCorrupt);
}

INSTANTIATE_TEST_SUITE_P(Codecs, HeifStreamSizeTest,
                         testing::Values(heif_compression_HEVC, heif_compression_AV1), [](const auto& info) {
                           return std::string(info.param == heif_compression_AV1 ? "Avif" : "Heic");
                         });

TEST(HeifDecoder, RefusesAnFtypWithNothingAfterIt) {
  TempDir dir;
  testing_support::WriteFileBytes(dir / "empty.heic", Ftyp("heic", {"mif1", "heic"}));
  Decoded decoded = DecodeQuietly(dir / "empty.heic", codecs::OpenHeif);
  EXPECT_NE(decoded.error, CodecError::kNone);
}

// ---------------------------------------------------------------------------------------------------------
// The YCbCr road: the planes handed to the encoder must be the picture the RGB rows show, as full-range
// BT.601 4:2:0, whatever matrix, range, subsampling or layout the file has.

// The JPEG's YCbCr of RGB rows: BT.601 full range, each chroma sample the mean over its 2x2 block.
Ycbcr420 ReferenceYcbcr(const Decoded& rgb) {
  const uint32_t width = rgb.info.width, height = rgb.info.height;
  const uint32_t chromaWidth = (width + 1) / 2, chromaHeight = (height + 1) / 2;
  Ycbcr420 out{
      {width, height, 1, {}}, {chromaWidth, chromaHeight, 1, {}}, {chromaWidth, chromaHeight, 1, {}}};
  std::vector<double> cb(size_t(width) * height), cr(cb.size());
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      double r = rgb.at(x, y, 0), g = rgb.at(x, y, 1), b = rgb.at(x, y, 2);
      out.y.pixels.push_back(uint8_t(std::lround(0.299 * r + 0.587 * g + 0.114 * b)));
      cb[size_t(y) * width + x] = 128 - 0.168736 * r - 0.331264 * g + 0.5 * b;
      cr[size_t(y) * width + x] = 128 + 0.5 * r - 0.418688 * g - 0.081312 * b;
    }
  }
  for (uint32_t cy = 0; cy < chromaHeight; ++cy) {
    for (uint32_t cx = 0; cx < chromaWidth; ++cx) {
      double cbSum = 0, crSum = 0;
      int count = 0;
      for (uint32_t y = 2 * cy; y < std::min(height, 2 * cy + 2); ++y) {
        for (uint32_t x = 2 * cx; x < std::min(width, 2 * cx + 2); ++x, ++count) {
          cbSum += cb[size_t(y) * width + x], crSum += cr[size_t(y) * width + x];
        }
      }
      out.cb.pixels.push_back(uint8_t(std::clamp(std::lround(cbSum / count), 0l, 255l)));
      out.cr.pixels.push_back(uint8_t(std::clamp(std::lround(crSum / count), 0l, 255l)));
    }
  }
  return out;
}

struct YcbcrCase {
  const char* name;
  HeifFixture fixture;
};

class HeifYcbcrTest : public testing::TestWithParam<YcbcrCase> {};

// Two readings of one file, through RGB as the rows give it and through the planes, agree within what one
// more rounding and the chroma upsampling of the RGB road account for; a wrong matrix, range, plane or
// chroma position is off by tens.
void ExpectPlanesMatchRows(const std::filesystem::path& path) {
  Decoded rgb = DecodeQuietly(path, codecs::OpenHeif);
  ASSERT_EQ(rgb.error, CodecError::kNone);
  Ycbcr420 expected = ReferenceYcbcr(rgb);

  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  codecs::Source source(fd);
  std::unique_ptr<codecs::ImageDecoder> decoder;
  testing::internal::CaptureStderr();
  CodecError error = codecs::OpenHeif(source, {}, decoder);
  Ycbcr420 ours;
  if (error == CodecError::kNone) {
    ASSERT_TRUE(decoder->ProvidesYcbcr420());
    error = ReadYcbcrBands(*decoder, 6, ours);
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  ::close(fd);
  ASSERT_EQ(error, CodecError::kNone);
  EXPECT_GT(testing_support::Compare(ours.y, expected.y).psnr, 40);
  EXPECT_LE(testing_support::Compare(ours.y, expected.y).maxAbsolute, 12);
  EXPECT_GT(testing_support::Compare(ours.cb, expected.cb).psnr, 34);
  EXPECT_GT(testing_support::Compare(ours.cr, expected.cr).psnr, 34);
}

TEST_P(HeifYcbcrTest, PlanesMatchTheRgbRows) {
  const HeifFixture& fixture = GetParam().fixture;
  if (!HaveCodecs(fixture.format)) GTEST_SKIP() << "libheif here lacks this format";
  TempDir dir;
  auto path = dir / "fixture.heif";
  ASSERT_TRUE(WriteHeif(fixture, path));
  ExpectPlanesMatchRows(path);
}

std::vector<YcbcrCase> YcbcrCases() {
  return {
      // libheif wraps a picture whose height is no multiple of 64 in a one-tile grid.
      {"heic_plain", {.name = "heic", .height = 64}},
      {"heic_grid_odd_size", {.name = "grid", .width = 37, .height = 23}},
      {"heic_turned",
       {.name = "turned", .width = 48, .height = 32, .orientation = heif_orientation_rotate_90_cw}},
      {"heic_bt709_limited", {.name = "709", .width = 96, .height = 64, .matrix = 1, .fullRange = false}},
      {"heic_444", {.name = "444", .height = 64, .chroma = "444"}},
      {"avif_plain", {.name = "avif", .format = heif_compression_AV1}},
      {"avif_odd_size", {.name = "avif_odd", .format = heif_compression_AV1, .width = 41, .height = 19}},
      {"avif_bt2020_limited",
       {.name = "2020", .format = heif_compression_AV1, .matrix = 9, .fullRange = false}},
      {"avif_422", {.name = "422", .format = heif_compression_AV1, .chroma = "422"}},
      {"avif_444", {.name = "444", .format = heif_compression_AV1, .chroma = "444"}},
  };
}

INSTANTIATE_TEST_SUITE_P(Layouts, HeifYcbcrTest, testing::ValuesIn(YcbcrCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(HeifDecoder, AlphaTakesTheRgbRoad) {
  if (!HaveCodecs(heif_compression_HEVC)) GTEST_SKIP() << "libheif here lacks HEVC";
  TempDir dir;
  ASSERT_TRUE(WriteHeif({.name = "alpha", .alpha = true}, dir / "alpha.heic"));
  int fd = ::open((dir / "alpha.heic").c_str(), O_RDONLY | O_CLOEXEC);
  codecs::Source source(fd);
  std::unique_ptr<codecs::ImageDecoder> decoder;
  ASSERT_EQ(codecs::OpenHeif(source, {}, decoder), CodecError::kNone);
  EXPECT_FALSE(decoder->ProvidesYcbcr420());
  Bytes plane(64 * 2);
  codecs::Ycbcr420Band band{plane.data(), plane.data(), plane.data(), 64, 32};
  EXPECT_EQ(decoder->ReadYcbcr420(band, 2), CodecError::kUnsupported);
  ::close(fd);
}

// ---------------------------------------------------------------------------------------------------------
// Colour described by an nclx box without a profile.

// The primaries an nclx number names, in CIE xy: red, green, blue, white.
struct Primaries {
  codecs::Chromaticity red, green, blue, white;
};
constexpr codecs::Chromaticity kD65{0.3127, 0.3290};
constexpr Primaries kDisplayP3{{0.680, 0.320}, {0.265, 0.690}, {0.150, 0.060}, kD65};
constexpr Primaries kBt2020{{0.708, 0.292}, {0.170, 0.797}, {0.131, 0.046}, kD65};
constexpr Primaries kBt470bg{{0.64, 0.33}, {0.29, 0.60}, {0.15, 0.06}, kD65};

struct ColourCase {
  const char* name;
  int primaries, transfer;
  bool withProfile;
  std::optional<Primaries> expectedPrimaries;  // none: sRGB's, left unstated
  codecs::ColourDescription::Transfer expectedTransfer;
  double gamma = 0;
};

class HeifColourTest : public testing::TestWithParam<ColourCase> {};

TEST_P(HeifColourTest, DescribesTheColourBox) {
  const ColourCase& c = GetParam();
  if (!HaveCodecs(heif_compression_AV1)) GTEST_SKIP() << "libheif here lacks AV1";
  HeifFixture fixture{.name = c.name,
                      .format = heif_compression_AV1,
                      .matrix = 6,
                      .primaries = c.primaries,
                      .transfer = c.transfer};
  if (c.withProfile) fixture.icc = Bytes(300, 7);
  TempDir dir;
  ASSERT_TRUE(WriteHeif(fixture, dir / "colour.avif"));
  Decoded decoded = DecodeQuietly(dir / "colour.avif", codecs::OpenHeif);
  ASSERT_EQ(decoded.error, CodecError::kNone);
  const codecs::ColourDescription& colour = decoded.metadata.colour;
  EXPECT_EQ(decoded.metadata.icc.empty(), !c.withProfile);
  EXPECT_EQ(colour.transfer, c.expectedTransfer);
  if (c.expectedTransfer == codecs::ColourDescription::Transfer::kPower) {
    for (double gamma : colour.gamma) EXPECT_DOUBLE_EQ(gamma, c.gamma);
  }
  ASSERT_EQ(colour.hasPrimaries, c.expectedPrimaries.has_value());
  if (!c.expectedPrimaries) return;
  auto near = [](codecs::Chromaticity a, codecs::Chromaticity b) {
    return std::abs(a.x - b.x) < 1e-4 && std::abs(a.y - b.y) < 1e-4;
  };
  EXPECT_TRUE(near(colour.red, c.expectedPrimaries->red));
  EXPECT_TRUE(near(colour.green, c.expectedPrimaries->green));
  EXPECT_TRUE(near(colour.blue, c.expectedPrimaries->blue));
  EXPECT_TRUE(near(colour.white, c.expectedPrimaries->white));
}

using Transfer = codecs::ColourDescription::Transfer;

INSTANTIATE_TEST_SUITE_P(Boxes, HeifColourTest,
                         testing::ValuesIn(std::vector<ColourCase>{
                             {"display_p3", 12, 13, false, kDisplayP3, Transfer::kSrgb},
                             {"bt2020", 9, 14, false, kBt2020, Transfer::kRec709},
                             {"bt2100_pq", 9, 16, false, kBt2020, Transfer::kPq},
                             {"bt709_hlg", 1, 18, false, {}, Transfer::kHlg},
                             {"srgb", 1, 13, false, {}, Transfer::kSrgb},
                             {"bt709", 1, 1, false, {}, Transfer::kRec709},
                             {"gamma_22", 1, 4, false, {}, Transfer::kPower, 2.2},
                             {"gamma_28", 5, 5, false, kBt470bg, Transfer::kPower, 2.8},
                             {"linear", 1, 8, false, {}, Transfer::kPower, 1},
                             {"profile_wins", 12, 16, true, {}, Transfer::kSrgb},
                         }),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------------------
// libde265 and libdav1d print about damaged streams: every decode runs under the silencer the process lends.

// Counts the work run under it, and how much of it at once.
class CountingSilencer final : public codecs::StderrSilencer {
 public:
  void RunSilenced(void (*work)(void* context), void* context) const noexcept override {
    int now = ++running_;
    int most = mostAtOnce_.load();
    while (now > most && !mostAtOnce_.compare_exchange_weak(most, now)) {
    }
    ++calls_;
    work(context);
    --running_;
  }
  int calls() const { return calls_; }
  int mostAtOnce() const { return mostAtOnce_; }

 private:
  mutable std::atomic<int> running_{0}, mostAtOnce_{0}, calls_{0};
};

// Decodes `path` on `threads` threads at once, each with its own decoder, through the YCbCr road or the rows.
std::vector<CodecError> DecodeOnThreads(const std::filesystem::path& path, int threads, bool planes,
                                        const codecs::DecoderOptions& options) {
  std::vector<std::thread> workers;
  std::vector<CodecError> errors(threads, CodecError::kCorrupt);
  for (int i = 0; i < threads; ++i) {
    workers.emplace_back([&, i] {
      int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      codecs::Source source(fd);
      std::unique_ptr<codecs::ImageDecoder> decoder;
      errors[i] = codecs::OpenHeif(source, options, decoder);
      if (errors[i] == CodecError::kNone && planes) {
        Ycbcr420 read;
        errors[i] = ReadYcbcrBands(*decoder, 16, read);
      } else if (errors[i] == CodecError::kNone) {
        Bytes rows(size_t(decoder->info().width) * decoder->info().height * 4);
        errors[i] = decoder->ReadRows(rows.data(), decoder->info().height);
      }
      ::close(fd);
    });
  }
  for (std::thread& worker : workers) worker.join();
  return errors;
}

struct SilenceCase {
  const char* name;
  heif_compression_format format;
  bool alpha;   // alpha takes libheif's road; without it, the direct one
  bool planes;  // read as planes, else as rows
};

class HeifSilenceTest : public testing::TestWithParam<SilenceCase> {};

TEST_P(HeifSilenceTest, EveryDecodeRunsUnderTheLentSilencer) {
  const SilenceCase& c = GetParam();
  if (!HaveCodecs(c.format)) GTEST_SKIP() << "libheif here lacks this format";
  TempDir dir;
  ASSERT_TRUE(WriteHeif({.name = "silenced", .format = c.format, .height = 64, .alpha = c.alpha},
                        dir / "silenced.heif"));
  CountingSilencer silencer;
  codecs::DecoderOptions options;
  options.stderrSilencer = &silencer;
  for (CodecError error : DecodeOnThreads(dir / "silenced.heif", 4, c.planes, options))
    EXPECT_EQ(error, CodecError::kNone);
  EXPECT_EQ(silencer.calls(), 4);
  EXPECT_GE(silencer.mostAtOnce(), 1);
}

INSTANTIATE_TEST_SUITE_P(Roads, HeifSilenceTest,
                         testing::Values(SilenceCase{"HeicDirect", heif_compression_HEVC, false, true},
                                         SilenceCase{"AvifDirect", heif_compression_AV1, false, true},
                                         SilenceCase{"HeicThroughLibheif", heif_compression_HEVC, true,
                                                     false},
                                         SilenceCase{"HeicRows", heif_compression_HEVC, false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------------------
// Grids, as phones store photos: tiles coded one by one (by heif-enc, through make_heif_grid.py), laid out,
// cropped, turned and mirrored by the grid item.

struct GridCase {
  const char* name;
  std::vector<std::string> args;       // make_heif_grid.py's options
  uint32_t width = 230, height = 170;  // the picture: 4x3 tiles of 64, the last row and column cropped
};

// A photo-like picture and a grid of it, in `dir`; the grid's path.
std::filesystem::path MakeGrid(const TempDir& dir, const GridCase& grid, bool alpha = false) {
  auto master = dir / "master.png";
  std::vector<std::string> picture = {
      "-seed",          "7",     "-size", std::to_string(grid.width) + "x" + std::to_string(grid.height),
      "plasma:fractal", "-blur", "0x1"};
  if (alpha)
    picture.insert(picture.end(),
                   {"(", "+clone", "-fx", "0.2+0.8*i/w", ")", "-compose", "CopyOpacity", "-composite"});
  EXPECT_TRUE(testing_support::MakeWithOracle(picture, (alpha ? "png32:" : "png24:") + master.string()));
  std::vector<std::string> args = {"--tile", "64"};
  args.insert(args.end(), grid.args.begin(), grid.args.end());
  auto path = dir / "grid.heif";
  EXPECT_TRUE(testing_support::MakeHeifGrid(master, path, args)) << grid.name;
  return path;
}

bool HaveGridTools() {
  return std::filesystem::exists("/usr/bin/heif-enc") && testing_support::OracleAvailable();
}

// libheif's own reading of the picture as 4:2:0 YCbCr planes: the tiles assembled, cropped and turned by it.
std::optional<Ycbcr420> LibheifPlanes(const std::filesystem::path& path) {
  heif_context* context = heif_context_alloc();
  heif_image_handle* handle = nullptr;
  heif_image* image = nullptr;
  std::optional<Ycbcr420> planes;
  if (heif_context_read_from_file(context, path.c_str(), nullptr).code == heif_error_Ok &&
      heif_context_get_primary_image_handle(context, &handle).code == heif_error_Ok &&
      heif_decode_image(handle, &image, heif_colorspace_YCbCr, heif_chroma_420, nullptr).code ==
          heif_error_Ok) {
    planes.emplace();
    Raster* rasters[3] = {&planes->y, &planes->cb, &planes->cr};
    const heif_channel channels[3] = {heif_channel_Y, heif_channel_Cb, heif_channel_Cr};
    for (int c = 0; c < 3; ++c) {
      int stride = 0;
      const uint8_t* plane = heif_image_get_plane_readonly(image, channels[c], &stride);
      Raster& raster = *rasters[c];
      raster.width = uint32_t(heif_image_get_width(image, channels[c]));
      raster.height = uint32_t(heif_image_get_height(image, channels[c]));
      raster.channels = 1;
      for (uint32_t y = 0; y < raster.height; ++y)
        raster.pixels.insert(raster.pixels.end(), plane + size_t(y) * stride,
                             plane + size_t(y) * stride + raster.width);
    }
  }
  if (image) heif_image_release(image);
  if (handle) heif_image_handle_release(handle);
  heif_context_free(context);
  return planes;
}

class HeifGridTest : public testing::TestWithParam<GridCase> {};

// Full-range BT.601 4:2:0, the coding the JPEG has too: the planes handed to the encoder are libheif's own,
// sample for sample but for its plugin's odd level, however the grid is cropped, turned and mirrored (the
// mirror's axis as libheif reads it).
TEST_P(HeifGridTest, PlanesAreLibheifsOwn) {
  const GridCase& grid = GetParam();
  if (!HaveGridTools()) GTEST_SKIP() << "heif-enc or ImageMagick is not installed";
  const bool avif = std::find(grid.args.begin(), grid.args.end(), "--avif") != grid.args.end();
  if (!HaveCodecs(avif ? heif_compression_AV1 : heif_compression_HEVC)) GTEST_SKIP() << "libheif lacks it";
  TempDir dir;
  auto path = MakeGrid(dir, grid);
  std::optional<Ycbcr420> expected = LibheifPlanes(path);
  ASSERT_TRUE(expected.has_value());

  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  codecs::Source source(fd);
  std::unique_ptr<codecs::ImageDecoder> decoder;
  ASSERT_EQ(codecs::OpenHeif(source, {}, decoder), CodecError::kNone);
  ASSERT_TRUE(decoder->ProvidesYcbcr420());
  EXPECT_EQ(decoder->info().width, expected->y.width);
  EXPECT_EQ(decoder->info().height, expected->y.height);
  Ycbcr420 ours;
  ASSERT_EQ(ReadYcbcrBands(*decoder, 6, ours), CodecError::kNone);
  ::close(fd);
  // libheif's own HEVC plugin gives a sample a level apart now and then (a few a tile, dark ones): libde265
  // as the decoder here runs it, and libavcodec, agree with each other there. Anything else shows at once.
  for (auto [plane, reference] :
       {std::pair{&ours.y, &expected->y}, {&ours.cb, &expected->cb}, {&ours.cr, &expected->cr}}) {
    testing_support::Difference difference = testing_support::Compare(*plane, *reference);
    EXPECT_LE(difference.maxAbsolute, 1);
    EXPECT_LE(difference.meanAbsolute, 0.001);
  }
}

INSTANTIATE_TEST_SUITE_P(Layouts, HeifGridTest,
                         testing::ValuesIn(std::vector<GridCase>{
                             {"cropped", {}},
                             {"whole_tiles", {}, 256, 192},
                             {"one_row", {"--tile-size", "128x64"}, 250, 60},
                             {"one_column", {}, 60, 250},
                             {"rotated_90", {"--rotate", "90"}},
                             {"rotated_180", {"--rotate", "180"}},
                             {"rotated_270", {"--rotate", "270"}},
                             {"mirrored_axis_0", {"--mirror-axis", "0"}},
                             {"mirrored_axis_1", {"--mirror-axis", "1"}},
                             {"rotated_90_mirrored", {"--rotate", "90", "--mirror-axis", "1"}},
                             {"rotated_270_mirrored", {"--rotate", "270", "--mirror-axis", "0"}},
                             {"avif_cropped", {"--avif"}},
                             {"avif_rotated_90", {"--avif", "--rotate", "90"}},
                         }),
                         [](const auto& info) { return std::string(info.param.name); });

class HeifGridColourTest : public testing::TestWithParam<GridCase> {};

// Other codings of the tiles: the planes are the picture the RGB rows show, within a rounding.
TEST_P(HeifGridColourTest, PlanesMatchTheRgbRows) {
  if (!HaveGridTools()) GTEST_SKIP() << "heif-enc or ImageMagick is not installed";
  TempDir dir;
  ExpectPlanesMatchRows(MakeGrid(dir, GetParam()));
}

INSTANTIATE_TEST_SUITE_P(Codings, HeifGridColourTest,
                         testing::ValuesIn(std::vector<GridCase>{
                             // libheif turns a picture of odd size through RGB, not as planes.
                             {"odd_size_rotated_270", {"--rotate", "270"}, 229, 171},
                             {"odd_size_mirrored", {"--rotate", "180", "--mirror-axis", "1"}, 229, 171},
                             {"chroma_444", {"--chroma", "444"}},
                             {"bt709_limited", {"--matrix", "1", "--full-range", "0"}},
                             {"avif_422", {"--avif", "--chroma", "422"}},
                             {"avif_bt2020_limited_turned",
                              {"--avif", "--matrix", "9", "--full-range", "0", "--rotate", "90"}},
                         }),
                         [](const auto& info) { return std::string(info.param.name); });

struct TileCountCase {
  const char* name;
  std::vector<std::string> args;
  bool alpha;
  int decodes;  // the decodes run under the silencer: one a tile on the tiled road, one for libheif's
  bool planes;  // the tiled road gives planes
};

class HeifGridDecodesTest : public testing::TestWithParam<TileCountCase> {};

// Which road a grid takes, seen from the decodes: each distinct tile once on the tiled road, so a grid
// that repeats one tile decodes it once; alpha and deeper samples go to libheif, which decodes the whole.
// Either way the picture is the master's.
TEST_P(HeifGridDecodesTest, DecodesEachTileOnce) {
  const TileCountCase& c = GetParam();
  if (!HaveGridTools()) GTEST_SKIP() << "heif-enc or ImageMagick is not installed";
  TempDir dir;
  auto path = MakeGrid(dir, {c.name, c.args}, c.alpha);
  CountingSilencer silencer;
  codecs::DecoderOptions options;
  options.stderrSilencer = &silencer;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  codecs::Source source(fd);
  std::unique_ptr<codecs::ImageDecoder> decoder;
  ASSERT_EQ(codecs::OpenHeif(source, options, decoder), CodecError::kNone);
  EXPECT_EQ(decoder->ProvidesYcbcr420(), c.planes);
  if (c.planes) {
    Ycbcr420 read;
    EXPECT_EQ(ReadYcbcrBands(*decoder, 16, read), CodecError::kNone);
  } else {
    Bytes rows(size_t(decoder->info().width) * decoder->info().height * 4);
    EXPECT_EQ(decoder->ReadRows(rows.data(), decoder->info().height), CodecError::kNone);
  }
  ::close(fd);
  EXPECT_EQ(silencer.calls(), c.decodes);
  if (c.planes) return;
  Decoded decoded = DecodeQuietly(path, codecs::OpenHeif);
  auto master = testing_support::DecodeWithOracle(dir / "master.png");
  ASSERT_TRUE(master.has_value());
  EXPECT_GT(testing_support::Compare(Flatten(decoded), *master).psnr, 30);
}

INSTANTIATE_TEST_SUITE_P(Roads, HeifGridDecodesTest,
                         testing::Values(TileCountCase{"tiles", {}, false, 12, true},
                                         TileCountCase{"repeated_tile", {"--repeat"}, false, 1, true},
                                         TileCountCase{"alpha", {"--alpha"}, true, 1, false},
                                         TileCountCase{"ten_bit", {"--bit-depth", "10"}, false, 1, false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
