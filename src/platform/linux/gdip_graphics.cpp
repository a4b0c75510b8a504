// Graphics: drawing needs a device context, and none exists without a window system, so no graphics object can
// be made and the calls that take one refuse it.
#include "platform.h"

extern "C" {

GpStatus WINAPI GdipCreateFromHDC(HDC, GpGraphics** graphics) noexcept {
  if (graphics != nullptr) *graphics = nullptr;
  return InvalidParameter;
}

GpStatus WINAPI GdipDrawImage(GpGraphics*, GpImage*, REAL, REAL) noexcept { return InvalidParameter; }

GpStatus WINAPI GdipDeleteGraphics(GpGraphics*) noexcept { return InvalidParameter; }

}  // extern "C"
