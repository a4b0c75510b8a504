// Thread-local storage: indexes shared by the process, values kept per thread, fresh indexes start out null.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "platform.h"

namespace {

TEST(Tls, ValuesArePerThread) {
  DWORD slot = TlsAlloc();
  ASSERT_NE(slot, TLS_OUT_OF_INDEXES);
  int mine = 0;
  int theirs = 0;
  EXPECT_EQ(TlsGetValue(slot), nullptr);
  ASSERT_EQ(TlsSetValue(slot, &mine), TRUE);
  void* seenBefore = &theirs;
  void* seenAfter = nullptr;
  std::thread other([&] {
    seenBefore = TlsGetValue(slot);
    TlsSetValue(slot, &theirs);
    seenAfter = TlsGetValue(slot);
  });
  other.join();
  EXPECT_EQ(seenBefore, nullptr);
  EXPECT_EQ(seenAfter, &theirs);
  EXPECT_EQ(TlsGetValue(slot), &mine);
  EXPECT_EQ(TlsFree(slot), TRUE);
}

TEST(Tls, FreedIndexRefusesValuesAndAReusedOneStartsNull) {
  DWORD slot = TlsAlloc();
  ASSERT_NE(slot, TLS_OUT_OF_INDEXES);
  int value = 0;
  ASSERT_EQ(TlsSetValue(slot, &value), TRUE);
  ASSERT_EQ(TlsFree(slot), TRUE);
  EXPECT_EQ(TlsFree(slot), FALSE);
  EXPECT_EQ(TlsSetValue(slot, &value), FALSE);
  EXPECT_EQ(TlsGetValue(slot), nullptr);
  DWORD again = TlsAlloc();
  EXPECT_EQ(again, slot);  // the lowest free index
  EXPECT_EQ(TlsGetValue(again), nullptr);
  EXPECT_EQ(TlsFree(again), TRUE);
}

TEST(Tls, RunsOutOfIndexes) {
  std::vector<DWORD> slots;
  for (;;) {
    DWORD slot = TlsAlloc();
    if (slot == TLS_OUT_OF_INDEXES) break;
    slots.push_back(slot);
    ASSERT_LT(slots.size(), 100000u);
  }
  EXPECT_GE(slots.size(), 64u);
  for (size_t i = 0; i < slots.size(); ++i) EXPECT_EQ(slots[i], i);
  ASSERT_EQ(TlsSetValue(slots.back(), &slots), TRUE);
  EXPECT_EQ(TlsGetValue(slots.back()), &slots);
  for (DWORD slot : slots) EXPECT_EQ(TlsFree(slot), TRUE);
  EXPECT_EQ(TlsSetValue(static_cast<DWORD>(slots.size()), &slots), FALSE);
  EXPECT_EQ(TlsGetValue(TLS_OUT_OF_INDEXES), nullptr);
  EXPECT_EQ(TlsFree(TLS_OUT_OF_INDEXES), FALSE);
}

}  // namespace
