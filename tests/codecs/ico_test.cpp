// Tests of the ICO/CUR decoder: hand-written icons with bitmap and PNG entries, broken directories, the
// corpus.
#include <gtest/gtest.h>
#include <spng.h>

#include <cstring>
#include <optional>

#include "decoder_test_util.h"
#include "decoders.h"

namespace {

using namespace codec_testing;

// Low byte first. The casts drop everything above 16 bits, which lets Put32 pass its value
// unmasked.
void Put16(std::vector<uint8_t>& out, uint32_t value) {
  out.push_back(uint8_t(value));
  out.push_back(uint8_t(value >> 8));
}
// Low half first, so 40 goes out as the bytes 40, 0, 0, 0.
void Put32(std::vector<uint8_t>& out, uint32_t value) {
  Put16(out, value);
  Put16(out, value >> 16);
}

// An icon bitmap: a 40-byte header whose height counts the colour rows and the mask rows, the palette, the
// colour rows and the mask rows, all bottom row first.
struct IconBitmap {
  uint32_t width = 2, height = 2;
  uint16_t bitCount = 24;
  // Put32 turns each colour into the bytes blue, green, red, 0, the order in which a bitmap
  // palette is stored.
  std::vector<uint32_t> palette;  // 0xRRGGBB
  std::vector<uint8_t> colourRows;
  std::vector<uint8_t> maskRows;
};

// Rows are copied as given, so the caller must already have padded each one to a multiple of 4
// bytes. Nothing here compares them with the width, height or depth.
std::vector<uint8_t> WriteIconBitmap(const IconBitmap& bitmap) {
  std::vector<uint8_t> out;
  Put32(out, 40);
  Put32(out, bitmap.width);
  // The doubled height covers both sets of rows: a 2x2 picture stores 4.
  Put32(out, bitmap.height * 2);
  Put16(out, 1);
  Put16(out, bitmap.bitCount);
  // These six 32-bit fields bring the 16 bytes so far up to the 40 announced. Field 4 is the
  // number of palette colours; the zero in field 0 means uncompressed rows.
  for (int i = 0; i < 6; ++i) Put32(out, i == 4 ? uint32_t(bitmap.palette.size()) : 0);
  for (uint32_t colour : bitmap.palette) Put32(out, colour);
  out.insert(out.end(), bitmap.colourRows.begin(), bitmap.colourRows.end());
  out.insert(out.end(), bitmap.maskRows.begin(), bitmap.maskRows.end());
  return out;
}

// A PNG written by libspng: RGBA samples, top row first.
std::vector<uint8_t> WritePng(uint32_t width, uint32_t height, const std::vector<uint8_t>& rgba) {
  spng_ctx* ctx = spng_ctx_new(SPNG_CTX_ENCODER);
  // This has to precede the encoding: it makes libspng keep its output in memory, where
  // spng_get_png_buffer finds it.
  spng_set_option(ctx, SPNG_ENCODE_TO_BUFFER, 1);
  spng_ihdr ihdr{};
  ihdr.width = width;
  ihdr.height = height;
  ihdr.bit_depth = 8;
  ihdr.color_type = SPNG_COLOR_TYPE_TRUECOLOR_ALPHA;
  spng_set_ihdr(ctx, &ihdr);
  // SPNG_FMT_PNG takes the samples in the layout the header describes, so rgba must hold exactly
  // width * height * 4 bytes. The finalize flag also writes the closing chunk.
  EXPECT_EQ(spng_encode_image(ctx, rgba.data(), rgba.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE), 0);
  size_t length = 0;
  int error = 0;
  // The caller owns this buffer, hence the copy into a vector and the free below.
  auto* buffer = static_cast<uint8_t*>(spng_get_png_buffer(ctx, &length, &error));
  std::vector<uint8_t> png(buffer, buffer + length);
  free(buffer);
  spng_ctx_free(ctx);
  return png;
}

struct IconEntry {
  // With the default sizes of 0 the directory claims 256x256 even for a 2x2 bitmap, so a decoder
  // that took its dimensions from there would fail these tests.
  IconEntry(std::vector<uint8_t> bytes, uint8_t dirWidth = 0, uint8_t dirHeight = 0)
      : bytes(std::move(bytes)), dirWidth(dirWidth), dirHeight(dirHeight) {}
  std::vector<uint8_t> bytes;
  uint8_t dirWidth = 0, dirHeight = 0;  // what the directory claims; 0 stands for 256
  uint16_t planes = 1, bitCount = 0;    // a cursor keeps its hot spot here
  std::optional<uint32_t> length;       // the directory's byte count, when it is to be wrong
  // Like length, this changes only what the directory says. The picture's bytes are still written
  // whole, at their usual place.
  std::optional<uint32_t> offset;
};

// Lays out a 6-byte header, 16 directory bytes per entry and then the pictures in the same order.
// Type 1 is an icon, type 2 a cursor.
std::vector<uint8_t> WriteIcon(const std::vector<IconEntry>& entries, uint16_t type = 1) {
  std::vector<uint8_t> out;
  Put16(out, 0);
  Put16(out, type);
  Put16(out, uint16_t(entries.size()));
  // The first picture starts right behind the directory: at 22 with one entry, at 38 with two.
  uint32_t offset = uint32_t(6 + 16 * entries.size());
  for (const IconEntry& entry : entries) {
    out.push_back(entry.dirWidth);
    out.push_back(entry.dirHeight);
    out.push_back(0);
    // The reserved byte, at file offset 9 for the first entry. The sniff test below sets it to 7
    // and expects a refusal.
    out.push_back(0);
    Put16(out, entry.planes);
    Put16(out, entry.bitCount);
    Put32(out, entry.length.value_or(uint32_t(entry.bytes.size())));
    Put32(out, entry.offset.value_or(offset));
    // Advances by the real size and not by the claimed length, so a false length or offset in one
    // entry leaves the other entries pointing at their own pictures.
    offset += uint32_t(entry.bytes.size());
  }
  for (const IconEntry& entry : entries) out.insert(out.end(), entry.bytes.begin(), entry.bytes.end());
  return out;
}

// Calls OpenIco directly, so these tests do not depend on the sniff; the corpus test goes through
// the registry instead.
Decoded DecodeIcon(const std::vector<uint8_t>& bytes) { return DecodeBytes(bytes, codecs::OpenIco, 1); }

// Pixels may have three or four samples, so the same helper builds expectations for kRgb8 and
// kRgba8.
std::vector<uint8_t> Pixels(std::initializer_list<std::initializer_list<uint8_t>> pixels) {
  std::vector<uint8_t> flat;
  for (const auto& pixel : pixels) flat.insert(flat.end(), pixel.begin(), pixel.end());
  return flat;
}

// 24-bit colour rows of a 2x2 bitmap: bottom row blue, white; top row red, green.
const std::vector<uint8_t> kColour24 = {0xFF, 0, 0, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0xFF, 0, 0xFF, 0, 0, 0};
// 2-pixel mask rows, each padded to 32 bits: bottom row clear, top row's second pixel transparent.
const std::vector<uint8_t> kMaskTopRight = {0, 0, 0, 0, 0x40, 0, 0, 0};
// Two mask rows of 4 bytes each, which fits a bitmap 2 rows high.
const std::vector<uint8_t> kMaskClear(8, 0);

IconBitmap Bitmap24(std::vector<uint8_t> mask) {
  return IconBitmap{2, 2, 24, {}, kColour24, std::move(mask)};
}

// 32-bit B, G, R, A rows of a 2x2 bitmap with the given alpha values (bottom-left, bottom-right, top-left,
// top-right).
IconBitmap Bitmap32(std::array<uint8_t, 4> alpha, std::vector<uint8_t> mask) {
  // The same four colours as kColour24. At 4 bytes per pixel a row is 8 bytes long and needs no
  // padding.
  return IconBitmap{
      2,
      2,
      32,
      {},
      {0xFF, 0, 0, alpha[0], 0xFF, 0xFF, 0xFF, alpha[1], 0, 0, 0xFF, alpha[2], 0, 0xFF, 0, alpha[3]},
      std::move(mask)};
}

struct GoodIcon {
  const char* name;
  std::vector<uint8_t> bytes;
  uint32_t width, height;
  PixelFormat format;
  // Three bytes per pixel for kRgb8 and four for kRgba8, so the size has to agree with format.
  std::vector<uint8_t> expected;  // top row first
};

// GoogleTest finds this by argument-dependent lookup and prints the name in its messages in place
// of the raw bytes of the struct.
void PrintTo(const GoodIcon& c, std::ostream* out) { *out << c.name; }

std::vector<GoodIcon> GoodIcons() {
  std::vector<GoodIcon> cases;
  auto entry = [](const IconBitmap& bitmap) { return IconEntry{WriteIconBitmap(bitmap)}; };
  // The last mask row starts with 0x40, binary 01000000, which marks the second pixel of the top
  // row. Green therefore gets alpha 0 but keeps its colour.
  cases.push_back({"Bitmap24WithMask", WriteIcon({entry(Bitmap24(kMaskTopRight))}), 2, 2, PixelFormat::kRgba8,
                   Pixels({{255, 0, 0, 255}, {0, 255, 0, 0}, {0, 0, 255, 255}, {255, 255, 255, 255}})});
  // A mask that hides nothing must leave no alpha channel behind, so the expected format has three
  // samples.
  cases.push_back({"Bitmap24ClearMaskIsOpaque", WriteIcon({entry(Bitmap24(kMaskClear))}), 2, 2,
                   PixelFormat::kRgb8, Pixels({{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {255, 255, 255}})});
  // The mask would hide the top right pixel, yet green stays at 255 because its own alpha says so.
  // Red is hidden by its alpha of 0 though its mask bit is clear.
  cases.push_back({"Bitmap32AlphaWinsOverMask",
                   WriteIcon({entry(Bitmap32({255, 128, 0, 255}, kMaskTopRight))}), 2, 2, PixelFormat::kRgba8,
                   Pixels({{255, 0, 0, 0}, {0, 255, 0, 255}, {0, 0, 255, 255}, {255, 255, 255, 128}})});
  // Alpha of 255 throughout still counts as alpha: the set mask bit for green has no effect, and
  // the picture comes out as opaque kRgb8.
  cases.push_back({"Bitmap32OpaqueAlphaIgnoresMask",
                   WriteIcon({entry(Bitmap32({255, 255, 255, 255}, kMaskTopRight))}), 2, 2,
                   PixelFormat::kRgb8, Pixels({{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {255, 255, 255}})});
  // Alpha of 0 throughout is taken as no alpha at all, otherwise the whole picture would vanish.
  // The mask then decides, with the same result as Bitmap24WithMask.
  cases.push_back({"Bitmap32ZeroAlphaUsesMask", WriteIcon({entry(Bitmap32({0, 0, 0, 0}, kMaskTopRight))}), 2,
                   2, PixelFormat::kRgba8,
                   Pixels({{255, 0, 0, 255}, {0, 255, 0, 0}, {0, 0, 255, 255}, {255, 255, 255, 255}})});
  {
    // 3x2, 4 bits: top row 2,0,1 and bottom row 1,1,2; the mask hides the bottom row's first pixel.
    IconBitmap bitmap{3,
                      2,
                      4,
                      {0xFF0000, 0x00FF00, 0x0000FF},
                      {0x11, 0x20, 0, 0, 0x20, 0x10, 0, 0},
                      {0x80, 0, 0, 0, 0, 0, 0, 0}};
    // Three 4-bit pixels fill 12 bits and are padded to 4 bytes: 0x11, 0x20 reads as 1, 1, 2 and
    // an unused nibble. Mask byte 0x80 hides the leftmost pixel of the bottom row, the fourth
    // pixel expected here.
    cases.push_back({"Palette4Bit", WriteIcon({entry(bitmap)}), 3, 2, PixelFormat::kRgba8,
                     Pixels({{0, 0, 255, 255},
                             {255, 0, 0, 255},
                             {0, 255, 0, 255},
                             {0, 255, 0, 0},
                             {0, 255, 0, 255},
                             {0, 0, 255, 255}})});
  }
  {
    // 1 bit, 3x1: indices 1, 0, 1.
    IconBitmap bitmap{3, 1, 1, {0x000000, 0xFFFF00}, {0xA0, 0, 0, 0}, {0, 0, 0, 0}};
    // The leftmost pixel is the highest bit: 0xA0 is 10100000, so the picture is yellow, black,
    // yellow.
    cases.push_back({"Palette1Bit", WriteIcon({entry(bitmap)}), 3, 1, PixelFormat::kRgb8,
                     Pixels({{255, 255, 0}, {0, 0, 0}, {255, 255, 0}})});
  }
  {
    // The largest picture wins, then the deepest; the directory claims nothing useful about either.
    IconBitmap small{1, 1, 32, {}, {0, 0, 0, 255}, {0, 0, 0, 0}};
    IconBitmap shallow{2, 2, 4, {0x123456}, {0, 0, 0, 0, 0, 0, 0, 0}, kMaskClear};
    // The 1x1 entry is as deep as the winner but smaller, and the 4-bit ones are as large but
    // shallower. A shallow entry stands on either side of the winner, so neither a first nor a
    // last match would pass.
    cases.push_back({"LargestThenDeepest",
                     WriteIcon({entry(small), entry(shallow),
                                entry(Bitmap32({255, 255, 255, 255}, kMaskClear)), entry(shallow)}),
                     2, 2, PixelFormat::kRgb8,
                     Pixels({{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {255, 255, 255}})});
    IconBitmap grey = Bitmap24(kMaskClear);
    // Same size and depth as the entry before it, but a plain grey, so choosing the wrong one of
    // the two shows in the pixels.
    grey.colourRows.assign(16, 0x80);
    cases.push_back({"FirstOfEqualEntries", WriteIcon({entry(Bitmap24(kMaskClear)), entry(grey)}), 2, 2,
                     PixelFormat::kRgb8, Pixels({{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {255, 255, 255}})});
    // These bytes begin neither like a 40-byte bitmap header nor like a PNG signature. The decoder
    // has to go on to the next entry; BadIcons covers the case where there is none.
    IconEntry broken{std::vector<uint8_t>(64, 0xEE)};
    cases.push_back({"UnreadableEntryPassedOver", WriteIcon({broken, entry(Bitmap24(kMaskClear))}), 2, 2,
                     PixelFormat::kRgb8, Pixels({{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {255, 255, 255}})});
    IconEntry cursor = entry(Bitmap24(kMaskTopRight));
    cursor.planes = 7;  // the hot spot
    // If the decoder took this for a depth it would misread the rows; the real depth, 24, stands
    // in the bitmap's own header.
    cursor.bitCount = 9;
    cases.push_back({"Cursor", WriteIcon({cursor}, 2), 2, 2, PixelFormat::kRgba8,
                     Pixels({{255, 0, 0, 255}, {0, 255, 0, 0}, {0, 0, 255, 255}, {255, 255, 255, 255}})});
  }
  {
    // A PNG entry, larger than the bitmap beside it, though the directory says 1x1 for it.
    std::vector<uint8_t> rgba = Pixels({{10, 20, 30, 255},
                                        {40, 50, 60, 128},
                                        {70, 80, 90, 0},
                                        {100, 110, 120, 255},
                                        {130, 140, 150, 255},
                                        {160, 170, 180, 64}});
    // The PNG has 6 pixels against the bitmap's 4. Its samples must come back unchanged, including
    // the colour 70, 80, 90 under alpha 0.
    IconEntry png{WritePng(3, 2, rgba), 1, 1};
    cases.push_back(
        {"PngEntry", WriteIcon({entry(Bitmap24(kMaskClear)), png}), 3, 2, PixelFormat::kRgba8, rgba});
  }
  return cases;
}

class GoodIconTest : public testing::TestWithParam<GoodIcon> {};

TEST_P(GoodIconTest, DecodesTheChosenEntry) {
  const GoodIcon& c = GetParam();
  Decoded decoded = DecodeIcon(c.bytes);
  // Stops the test here on failure, since the size, format and pixels of a failed decode say
  // nothing more.
  ASSERT_EQ(decoded.error, CodecError::kNone);
  EXPECT_EQ(decoded.info.width, c.width);
  EXPECT_EQ(decoded.info.height, c.height);
  EXPECT_EQ(decoded.info.format, c.format);
  EXPECT_EQ(decoded.pixels, c.expected);
}

// The case names become part of the test names, so they must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Fixtures, GoodIconTest, testing::ValuesIn(GoodIcons()),
                         [](const auto& info) { return std::string(info.param.name); });

struct BadIcon {
  const char* name;
  std::vector<uint8_t> bytes;
  CodecError error;
  // True when opening itself must fail, false when opening succeeds and the error comes later,
  // while the pixels are read.
  std::optional<bool> atOpen;  // unset where the PNG decoder decides when
};

void PrintTo(const BadIcon& c, std::ostream* out) { *out << c.name; }

std::vector<BadIcon> BadIcons() {
  std::vector<BadIcon> cases;
  IconEntry good{WriteIconBitmap(Bitmap24(kMaskClear))};
  std::vector<uint8_t> whole = WriteIcon({good});
  // Twelve bytes hold the 6-byte header and only 6 of the 16 bytes of its one entry.
  cases.push_back({"DirectoryCut", std::vector<uint8_t>(whole.begin(), whole.begin() + 12),
                   CodecError::kTruncated, true});
  IconEntry insideDirectory = good;
  // With one entry the directory ends at 22, so offset 10 points into the entry itself.
  insideDirectory.offset = 10;
  cases.push_back({"EntryInsideDirectory", WriteIcon({insideDirectory}), CodecError::kCorrupt, true});
  IconEntry pastEnd = good;
  pastEnd.offset = 100000;
  cases.push_back({"EntryPastEnd", WriteIcon({pastEnd}), CodecError::kTruncated, true});
  IconEntry tooLong = good;
  // The picture lies last in the file: 22 + 64 makes 86 bytes, and one more byte runs past the
  // end.
  tooLong.length = uint32_t(good.bytes.size() + 1);
  cases.push_back({"EntryRunsPastEnd", WriteIcon({tooLong}), CodecError::kTruncated, true});
  IconEntry noMask = good;
  // Leaves out the second of the two mask rows. Its bytes are still in the file, so the decoder
  // must stop at the entry's length and not at the end of the file. Header and colour rows are
  // complete, so opening succeeds.
  noMask.length = uint32_t(good.bytes.size() - 4);
  cases.push_back({"MaskCut", WriteIcon({noMask}), CodecError::kTruncated, false});
  IconEntry colourCut = good;
  // The header and 4 of the 16 colour bytes. Missing colour rows are expected to be noticed at
  // opening, unlike the missing mask row above.
  colourCut.length = 40 + 4;
  cases.push_back({"ColourRowsCut", WriteIcon({colourCut}), CodecError::kTruncated, true});
  IconEntry garbage{std::vector<uint8_t>(64, 0xEE)};
  cases.push_back({"OnlyEntryUnreadable", WriteIcon({garbage}), CodecError::kCorrupt, true});
  // The palette has one colour, so index 0 is valid and index 1 is not. That shows only once the
  // row is read, which is why opening succeeds.
  IconBitmap badIndex{2, 1, 8, {0xFF0000}, {0, 1, 0, 0}, {0, 0, 0, 0}};
  cases.push_back(
      {"IndexPastPalette", WriteIcon({IconEntry{WriteIconBitmap(badIndex)}}), CodecError::kCorrupt, false});
  std::vector<uint8_t> png = WritePng(2, 2, std::vector<uint8_t>(16, 0x77));
  // Takes off the 12-byte closing chunk and the last 8 bytes of the chunk before it. The directory
  // is written from the shortened size, so only the PNG data itself reveals the cut.
  png.resize(png.size() - 20);
  cases.push_back({"PngCut", WriteIcon({IconEntry{png}}), CodecError::kTruncated, std::nullopt});
  return cases;
}

class BadIconTest : public testing::TestWithParam<BadIcon> {};

TEST_P(BadIconTest, IsRefusedCleanly) {
  const BadIcon& c = GetParam();
  Decoded decoded = DecodeIcon(c.bytes);
  EXPECT_EQ(decoded.error, c.error);
  // Tests whether a value is set, not whether it is true; the value is read on the next line.
  if (c.atOpen) {
    EXPECT_EQ(decoded.opened, !*c.atOpen);
  }
}

INSTANTIATE_TEST_SUITE_P(Fixtures, BadIconTest, testing::ValuesIn(BadIcons()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(IcoSniff, KnowsIconsFromOtherFiles) {
  std::vector<uint8_t> icon = WriteIcon({IconEntry{WriteIconBitmap(Bitmap24(kMaskClear))}});
  // Changes one byte of a good 22-byte head (the header and one entry), so a refusal can be put
  // down to that one field.
  auto with = [&](size_t at, uint8_t value) {
    std::vector<uint8_t> head(icon.begin(), icon.begin() + 22);
    head[at] = value;
    return head;
  };
  struct Case {
    const char* name;
    std::vector<uint8_t> head;
    bool icon;
  };
  // Starts with 0, 0, 2, 0 just as a cursor does; the entry count in bytes 4 and 5 is 0, which no
  // usable icon has.
  std::vector<uint8_t> tga = {0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 32, 0, 32, 0, 24, 0, 0, 0, 0, 0};
  // The box size 0, 0, 1, 0 reads as an icon's reserved field and type 1, but the letters that
  // follow make an absurd count and a nonzero reserved byte.
  std::vector<uint8_t> mp4 = {0,   0,   1, 0, 'f', 't', 'y', 'p', 'i', 's',
                              'o', 'm', 0, 0, 2,   0,   'i', 's', 'o', 'm'};
  // Longer than the 22 bytes of a one-entry head, so a refusal cannot come from shortness alone.
  mp4.resize(24);
  // The offsets follow WriteIcon: type at 2, count at 4, planes at 10, length at 14 and picture
  // offset at 18. Setting byte 5 to 0x20 makes the count 0x2001, or 8193 entries; a picture offset
  // of 4 lies before the directory's end at 22.
  std::vector<Case> cases = {
      {"icon", std::vector<uint8_t>(icon.begin(), icon.begin() + 22), true},
      {"cursor", with(2, 2), true},
      {"type 3", with(2, 3), false},
      {"reserved", with(0, 1), false},
      {"no entries", with(4, 0), false},
      {"thousands of entries", with(5, 0x20), false},
      {"entry reserved byte", with(9, 7), false},
      {"many planes", with(10, 4), false},
      {"empty entry",
       [&] {
         auto head = with(14, 0);
         head[15] = head[16] = head[17] = 0;
         return head;
       }(),
       false},
      {"picture inside directory", with(18, 4), false},
      {"short", std::vector<uint8_t>(icon.begin(), icon.begin() + 10), false},
      {"targa", tga, false},
      {"iso media", mp4, false},
  };
  // The sniff gets only the head, never a whole icon. The name tells which case failed, as the
  // loop goes on after a failure.
  for (const Case& c : cases) EXPECT_EQ(codecs::SniffIco(c.head), c.icon) << c.name;
}

// The corpus. The entry to compare with is chosen here from the entries' own headers, by the rule the decoder
// states (largest, then deepest, then first), and the oracle decodes that frame.

struct EntryFacts {
  // 64 bits wide, so the product of two 32-bit sides cannot wrap and upset the comparison.
  uint64_t area = 0;
  int bits = 0;
};

std::optional<EntryFacts> ReadEntryFacts(const std::vector<uint8_t>& file, uint32_t offset) {
  // PNG stores its numbers high byte first, bitmap headers low byte first, hence the two readers.
  auto be32 = [&](size_t at) {
    return uint32_t(file[at]) << 24 | file[at + 1] << 16 | file[at + 2] << 8 | file[at + 3];
  };
  auto le32 = [&](size_t at) {
    return file[at] | file[at + 1] << 8 | file[at + 2] << 16 | uint32_t(file[at + 3]) << 24;
  };
  if (offset + 26 > file.size()) return std::nullopt;
  if (file[offset] == 0x89 && file[offset + 1] == 'P') {
    // Samples per pixel, indexed by the PNG colour type: type 6, RGBA, has 4, which at 8 bits each
    // makes a depth of 32. Types 1 and 5 do not exist.
    static const int kSamples[] = {1, 0, 3, 1, 2, 0, 4};
    return EntryFacts{uint64_t(be32(offset + 16)) * be32(offset + 20),
                      kSamples[file[offset + 25]] * file[offset + 24]};
  }
  // The stored height includes the mask rows, so it is halved: 32 wide and 64 stored gives 32 * 32
  // = 1024.
  return EntryFacts{uint64_t(le32(offset + 4)) * (le32(offset + 8) / 2),
                    file[offset + 14] | file[offset + 15] << 8};
}

// Returns an index into the directory, counted from 0. Entries that are passed over still keep
// their number, and nothing is returned when no entry can be read.
std::optional<int> ExpectedFrame(const std::vector<uint8_t>& file) {
  if (file.size() < 6) return std::nullopt;
  int count = file[4] | file[5] << 8, best = -1;
  EntryFacts bestFacts;
  for (int i = 0; i < count && 6 + 16 * (i + 1) <= int(file.size()); ++i) {
    size_t at = 6 + 16 * i;
    uint32_t offset =
        file[at + 12] | file[at + 13] << 8 | file[at + 14] << 16 | uint32_t(file[at + 15]) << 24;
    auto facts = ReadEntryFacts(file, offset);
    if (!facts) continue;
    // Both comparisons are strict, so the first of equal entries stays chosen. The test on best
    // lets the first readable entry in even when its area is 0.
    if (best < 0 || facts->area > bestFacts.area ||
        (facts->area == bestFacts.area && facts->bits > bestFacts.bits)) {
      best = i;
      bestFacts = *facts;
    }
  }
  if (best < 0) return std::nullopt;
  return best;
}

// The oracle's reading of one frame, flattened over white.
std::optional<Raster> OracleFrame(const std::filesystem::path& path, int frame) {
  TempDir scratch;
  auto output = scratch / "frame.ppm";
  // The bracketed number after the path asks the oracle for that single picture of the file.
  std::string input = path.string() + "[" + std::to_string(frame) + "]";
  // The background must be set before alpha is removed, since that is the colour the transparent
  // parts blend into. The 8-bit depth matches the decoder's samples.
  auto run = testing_support::Run({testing_support::OraclePath().string(), input, "-background", "white",
                                   "-alpha", "remove", "-alpha", "off", "-depth", "8", output.string()});
  if (run.exitCode != 0) return std::nullopt;
  return testing_support::ParsePnm(testing_support::ReadFileBytes(output));
}

// This file's colour profile sits where an icon's mask would be: we read the picture as having no mask, and
// carry the profile. The oracle misplaces this entry's pixels; its picture is bmpsuite's rgb24, whose
// reference rendering sits in the BMP folder.
constexpr const char* kProfileInMask = "bmp_v5_with_icc.ico";
constexpr const char* kProfileInMaskReference = "bmp/reference/rgb24.png";

TEST(IcoCorpus, DecodesGoodFilesLikeTheOracleAndRefusesBadOnes) {
  if (!testing_support::OracleAvailable()) GTEST_SKIP() << "no oracle at " << testing_support::OraclePath();
  WalkCorpus(
      // Through the registry, so that the sniff must pick these files out.
      CorpusDir() / "ico", Either::kJudge,
      [](const auto& path) { return DecodeQuietly(path, codecs::OpenDecoder); },
      [](const ManifestEntry& entry, const std::filesystem::path& path, const Decoded& decoded,
         CorpusTally& tally) {
        auto frame = ExpectedFrame(testing_support::ReadFileBytes(path));
        bool profileInMask = entry.file == kProfileInMask;
        if (profileInMask) {
          // A format without alpha shows that the profile bytes were not applied as a mask.
          EXPECT_EQ(decoded.info.format, PixelFormat::kRgb8);
          EXPECT_EQ(decoded.metadata.icc.size(), 3048u);
        }
        // The misread file is compared with its reference rendering, the others with the frame
        // chosen above. If no frame could be chosen there is nothing to compare with.
        auto oracle = profileInMask ? testing_support::DecodeWithOracle(CorpusDir() / kProfileInMaskReference)
                      : frame       ? OracleFrame(path, *frame)
                                    : std::nullopt;
        // Without an oracle picture the difference is set to the largest possible, so the file is
        // tallied as unlike the oracle. Flatten is needed because the oracle's picture has no
        // alpha.
        int difference = oracle ? testing_support::Compare(Flatten(decoded), *oracle).maxAbsolute : 255;
        // Only files the manifest marks "ok" can fail here; for the rest the outcome is just
        // tallied. A difference of 1 leaves room for rounding when alpha is blended over white.
        if (entry.expect == "ok") {
          EXPECT_TRUE(oracle) << "no oracle frame";
          EXPECT_LE(difference, 1) << "against frame " << frame.value_or(-1);
        }
        tally.Add(entry.expect, difference <= 1 ? "decoded, like oracle" : "decoded, unlike oracle");
      });
}

}  // namespace
