// Files that claim far larger pictures than they hold: a refused one may cost at most 64 MiB and 1 s of CPU,
// whatever its header says, and one that converts costs memory by what it holds, not by what it claims.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "e2e_support.h"
#include "fixture_makers.h"

namespace {

using Bytes = std::vector<uint8_t>;
using testing_support::TempDir;

constexpr uint64_t kMaxPeakKiB = 64 * 1024;
constexpr double kMaxCpuSeconds = 1.0;

void Put16(Bytes& bytes, uint32_t value) {
  bytes.push_back(static_cast<uint8_t>(value));
  bytes.push_back(static_cast<uint8_t>(value >> 8));
}
void Put32(Bytes& bytes, uint32_t value) {
  Put16(bytes, value & 0xFFFF);
  Put16(bytes, value >> 16);
}

// LZW data for a GIF frame with 2-bit colours (3-bit codes): `blocks` full sub-blocks in which every literal
// follows a clear code, so each pair of codes gives one pixel, and no end: the file stops inside the frame.
Bytes ClearAndLiteralCodes(int blocks) {
  Bytes data{2};
  for (int block = 0; block < blocks; ++block) {
    data.push_back(255);
    // Eight codes (clear 4, literal 0, ...) take three bytes: 0x104104 low byte first.
    for (int i = 0; i < 85; ++i) data.insert(data.end(), {0x04, 0x41, 0x10});
  }
  return data;
}

// A GIF with a two-colour table, one frame at the top left, `lzw` as its data and the trailer when `whole`.
Bytes Gif(uint16_t screenWidth, uint16_t screenHeight, uint16_t frameWidth, uint16_t frameHeight,
          bool interlaced, const Bytes& lzw, bool whole) {
  Bytes bytes{'G', 'I', 'F', '8', '9', 'a'};
  Put16(bytes, screenWidth);
  Put16(bytes, screenHeight);
  bytes.insert(bytes.end(), {0x80, 0, 0, 0, 0, 0, 255, 255, 255, ','});
  Put32(bytes, 0);  // left, top
  Put16(bytes, frameWidth);
  Put16(bytes, frameHeight);
  bytes.push_back(interlaced ? 0x40 : 0);
  bytes.insert(bytes.end(), lzw.begin(), lzw.end());
  if (whole) bytes.insert(bytes.end(), {0, ';'});
  return bytes;
}

// A bottom-up BMP of `bits` (4 or 8) with RLE compression, two palette entries and `rle` as its data.
Bytes RleBmp(int32_t width, int32_t height, int bits, const Bytes& rle) {
  constexpr uint32_t kDataStart = 14 + 40 + 8;
  Bytes bytes{'B', 'M'};
  Put32(bytes, kDataStart + static_cast<uint32_t>(rle.size()));
  Put32(bytes, 0);
  Put32(bytes, kDataStart);
  Put32(bytes, 40);
  Put32(bytes, static_cast<uint32_t>(width));
  Put32(bytes, static_cast<uint32_t>(height));
  Put16(bytes, 1);
  Put16(bytes, static_cast<uint32_t>(bits));
  Put32(bytes, bits == 8 ? 1 : 2);
  Put32(bytes, static_cast<uint32_t>(rle.size()));
  Put32(bytes, 2835);
  Put32(bytes, 2835);
  Put32(bytes, 2);
  Put32(bytes, 0);
  bytes.insert(bytes.end(), {0, 0, 0, 0, 255, 255, 255, 0});
  bytes.insert(bytes.end(), rle.begin(), rle.end());
  return bytes;
}

// `count` runs of 255 pixels of colour 1, and no end: the stream stops early.
Bytes RleRuns(int count) {
  Bytes rle;
  for (int i = 0; i < count; ++i) rle.insert(rle.end(), {255, 0x11});
  return rle;
}

// An icon whose `entries` directory entries all name one 32-bit bitmap that claims `side` x `side` pixels
// and holds `dataBytes` bytes of them.
Bytes Icon(int entries, int32_t side, size_t dataBytes) {
  Bytes bitmap;
  Put32(bitmap, 40);
  Put32(bitmap, static_cast<uint32_t>(side));
  Put32(bitmap, static_cast<uint32_t>(side) * 2);
  Put16(bitmap, 1);
  Put16(bitmap, 32);
  for (int i = 0; i < 6; ++i) Put32(bitmap, 0);
  bitmap.resize(bitmap.size() + dataBytes, 0x80);
  Bytes bytes;
  Put16(bytes, 0);
  Put16(bytes, 1);
  Put16(bytes, static_cast<uint32_t>(entries));
  uint32_t offset = 6 + 16 * static_cast<uint32_t>(entries);
  for (int i = 0; i < entries; ++i) {
    bytes.insert(bytes.end(), {0, 0, 0, 0});
    Put16(bytes, 1);
    Put16(bytes, 32);
    Put32(bytes, static_cast<uint32_t>(bitmap.size()));
    Put32(bytes, offset);
  }
  bytes.insert(bytes.end(), bitmap.begin(), bitmap.end());
  return bytes;
}

// An uncompressed TIFF whose pixels claim `samples` samples of 16 bits each, holding 16 bytes of data.
Bytes ManySampleTiff(uint16_t width, uint16_t height, uint16_t samples) {
  struct Entry {
    uint16_t tag;
    uint32_t value;
  };
  constexpr uint32_t kEntries = 10, kDataStart = 8 + 2 + kEntries * 12 + 4;
  const Entry entries[kEntries] = {{256, width},      {257, height},  {258, 16},     {259, 1},  {262, 1},
                                   {273, kDataStart}, {277, samples}, {278, height}, {279, 16}, {284, 1}};
  Bytes bytes{'I', 'I', 42, 0};
  Put32(bytes, 8);
  Put16(bytes, kEntries);
  for (const Entry& entry : entries) {
    bool isLong = entry.tag == 273 || entry.tag == 279;
    Put16(bytes, entry.tag);
    Put16(bytes, isLong ? 4 : 3);
    Put32(bytes, 1);
    Put32(bytes, entry.value);
  }
  Put32(bytes, 0);
  bytes.resize(bytes.size() + 16, 0x80);
  return bytes;
}

// A bare JPEG XL codestream of `width` x `height` pixels (each side over 8192), with default metadata and
// nothing after it: the signature, then the size header's fields, least significant bit first.
Bytes JxlClaiming(uint32_t width, uint32_t height) {
  Bytes bytes = {0xFF, 0x0A};
  uint32_t pending = 0;
  int count = 0;
  auto put = [&](uint32_t value, int bits) {
    for (int i = 0; i < bits; ++i) {
      pending |= ((value >> i) & 1u) << count;
      if (++count == 8) bytes.push_back(static_cast<uint8_t>(pending)), pending = 0, count = 0;
    }
  };
  // Not a multiple of 8; the height less one in 18 bits; no ratio; the width likewise; all metadata default.
  put(0, 1), put(2, 2), put(height - 1, 18), put(0, 3), put(2, 2), put(width - 1, 18), put(1, 1);
  if (count > 0) bytes.push_back(static_cast<uint8_t>(pending));
  return bytes;
}

// A JPEG XL container whose codestream box claims a gigabyte and holds 32 bytes.
Bytes JxlBoxPastTheEnd() {
  Bytes bytes = {0,   0,    0,   0x0C, 'J',  'X', 'L', ' ', 0x0D, 0x0A, 0x87, 0x0A, 0, 0,
                 0,   0x14, 'f', 't',  'y',  'p', 'j', 'x', 'l',  ' ',  0,    0,    0, 0,
                 'j', 'x',  'l', ' ',  0x40, 0,   0,   0,   'j',  'x',  'l',  'c'};
  Bytes head = JxlClaiming(11000, 9000);
  bytes.insert(bytes.end(), head.begin(), head.end());
  bytes.resize(bytes.size() + 24, 0);
  return bytes;
}

struct Bomb {
  const char* name;
  const char* file;
  Bytes (*make)();
  bool converts;  // a valid picture that is to convert, holding little memory; else it is to be refused
};

const Bomb kBombs[] = {
    {"gif_frame_without_data", "a.gif",
     [] {
       return Gif(16000, 8000, 16000, 8000, false, {2, 1, 0x4C}, true);
     },
     false},
    {"gif_frame_cut_after_a_row", "a.gif",
     [] { return Gif(16384, 8192, 16384, 8192, false, ClearAndLiteralCodes(52), false); }, false},
    {"gif_interlaced_frame_cut_after_a_row", "a.gif",
     [] { return Gif(16384, 8192, 16384, 8192, true, ClearAndLiteralCodes(52), false); }, false},
    {"gif_dot_on_a_vast_screen", "a.gif",
     [] {
       return Gif(65000, 65000, 1, 1, false, {2, 2, 0x4C, 1}, true);
     },
     false},
    {"bmp_rle8_cut_short", "a.bmp", [] { return RleBmp(16000, 8000, 8, RleRuns(100)); }, false},
    {"bmp_rle4_cut_short", "a.bmp", [] { return RleBmp(16000, 8000, 4, RleRuns(100)); }, false},
    {"bmp_rle8_ending_at_once", "a.bmp",
     [] {
       return RleBmp(8000, 8000, 8, {0, 1});
     },
     true},
    {"ico_bitmap_without_pixels", "a.ico", [] { return Icon(1, 60000, 64); }, false},
    {"ico_many_entries_one_bitmap", "a.ico", [] { return Icon(512, 60000, 4096); }, false},
    {"tiff_row_of_many_samples", "a.tif", [] { return ManySampleTiff(32293, 23, 65535); }, false},
    {"jxl_header_without_data", "a.jxl", [] { return JxlClaiming(11000, 9000); }, false},
    {"jxl_box_past_the_end", "a.jxl", JxlBoxPastTheEnd, false},
    {"dng_mosaic_without_samples", "a.dng", [] { return testing_support::DngClaiming(11000, 11000, 100); },
     false},
    {"dng_mosaic_cut_short", "a.dng", [] { return testing_support::DngClaiming(8000, 6000, 2000000); },
     false},
};

void PrintTo(const Bomb& bomb, std::ostream* out) { *out << bomb.name; }

class BombTest : public testing::TestWithParam<Bomb> {};

TEST_P(BombTest, CostsLittle) {
  const Bomb& bomb = GetParam();
  TempDir dir;
  testing_support::WriteFileBytes(dir / bomb.file, bomb.make());
  testing_support::RunResult run = e2e::RunTojpegMeasured({bomb.file}, dir.path());
  SCOPED_TRACE(e2e::Describe(run));
  EXPECT_EQ(run.signal, 0);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.exitCode, bomb.converts ? 0 : 1);
  EXPECT_EQ(e2e::TakeSnapshot(dir.path()).size(), bomb.converts ? 2u : 1u);
  // Sanitizers inflate both memory and time, so only a plain build can be held to the figures.
  if (testing_support::kUnderAddressSanitizer) return;
  EXPECT_LE(run.peakKiB, kMaxPeakKiB);
  if (!bomb.converts) {
    EXPECT_LE(run.cpuSeconds, kMaxCpuSeconds);
  }
}

INSTANTIATE_TEST_SUITE_P(Bombs, BombTest, testing::ValuesIn(kBombs),
                         [](const testing::TestParamInfo<Bomb>& info) { return info.param.name; });

// What the fuzzer found to take too much memory or time, with everything else it found: each converts or is
// refused within the same bounds.
TEST(FuzzerFindings, CostLittle) {
  if (testing_support::kUnderAddressSanitizer) GTEST_SKIP() << "the sanitizers inflate memory and time";
  int run = 0;
  for (const std::filesystem::directory_entry& entry :
       std::filesystem::directory_iterator(TOJPEG_CRASHERS_DIR)) {
    TempDir dir;
    std::string name = "finding" + entry.path().extension().string();
    std::filesystem::copy_file(entry.path(), dir / name);
    testing_support::RunResult result = e2e::RunTojpegMeasured({name}, dir.path());
    SCOPED_TRACE(entry.path().filename().string() + ": " + e2e::Describe(result));
    ++run;
    EXPECT_EQ(result.signal, 0);
    EXPECT_LE(result.peakKiB, kMaxPeakKiB);
    if (result.exitCode != 0) {
      EXPECT_LE(result.cpuSeconds, kMaxCpuSeconds);
    }
  }
  EXPECT_GT(run, 0) << "no findings in " << TOJPEG_CRASHERS_DIR;
}

// With too little address space for its frame, a valid picture is refused like any other failure, while a
// small one still converts under the same limit.
TEST(OutOfMemory, IsACleanRefusal) {
  if (testing_support::kUnderAddressSanitizer)
    GTEST_SKIP() << "AddressSanitizer needs an unlimited address space";
  constexpr testing_support::RunLimits kLimits{64};
  TempDir dir;
  testing_support::WriteFileBytes(dir / "small.bmp", RleBmp(8, 8, 8, {8, 1, 0, 1}));
  testing_support::RunResult small = e2e::RunTojpegMeasured({"small.bmp"}, dir.path(), kLimits);
  ASSERT_EQ(small.exitCode, 0) << "the limit leaves too little for any conversion: " << e2e::Describe(small);

  testing_support::WriteFileBytes(dir / "large.bmp", RleBmp(8000, 8000, 8, {0, 1}));
  testing_support::RunResult large = e2e::RunTojpegMeasured({"large.bmp"}, dir.path(), kLimits);
  SCOPED_TRACE(e2e::Describe(large));
  EXPECT_EQ(large.signal, 0);
  EXPECT_EQ(large.exitCode, 1);
  EXPECT_EQ(large.err, "");
  EXPECT_FALSE(std::filesystem::exists(dir / "large.jpg"));
}

}  // namespace
