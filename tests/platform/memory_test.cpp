// Global memory blocks: zero-filled fixed blocks, and frees of handles that are not live refused.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "platform.h"

namespace {

TEST(Memory, ZeroFilledBlocksFreeToNull) {
  for (SIZE_T size : {SIZE_T{0}, SIZE_T{1}, SIZE_T{128}, SIZE_T{1} << 20}) {
    auto* block = static_cast<uint8_t*>(GlobalAlloc(GPTR, size));
    ASSERT_NE(block, nullptr) << size;
    for (SIZE_T i = 0; i < size; ++i) ASSERT_EQ(block[i], 0) << i;
    std::memset(block, 0x5A, size);
    EXPECT_EQ(GlobalFree(block), nullptr);
  }
}

TEST(Memory, FreeRefusesHandlesThatAreNotLive) {
  HGLOBAL block = GlobalAlloc(GPTR, 16);
  ASSERT_NE(block, nullptr);
  ASSERT_EQ(GlobalFree(block), nullptr);
  EXPECT_EQ(GlobalFree(block), block);  // already freed
  int onStack = 0;
  EXPECT_EQ(GlobalFree(&onStack), &onStack);
  void* inside = static_cast<char*>(GlobalAlloc(GPTR, 16)) + 4;
  EXPECT_EQ(GlobalFree(inside), inside);
  EXPECT_EQ(GlobalFree(static_cast<char*>(inside) - 4), nullptr);
  EXPECT_EQ(GlobalFree(nullptr), nullptr);
}

TEST(Memory, RefusesWhatItCannotGive) {
#ifndef __SANITIZE_ADDRESS__  // the sanitizer's allocator stops the process rather than fail
  EXPECT_EQ(GlobalAlloc(GPTR, SIZE_MAX / 2), nullptr);
#endif
  EXPECT_EQ(GlobalAlloc(0x0002, 16), nullptr);  // movable blocks are not made here
}

}  // namespace
