// Graphics: without a window system there is no device context, so no graphics object is ever made.
#include "platform.h"

extern "C" {

GpStatus WINAPI GdipCreateFromHDC(HDC, GpGraphics** graphics) noexcept {
  if (graphics != nullptr) *graphics = nullptr;
  return InvalidParameter;
}

GpStatus WINAPI GdipDrawImage(GpGraphics*, GpImage*, REAL, REAL) noexcept { return InvalidParameter; }

GpStatus WINAPI GdipDeleteGraphics(GpGraphics*) noexcept { return InvalidParameter; }

}  // extern "C"
