// Tests of the JPEG XL decoder: files made with cjxl at test time from pictures the oracle makes (lossy,
// lossless, grey, alpha, 16-bit, animated, with a profile, a colour space stated in numbers, recompressed
// JPEGs), one made with libjxl's encoder for what cjxl cannot set (orientation, EXIF), and damaged files.
#include <gtest/gtest.h>
#include <jxl/encode.h>
#include <sys/mman.h>

#include <cmath>
#include <cstring>

#include "decoder_test_util.h"
#include "decoders.h"
#include "exif.h"
#include "fixture_makers.h"

namespace {

using namespace codec_testing;
namespace fs = std::filesystem;

// Descriptor 2 pointed at /dev/null for the work, as the platform layer's silencer does.
class NullSilencer final : public codecs::StderrSilencer {
 public:
  // Callers may hold this object const, which is why the counter below is mutable. Work runs on
  // the calling thread between the two redirections, and since descriptor 2 belongs to the whole
  // process, anything another thread writes there meanwhile is lost too.
  void RunSilenced(void (*work)(void* context), void* context) const noexcept override {
    ++calls_;
    // Text already buffered in stderr belongs to the real descriptor, so it is flushed before the
    // switch; otherwise it would end up in /dev/null with the work's own output.
    fflush(stderr);
    int saved = dup(2), null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    dup2(null, 2);
    work(context);
    // The work's own buffered text must go out while descriptor 2 still points at /dev/null, or it
    // would surface after the restore.
    fflush(stderr);
    dup2(saved, 2);
    close(saved);
    close(null);
  }
  // Counts the runs, so that DecodeJxl can tell whether libjxl was called through the silencer at
  // all.
  mutable int calls_ = 0;
};

// The options keep only the silencer's address, so the silencer has to outlive them and whatever
// decoder is opened with them. A temporary must not be passed.
codecs::DecoderOptions Silenced(const NullSilencer& silencer) {
  codecs::DecoderOptions options;
  options.stderrSilencer = &silencer;
  return options;
}

// Decodes `path` through the registry, as the program does (so a stated colour is converted), staying
// silent and running libjxl under the silencer.
Decoded DecodeJxl(const fs::path& path, uint32_t rowsPerCall = 5, const codecs::DecodeLimits& limits = {}) {
  NullSilencer silencer;
  codecs::DecoderOptions options = Silenced(silencer);
  options.limits = limits;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // Quietly wraps the whole decode, the opening included, and takes the path as the label of the
  // run. The descriptor stays open until the pixels are in `decoded`, and this function closes it.
  Decoded decoded = Quietly(
      [&] { return DecodeSource(codecs::Source(fd), codecs::OpenDecoder, rowsPerCall, SIZE_MAX, options); },
      path.string());
  ::close(fd);
  // Checked for refused files as well as decoded ones: a caller that expects kTooLarge still
  // requires that libjxl was started under the silencer first.
  EXPECT_GT(silencer.calls_, 0) << "libjxl ran without the silencer";
  return decoded;
}

class JxlTest : public testing::Test {
 protected:
  // A skip raised in SetUp keeps the test body from running, so tests on this fixture may assume
  // both tools are there. Tests that need neither tool should use plain TEST, as JxlSniff does.
  void SetUp() override {
    if (!testing_support::OracleAvailable()) GTEST_SKIP() << "ImageMagick is not installed";
    if (!testing_support::CjxlAvailable()) GTEST_SKIP() << "cjxl (libjxl-tools) is not installed";
  }
  // A picture made by the oracle from `args`, as `coder`.
  fs::path Picture(const std::vector<std::string>& args, const std::string& name, const std::string& coder) {
    fs::path path = dir_ / name;
    EXPECT_TRUE(testing_support::MakeWithOracle(args, coder + path.string()));
    return path;
  }
  // The output takes the source's stem, so picture.png and picture.ppm would both become
  // picture.jxl, and a second call on one source overwrites the first result. A test that needs
  // two encodings of one picture must name the second itself and call MakeJxl.
  fs::path Jxl(const fs::path& source, const std::vector<std::string>& args) {
    fs::path path = dir_ / (source.stem().string() + ".jxl");
    EXPECT_TRUE(testing_support::MakeJxl(source, args, path));
    return path;
  }
  TempDir dir_;
};

// The fixed seed makes the fractal repeatable, so the PSNR floors are measured against the same
// picture on each run. ImageMagick applies settings to what is read after them, so -seed and -size
// have to come before the plasma.
std::vector<std::string> Photo(int width, int height) {
  return {"-seed",          "5",     "-size", std::to_string(width) + "x" + std::to_string(height),
          "plasma:fractal", "-blur", "0x1"};
}

struct StillCase {
  const char* name;
  std::vector<std::string> picture;  // oracle arguments
  const char* coder;
  std::vector<std::string> cjxl;
  PixelFormat format;
  // Exactly one of the two bounds is used: infinity here selects maxError, and a finite value
  // makes the test ignore maxError, which is why the lossy rows simply put 255 there.
  double minPsnr;  // against the picture, flattened over white; infinity for every sample within `maxError`
  int maxError;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name instead of a dump
// of its bytes. It must stay in the namespace of StillCase to be found.
void PrintTo(const StillCase& c, std::ostream* out) { *out << c.name; }

// `args` is taken by value, so the caller's list is left as it was. The additions go at the end
// because ImageMagick applies operators in order, and these work on the picture made by the
// earlier arguments.
std::vector<std::string> With(std::vector<std::string> args, const std::vector<std::string>& more) {
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

// The small size, 97x61, is odd both ways, so neither side is a whole number of 8x8 blocks.
// 700x530 spans several of the 256x256 groups a JPEG XL frame is divided into, where 97x61 fits in
// one. Lossless rows are held to a largest sample error, lossy ones to a PSNR floor.
const StillCase kStills[] = {
    {"Lossless", Photo(97, 61), "PNG24:", {"-d", "0"}, PixelFormat::kRgb8, INFINITY, 0},
    {"Lossy", Photo(97, 61), "PNG24:", {"-d", "1"}, PixelFormat::kRgb8, 33, 255},
    {"LossyLarge", Photo(700, 530), "PNG24:", {"-d", "1"}, PixelFormat::kRgb8, 33, 255},
    {"Grey",
     With(Photo(97, 61), {"-colorspace", "Gray", "-type", "Grayscale", "-depth", "8"}),
     "PNG:",
     {"-d", "0"},
     PixelFormat::kGray8,
     INFINITY,
     0},
    // libjxl renders a grey picture as colour, and the decoder keeps one channel of it.
    {"LossyGrey",
     With(Photo(97, 61), {"-colorspace", "Gray", "-type", "Grayscale", "-depth", "8"}),
     "PNG:",
     {"-d", "1"},
     PixelFormat::kGray8,
     33,
     255},
    {"Alpha",
     With(Photo(97, 61), {"(", "-size", "97x61", "gradient:white-black", ")", "-alpha", "off", "-compose",
                          "CopyOpacity", "-composite"}),
     "PNG32:",
     {"-d", "0"},
     PixelFormat::kRgba8,
     INFINITY,
     1},
    {"LossyAlpha",
     With(Photo(97, 61), {"(", "-size", "97x61", "gradient:white-black", ")", "-alpha", "off", "-compose",
                          "CopyOpacity", "-composite"}),
     "PNG32:",
     {"-d", "1"},
     PixelFormat::kRgba8,
     34,
     255},
    // libjxl rounds the 16-bit samples to 8 bits as the oracle does, give or take one.
    {"SixteenBits",
     With(Photo(97, 61), {"-depth", "16"}),
     "PNG48:",
     {"-d", "0"},
     PixelFormat::kRgb8,
     INFINITY,
     1},
};

// JxlTest comes first for its SetUp and helpers, so parameterised cases are skipped without the
// tools just like the others.
class JxlStillTest : public JxlTest, public testing::WithParamInterface<StillCase> {};

TEST_P(JxlStillTest, MatchesThePictureItWasMadeFrom) {
  const StillCase& c = GetParam();
  fs::path picture = Picture(c.picture, "picture.png", c.coder);
  fs::path jxl = Jxl(picture, c.cjxl);
  Decoded decoded = DecodeJxl(jxl);
  ASSERT_TRUE(decoded.ok()) << int(decoded.error);
  EXPECT_EQ(decoded.info.format, c.format);
  // The same flag goes to the oracle and to Flatten, so both sides of the comparison have the same
  // number of channels.
  bool gray = c.format == PixelFormat::kGray8;
  // The reference is the picture given to cjxl, not the oracle's reading of the .jxl, so the test
  // does not depend on ImageMagick being able to read JPEG XL.
  std::optional<testing_support::Raster> expected = testing_support::DecodeWithOracle(picture, gray);
  ASSERT_TRUE(expected);
  testing_support::Difference difference = testing_support::Compare(Flatten(decoded, gray), *expected);
  if (std::isinf(c.minPsnr)) {
    EXPECT_LE(difference.maxAbsolute, c.maxError);
  } else {
    EXPECT_GE(difference.psnr, c.minPsnr);
  }
  // No profile went into these pictures, so none may come out.
  EXPECT_TRUE(decoded.metadata.icc.empty());
}

// The names become part of the test names, as in
// Cjxl/JxlStillTest.MatchesThePictureItWasMadeFrom/LossyGrey, so they must be unique and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cjxl, JxlStillTest, testing::ValuesIn(kStills),
                         [](const testing::TestParamInfo<StillCase>& info) { return info.param.name; });

// Past freeHeldBytes a frame (8 bytes a pixel) needs a byte of file per heldBytesPerFileByte of it, or, up to
// four times freeHeldBytes, per four times that: JPEG XL codes smooth pictures that densely.
TEST_F(JxlTest, HoldsItsFrameToTheBoundOnBytesHeldAByte) {
  fs::path jxl = Jxl(Picture(Photo(97, 61), "picture.png", "PNG24:"), {"-d", "1"});
  // 97 x 61 pixels at 8 bytes make 47336 bytes held. The file's size depends on the installed
  // cjxl, so the ratios below are worked out from it rather than written down.
  const uint64_t held = 97 * 61 * 8, size = fs::file_size(jxl);
  // 47336 divides by 4 exactly, so quarter is 11834 and four times it is just the frame; one byte
  // less gives 47332, which falls short. plainRatio rounds up to the smallest ratio that covers
  // the frame: a file of 2000 bytes would give 24, since 24 x 2000 = 48000 while 23 x 2000 = 46000
  // is too little.
  const uint64_t quarter = (held + 3) / 4, plainRatio = (held + size - 1) / size;
  // The smallest ratio that covers the frame once multiplied by four: for 2000 bytes it is 6, as 4
  // x 6 x 2000 = 48000, and 5 would allow only 40000.
  const uint64_t fourTimesRatio = (held + 4 * size - 1) / (4 * size);
  // One of the cases uses this ratio less one, which must still be at least 1 to be a meaningful
  // bound.
  ASSERT_GT(fourTimesRatio, 1u) << size << " bytes: too large a file for the bound to be reached";
  struct Case {
    const char* name;
    uint64_t freeHeld, perByte;
    bool passes;
  };
  // The cases sit on either side of each edge: freeHeld equal to the frame passes whatever the
  // ratio, one byte less brings in the plain ratio, and at quarter the fourfold allowance still
  // applies. At quarter - 1 the same ratio that passed before is refused, since the frame is now
  // past that allowance.
  const Case cases[] = {
      {"within freeHeldBytes", held, 1, true},
      {"at the bound", held - 1, plainRatio, true},
      {"at four times the bound", quarter, fourTimesRatio, true},
      {"short of four times the bound", quarter, fourTimesRatio - 1, false},
      {"past four times freeHeldBytes", quarter - 1, fourTimesRatio, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    codecs::DecodeLimits limits;
    limits.freeHeldBytes = c.freeHeld;
    limits.heldBytesPerFileByte = c.perByte;
    Decoded decoded = DecodeJxl(jxl, 5, limits);
    EXPECT_EQ(decoded.error, c.passes ? CodecError::kNone : CodecError::kTooLarge);
  }
}

TEST_F(JxlTest, AnAnimationGivesItsFirstFrame) {
  // Red first and blue second, so a decoder that returned the last frame would give 0 and 255 in
  // the two channels tested below instead of 255 and 0.
  fs::path gif = Picture({"-size", "64x48", "xc:red", "-size", "64x48", "xc:blue", "-set", "delay", "10"},
                         "animation.gif", "GIF:");
  Decoded decoded = DecodeJxl(Jxl(gif, {}));
  ASSERT_TRUE(decoded.ok());
  ASSERT_EQ(decoded.info.width, 64u);
  // The last column of the first and last rows, so a frame filled only in part would show.
  for (uint32_t y : {0u, 47u}) {
    EXPECT_EQ(decoded.at(63, y, 0), 255);
    EXPECT_EQ(decoded.at(63, y, 2), 0);
  }
}

// A profile of wide primaries (Display P3's) with sRGB's curve, serialised.
Bytes WideProfile() {
  cmsCIExyY white{0.3127, 0.3290, 1};
  cmsCIExyYTRIPLE primaries{{0.680, 0.320, 1}, {0.265, 0.690, 1}, {0.150, 0.060, 1}};
  cmsHPROFILE srgb = cmsCreate_sRGBProfile();
  // The tag read from the profile belongs to the profile, so the curve is duplicated to be kept
  // and freed separately.
  cmsToneCurve* curve = cmsReadTag(srgb, cmsSigRedTRCTag) != nullptr
                            ? cmsDupToneCurve(static_cast<cmsToneCurve*>(cmsReadTag(srgb, cmsSigRedTRCTag)))
                            : nullptr;
  // One curve serves the three channels. lcms copies it into the new profile, so it is freed once,
  // after the profile is made.
  cmsToneCurve* curves[3] = {curve, curve, curve};
  cmsHPROFILE wide = cmsCreateRGBProfile(&white, &primaries, curves);
  cmsFreeToneCurve(curve);
  cmsCloseProfile(srgb);
  return SerialiseProfile(wide);
}

TEST_F(JxlTest, AProfileIsCarriedWithTheSamplesAsStoredOrTheSamplesConverted) {
  Bytes profile = WideProfile();
  // ImageMagick's -profile takes a file name. The picture has no profile yet, so this one is
  // attached without changing the samples.
  testing_support::WriteFileBytes(dir_ / "wide.icc", profile);
  fs::path picture =
      Picture(With(Photo(97, 61), {"-profile", (dir_ / "wide.icc").string()}), "picture.png", "PNG24:");
  std::optional<testing_support::Raster> stored = testing_support::DecodeWithOracle(picture);
  ASSERT_TRUE(stored);

  // Lossless: the samples in the profile's space, and the profile with them.
  Decoded lossless = DecodeJxl(Jxl(picture, {"-d", "0"}));
  ASSERT_TRUE(lossless.ok());
  // The profile must come back byte for byte, not merely as an equivalent one.
  EXPECT_EQ(lossless.metadata.icc, profile);
  EXPECT_EQ(testing_support::Compare(Flatten(lossless), *stored).maxAbsolute, 0);

  // Lossy: libjxl renders its XYB samples into sRGB, and the profile has no more to say.
  fs::path lossyPath = dir_ / "lossy.jxl";
  ASSERT_TRUE(testing_support::MakeJxl(picture, {"-d", "1"}, lossyPath));
  Decoded lossy = DecodeJxl(lossyPath);
  ASSERT_TRUE(lossy.ok());
  EXPECT_TRUE(lossy.metadata.icc.empty());
  // lcms does the reference conversion here independently of the decoder, from the same serialised
  // profile that went into the picture.
  cmsHPROFILE wide = cmsOpenProfileFromMem(profile.data(), cmsUInt32Number(profile.size()));
  cmsHPROFILE srgb = cmsCreate_sRGBProfile();
  cmsHTRANSFORM toSrgb =
      cmsCreateTransform(wide, TYPE_RGB_8, srgb, TYPE_RGB_8, INTENT_RELATIVE_COLORIMETRIC, 0);
  // Copied for its dimensions and buffer size; the transform then overwrites the pixels.
  testing_support::Raster converted = *stored;
  // lcms counts pixels here, not bytes: width times height, with three bytes for each pixel in
  // TYPE_RGB_8.
  cmsDoTransform(toSrgb, stored->pixels.data(), converted.pixels.data(), stored->width * stored->height);
  cmsDeleteTransform(toSrgb);
  cmsCloseProfile(wide);
  cmsCloseProfile(srgb);
  testing_support::Raster ours = Flatten(lossy);
  EXPECT_GE(testing_support::Compare(ours, converted).psnr, 33);
  // The PSNR floor alone could be met by samples left in the wide space if the two spaces were
  // close for this picture. Being at least 3 dB nearer to the converted reference than to the
  // stored samples rules that out.
  EXPECT_GT(testing_support::Compare(ours, converted).psnr, testing_support::Compare(ours, *stored).psnr + 3)
      << "the wide samples were not converted";
}

TEST_F(JxlTest, AColourSpaceStatedInNumbersIsDescribedForConversion) {
  // PPM has no field for a colour space, so the one stated by -x is what the file records.
  fs::path ppm = Picture(With(Photo(40, 30), {"-depth", "8"}), "picture.ppm", "PPM:");
  fs::path jxl = dir_ / "bt2020.jxl";
  ASSERT_TRUE(testing_support::MakeJxl(ppm, {"-d", "0", "-x", "color_space=RGB_D65_202_Rel_Lin"}, jxl));
  NullSilencer silencer;
  int fd = ::open(jxl.c_str(), O_RDONLY | O_CLOEXEC);
  // Opened with OpenJxl rather than the registry, so the samples stay as stored and the
  // description can be examined before any conversion.
  Decoded decoded = DecodeSource(codecs::Source(fd), codecs::OpenJxl, 7, SIZE_MAX, Silenced(silencer));
  ::close(fd);
  ASSERT_TRUE(decoded.ok());
  const codecs::ColourDescription& colour = decoded.metadata.colour;
  EXPECT_EQ(colour.transfer, codecs::ColourDescription::Transfer::kPower);
  // Linear light is described as a power curve with exponent 1, not as a separate kind of
  // transfer.
  EXPECT_DOUBLE_EQ(colour.gamma[0], 1);
  ASSERT_TRUE(colour.hasPrimaries);
  // The expected values are the BT.2020 red x and green y, and the D65 white x.
  EXPECT_NEAR(colour.red.x, 0.708, 1e-3);
  EXPECT_NEAR(colour.green.y, 0.797, 1e-3);
  EXPECT_NEAR(colour.white.x, 0.3127, 1e-3);

  // Through the registry the samples come out converted: linear light is darker stored than shown.
  Decoded converted = DecodeJxl(jxl);
  ASSERT_TRUE(converted.ok());
  // Sums over the samples are enough to show the direction of the change: a linear grey of 51, or
  // 0.2 of full scale, becomes about 124 on sRGB's curve. The loop relies on both decodes giving
  // the same number of samples.
  double stored = 0, shown = 0;
  for (size_t i = 0; i < decoded.pixels.size(); ++i)
    stored += decoded.pixels[i], shown += converted.pixels[i];
  EXPECT_GT(shown, stored * 1.2);
}

TEST_F(JxlTest, ALossyPictureIsRenderedInTheColourSpaceItNames) {
  // The oracle's PNG says gAMA 0.45455, which cjxl records as that gamma: libjxl renders the XYB samples
  // with it, and the colour conversion, as for the PNG itself, takes it as sRGB's.
  fs::path picture = Picture(Photo(97, 61), "picture.png", "PNG24:");
  fs::path jxl = Jxl(picture, {"-d", "1"});
  NullSilencer silencer;
  int fd = ::open(jxl.c_str(), O_RDONLY | O_CLOEXEC);
  Decoded decoded = DecodeSource(codecs::Source(fd), codecs::OpenJxl, 7, SIZE_MAX, Silenced(silencer));
  ::close(fd);
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ(decoded.metadata.colour.transfer, codecs::ColourDescription::Transfer::kPower);
  // The gamma is reported as the decoding exponent, the inverse of the number in the PNG: 1 /
  // 0.45455 is about 2.2.
  EXPECT_NEAR(decoded.metadata.colour.gamma[0], 2.2, 0.01);
  EXPECT_FALSE(decoded.metadata.colour.hasPrimaries);
  std::optional<testing_support::Raster> expected = testing_support::DecodeWithOracle(picture);
  ASSERT_TRUE(expected);
  // This decode goes through the registry, unlike the one above. The picture and distance are
  // those of the Lossy case, but the floor is 36 instead of 33.
  EXPECT_GE(testing_support::Compare(Flatten(DecodeJxl(jxl)), *expected).psnr, 36);
}

// The decoder's JPEG, written whole to a memory file, and its bytes.
Bytes WriteDirectly(codecs::ImageDecoder& decoder, CodecError& error) {
  MemoryFile out({});
  error = decoder.WriteJpegDirectly(out.fd(), codecs::JpegSettings{});
  off_t size = lseek(out.fd(), 0, SEEK_END);
  Bytes bytes(size_t(std::max<off_t>(size, 0)));
  if (size > 0 && pread(out.fd(), bytes.data(), bytes.size(), 0) != ssize_t(bytes.size())) bytes.clear();
  return bytes;
}

TEST_F(JxlTest, ARecompressedJpegIsRebuiltAndCopiedFromItsCoefficientsWhenLaidOutAsTheOutput) {
  struct Original {
    const char* name;
    std::vector<std::string> args;
    bool copied;  // quality 75 and 4:2:0, as the output is
  };
  // Only the first matches the output in both respects. The other two each differ in one, quality
  // or sampling, so a check that looked at just one of them would copy a file it should refuse.
  const Original originals[] = {
      {"q75_420", {"-quality", "75", "-sampling-factor", "2x2"}, true},
      {"q92_420", {"-quality", "92", "-sampling-factor", "2x2"}, false},
      {"q75_444", {"-quality", "75", "-sampling-factor", "1x1"}, false},
  };
  for (const Original& original : originals) {
    SCOPED_TRACE(original.name);
    fs::path jpeg = Picture(With(Photo(97, 61), original.args), std::string(original.name) + ".jpg", "JPEG:");
    // Given a JPEG and no options, cjxl keeps its coefficients instead of coding the pixels anew,
    // which is what makes an exact rebuild possible.
    fs::path jxl = Jxl(jpeg, {});
    NullSilencer silencer;
    int fd = ::open(jxl.c_str(), O_RDONLY | O_CLOEXEC);
    std::unique_ptr<codecs::ImageDecoder> decoder;
    // The decoder is opened by hand because DecodeSource reads rows, and this test needs
    // WriteJpegDirectly on a decoder that has only been opened.
    ASSERT_EQ(codecs::OpenJxl(codecs::Source(fd), Silenced(silencer), decoder), CodecError::kNone);
    EXPECT_EQ(decoder->info().width, 97u);
    CodecError error = CodecError::kNone;
    Bytes written = WriteDirectly(*decoder, error);
    ::close(fd);
    // The original JPEG read by the JPEG decoder is the reference for both outcomes, the copied
    // file and the rows.
    Decoded source = DecodeFile(jpeg, codecs::OpenJpeg);
    ASSERT_TRUE(source.ok());
    if (!original.copied) {
      // A refusal must come before any byte is written, so that a caller can fall back to rows
      // with the same output file.
      EXPECT_EQ(error, CodecError::kUnsupported);
      EXPECT_TRUE(written.empty());
      // The rows are those of the JPEG itself.
      Decoded rows = DecodeFile(jxl, codecs::OpenJxl);
      ASSERT_TRUE(rows.ok());
      EXPECT_EQ(rows.pixels, source.pixels);
      continue;
    }
    ASSERT_EQ(error, CodecError::kNone);
    // The same coefficients: the same pixels, exactly.
    Decoded copy = DecodeBytes(written, codecs::OpenJpeg);
    ASSERT_TRUE(copy.ok());
    EXPECT_EQ(copy.pixels, source.pixels);
  }
}

// A little-endian TIFF structure with Orientation and an ImageDescription of `text` (at most 3 characters
// inline, more after the IFD).
Bytes ExifBlock(uint16_t orientation, const std::string& text) {
  // The header is the byte order mark, 42 and the offset 8 of the directory, followed by its entry
  // count of 2.
  Bytes b = {'I', 'I', 42, 0, 8, 0, 0, 0, 2, 0};
  // Both helpers write the low byte first, to agree with the 'II' mark.
  auto put16 = [&](uint32_t v) { b.push_back(uint8_t(v)), b.push_back(uint8_t(v >> 8)); };
  auto put32 = [&](uint32_t v) { put16(v & 0xFFFF), put16(v >> 16); };
  // An ASCII entry: the count includes the closing zero, and the offset 8 + 2 + 2 x 12 + 4 = 38 is
  // just past the directory. For "turned" the count is 7 and the block ends at 45 bytes.
  put16(0x010E), put16(2), put32(uint32_t(text.size() + 1)), put32(8 + 2 + 2 * 12 + 4);
  // A single 16-bit value sits in the first half of the four-byte value field, so a zero half
  // follows as padding. The entries are in ascending order of tag, as TIFF requires.
  put16(0x0112), put16(3), put32(1), put16(orientation), put16(0);
  // No further directory follows.
  put32(0);
  b.insert(b.end(), text.begin(), text.end());
  b.push_back(0);
  return b;
}

// A lossless picture whose codestream says it is to be shown turned a quarter right (orientation 6), with an
// EXIF block saying the same and describing it; the top left 8x8 of its stored pixels is red.
Bytes TurnedWithExif(uint32_t width, uint32_t height) {
  Bytes rgb(size_t(width) * height * 3);
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      uint8_t* p = &rgb[(size_t(y) * width + x) * 3];
      // Outside the marker blue is 128, and green is three times the row, so a corner that is not
      // the marker can be told from it by green. For 48x32 the gradients reach 94 and 93 without
      // wrapping.
      bool marker = x < 8 && y < 8;
      p[0] = marker ? 255 : uint8_t(x * 2);
      p[1] = marker ? 0 : uint8_t(y * 3);
      p[2] = marker ? 0 : 128;
    }
  }
  std::unique_ptr<JxlEncoder, void (*)(JxlEncoder*)> encoder(JxlEncoderCreate(nullptr), JxlEncoderDestroy);
  JxlBasicInfo info;
  JxlEncoderInitBasicInfo(&info);
  // Lossless coding needs uses_original_profile; otherwise libjxl would convert the samples to
  // XYB.
  info.xsize = width, info.ysize = height, info.bits_per_sample = 8, info.uses_original_profile = JXL_TRUE;
  info.orientation = JXL_ORIENT_ROTATE_90_CW;
  JxlColorEncoding srgb;
  JxlColorEncodingSetToSRGB(&srgb, JXL_FALSE);
  // An Exif box starts with a four-byte offset to the TIFF header. Zero means the header follows
  // at once.
  Bytes exif = {0, 0, 0, 0};
  Bytes tiff = ExifBlock(6, "turned");
  exif.insert(exif.end(), tiff.begin(), tiff.end());
  // The settings belong to the encoder and are freed with it.
  JxlEncoderFrameSettings* settings = JxlEncoderFrameSettingsCreate(encoder.get(), nullptr);
  JxlPixelFormat format{3, JXL_TYPE_UINT8, JXL_NATIVE_ENDIAN, 0};
  // The order matters to libjxl: boxes are enabled before one is added, and the basic info and
  // colour encoding are set before the frame. The chain stops at the first call that fails.
  bool ok = JxlEncoderUseBoxes(encoder.get()) == JXL_ENC_SUCCESS &&
            JxlEncoderSetBasicInfo(encoder.get(), &info) == JXL_ENC_SUCCESS &&
            JxlEncoderSetColorEncoding(encoder.get(), &srgb) == JXL_ENC_SUCCESS &&
            JxlEncoderAddBox(encoder.get(), "Exif", exif.data(), exif.size(), JXL_FALSE) == JXL_ENC_SUCCESS &&
            JxlEncoderSetFrameLossless(settings, JXL_TRUE) == JXL_ENC_SUCCESS &&
            JxlEncoderAddImageFrame(settings, &format, rgb.data(), rgb.size()) == JXL_ENC_SUCCESS;
  EXPECT_TRUE(ok);
  // Tells the encoder that no frames or boxes will follow; it cannot finish the file before it
  // knows this.
  JxlEncoderCloseInput(encoder.get());
  Bytes out(1 << 16);
  uint8_t* next = out.data();
  size_t left = out.size();
  // One call has to be enough: the buffer is 65536 bytes and a 48x32 picture is only 4608 raw. A
  // file that did not fit would give a status other than success and fail here.
  EXPECT_EQ(JxlEncoderProcessOutput(encoder.get(), &next, &left), JXL_ENC_SUCCESS);
  out.resize(out.size() - left);
  return out;
}

TEST_F(JxlTest, TheCodestreamsOrientationIsAppliedAndTheExifCarriedUpright) {
  Bytes file = TurnedWithExif(48, 32);
  NullSilencer silencer;
  MemoryFile memory(file);
  Decoded decoded =
      DecodeSource(codecs::Source(memory.fd()), codecs::OpenJxl, 4, SIZE_MAX, Silenced(silencer));
  ASSERT_TRUE(decoded.ok()) << int(decoded.error);
  // The stored picture is 48x32, so the turn swaps the sides.
  ASSERT_EQ(decoded.info.width, 32u);
  ASSERT_EQ(decoded.info.height, 48u);
  // Turned a quarter right, the stored top left is the shown top right.
  EXPECT_EQ(decoded.at(31, 0, 0), 255);
  EXPECT_EQ(decoded.at(31, 0, 1), 0);
  // The shown top left is the stored bottom left, row 31, whose green is 31 x 3 = 93.
  EXPECT_NE(decoded.at(0, 0, 1), 0);
  ASSERT_FALSE(decoded.metadata.exif.empty());
  // The pixels are already upright, so an orientation of 6 left in the EXIF would make a viewer
  // turn them a second time.
  EXPECT_EQ(codecs::ExifOrientation(decoded.metadata.exif), 1);
  std::string text(decoded.metadata.exif.begin(), decoded.metadata.exif.end());
  // The description survives the rewriting of the orientation, so the block was edited and not
  // replaced by a bare one.
  EXPECT_NE(text.find("turned"), std::string::npos);
}

TEST_F(JxlTest, AFrameAboveTheLimitIsRefusedAndOneAtItDecoded) {
  fs::path jxl = Jxl(Picture(Photo(40, 30), "picture.png", "PNG24:"), {"-d", "1"});
  Bytes bytes = testing_support::ReadFileBytes(jxl);
  // 40 x 30 is 1200 pixels, so the two limits are one below the frame and exactly at it.
  for (uint64_t limit : {uint64_t{1199}, uint64_t{1200}}) {
    NullSilencer silencer;
    codecs::DecoderOptions options = Silenced(silencer);
    options.limits.framePixels = limit;
    MemoryFile file(bytes);
    Decoded decoded = DecodeSource(codecs::Source(file.fd()), codecs::OpenJxl, 7, SIZE_MAX, options);
    EXPECT_EQ(decoded.error, limit < 1200 ? CodecError::kTooLarge : CodecError::kNone) << limit;
  }
}

TEST_F(JxlTest, DamagedFilesAreRefusedSilently) {
  fs::path picture = Picture(Photo(300, 200), "picture.png", "PNG24:");
  // A plain picture is expected as a bare codestream and a recompressed JPEG in the container, so
  // cuts are tried in both layouts.
  Bytes bare = testing_support::ReadFileBytes(Jxl(picture, {"-d", "1"}));
  fs::path jpeg = Picture(Photo(300, 200), "original.jpg", "JPEG:");
  Bytes container = testing_support::ReadFileBytes(Jxl(jpeg, {}));
  ASSERT_EQ(container[4], 'J');  // a recompressed JPEG comes in the container
  struct Damage {
    const char* name;
    Bytes bytes;
    std::vector<CodecError> expected;
  };
  // `keep` must not exceed the size of the bytes.
  auto cut = [](const Bytes& bytes, size_t keep) { return Bytes(bytes.begin(), bytes.begin() + keep); };
  Bytes garbled = bare;
  // The first 40 bytes are left intact, so the file still carries its signature and the damage is
  // met further in. Exclusive or with a non-zero value changes each byte it touches.
  for (size_t i = 40; i < garbled.size(); i += 7) garbled[i] ^= 0x5A;
  // The cuts must be reported as truncation, even when only one byte is gone. Garbled data may
  // either be found invalid or make the decoder want more bytes than there are, so both errors are
  // accepted.
  const Damage damages[] = {
      {"signature alone", cut(bare, 2), {CodecError::kTruncated}},
      {"bare codestream cut in half", cut(bare, bare.size() / 2), {CodecError::kTruncated}},
      {"bare codestream short of its last byte", cut(bare, bare.size() - 1), {CodecError::kTruncated}},
      {"container cut in half", cut(container, container.size() / 2), {CodecError::kTruncated}},
      {"garbled", garbled, {CodecError::kCorrupt, CodecError::kTruncated}},
  };
  for (const Damage& damage : damages) {
    SCOPED_TRACE(damage.name);
    NullSilencer silencer;
    MemoryFile file(damage.bytes);
    Decoded decoded = Quietly(
        [&] {
          return DecodeSource(codecs::Source(file.fd()), codecs::OpenJxl, 16, SIZE_MAX, Silenced(silencer));
        },
        damage.name);
    // kNone is in none of the lists, so a damaged file that decodes without an error fails the
    // test.
    EXPECT_NE(std::find(damage.expected.begin(), damage.expected.end(), decoded.error), damage.expected.end())
        << int(decoded.error);
  }
}

TEST(JxlSniff, KnowsBothSignaturesAndNothingElse) {
  struct Head {
    Bytes bytes;
    bool jxl;
  };
  // The fourth head is the container's 12-byte signature without its last byte, and the fifth is
  // half of the codestream's two, so a partial match must not count. The third is the start of a
  // JPEG, which shares the first byte with a bare codestream.
  const Head heads[] = {
      {{0xFF, 0x0A, 0xFA}, true},
      {{0, 0, 0, 0x0C, 'J', 'X', 'L', ' ', 0x0D, 0x0A, 0x87, 0x0A, 0, 0}, true},
      {{0xFF, 0xD8, 0xFF}, false},
      {{0, 0, 0, 0x0C, 'J', 'X', 'L', ' ', 0x0D, 0x0A, 0x87}, false},
      {{0xFF}, false},
  };
  for (const Head& head : heads) EXPECT_EQ(codecs::SniffJxl(head.bytes), head.jxl);
}

}  // namespace
