// Tests of the GIF decoder: fixtures written with giflib's encoder, damaged copies of them, and the corpus.
#include <gif_lib.h>
#include <gtest/gtest.h>

#include <cstring>

#include "decoder_test_util.h"
#include "decoders.h"
#include "gif_giflib_lzw.h"

namespace {

using namespace codec_testing;

struct FrameLayout {
  int left = 0, top = 0, width = 0, height = 0;
  bool interlace = false;
  std::vector<GifColorType> localColours;  // empty: the frame uses the global table
  int transparent = -1;
};

struct GifPicture {
  const char* name;
  int screenWidth, screenHeight;
  std::vector<GifColorType> globalColours;
  std::vector<FrameLayout> frames;
  // What the first frame must look like on the decoder's canvas.
  uint32_t expectWidth, expectHeight;
  PixelFormat expectFormat;
};

// A pattern that gives neighbouring pixels different indices, and different frames different pictures.
uint8_t IndexAt(int frame, int x, int y, int colourCount) {
  return uint8_t((x * 3 + y * 5 + frame) % colourCount);
}

FrameLayout Frame(int left, int top, int width, int height, bool interlace = false,
                  std::vector<GifColorType> localColours = {}, int transparent = -1) {
  return FrameLayout{left, top, width, height, interlace, std::move(localColours), transparent};
}

std::vector<uint8_t> EncodeGif(const GifPicture& picture) {
  std::vector<uint8_t> bytes;
  auto write = [](GifFileType* gif, const GifByteType* data, int length) {
    auto* out = static_cast<std::vector<uint8_t>*>(gif->UserData);
    out->insert(out->end(), data, data + length);
    return length;
  };
  int error = 0;
  GifFileType* gif = EGifOpen(&bytes, write, &error);
  EXPECT_NE(gif, nullptr);
  EGifSetGifVersion(gif, true);
  auto makeMap = [](const std::vector<GifColorType>& colours) -> ColorMapObject* {
    return colours.empty() ? nullptr : GifMakeMapObject(int(colours.size()), colours.data());
  };
  ColorMapObject* global = makeMap(picture.globalColours);
  EXPECT_EQ(EGifPutScreenDesc(gif, picture.screenWidth, picture.screenHeight, 8, 0, global), GIF_OK);
  GifFreeMapObject(global);
  for (size_t f = 0; f < picture.frames.size(); ++f) {
    const FrameLayout& frame = picture.frames[f];
    if (frame.transparent >= 0) {
      uint8_t control[4] = {0x01, 0, 0, uint8_t(frame.transparent)};
      EXPECT_EQ(EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, 4, control), GIF_OK);
    }
    ColorMapObject* local = makeMap(frame.localColours);
    EXPECT_EQ(EGifPutImageDesc(gif, frame.left, frame.top, frame.width, frame.height, frame.interlace, local),
              GIF_OK);
    GifFreeMapObject(local);
    int colourCount =
        int(frame.localColours.empty() ? picture.globalColours.size() : frame.localColours.size());
    // The encoder takes rows in the order they are stored, which for an interlaced frame is pass by pass.
    std::vector<int> order;
    if (frame.interlace) {
      for (auto [start, step] : {std::pair{0, 8}, {4, 8}, {2, 4}, {1, 2}}) {
        for (int y = start; y < frame.height; y += step) order.push_back(y);
      }
    } else {
      for (int y = 0; y < frame.height; ++y) order.push_back(y);
    }
    std::vector<GifPixelType> line(size_t(frame.width));
    for (int y : order) {
      for (int x = 0; x < frame.width; ++x) line[x] = IndexAt(int(f), x, y, colourCount);
      EXPECT_EQ(EGifPutLine(gif, line.data(), frame.width), GIF_OK);
    }
  }
  EXPECT_EQ(EGifCloseFile(gif, &error), GIF_OK);
  return bytes;
}

// What a viewer shows for the first frame: the frame's colours at its place, transparent elsewhere.
struct Rgba {
  int r, g, b, a;
};
Rgba ExpectedPixel(const GifPicture& picture, uint32_t x, uint32_t y) {
  const FrameLayout& frame = picture.frames[0];
  int fx = int(x) - frame.left, fy = int(y) - frame.top;
  if (fx < 0 || fy < 0 || fx >= frame.width || fy >= frame.height) return {0, 0, 0, 0};
  const auto& colours = frame.localColours.empty() ? picture.globalColours : frame.localColours;
  uint8_t index = IndexAt(0, fx, fy, int(colours.size()));
  if (index == frame.transparent) return {0, 0, 0, 0};
  return {colours[index].Red, colours[index].Green, colours[index].Blue, 255};
}

std::vector<GifColorType> Palette(int count, int seed) {
  std::vector<GifColorType> colours;
  for (int i = 0; i < count; ++i) {
    colours.push_back({uint8_t((i * 67 + seed) & 0xff), uint8_t((i * 131 + seed * 3) & 0xff),
                       uint8_t((255 - i * 29 - seed) & 0xff)});
  }
  return colours;
}

std::optional<Raster> OracleFlattened(const std::filesystem::path& path) {
  // The oracle's plain decode gives the bare frame; flattening puts it on its screen, over white.
  TempDir scratch;
  auto output = scratch / "oracle.ppm";
  auto run =
      testing_support::Run({testing_support::OraclePath().string(), path.string() + "[0]", "-background",
                            "white", "-flatten", "-alpha", "off", "-depth", "8", output.string()});
  if (run.exitCode != 0) return std::nullopt;
  return testing_support::ParsePnm(testing_support::ReadFileBytes(output));
}

const std::vector<GifPicture>& Fixtures() {
  static const std::vector<GifPicture> fixtures = {
      {"plain", 8, 6, Palette(4, 1), {Frame(0, 0, 8, 6)}, 8, 6, PixelFormat::kRgb8},
      {"interlaced_all_passes", 7, 13, Palette(16, 2), {Frame(0, 0, 7, 13, true)}, 7, 13, PixelFormat::kRgb8},
      {"local_table",
       5,
       4,
       Palette(4, 3),
       {Frame(0, 0, 5, 4, false, Palette(8, 90))},
       5,
       4,
       PixelFormat::kRgb8},
      {"no_global_table", 5, 4, {}, {Frame(0, 0, 5, 4, false, Palette(8, 40))}, 5, 4, PixelFormat::kRgb8},
      {"transparent_index",
       9,
       5,
       Palette(4, 4),
       {Frame(0, 0, 9, 5, false, {}, 2)},
       9,
       5,
       PixelFormat::kRgba8},
      {"sub_frame_on_screen", 10, 8, Palette(8, 5), {Frame(3, 2, 4, 3)}, 10, 8, PixelFormat::kRgba8},
      {"animation_first_frame",
       6,
       6,
       Palette(8, 6),
       {Frame(0, 0, 6, 6), Frame(1, 1, 3, 3, false, {}, 1)},
       6,
       6,
       PixelFormat::kRgb8},
      {"frame_past_screen_grows_it", 4, 4, Palette(4, 7), {Frame(1, 1, 6, 5)}, 7, 6, PixelFormat::kRgba8},
      {"frame_larger_than_screen", 3, 2, Palette(4, 8), {Frame(0, 0, 6, 5)}, 6, 5, PixelFormat::kRgb8},
      {"interlaced_transparent_sub_frame",
       20,
       20,
       Palette(32, 9),
       {Frame(2, 5, 15, 11, true, Palette(4, 50), 0)},
       20,
       20,
       PixelFormat::kRgba8},
  };
  return fixtures;
}

class GifFixtureTest : public testing::TestWithParam<GifPicture> {};

TEST_P(GifFixtureTest, MatchesTheGeneratedPictureAndTheOracle) {
  const GifPicture& picture = GetParam();
  TempDir dir;
  auto path = dir / "fixture.gif";
  auto bytes = EncodeGif(picture);
  testing_support::WriteFileBytes(path, bytes);
  ASSERT_TRUE(codecs::SniffGif(bytes));

  Decoded decoded = DecodeQuietly(path, codecs::OpenGif);
  ASSERT_EQ(decoded.error, CodecError::kNone);
  ASSERT_EQ(decoded.info.width, picture.expectWidth);
  ASSERT_EQ(decoded.info.height, picture.expectHeight);
  ASSERT_EQ(decoded.info.format, picture.expectFormat);
  int mismatches = 0;
  for (uint32_t y = 0; y < decoded.info.height; ++y) {
    for (uint32_t x = 0; x < decoded.info.width; ++x) {
      Rgba want = ExpectedPixel(picture, x, y);
      bool alpha = decoded.channels() == 4;
      int gotAlpha = alpha ? decoded.at(x, y, 3) : 255;
      bool same = gotAlpha == want.a &&
                  (want.a == 0 || (decoded.at(x, y, 0) == want.r && decoded.at(x, y, 1) == want.g &&
                                   decoded.at(x, y, 2) == want.b));
      if (!same && ++mismatches < 5) ADD_FAILURE() << "pixel " << x << "," << y;
    }
  }
  EXPECT_EQ(mismatches, 0);

  // The oracle clips frames to the screen, so it can only judge frames that stay on it.
  const auto& frame = picture.frames[0];
  bool onScreen =
      frame.left + frame.width <= picture.screenWidth && frame.top + frame.height <= picture.screenHeight;
  if (onScreen && testing_support::OracleAvailable()) {
    auto oracle = OracleFlattened(path);
    ASSERT_TRUE(oracle.has_value());
    EXPECT_EQ(testing_support::Compare(Flatten(decoded), *oracle).maxAbsolute, 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Generated, GifFixtureTest, testing::ValuesIn(Fixtures()),
                         [](const auto& info) { return std::string(info.param.name); });

// A 4-colour, 8x6 picture with no extensions: the image descriptor starts at byte 25.
constexpr size_t kDescriptorAt = 6 + 7 + 4 * 3;

std::vector<uint8_t> SimpleGif() {
  auto bytes = EncodeGif(Fixtures()[0]);
  EXPECT_EQ(bytes[kDescriptorAt], 0x2C);
  return bytes;
}

struct DamageCase {
  const char* name;
  std::function<void(std::vector<uint8_t>&)> damage;
  CodecError expect;
};

class GifDamageTest : public testing::TestWithParam<DamageCase> {};

TEST_P(GifDamageTest, RefusesOrDecodesAsExpected) {
  auto bytes = SimpleGif();
  GetParam().damage(bytes);
  TempDir dir;
  testing_support::WriteFileBytes(dir / "damaged.gif", bytes);
  Decoded decoded = DecodeQuietly(dir / "damaged.gif", codecs::OpenGif);
  EXPECT_EQ(decoded.error, GetParam().expect);
}

void Cut(std::vector<uint8_t>& bytes, size_t length) { bytes.resize(std::min(length, bytes.size())); }
void PutWord(std::vector<uint8_t>& bytes, size_t at, int value) {
  bytes[at] = uint8_t(value & 0xff);
  bytes[at + 1] = uint8_t(value >> 8);
}

INSTANTIATE_TEST_SUITE_P(
    Damaged, GifDamageTest,
    testing::ValuesIn(std::vector<DamageCase>{
        {"intact", [](auto&) {}, CodecError::kNone},
        {"no_trailer_after_first_frame", [](auto& b) { b.pop_back(); }, CodecError::kNone},
        {"cut_in_screen_descriptor", [](auto& b) { Cut(b, 9); }, CodecError::kTruncated},
        {"cut_in_colour_table", [](auto& b) { Cut(b, 17); }, CodecError::kTruncated},
        {"cut_before_image", [](auto& b) { Cut(b, kDescriptorAt); }, CodecError::kTruncated},
        {"cut_in_image_descriptor", [](auto& b) { Cut(b, kDescriptorAt + 5); }, CodecError::kTruncated},
        {"cut_after_code_size", [](auto& b) { Cut(b, kDescriptorAt + 11); }, CodecError::kTruncated},
        {"cut_in_pixel_data", [](auto& b) { Cut(b, kDescriptorAt + 14); }, CodecError::kTruncated},
        {"cut_before_block_terminator", [](auto& b) { Cut(b, b.size() - 2); }, CodecError::kTruncated},
        {"no_image_only_trailer",
         [](auto& b) {
           b.resize(kDescriptorAt);
           b.push_back(0x3B);
         },
         CodecError::kCorrupt},
        {"zero_width_frame", [](auto& b) { PutWord(b, kDescriptorAt + 5, 0); }, CodecError::kCorrupt},
        {"zero_height_frame", [](auto& b) { PutWord(b, kDescriptorAt + 7, 0); }, CodecError::kCorrupt},
        {"lzw_code_size_zero", [](auto& b) { b[kDescriptorAt + 10] = 0; }, CodecError::kCorrupt},
        {"lzw_code_size_too_big", [](auto& b) { b[kDescriptorAt + 10] = 12; }, CodecError::kCorrupt},
        {"frame_taller_than_data", [](auto& b) { PutWord(b, kDescriptorAt + 7, 60); }, CodecError::kCorrupt},
        {"not_a_gif", [](auto& b) { b[2] = 'X'; }, CodecError::kUnknownFormat},
    }),
    [](const auto& info) { return std::string(info.param.name); });

TEST(GifDecoder, FrameBeyondPixelLimitIsRefusedAsTooLarge) {
  auto bytes = SimpleGif();
  PutWord(bytes, kDescriptorAt + 5, 0xffff);
  PutWord(bytes, kDescriptorAt + 7, 0xffff);
  TempDir dir;
  testing_support::WriteFileBytes(dir / "huge.gif", bytes);
  EXPECT_EQ(DecodeFile(dir / "huge.gif", codecs::OpenGif).error, CodecError::kTooLarge);
}

TEST(GifDecoder, SniffsBothVersionsOnly) {
  auto head = [](const char* text) { return std::vector<uint8_t>(text, text + std::strlen(text)); };
  EXPECT_TRUE(codecs::SniffGif(head("GIF87a....")));
  EXPECT_TRUE(codecs::SniffGif(head("GIF89a....")));
  EXPECT_FALSE(codecs::SniffGif(head("GIF88a....")));
  EXPECT_FALSE(codecs::SniffGif(head("GIF8")));
}

// Hand-made LZW streams, decoded by our LZW decoder and by giflib's. The codes are packed as a decoder reads
// them: a code more for every code read, the width one bit more once that count passes the width's reach,
// up to 12 bits, back to the start at a clear code.
constexpr int kClear = -1, kEnd = -2;  // the clear and end codes of whatever code size

struct LzwCase {
  const char* name;
  int codeSize;
  std::vector<int> codes;
  int width, height;
  CodecError expect;
  std::vector<uint8_t> indices = {};  // what the frame must hold, when it is worked out here
  size_t blockSize = 255;
  int cutBytes = 0;                      // bytes taken off the file's end
  std::vector<uint8_t> afterCodes = {};  // sub-blocks that follow the codes' own, as they are stored
};

std::vector<uint8_t> PackCodes(int codeSize, const std::vector<int>& codes) {
  const int clear = 1 << codeSize;
  std::vector<uint8_t> bytes;
  uint32_t pending = 0;
  int pendingBits = 0, width = codeSize + 1, counted = clear + 2;
  for (int code : codes) {
    code = code == kClear ? clear : code == kEnd ? clear + 1 : code;
    pending |= uint32_t(code) << pendingBits;
    for (pendingBits += width; pendingBits >= 8; pendingBits -= 8, pending >>= 8)
      bytes.push_back(uint8_t(pending));
    if (counted < 4097 && ++counted > (1 << width) && width < 12) ++width;
    if (code == clear) width = codeSize + 1, counted = clear + 2;
  }
  if (pendingBits > 0) bytes.push_back(uint8_t(pending));
  return bytes;
}

// A GIF89a file with a 256-colour table whose colour i is (i, 255 - i, 0), holding one frame of the case's
// codes.
std::vector<uint8_t> LzwCaseFile(const LzwCase& c) {
  std::vector<uint8_t> file = {'G', 'I', 'F', '8', '9', 'a'};
  auto word = [&](int value) {
    file.push_back(uint8_t(value));
    file.push_back(uint8_t(value >> 8));
  };
  word(c.width);
  word(c.height);
  file.insert(file.end(), {0xF7, 0, 0});
  for (int i = 0; i < 256; ++i) file.insert(file.end(), {uint8_t(i), uint8_t(255 - i), 0});
  file.push_back(0x2C);
  word(0);
  word(0);
  word(c.width);
  word(c.height);
  file.push_back(0);
  file.push_back(uint8_t(c.codeSize));
  std::vector<uint8_t> packed = PackCodes(c.codeSize, c.codes);
  for (size_t at = 0; at < packed.size(); at += c.blockSize) {
    size_t length = std::min(c.blockSize, packed.size() - at);
    file.push_back(uint8_t(length));
    file.insert(file.end(), packed.begin() + at, packed.begin() + at + length);
  }
  file.insert(file.end(), c.afterCodes.begin(), c.afterCodes.end());
  file.push_back(0);
  file.push_back(0x3B);
  file.resize(file.size() - size_t(c.cutBytes));
  return file;
}

std::vector<int> Roots(int count, int colours) {
  std::vector<int> codes;
  for (int i = 0; i < count; ++i) codes.push_back((i * 7 + i / 5) % colours);
  return codes;
}

std::vector<int> Join(std::initializer_list<std::vector<int>> parts) {
  std::vector<int> joined;
  for (const auto& part : parts) joined.insert(joined.end(), part.begin(), part.end());
  return joined;
}

const std::vector<LzwCase>& LzwCases() {
  // With code size 2 the roots are 0-3, the clear code 4, the end code 5 and the first entry 6; with code
  // size 3 the first entry is 10. Roots only, after a clear, make entry `first + i` the i-th root and the
  // next.
  static const std::vector<LzwCase> cases = {
      {"string_of_the_entry_being_made",
       2,
       {kClear, 1, 6, 7, 8, kEnd},
       10,
       1,
       CodecError::kNone,
       {1, 1, 1, 1, 1, 1, 1, 1, 1, 1}},
      {"entry_being_made_after_a_longer_string",
       2,
       {kClear, 0, 1, 6, 8, kEnd},
       7,
       1,
       CodecError::kNone,
       {0, 1, 0, 1, 0, 1, 0}},
      {"no_clear_code_first", 2, {1, 2, 6, kEnd}, 4, 1, CodecError::kNone, {1, 2, 1, 2}},
      {"clear_code_mid_stream",
       2,
       {kClear, 1, 2, 6, kClear, 3, 3, 6, kEnd},
       8,
       1,
       CodecError::kNone,
       {1, 2, 1, 2, 3, 3, 3, 3}},
      {"entry_of_the_old_table_first_after_a_clear",
       2,
       {kClear, 1, 2, 6, kClear, 6, kEnd},
       6,
       1,
       CodecError::kCorrupt},
      {"widths_3_to_6_bits", 2, Join({{kClear}, Roots(60, 4), {6, 7, 13, 14, 29, 30, 61, 62, kEnd}}), 76, 1,
       CodecError::kNone},
      {"table_full_at_4096_keeps_12_bit_codes", 2,
       Join({{kClear}, Roots(4100, 4), {4095, 100, 4095, kClear, 1, 6, kEnd}}), 4108, 1, CodecError::kNone},
      {"clear_code_as_the_table_fills", 2, Join({{kClear}, Roots(4090, 4), {kClear, 2, 2, 6, kEnd}}), 4094, 1,
       CodecError::kNone},
      {"code_size_1", 1, {kClear, 1, 0, 4, 5, kEnd}, 6, 1, CodecError::kNone, {1, 0, 1, 0, 0, 1}},
      {"code_size_8", 8, {kClear, 255, 0, 258, kEnd}, 4, 1, CodecError::kNone, {255, 0, 255, 0}},
      {"rows_split_across_strings", 3, Join({{kClear}, Roots(40, 8), {10, 20, 30, 49, 50, kEnd}}), 10, 5,
       CodecError::kNone},
      {"end_code_before_the_last_pixel", 2, {kClear, 1, 2, kEnd}, 5, 1, CodecError::kCorrupt},
      {"no_end_code", 2, {kClear, 1, 2, 3}, 3, 1, CodecError::kNone, {1, 2, 3}},
      {"codes_after_the_last_pixel",
       2,
       {kClear, 1, 2, 3, 3, 3, kEnd, 7, 7},
       3,
       1,
       CodecError::kNone,
       {1, 2, 3}},
      {"sub_blocks_after_the_last_pixel",
       2,
       {kClear, 1, 2, 3, kEnd},
       3,
       1,
       CodecError::kNone,
       {1, 2, 3},
       255,
       0,
       {3, 9, 9, 9, 1, 0}},
      {"one_byte_sub_blocks",
       3,
       Join({{kClear}, Roots(30, 8), {10, 11, 12, kEnd}}),
       36,
       1,
       CodecError::kNone,
       {},
       1},
      {"data_ends_before_the_last_pixel", 2, {kClear, 1, 2, 3}, 9, 1, CodecError::kCorrupt},
      {"no_data_at_all", 2, {}, 3, 1, CodecError::kCorrupt},
      {"cut_in_a_sub_block",
       3,
       Join({{kClear}, Roots(30, 8), {kEnd}}),
       30,
       1,
       CodecError::kTruncated,
       {},
       8,
       6},
      {"cut_in_sub_blocks_after_the_last_pixel",
       2,
       {kClear, 1, 2, 3, kEnd},
       3,
       1,
       CodecError::kTruncated,
       {},
       255,
       5,
       {9, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
      {"damage_before_a_cut",
       2,
       Join({{kClear, 1, kEnd}, Roots(30, 4)}),
       30,
       1,
       CodecError::kCorrupt,
       {},
       2,
       5},
      // A code past the table stands, for giflib, for the last string and a 2; the entry made after it
      // refers to that code, which may be defined later, or be the entry itself.
      {"code_past_the_table", 2, {kClear, 1, 7, kEnd}, 3, 1, CodecError::kNone, {1, 1, 2}},
      {"code_past_the_table_first", 2, {kClear, 7, 1, kEnd}, 3, 1, CodecError::kCorrupt},
      {"two_codes_past_the_table", 2, {kClear, 1, 7, 7, kEnd}, 5, 1, CodecError::kCorrupt},
      {"entry_made_by_a_code_past_the_table",
       2,
       {kClear, 1, 7, 2, 6, kEnd},
       6,
       1,
       CodecError::kNone,
       {1, 1, 2, 2, 1, 2}},
      {"entry_after_a_code_past_the_table_is_its_own_prefix",
       2,
       {kClear, 1, 7, 2, 7, kEnd},
       8,
       1,
       CodecError::kCorrupt},
      {"entry_after_a_code_past_the_table_defined_later",
       3,
       {kClear, 1, 13, 2, 3, 4, 11, 11, kEnd},
       12,
       1,
       CodecError::kNone,
       {1, 1, 2, 2, 3, 4, 3, 4, 2, 3, 4, 2}},
      {"entry_after_a_code_past_the_table_never_defined",
       3,
       {kClear, 1, 13, 2, 11, kEnd},
       8,
       1,
       CodecError::kCorrupt},
      {"code_past_the_table_after_a_code_past_the_table",
       3,
       {kClear, 1, 13, 2, 3, 4, 11, 15, 11, kEnd},
       16,
       1,
       CodecError::kNone},
  };
  return cases;
}

class GifLzwTest : public testing::TestWithParam<LzwCase> {};

TEST_P(GifLzwTest, DecodesAsGiflibDoes) {
  const LzwCase& c = GetParam();
  std::vector<uint8_t> file = LzwCaseFile(c);
  Decoded ours = DecodeBytes(file, codecs::OpenGif, 2);
  Decoded giflib = DecodeBytes(file, codecs::OpenGifWithGiflibLzw, 2);
  EXPECT_EQ(ours.error, c.expect);
  EXPECT_EQ(giflib.error, c.expect);
  EXPECT_EQ(ours.pixels, giflib.pixels);
  // A frame past freeHeldBytes is decoded through storing nothing before it is taken: the same outcome.
  MemoryFile memory(file);
  codecs::DecoderOptions checkFirst;
  checkFirst.limits.freeHeldBytes = 0;
  Decoded checked = DecodeSource(codecs::Source(memory.fd()), codecs::OpenGif, 2, SIZE_MAX, checkFirst);
  EXPECT_EQ(checked.error, c.expect);
  EXPECT_EQ(checked.pixels, ours.pixels);
  if (!c.indices.empty() && ours.ok()) {
    ASSERT_EQ(ours.pixels.size(), c.indices.size() * 3);
    for (size_t i = 0; i < c.indices.size(); ++i)
      EXPECT_EQ(ours.pixels[i * 3], c.indices[i]) << "pixel " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Crafted, GifLzwTest, testing::ValuesIn(LzwCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// giflib refuses LZW code sizes above 8, which the format's colour tables never need; other readers take 9 to
// 11, each root standing for its index cut to a byte, and so does our decoding. From 12 the first codes would
// be 13 bits, wider than any code.
TEST(GifDecoder, ReadsCodeSizesUpToElevenWithRootsCutToAByte) {
  for (int codeSize : {9, 10, 11, 12}) {
    SCOPED_TRACE(codeSize);
    const int clear = 1 << codeSize;
    LzwCase c{"", codeSize, {kClear, 7, 300, clear - 1, 7, kEnd}, 2, 2, CodecError::kNone};
    Decoded decoded = DecodeBytes(LzwCaseFile(c), codecs::OpenGif, 2);
    if (codeSize == 12) {
      EXPECT_EQ(decoded.error, CodecError::kCorrupt);
      continue;
    }
    ASSERT_EQ(decoded.error, CodecError::kNone);
    const uint8_t expected[] = {7, 300 % 256, uint8_t(clear - 1), 7};
    ASSERT_EQ(decoded.pixels.size(), 12u);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(decoded.pixels[size_t(i) * 3], expected[i]) << "pixel " << i;
  }
}

// Our LZW decoding against giflib's on every corpus file, good or bad, including the ones the oracle
// program cannot judge.
TEST(GifCorpus, LzwDecodingMatchesGiflibOnEveryFile) {
  auto folder = CorpusDir() / "gif";
  if (!std::filesystem::exists(folder / "MANIFEST.tsv")) GTEST_SKIP() << "no corpus at " << folder;
  int compared = 0;
  for (const ManifestEntry& entry : ReadManifest(folder)) {
    SCOPED_TRACE(entry.file);
    Decoded ours = DecodeQuietly(folder / entry.file, codecs::OpenGif);
    Decoded giflib = DecodeQuietly(folder / entry.file, codecs::OpenGifWithGiflibLzw);
    EXPECT_EQ(ours.error, giflib.error);
    EXPECT_EQ(ours.pixels, giflib.pixels);
    ++compared;
  }
  EXPECT_GT(compared, 0);
}

TEST(GifCorpus, DecodesGoodFilesLikeTheOracleAndRefusesBadOnes) {
  WalkCorpus(
      CorpusDir() / "gif", Either::kCount,
      [](const auto& path) { return DecodeQuietly(path, codecs::OpenGif); },
      [](const ManifestEntry& entry, const std::filesystem::path& path, const Decoded& decoded,
         CorpusTally& tally) {
        auto oracle = OracleFlattened(path);
        if (!oracle) {
          tally.Add(entry.expect, "decoded, oracle failed");
          return;
        }
        auto difference = testing_support::Compare(Flatten(decoded), *oracle);
        EXPECT_EQ(difference.maxAbsolute, 0);
        tally.Add(entry.expect, difference.maxAbsolute == 0 ? "decoded, same as oracle" : "decoded, differs");
      });
}

}  // namespace
