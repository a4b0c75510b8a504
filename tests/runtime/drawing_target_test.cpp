// The drawing-target facility in a program that makes no drawing surfaces.
#include "drawing_target.h"

#include <gtest/gtest.h>

#include <cstring>

#include "fake_platform.h"
#include "thread_state.h"

namespace {

class DrawingTargetTest : public testing::Test {
 protected:
  void SetUp() override {
    fake::Reset();
    ASSERT_TRUE(CreateThreadState());
  }
  void TearDown() override { ReleaseThreadState(); }
};

TEST_F(DrawingTargetTest, SelectionAsksForTheControlAndDropsAnEarlierTarget) {
  ThreadState* state = CurrentThreadState();
  // Stands for a target that an earlier selection left; no selection here can keep it.
  state->currentTarget = reinterpret_cast<DrawingSurface*>(state);
  auto* window = reinterpret_cast<HWND>(0x1234);
  SelectDrawingTarget(window, 7, false);
  EXPECT_EQ(fake::CallLog(), "TlsAlloc GlobalAlloc TlsSetValue GetDlgItem");
  EXPECT_EQ(state->currentTarget, nullptr);
  EXPECT_EQ(DrawingTargetDC(), nullptr);
}

TEST_F(DrawingTargetTest, DrawingWithoutATargetChangesNothing) {
  SelectDrawingTarget(nullptr, 0, false);
  std::string calls = fake::CallLog();
  unsigned char before[kThreadStateBlockSize];
  std::memcpy(before, CurrentThreadState(), sizeof before);

  EXPECT_EQ(DrawingTargetDC(), nullptr);
  SetDrawingForeColour(0x000000);
  SetDrawingBackColour(0xFFFFFF);
  FillDrawingTarget(kCurrentBackgroundColour, kSolidFill);

  EXPECT_EQ(fake::CallLog(), calls);
  EXPECT_EQ(std::memcmp(before, CurrentThreadState(), sizeof before), 0);
}

TEST(DrawingTargetWithoutThreadState, SelectionIsHarmless) {
  fake::Reset();
  SelectDrawingTarget(nullptr, 0, false);
  EXPECT_EQ(fake::CallLog(), "GetDlgItem");
  EXPECT_EQ(DrawingTargetDC(), nullptr);
}

}  // namespace
