// No window system: no window is found and no graphics object can be made or used.
#include <gtest/gtest.h>

#include "platform.h"

namespace {

TEST(Graphics, NoWindowsExist) {
  EXPECT_EQ(GetDlgItem(nullptr, 0), nullptr);
  EXPECT_EQ(GetDlgItem(reinterpret_cast<HWND>(0x1234), 7), nullptr);
}

TEST(Graphics, NoDeviceContextMakesAGraphicsObject) {
  for (HDC dc : {static_cast<HDC>(nullptr), reinterpret_cast<HDC>(0x40)}) {
    GpGraphics* graphics = reinterpret_cast<GpGraphics*>(0x1);
    EXPECT_EQ(GdipCreateFromHDC(dc, &graphics), InvalidParameter);
    EXPECT_EQ(graphics, nullptr);
  }
  EXPECT_EQ(GdipCreateFromHDC(nullptr, nullptr), InvalidParameter);
  EXPECT_EQ(GdipDrawImage(nullptr, nullptr, 0.0f, 0.0f), InvalidParameter);
  EXPECT_EQ(GdipDeleteGraphics(nullptr), InvalidParameter);
}

}  // namespace
