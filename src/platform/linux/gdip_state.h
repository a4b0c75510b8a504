// What the imaging calls share: whether the library is started, and which encoders it has.
#pragma once

#include "platform.h"

namespace platform {

// True between a successful GdiplusStartup and the GdiplusShutdown of its token, counting nested starts.
bool GdiplusStarted() noexcept;

// True when `clsid` names the JPEG encoder of the encoder list.
bool IsJpegEncoder(const CLSID& clsid) noexcept;

}  // namespace platform
