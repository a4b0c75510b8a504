// Starting the imaging library: argument and version checks, tokens, nested starts, and calls made before it.
#include <gtest/gtest.h>

#include "platform.h"

namespace {

GdiplusStartupInput Input(UINT32 version = 1, BOOL suppressThread = FALSE) {
  GdiplusStartupInput input{};
  input.GdiplusVersion = version;
  input.SuppressBackgroundThread = suppressThread;
  return input;
}

bool Running() {
  UINT count = 0;
  UINT size = 0;
  return GdipGetImageEncodersSize(&count, &size) == Ok;
}

TEST(GdipStartup, RefusesBadArgumentsAndVersions) {
  ULONG_PTR token = 77;
  GdiplusStartupInput input = Input();
  EXPECT_EQ(GdiplusStartup(nullptr, &input, nullptr), InvalidParameter);
  EXPECT_EQ(GdiplusStartup(&token, nullptr, nullptr), InvalidParameter);
  for (UINT32 version : {0u, 2u, 3u, 100u}) {
    GdiplusStartupInput other = Input(version);
    EXPECT_EQ(GdiplusStartup(&token, &other, nullptr), UnsupportedGdiplusVersion) << version;
  }
  GdiplusStartupInput suppressed = Input(1, TRUE);
  EXPECT_EQ(GdiplusStartup(&token, &suppressed, nullptr), InvalidParameter);
  EXPECT_EQ(token, 77u);
  EXPECT_FALSE(Running());
}

TEST(GdipStartup, CallsBeforeStartingReportIt) {
  UINT count = 0;
  UINT size = 0;
  EXPECT_EQ(GdipGetImageEncodersSize(&count, &size), GdiplusNotInitialized);
  GpImage* image = nullptr;
  EXPECT_EQ(GdipLoadImageFromFile(u"anything.png", &image), GdiplusNotInitialized);
  EXPECT_EQ(image, nullptr);
}

TEST(GdipStartup, NestedStartsRunUntilTheLastShutdown) {
  GdiplusStartupInput input = Input();
  ULONG_PTR first = 0;
  ULONG_PTR second = 0;
  GdiplusStartupOutput output{};
  ASSERT_EQ(GdiplusStartup(&first, &input, &output), Ok);
  ASSERT_EQ(GdiplusStartup(&second, &input, nullptr), Ok);
  EXPECT_NE(first, 0u);
  EXPECT_NE(second, 0u);
  EXPECT_NE(first, second);
  EXPECT_TRUE(Running());
  GdiplusShutdown(first);
  EXPECT_TRUE(Running());
  GdiplusShutdown(first);  // a token ends one start only once
  EXPECT_TRUE(Running());
  GdiplusShutdown(second);
  EXPECT_FALSE(Running());
}

TEST(GdipStartup, SuppressedThreadGetsTheHooks) {
  GdiplusStartupInput input = Input(1, TRUE);
  GdiplusStartupOutput output{};
  ULONG_PTR token = 0;
  ASSERT_EQ(GdiplusStartup(&token, &input, &output), Ok);
  ASSERT_NE(output.NotificationHook, nullptr);
  ASSERT_NE(output.NotificationUnhook, nullptr);
  ULONG_PTR hookToken = 0;
  EXPECT_EQ(output.NotificationHook(&hookToken), Ok);
  EXPECT_EQ(output.NotificationHook(nullptr), InvalidParameter);
  output.NotificationUnhook(hookToken);
  GdiplusShutdown(token);
  EXPECT_FALSE(Running());
}

}  // namespace
