// The per-thread state: its slot and block, and what is released when either cannot be had.
#include "thread_state.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "fake_platform.h"

namespace {

class ThreadStateTest : public testing::Test {
 protected:
  void SetUp() override { fake::Reset(); }
  void TearDown() override { ReleaseThreadState(); }
};

TEST_F(ThreadStateTest, IsAZeroFilledBlockInASlotWithTheAnsiCodePage) {
  EXPECT_EQ(CurrentThreadState(), nullptr);
  ASSERT_TRUE(CreateThreadState());
  EXPECT_EQ(fake::CallLog(), "TlsAlloc GlobalAlloc TlsSetValue");
  ASSERT_EQ(fake::recording().globalAllocs.size(), 1u);
  EXPECT_EQ(fake::recording().globalAllocs[0].flags, GPTR);
  EXPECT_EQ(fake::recording().globalAllocs[0].bytes, kThreadStateBlockSize);

  ThreadState* state = CurrentThreadState();
  ASSERT_NE(state, nullptr);
  EXPECT_EQ(state->codePage, CP_ACP);
  EXPECT_EQ(state->currentTarget, nullptr);
  const auto* bytes = reinterpret_cast<const unsigned char*>(state);
  EXPECT_TRUE(std::all_of(bytes + sizeof(ThreadState), bytes + kThreadStateBlockSize,
                          [](unsigned char byte) { return byte == 0; }));

  ReleaseThreadState();
  EXPECT_EQ(fake::CallLog(), "TlsAlloc GlobalAlloc TlsSetValue GlobalFree TlsFree");
  EXPECT_EQ(fake::recording().liveGlobalBlocks, 0);
  EXPECT_EQ(CurrentThreadState(), nullptr);
  ReleaseThreadState();  // a second release finds nothing to release
  EXPECT_EQ(fake::CallLog(), "TlsAlloc GlobalAlloc TlsSetValue GlobalFree TlsFree");
}

TEST_F(ThreadStateTest, WithoutASlotNothingIsMade) {
  fake::script().tlsAllocFails = true;
  EXPECT_FALSE(CreateThreadState());
  EXPECT_EQ(fake::CallLog(), "TlsAlloc");
  EXPECT_EQ(CurrentThreadState(), nullptr);
}

TEST_F(ThreadStateTest, WithoutABlockTheSlotIsGivenBack) {
  fake::script().failGlobalAllocCall = 1;
  EXPECT_FALSE(CreateThreadState());
  EXPECT_EQ(fake::CallLog(), "TlsAlloc GlobalAlloc TlsFree");
  EXPECT_EQ(CurrentThreadState(), nullptr);
}

}  // namespace
