// Tests of the WebP decoder: pictures made with libwebp's encoder, containers and animations put together by
// hand around them, cut-short files, and the corpus.
#include <gtest/gtest.h>
#include <webp/decode.h>
#include <webp/encode.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>

#include "decoder_test_util.h"
#include "decoders.h"
#include "exif.h"

namespace {

using namespace codec_testing;

// RGBA test picture; where `alpha` is set, alpha runs through fully transparent to opaque.
Bytes Pattern(uint32_t width, uint32_t height, bool alpha, int seed) {
  Bytes rgba;
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      rgba.push_back(uint8_t(x * 255 / std::max(1u, width - 1)));
      rgba.push_back(uint8_t(y * 255 / std::max(1u, height - 1)));
      rgba.push_back(uint8_t((x * y + seed * 40) & 0xff));
      rgba.push_back(alpha ? uint8_t(((x + y + seed) % 4) * 85) : 255);
    }
  }
  return rgba;
}

Bytes DropAlpha(const Bytes& rgba) {
  Bytes rgb;
  for (size_t i = 0; i < rgba.size(); i += 4) rgb.insert(rgb.end(), rgba.begin() + i, rgba.begin() + i + 3);
  return rgb;
}

enum class Kind { kLossless, kLossy };

Bytes Encode(Kind kind, const Bytes& rgba, uint32_t width, uint32_t height, bool alpha) {
  uint8_t* out = nullptr;
  size_t size = 0;
  int w = int(width), h = int(height);
  if (kind == Kind::kLossless) {
    size = alpha ? WebPEncodeLosslessRGBA(rgba.data(), w, h, w * 4, &out)
                 : WebPEncodeLosslessRGB(DropAlpha(rgba).data(), w, h, w * 3, &out);
  } else {
    size = alpha ? WebPEncodeRGBA(rgba.data(), w, h, w * 4, 90, &out)
                 : WebPEncodeRGB(DropAlpha(rgba).data(), w, h, w * 3, 90, &out);
  }
  Bytes file(out, out + size);
  WebPFree(out);
  return file;
}

void PutLittle(Bytes& out, uint32_t value, int size) {
  for (int i = 0; i < size; ++i) out.push_back(uint8_t(value >> (8 * i)));
}

Bytes Chunk(const char* fourcc, const Bytes& payload) {
  Bytes chunk(fourcc, fourcc + 4);
  PutLittle(chunk, uint32_t(payload.size()), 4);
  chunk.insert(chunk.end(), payload.begin(), payload.end());
  if (payload.size() % 2) chunk.push_back(0);
  return chunk;
}

Bytes Riff(const std::vector<Bytes>& chunks) {
  Bytes body = {'W', 'E', 'B', 'P'};
  for (const Bytes& chunk : chunks) body.insert(body.end(), chunk.begin(), chunk.end());
  Bytes file = {'R', 'I', 'F', 'F'};
  PutLittle(file, uint32_t(body.size()), 4);
  file.insert(file.end(), body.begin(), body.end());
  return file;
}

// The bitstream chunks of a simple file, without its RIFF header.
Bytes BitstreamOf(const Bytes& simpleFile) { return Bytes(simpleFile.begin() + 12, simpleFile.end()); }

constexpr uint8_t kIccFlag = 0x20, kAlphaFlag = 0x10, kExifFlag = 0x08, kAnimationFlag = 0x02;

Bytes Vp8x(uint8_t flags, uint32_t width, uint32_t height) {
  Bytes payload = {flags, 0, 0, 0};
  PutLittle(payload, width - 1, 3);
  PutLittle(payload, height - 1, 3);
  return Chunk("VP8X", payload);
}

struct AnimationFrame {
  uint32_t x, y, width, height;  // x and y even
  bool alpha;
};

Bytes Anmf(const AnimationFrame& frame, int seed) {
  Bytes payload;
  PutLittle(payload, frame.x / 2, 3);
  PutLittle(payload, frame.y / 2, 3);
  PutLittle(payload, frame.width - 1, 3);
  PutLittle(payload, frame.height - 1, 3);
  PutLittle(payload, 100, 3);  // duration
  payload.push_back(0x02);     // no blending, no disposal
  Bytes picture = Encode(Kind::kLossless, Pattern(frame.width, frame.height, frame.alpha, seed), frame.width,
                         frame.height, frame.alpha);
  Bytes stream = BitstreamOf(picture);
  payload.insert(payload.end(), stream.begin(), stream.end());
  return Chunk("ANMF", payload);
}

Bytes Animation(uint32_t width, uint32_t height, const std::vector<AnimationFrame>& frames) {
  Bytes anim;
  PutLittle(anim, 0xff00ff00, 4);  // a background colour the canvas must not take
  PutLittle(anim, 0, 2);
  std::vector<Bytes> chunks = {Vp8x(kAnimationFlag | kAlphaFlag, width, height), Chunk("ANIM", anim)};
  for (size_t i = 0; i < frames.size(); ++i) chunks.push_back(Anmf(frames[i], int(i) + 1));
  return Riff(chunks);
}

Decoded DecodeWebp(const Bytes& file) { return DecodeBytes(file, codecs::OpenWebp, 3); }

// libwebp's own decode of a still file, flattened over white: the reference for lossy pictures.
Raster LibraryFlattened(const Bytes& file) {
  int width = 0, height = 0;
  uint8_t* rgba = WebPDecodeRGBA(file.data(), file.size(), &width, &height);
  Raster raster{uint32_t(width), uint32_t(height), 3, {}};
  for (int i = 0; rgba != nullptr && i < width * height; ++i) {
    for (int c = 0; c < 3; ++c) raster.pixels.push_back(OverWhite(rgba[i * 4 + c], rgba[i * 4 + 3]));
  }
  WebPFree(rgba);
  return raster;
}

// The oracle flattens alpha in 16 bits and rounds once; this side rounds the straight colour first.
int AlphaTolerance(const Decoded& decoded) { return decoded.info.format == PixelFormat::kRgba8 ? 1 : 0; }

struct StillCase {
  const char* name;
  Kind kind;
  bool alpha;
  uint32_t width, height;
};

class WebpStillTest : public testing::TestWithParam<StillCase> {};

TEST_P(WebpStillTest, MatchesTheLibraryAndTheOracle) {
  const StillCase& still = GetParam();
  Bytes rgba = Pattern(still.width, still.height, still.alpha, 0);
  Bytes file = Encode(still.kind, rgba, still.width, still.height, still.alpha);
  ASSERT_TRUE(codecs::SniffWebp(file));
  TempDir dir;
  testing_support::WriteFileBytes(dir / "still.webp", file);
  Decoded decoded = DecodeQuietly(dir / "still.webp", codecs::OpenWebp);
  ASSERT_EQ(decoded.error, CodecError::kNone);
  ASSERT_EQ(decoded.info.width, still.width);
  ASSERT_EQ(decoded.info.height, still.height);
  ASSERT_EQ(decoded.info.format, still.alpha ? PixelFormat::kRgba8 : PixelFormat::kRgb8);
  Raster ours = Flatten(decoded);
  EXPECT_EQ(testing_support::Compare(ours, LibraryFlattened(file)).maxAbsolute, 0);
  if (still.kind == Kind::kLossless) {
    // Lossless keeps every visible value; under full transparency the encoder may change colour.
    Raster written{still.width, still.height, 3, {}};
    for (size_t i = 0; i < rgba.size(); i += 4) {
      for (int c = 0; c < 3; ++c) written.pixels.push_back(OverWhite(rgba[i + c], rgba[i + 3]));
    }
    EXPECT_EQ(testing_support::Compare(ours, written).maxAbsolute, 0);
    if (still.alpha) {
      for (size_t i = 0; i < rgba.size() / 4; ++i) ASSERT_EQ(decoded.pixels[i * 4 + 3], rgba[i * 4 + 3]) << i;
    }
  }
  if (!testing_support::OracleAvailable()) return;
  auto oracle = testing_support::DecodeWithOracle(dir / "still.webp");
  ASSERT_TRUE(oracle.has_value());
  EXPECT_LE(testing_support::Compare(ours, *oracle).maxAbsolute, AlphaTolerance(decoded));
}

INSTANTIATE_TEST_SUITE_P(Encoded, WebpStillTest,
                         testing::ValuesIn(std::vector<StillCase>{
                             {"lossless_opaque", Kind::kLossless, false, 37, 21},
                             {"lossless_alpha", Kind::kLossless, true, 40, 17},
                             {"lossy_opaque", Kind::kLossy, false, 45, 30},
                             {"lossy_alpha", Kind::kLossy, true, 33, 26},
                             {"lossy_one_pixel", Kind::kLossy, false, 1, 1},
                         }),
                         [](const auto& info) { return std::string(info.param.name); });

Bytes SampleExif(uint16_t orientation) {
  // A little-endian TIFF structure with one IFD holding only Orientation.
  Bytes exif = {'I', 'I', 42, 0, 8, 0, 0, 0, 1, 0, 0x12, 0x01, 3, 0, 1, 0, 0, 0};
  PutLittle(exif, orientation, 2);
  PutLittle(exif, 0, 2);
  PutLittle(exif, 0, 4);
  return exif;
}

struct MetadataCase {
  const char* name;
  bool icc, exif, exifMarker;
};

class WebpMetadataTest : public testing::TestWithParam<MetadataCase> {};

TEST_P(WebpMetadataTest, CarriesTheProfileAndExifChunks) {
  const MetadataCase& meta = GetParam();
  Bytes icc(333);
  for (size_t i = 0; i < icc.size(); ++i) icc[i] = uint8_t(i * 13 + 1);
  Bytes exif = SampleExif(6);
  Bytes exifChunk = exif;
  if (meta.exifMarker) exifChunk.insert(exifChunk.begin(), {'E', 'x', 'i', 'f', 0, 0});
  const uint32_t width = 12, height = 7;
  Bytes picture = Encode(Kind::kLossless, Pattern(width, height, false, 3), width, height, false);
  uint8_t flags = (meta.icc ? kIccFlag : 0) | (meta.exif ? kExifFlag : 0);
  std::vector<Bytes> chunks = {Vp8x(flags, width, height)};
  if (meta.icc) chunks.push_back(Chunk("ICCP", icc));
  chunks.push_back(BitstreamOf(picture));
  if (meta.exif) chunks.push_back(Chunk("EXIF", exifChunk));
  Bytes file = Riff(chunks);

  Decoded decoded = DecodeWebp(file);
  ASSERT_EQ(decoded.error, CodecError::kNone);
  EXPECT_EQ(decoded.metadata.icc, meta.icc ? icc : Bytes{});
  EXPECT_EQ(decoded.metadata.exif, meta.exif ? exif : Bytes{});
  // WebP viewers leave turning to the EXIF reader, so the tag travels unchanged.
  if (meta.exif) {
    EXPECT_EQ(codecs::ExifOrientation(decoded.metadata.exif), 6);
  }
  EXPECT_EQ(testing_support::Compare(Flatten(decoded), LibraryFlattened(picture)).maxAbsolute, 0);
}

INSTANTIATE_TEST_SUITE_P(Chunks, WebpMetadataTest,
                         testing::ValuesIn(std::vector<MetadataCase>{
                             {"icc_only", true, false, false},
                             {"exif_only", false, true, false},
                             {"exif_with_marker", false, true, true},
                             {"both", true, true, false},
                             {"neither", false, false, false},
                         }),
                         [](const auto& info) { return std::string(info.param.name); });

struct AnimationCase {
  const char* name;
  uint32_t width, height;
  std::vector<AnimationFrame> frames;
  PixelFormat expect;
};

class WebpAnimationTest : public testing::TestWithParam<AnimationCase> {};

TEST_P(WebpAnimationTest, GivesTheFirstFrameOnATransparentCanvas) {
  const AnimationCase& animation = GetParam();
  Decoded decoded = DecodeWebp(Animation(animation.width, animation.height, animation.frames));
  ASSERT_EQ(decoded.error, CodecError::kNone);
  ASSERT_EQ(decoded.info.width, animation.width);
  ASSERT_EQ(decoded.info.height, animation.height);
  ASSERT_EQ(decoded.info.format, animation.expect);
  const AnimationFrame& first = animation.frames[0];
  Bytes frame = Pattern(first.width, first.height, first.alpha, 1);
  int mismatches = 0;
  for (uint32_t y = 0; y < animation.height; ++y) {
    for (uint32_t x = 0; x < animation.width; ++x) {
      bool inside = x >= first.x && y >= first.y && x < first.x + first.width && y < first.y + first.height;
      const uint8_t* want = inside ? &frame[((y - first.y) * first.width + (x - first.x)) * 4] : nullptr;
      int wantAlpha = want ? want[3] : 0;
      int gotAlpha = decoded.channels() == 4 ? decoded.at(x, y, 3) : 255;
      bool same = gotAlpha == wantAlpha;
      for (int c = 0; c < 3 && same && wantAlpha > 0; ++c) same = decoded.at(x, y, c) == want[c];
      if (!same && ++mismatches <= 3) ADD_FAILURE() << "pixel " << x << "," << y;
    }
  }
  EXPECT_EQ(mismatches, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Assembled, WebpAnimationTest,
    testing::ValuesIn(std::vector<AnimationCase>{
        {"full_opaque_first_frame", 20, 14, {{0, 0, 20, 14, false}, {2, 2, 8, 8, false}}, PixelFormat::kRgb8},
        {"first_frame_with_alpha",
         20,
         14,
         {{0, 0, 20, 14, true}, {0, 0, 20, 14, false}},
         PixelFormat::kRgba8},
        {"first_frame_smaller_than_canvas",
         24,
         18,
         {{4, 6, 10, 8, false}, {0, 0, 24, 18, false}},
         PixelFormat::kRgba8},
    }),
    [](const auto& info) { return std::string(info.param.name); });

struct CutCase {
  const char* name;
  std::function<Bytes()> make;
};

class WebpTruncationTest : public testing::TestWithParam<std::tuple<CutCase, double>> {};

TEST_P(WebpTruncationTest, CutShortFilesAreRefused) {
  const auto& [make, share] = GetParam();
  Bytes file = make.make();
  ASSERT_EQ(DecodeWebp(file).error, CodecError::kNone);
  size_t keep = share < 0 ? size_t(-share) : std::min(file.size() - 1, size_t(double(file.size()) * share));
  file.resize(keep);
  EXPECT_EQ(DecodeWebp(file).error, CodecError::kTruncated) << keep << " bytes";
}

INSTANTIATE_TEST_SUITE_P(
    Cuts, WebpTruncationTest,
    testing::Combine(
        testing::ValuesIn(std::vector<CutCase>{
            {"lossy", [] { return Encode(Kind::kLossy, Pattern(64, 48, false, 0), 64, 48, false); }},
            {"lossy_alpha", [] { return Encode(Kind::kLossy, Pattern(64, 48, true, 0), 64, 48, true); }},
            {"lossless", [] { return Encode(Kind::kLossless, Pattern(64, 48, true, 0), 64, 48, true); }},
            {"animation",
             [] {
               return Animation(30, 20, {{0, 0, 30, 20, false}, {2, 2, 10, 10, true}});
             }},
        }),
        testing::Values(-10.0, -20.0, 0.3, 0.6, 0.95, 1.0)),
    [](const auto& info) {
      double share = std::get<1>(info.param);
      std::string cut =
          share < 0 ? std::to_string(int(-share)) + "_bytes" : std::to_string(int(share * 100)) + "_percent";
      return std::string(std::get<0>(info.param).name) + "_" + cut;
    });

// ---------------------------------------------------------------------------------------------------------
// The planes road: a lossy picture without alpha goes to the encoder as libwebp's own 4:2:0 planes, stretched
// from video range to full range.

// libwebp's planes of a lossy file, each sample stretched to full range in floating point.
Ycbcr420 LibraryPlanes(const Bytes& file) {
  int width = 0, height = 0, stride = 0, chromaStride = 0;
  uint8_t *u = nullptr, *v = nullptr;
  uint8_t* y = WebPDecodeYUV(file.data(), file.size(), &width, &height, &u, &v, &stride, &chromaStride);
  const uint32_t w = uint32_t(width), h = uint32_t(height), cw = (w + 1) / 2, ch = (h + 1) / 2;
  Ycbcr420 out{{w, h, 1, {}}, {cw, ch, 1, {}}, {cw, ch, 1, {}}};
  // `from` in video range lands on `to` in full range.
  auto stretch = [](int sample, int from, int to, double gain) {
    return uint8_t(std::clamp(std::lround(to + (sample - from) * gain), 0l, 255l));
  };
  for (uint32_t row = 0; y != nullptr && row < h; ++row) {
    for (uint32_t x = 0; x < w; ++x) out.y.pixels.push_back(stretch(y[row * stride + x], 16, 0, 255.0 / 219));
  }
  for (uint32_t row = 0; y != nullptr && row < ch; ++row) {
    for (uint32_t x = 0; x < cw; ++x) {
      out.cb.pixels.push_back(stretch(u[row * chromaStride + x], 128, 128, 255.0 / 224));
      out.cr.pixels.push_back(stretch(v[row * chromaStride + x], 128, 128, 255.0 / 224));
    }
  }
  WebPFree(y);
  return out;
}

// A lossy file cut to `share` of its length, its RIFF and bitstream chunk sizes made to agree with the cut,
// so that the container is whole and the picture data runs out while decoding.
Bytes LossyCutInside(double share) {
  Bytes file = Encode(Kind::kLossy, Pattern(64, 48, false, 2), 64, 48, false);
  EXPECT_EQ(std::memcmp(file.data() + 12, "VP8 ", 4), 0);
  file.resize(size_t(double(file.size()) * share) & ~size_t{1});
  uint32_t riff = uint32_t(file.size() - 8), chunk = uint32_t(file.size() - 20);
  std::memcpy(file.data() + 4, &riff, 4);
  std::memcpy(file.data() + 16, &chunk, 4);
  return file;
}

struct PlanesCase {
  const char* name;
  std::function<Bytes()> make;
  bool road;
  CodecError error;  // what both roads end with
};

class WebpPlanesTest : public testing::TestWithParam<PlanesCase> {};

TEST_P(WebpPlanesTest, HandsOutLibwebpsOwnPlanesInFullRange) {
  const PlanesCase& test = GetParam();
  Bytes file = test.make();
  MemoryFile memory(file);
  codecs::Source source(memory.fd());
  std::unique_ptr<codecs::ImageDecoder> decoder;
  ASSERT_EQ(codecs::OpenWebp(source, {}, decoder), CodecError::kNone);
  ASSERT_EQ(decoder->ProvidesYcbcr420(), test.road);
  EXPECT_EQ(DecodeWebp(file).error, test.error);
  Ycbcr420 ours;
  CodecError error = ReadYcbcrBands(*decoder, 6, ours);
  if (!test.road) {
    EXPECT_EQ(error, CodecError::kUnsupported);
    return;
  }
  ASSERT_EQ(error, test.error);
  if (error != CodecError::kNone) return;
  // One rounding apart at most; a plane left in video range is off by up to 16, a misplaced row by far more.
  Ycbcr420 expected = LibraryPlanes(file);
  EXPECT_LE(testing_support::Compare(ours.y, expected.y).maxAbsolute, 1);
  EXPECT_LE(testing_support::Compare(ours.cb, expected.cb).maxAbsolute, 1);
  EXPECT_LE(testing_support::Compare(ours.cr, expected.cr).maxAbsolute, 1);
}

Bytes LossyWithOrientation() {
  Bytes picture = Encode(Kind::kLossy, Pattern(40, 30, false, 1), 40, 30, false);
  return Riff({Vp8x(kExifFlag, 40, 30), BitstreamOf(picture), Chunk("EXIF", SampleExif(6))});
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, WebpPlanesTest,
    testing::ValuesIn(std::vector<PlanesCase>{
        {"lossy_odd_size", [] { return Encode(Kind::kLossy, Pattern(37, 23, false, 0), 37, 23, false); },
         true, CodecError::kNone},
        {"lossy_one_pixel", [] { return Encode(Kind::kLossy, Pattern(1, 1, false, 0), 1, 1, false); }, true,
         CodecError::kNone},
        // The pixels stay as stored and the tag travels, so a turn asked for in EXIF needs no RGB.
        {"lossy_exif_orientation", LossyWithOrientation, true, CodecError::kNone},
        {"lossy_cut_inside", [] { return LossyCutInside(0.6); }, true, CodecError::kTruncated},
        {"lossy_alpha", [] { return Encode(Kind::kLossy, Pattern(20, 10, true, 0), 20, 10, true); }, false,
         CodecError::kNone},
        {"lossless", [] { return Encode(Kind::kLossless, Pattern(20, 10, false, 0), 20, 10, false); }, false,
         CodecError::kNone},
        {"animation",
         [] {
           return Animation(30, 20, {{0, 0, 30, 20, false}});
         },
         false, CodecError::kNone},
    }),
    [](const auto& info) { return std::string(info.param.name); });

// A lossless picture whose header claims `width` x `height`: two 14-bit fields after the 0x2f signature.
Bytes LosslessClaiming(uint32_t width, uint32_t height) {
  Bytes file = Encode(Kind::kLossless, Pattern(8, 8, false, 0), 8, 8, false);
  EXPECT_EQ(std::memcmp(file.data() + 12, "VP8L", 4), 0);
  uint32_t bits;
  std::memcpy(&bits, file.data() + 21, 4);
  bits = (bits & ~0x0fffffffu) | (width - 1) | ((height - 1) << 14);
  std::memcpy(file.data() + 21, &bits, 4);
  return file;
}

// A lossy picture whose key frame claims `width` x `height`, in the 16-bit fields after its start code.
Bytes LossyClaiming(uint16_t width, uint16_t height) {
  Bytes file = Encode(Kind::kLossy, Pattern(64, 48, false, 0), 64, 48, false);
  EXPECT_EQ(file[23], 0x9d);
  file[26] = uint8_t(width), file[27] = uint8_t(width >> 8);
  file[28] = uint8_t(height), file[29] = uint8_t(height >> 8);
  return file;
}

struct BombCase {
  const char* name;
  std::function<Bytes()> make;
  bool converts;  // the file really holds the picture it claims, small as it is
};

class WebpBombTest : public testing::TestWithParam<BombCase> {};

TEST_P(WebpBombTest, CostsLittleMemoryAndTime) {
  static_assert(16384ull * 8192 <= codecs::kMaxFramePixels);
  testing_support::ChildCost cost = DecodeInChild(GetParam().make(), codecs::OpenWebp);
  ASSERT_TRUE(cost.exited);
  EXPECT_EQ(cost.ok, GetParam().converts);
  EXPECT_LE(cost.cpuSeconds, 1.0);
  if (!testing_support::kUnderSanitizer) {
    EXPECT_LE(cost.extraKiB, 64u * 1024);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Headers, WebpBombTest,
    testing::Values(BombCase{"lossless", [] { return LosslessClaiming(16384, 8192); }, false},
                    BombCase{"lossy", [] { return LossyClaiming(16383, 8191); }, false},
                    // A small frame on a large transparent canvas: only the frame is decoded.
                    BombCase{"animation_canvas",
                             [] {
                               return Animation(16384, 8192, {{0, 0, 20, 14, false}});
                             },
                             true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(WebpDecoder, RefusesPicturesBeyondThePixelLimitBeforeDecoding) {
  // 16384 x 16384 is twice the limit.
  EXPECT_EQ(DecodeWebp(LosslessClaiming(16384, 16384)).error, CodecError::kTooLarge);
}

TEST(WebpDecoder, RefusesABrokenKeyFrame) {
  // A lossy picture's frame tag (3 bytes) follows the "VP8 " chunk header; the start code 9d 01 2a comes
  // next.
  Bytes file = Encode(Kind::kLossy, Pattern(64, 48, false, 0), 64, 48, false);
  ASSERT_EQ(std::memcmp(file.data() + 12, "VP8 ", 4), 0);
  ASSERT_EQ(file[23], 0x9d);
  file[23] = 0;
  EXPECT_EQ(DecodeWebp(file).error, CodecError::kCorrupt);
}

TEST(WebpDecoder, SniffsTheRiffWebpSignatureOnly) {
  Bytes file = Encode(Kind::kLossless, Pattern(4, 4, false, 0), 4, 4, false);
  EXPECT_TRUE(codecs::SniffWebp(file));
  Bytes wave = file;
  std::memcpy(wave.data() + 8, "WAVE", 4);
  EXPECT_FALSE(codecs::SniffWebp(wave));
  EXPECT_FALSE(codecs::SniffWebp(Bytes(file.begin(), file.begin() + 11)));
}

TEST(WebpCorpus, DecodesGoodFilesLikeTheOracle) {
  WalkCorpus(
      CorpusDir() / "webp", Either::kCount,
      [](const auto& path) { return DecodeQuietly(path, codecs::OpenWebp); },
      [](const ManifestEntry& entry, const std::filesystem::path& path, const Decoded& decoded,
         CorpusTally& tally) {
        auto oracle = testing_support::DecodeWithOracle(path);
        ASSERT_TRUE(oracle.has_value());
        auto difference = testing_support::Compare(Flatten(decoded), *oracle);
        int tolerance = AlphaTolerance(decoded);
        EXPECT_LE(difference.maxAbsolute, tolerance) << "mean " << difference.meanAbsolute;
        tally.Add(entry.expect, difference.maxAbsolute > tolerance ? "decoded, differs"
                                : difference.maxAbsolute == 0      ? "decoded, same as oracle"
                                                                   : "decoded, within 1 of oracle");
      });
}

}  // namespace
