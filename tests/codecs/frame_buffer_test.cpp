// The whole-frame buffer: zeroed rows, refusals before allocating, and memory that costs nothing unwritten.
#include "frame_buffer.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <utility>

#include "test_support.h"

namespace {

using codecs::CodecError;
using codecs::FrameBuffer;

uint64_t PeakKiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<uint64_t>(usage.ru_maxrss);
}

TEST(FrameSizeTest, RefusesEmptyAndOversizedFrames) {
  struct Case {
    uint64_t width, height;
    CodecError expected;
  };
  const Case cases[] = {
      {0, 10, CodecError::kCorrupt},
      {10, 0, CodecError::kCorrupt},
      {1, 1, CodecError::kNone},
      {16384, 8192, CodecError::kNone},  // exactly the limit
      {16384, 8193, CodecError::kTooLarge},
      {codecs::kMaxFramePixels, 1, CodecError::kNone},
      {1, codecs::kMaxFramePixels + 1, CodecError::kTooLarge},
      {uint64_t{1} << 32, uint64_t{1} << 32, CodecError::kTooLarge},  // the product wraps to 0
  };
  for (const Case& c : cases) {
    EXPECT_EQ(codecs::CheckFrameSize(c.width, c.height, codecs::DecodeLimits{}), c.expected)
        << c.width << "x" << c.height;
  }
  // A lowered limit holds as the program's does.
  codecs::DecodeLimits lowered;
  lowered.framePixels = 100;
  EXPECT_EQ(codecs::CheckFrameSize(10, 10, lowered), CodecError::kNone);
  EXPECT_EQ(codecs::CheckFrameSize(10, 11, lowered), CodecError::kTooLarge);
  EXPECT_EQ(codecs::CheckFrameSize(101, 1, lowered), CodecError::kTooLarge);
}

TEST(FrameBufferTest, HandsOutZeroedRowsAndMovesThem) {
  FrameBuffer frame;
  ASSERT_EQ(frame.Allocate(5, 3), CodecError::kNone);
  ASSERT_EQ(frame.size(), 15u);
  for (size_t i = 0; i < frame.size(); ++i) EXPECT_EQ(frame.data()[i], 0);
  frame.Row(2)[4] = 7;
  EXPECT_EQ(frame.data()[14], 7);

  FrameBuffer moved = std::move(frame);
  EXPECT_TRUE(frame.empty());
  EXPECT_EQ(moved.Row(2)[4], 7);
  moved.Release();
  EXPECT_TRUE(moved.empty());
  EXPECT_EQ(moved.size(), 0u);
}

TEST(FrameBufferTest, RefusesSizesItCannotHave) {
  FrameBuffer frame;
  EXPECT_EQ(frame.Allocate(std::numeric_limits<size_t>::max() / 2, 4), CodecError::kTooLarge);
  EXPECT_TRUE(frame.empty());
  EXPECT_EQ(frame.Allocate(0, 4), CodecError::kCorrupt);
  // AddressSanitizer aborts on an allocation this large instead of failing it.
  if (testing_support::kUnderAddressSanitizer) return;
  EXPECT_EQ(frame.Allocate(std::numeric_limits<size_t>::max() / 8, 2), CodecError::kOutOfMemory);
  EXPECT_TRUE(frame.empty());
}

TEST(FrameBufferTest, CostsOnlyThePagesWritten) {
  if (testing_support::kUnderAddressSanitizer) GTEST_SKIP() << "AddressSanitizer's shadow inflates memory";
  constexpr size_t kRowBytes = 64 * 1024;
  constexpr uint32_t kRows = 16 * 1024;  // 1 GiB
  uint64_t before = PeakKiB();
  FrameBuffer frame;
  ASSERT_EQ(frame.Allocate(kRowBytes, kRows), CodecError::kNone);
  for (uint32_t y = 0; y < 64; ++y) frame.Row(y)[0] = 1;
  EXPECT_LT(PeakKiB() - before, 32u * 1024) << "KiB taken by a 1 GiB frame with 64 rows written";
}

uint64_t ResidentKiB() {
  long total = 0, resident = 0;
  FILE* statm = std::fopen("/proc/self/statm", "r");
  if (statm == nullptr) return 0;
  if (std::fscanf(statm, "%ld %ld", &total, &resident) != 2) resident = 0;
  std::fclose(statm);
  return uint64_t(resident) * uint64_t(sysconf(_SC_PAGESIZE)) / 1024;
}

// Rows already handed out give their pages back: they read as zero afterwards, the rows after them are as
// written, and the memory is the system's again.
TEST(FrameBufferTest, GivesBackThePagesOfRowsBeforeOne) {
  for (uint32_t rows : {256u, 3u}) {
    SCOPED_TRACE(rows);
    constexpr size_t kRowBytes = 64 * 1024 + 5;  // rows that straddle pages
    FrameBuffer frame;
    ASSERT_EQ(frame.Allocate(kRowBytes, rows), CodecError::kNone);
    std::memset(frame.data(), 1, frame.size());
    uint64_t before = ResidentKiB();
    const uint32_t half = rows / 2 + 1;
    frame.ReleaseBefore(kRowBytes * half);
    frame.ReleaseBefore(kRowBytes);  // an earlier end gives back nothing more
    EXPECT_EQ(frame.Row(half)[0], 1);
    EXPECT_EQ(frame.Row(rows - 1)[kRowBytes - 1], 1);
    EXPECT_EQ(frame.Row(1)[kRowBytes / 2], 0) << "a page wholly before the row kept";
    uint64_t after = ResidentKiB();
    if (!testing_support::kUnderSanitizer && rows == 256) {
      EXPECT_GE(before - after, kRowBytes * (half - 1) / 1024 - 64) << "KiB given back";
    }
  }
}

}  // namespace
