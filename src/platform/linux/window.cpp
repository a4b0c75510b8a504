// Window services: no window system runs here, so no window exists to be found.
#include "platform.h"

extern "C" HWND WINAPI GetDlgItem(HWND, int) noexcept { return nullptr; }
