// Running out of memory anywhere along a whole conversion: every allocation in turn fails, and each time the
// run ends cleanly with everything it took released, handles in their order.
#include <gtest/gtest.h>

#include <string>

#include "clsid_text.h"
#include "command_tail.h"
#include "fake_platform.h"
#include "program_main.h"

namespace {

// Long enough that every text along the way is allocated rather than kept inside its string object.
const std::u16string kTail = u"C:\\Photos\\Holiday Pictures\\Beach At Dawn.PNG";
const CLSID kOtherEncoder = fake::SampleClsid(1);

// The releases the conversion owes once the library has started: the image when the fake gave one (it loads
// any path but the empty one), the graphics it always makes here, then the library.
std::string ExpectedEnding(const fake::Recording& recording) {
  std::string ending;
  if (!recording.loadedPath.empty()) ending += "GdipDisposeImage ";
  return ending + "GdipDeleteGraphics GdiplusShutdown";
}

TEST(OutOfMemoryTest, EveryFailedAllocationEndsTheConversionCleanly) {
  int failAt = 1;
  for (;; ++failAt) {
    fake::Reset();
    // An encoder with a long MIME type comes first, so its texts are made, compared and dropped.
    fake::script().encoders = {{kOtherEncoder, u"image/x-portable-network-graphics"}, fake::JpegEncoder()};
    fake::script().createGraphicsSucceeds = true;
    KeepCommandTail(kTail.c_str());
    int result = -1;
    testing_support::AllocationReport report;
    try {
      report = testing_support::WatchAllocations(failAt, [&] { result = ProgramMain(); });
    } catch (...) {
      ADD_FAILURE() << "an exception left the program when allocation " << failAt << " failed";
      break;
    }
    SCOPED_TRACE("allocation " + std::to_string(failAt) + " failed; calls: " + fake::CallLog());
    const fake::Recording& recording = fake::recording();
    EXPECT_TRUE(result == 0 || result == 1) << result;
    EXPECT_EQ(report.live, 0) << "blocks from operator new were not released";
    EXPECT_EQ(recording.liveGlobalBlocks, 0);
    EXPECT_EQ(recording.startups, recording.shutdowns);
    std::string calls = fake::CallLog();
    if (recording.startups > 0) {
      EXPECT_TRUE(calls.ends_with(ExpectedEnding(recording)));
    }
    // A failed text must never make another encoder look like the JPEG one.
    EXPECT_FALSE(recording.savedEncoder == kOtherEncoder);
    if (result == 0) {
      EXPECT_EQ(recording.savedEncoder, fake::JpegEncoder().clsid);
      EXPECT_EQ(recording.loadedPath, u"c:\\photos\\holiday pictures\\beach at dawn.png");
      EXPECT_EQ(recording.savedPath, u"c:\\photos\\holiday pictures\\beach at dawn.jpg");
    }
    if (!report.failed) {
      EXPECT_EQ(result, 0) << "with memory enough the conversion succeeds";
      break;
    }
  }
  RecordProperty("allocations", failAt - 1);
  EXPECT_GT(failAt, 10) << "the conversion should make a fair number of allocations";
}

}  // namespace
