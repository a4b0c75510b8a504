// Byte text and UTF-16 text, converted on the thread's code page.
#include "text_convert.h"

#include <climits>
#include <new>

#include "thread_state.h"

namespace {

UINT ThreadCodePage() {
  const ThreadState* state = CurrentThreadState();
  return state != nullptr ? state->codePage : CP_ACP;
}

}  // namespace

std::string WideToAnsi(const WCHAR* text, int length) noexcept {
  if (text == nullptr || length <= 0) return {};
  UINT codePage = ThreadCodePage();
  int byteCount = WideCharToMultiByte(codePage, 0, text, length, nullptr, 0, nullptr, nullptr);
  if (byteCount <= 0) return {};
  try {
    std::string bytes(static_cast<size_t>(byteCount), '\0');
    int written = WideCharToMultiByte(codePage, 0, text, length, bytes.data(), byteCount, nullptr, nullptr);
    bytes.resize(written > 0 ? static_cast<size_t>(written) : 0);
    return bytes;
  } catch (const std::bad_alloc&) {
    return {};
  }
}

bool WideToAnsiExactly(const WCHAR* text, int length, std::string& bytes) noexcept {
  bytes = WideToAnsi(text, length);
  std::u16string back = AnsiToWide(bytes);
  if (!bytes.empty() && back == std::u16string_view(text, static_cast<size_t>(length))) return true;
  bytes.clear();
  return false;
}

std::u16string AnsiToWide(const std::string& text) noexcept {
  if (text.empty() || text.size() > static_cast<size_t>(INT_MAX)) return {};
  UINT codePage = ThreadCodePage();
  int length = static_cast<int>(text.size());
  int unitCount = MultiByteToWideChar(codePage, MB_PRECOMPOSED, text.data(), length, nullptr, 0);
  if (unitCount <= 0) return {};
  try {
    std::u16string wide(static_cast<size_t>(unitCount), u'\0');
    int written = MultiByteToWideChar(codePage, MB_PRECOMPOSED, text.data(), length, wide.data(), unitCount);
    wide.resize(written > 0 ? static_cast<size_t>(written) : 0);
    return wide;
  } catch (const std::bad_alloc&) {
    return {};
  }
}
