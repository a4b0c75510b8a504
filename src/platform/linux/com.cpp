// The component runtime's per-thread start and stop, and fresh GUIDs from the kernel's random source.
#include <sys/random.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "platform.h"

namespace {

constexpr HRESULT kFail = static_cast<HRESULT>(0x80004005);

int& ThreadInitCount() {
  thread_local int count = 0;
  return count;
}

}  // namespace

extern "C" {

HRESULT WINAPI CoInitialize(LPVOID pvReserved) noexcept {
  if (pvReserved != nullptr) return E_INVALIDARG;
  int& count = ThreadInitCount();
  ++count;
  return count == 1 ? S_OK : S_FALSE;
}

void WINAPI CoUninitialize(void) noexcept {
  int& count = ThreadInitCount();
  if (count > 0) --count;
}

HRESULT WINAPI CoCreateGuid(GUID* pguid) noexcept {
  if (pguid == nullptr) return E_INVALIDARG;
  uint8_t bytes[sizeof(GUID)];
  size_t filled = 0;
  while (filled < sizeof bytes) {
    ssize_t got = getrandom(bytes + filled, sizeof bytes - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return kFail;
    }
    filled += static_cast<size_t>(got);
  }
  GUID guid;
  std::memcpy(&guid, bytes, sizeof guid);
  // A random GUID: version 4 in the top bits of the third field, the variant bits 10 in the fourth.
  guid.Data3 = static_cast<uint16_t>((guid.Data3 & 0x0FFF) | 0x4000);
  guid.Data4[0] = static_cast<uint8_t>((guid.Data4[0] & 0x3F) | 0x80);
  *pguid = guid;
  return S_OK;
}

}  // extern "C"
