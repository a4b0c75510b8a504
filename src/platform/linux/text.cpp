// Code-page conversions and character case; the program's text goes through UTF-8, the Linux code page.
#include "text.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <span>

#include "platform.h"
#include "text_case_table.h"

namespace platform {

namespace {

constexpr char16_t kEscapeBase = 0xDC00;                // an undecodable byte b travels as U+DC00 + b
constexpr uint8_t kReplacement[] = {0xEF, 0xBF, 0xBD};  // U+FFFD, for surrogates that carry no byte

bool IsContinuation(uint8_t byte) { return (byte & 0xC0) == 0x80; }

char32_t MapByRuns(std::span<const CaseRun> runs, char32_t c) {
  auto it = std::upper_bound(runs.begin(), runs.end(), static_cast<uint32_t>(c),
                             [](uint32_t value, const CaseRun& run) { return value < run.first; });
  if (it == runs.begin()) return c;
  --it;
  if (c > it->last || (c - it->first) % it->stride != 0) return c;
  return static_cast<char32_t>(static_cast<int64_t>(c) + it->delta);
}

// Walks `bytes` as UTF-8 and hands each UTF-16 code unit to `emit`.
template <typename Emit>
void EachWideUnit(const uint8_t* bytes, size_t length, Emit&& emit) {
  size_t at = 0;
  while (at < length) {
    char32_t codePoint = 0;
    size_t used = DecodeUtf8(bytes + at, length - at, codePoint);
    if (used == 0) {
      emit(static_cast<char16_t>(kEscapeBase + bytes[at]));
      ++at;
      continue;
    }
    at += used;
    if (codePoint < 0x10000) {
      emit(static_cast<char16_t>(codePoint));
    } else {
      codePoint -= 0x10000;
      emit(static_cast<char16_t>(0xD800 + (codePoint >> 10)));
      emit(static_cast<char16_t>(0xDC00 + (codePoint & 0x3FF)));
    }
  }
}

// Walks `units` and hands the UTF-8 bytes of each character to `emit` (pointer and count). `replacement`
// stands for surrogates that carry no byte; `replaced` learns whether it was used.
template <typename Emit>
void EachByteRun(const char16_t* units, size_t length, std::span<const uint8_t> replacement, bool& replaced,
                 Emit&& emit) {
  replaced = false;
  for (size_t at = 0; at < length; ++at) {
    char32_t unit = units[at];
    uint8_t out[4];
    if (unit < 0x80) {
      out[0] = static_cast<uint8_t>(unit);
      emit(out, 1);
    } else if (unit < 0x800) {
      out[0] = static_cast<uint8_t>(0xC0 | (unit >> 6));
      out[1] = static_cast<uint8_t>(0x80 | (unit & 0x3F));
      emit(out, 2);
    } else if (unit >= 0xD800 && unit <= 0xDBFF && at + 1 < length && units[at + 1] >= 0xDC00 &&
               units[at + 1] <= 0xDFFF) {
      char32_t codePoint = 0x10000 + ((unit - 0xD800) << 10) + (units[at + 1] - 0xDC00u);
      ++at;
      out[0] = static_cast<uint8_t>(0xF0 | (codePoint >> 18));
      out[1] = static_cast<uint8_t>(0x80 | ((codePoint >> 12) & 0x3F));
      out[2] = static_cast<uint8_t>(0x80 | ((codePoint >> 6) & 0x3F));
      out[3] = static_cast<uint8_t>(0x80 | (codePoint & 0x3F));
      emit(out, 4);
    } else if (unit >= kEscapeBase + 0x80 && unit <= kEscapeBase + 0xFF) {
      out[0] = static_cast<uint8_t>(unit - kEscapeBase);
      emit(out, 1);
    } else if (unit >= 0xD800 && unit <= 0xDFFF) {
      replaced = true;
      emit(replacement.data(), replacement.size());
    } else {
      out[0] = static_cast<uint8_t>(0xE0 | (unit >> 12));
      out[1] = static_cast<uint8_t>(0x80 | ((unit >> 6) & 0x3F));
      out[2] = static_cast<uint8_t>(0x80 | (unit & 0x3F));
      emit(out, 3);
    }
  }
}

bool KnownCodePage(UINT codePage) { return codePage == CP_ACP || codePage == CP_UTF8; }

}  // namespace

size_t DecodeUtf8(const uint8_t* bytes, size_t available, char32_t& codePoint) {
  if (available == 0) return 0;
  uint8_t lead = bytes[0];
  if (lead < 0x80) {
    codePoint = lead;
    return 1;
  }
  size_t length;
  // The bounds of the second byte, which rule out overlong forms, surrogates and code points above U+10FFFF.
  uint8_t low = 0x80;
  uint8_t high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (available < length) return 0;
  if (bytes[1] < low || bytes[1] > high) return 0;
  char32_t value = lead & (0x7F >> length);
  for (size_t i = 1; i < length; ++i) {
    if (!IsContinuation(bytes[i])) return 0;
    value = (value << 6) | (bytes[i] & 0x3F);
  }
  codePoint = value;
  return length;
}

std::u16string BytesToWide(std::string_view bytes) {
  std::u16string wide;
  wide.reserve(bytes.size());
  EachWideUnit(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(),
               [&](char16_t unit) { wide.push_back(unit); });
  return wide;
}

std::string WideToBytes(std::u16string_view wide) {
  std::string bytes;
  bytes.reserve(wide.size());
  bool replaced = false;
  EachByteRun(wide.data(), wide.size(), kReplacement, replaced, [&](const uint8_t* run, size_t count) {
    bytes.append(reinterpret_cast<const char*>(run), count);
  });
  return bytes;
}

char16_t LowerCodeUnit(char16_t unit) {
  if (unit < 0x80) return unit >= u'A' && unit <= u'Z' ? static_cast<char16_t>(unit + 32) : unit;
  if (unit >= 0xD800 && unit <= 0xDFFF) return unit;
  return static_cast<char16_t>(MapByRuns(kLowerRuns, unit));
}

char32_t NameKey(char32_t codePoint) {
  if (codePoint < 0x80) return codePoint >= U'A' && codePoint <= U'Z' ? codePoint + 32 : codePoint;
  return MapByRuns(kNameKeyRuns, codePoint);
}

}  // namespace platform

extern "C" {

int WINAPI MultiByteToWideChar(UINT CodePage, DWORD dwFlags, LPCCH lpMultiByteStr, int cbMultiByte,
                               LPWSTR lpWideCharStr, int cchWideChar) noexcept {
  if (!platform::KnownCodePage(CodePage) || (dwFlags & ~MB_PRECOMPOSED) != 0) return 0;
  if (lpMultiByteStr == nullptr || cbMultiByte == 0 || cbMultiByte < -1 || cchWideChar < 0) return 0;
  if (cchWideChar > 0 &&
      (lpWideCharStr == nullptr || static_cast<const void*>(lpWideCharStr) == lpMultiByteStr))
    return 0;
  size_t length = cbMultiByte == -1 ? std::strlen(lpMultiByteStr) + 1 : static_cast<size_t>(cbMultiByte);
  size_t needed = 0;
  bool overflow = false;
  platform::EachWideUnit(reinterpret_cast<const uint8_t*>(lpMultiByteStr), length, [&](char16_t unit) {
    if (cchWideChar > 0) {
      if (needed < static_cast<size_t>(cchWideChar))
        lpWideCharStr[needed] = unit;
      else
        overflow = true;
    }
    ++needed;
  });
  if (overflow || needed > INT_MAX) return 0;
  return static_cast<int>(needed);
}

int WINAPI WideCharToMultiByte(UINT CodePage, DWORD dwFlags, LPCWCH lpWideCharStr, int cchWideChar,
                               LPSTR lpMultiByteStr, int cbMultiByte, LPCCH lpDefaultChar,
                               LPBOOL lpUsedDefaultChar) noexcept {
  if (!platform::KnownCodePage(CodePage) || dwFlags != 0) return 0;
  // The UTF-8 code page has no default character; the ANSI one may name its own.
  if (CodePage == CP_UTF8 && (lpDefaultChar != nullptr || lpUsedDefaultChar != nullptr)) return 0;
  if (lpWideCharStr == nullptr || cchWideChar == 0 || cchWideChar < -1 || cbMultiByte < 0) return 0;
  if (cbMultiByte > 0 &&
      (lpMultiByteStr == nullptr || static_cast<const void*>(lpWideCharStr) == lpMultiByteStr))
    return 0;
  size_t length =
      cchWideChar == -1 ? static_cast<size_t>(lstrlenW(lpWideCharStr)) + 1 : static_cast<size_t>(cchWideChar);
  std::span<const uint8_t> replacement = platform::kReplacement;
  if (lpDefaultChar != nullptr) {
    // One character of the code page: a whole UTF-8 sequence, else U+FFFD's.
    char32_t ignored = 0;
    const auto* given = reinterpret_cast<const uint8_t*>(lpDefaultChar);
    size_t used = given[0] == 0 ? 0 : platform::DecodeUtf8(given, 4, ignored);
    if (used > 0) replacement = std::span<const uint8_t>(given, used);
  }
  size_t needed = 0;
  bool overflow = false;
  bool replaced = false;
  platform::EachByteRun(lpWideCharStr, length, replacement, replaced, [&](const uint8_t* run, size_t count) {
    if (cbMultiByte > 0) {
      if (needed + count <= static_cast<size_t>(cbMultiByte))
        std::memcpy(lpMultiByteStr + needed, run, count);
      else
        overflow = true;
    }
    needed += count;
  });
  if (overflow || needed > INT_MAX) return 0;
  if (lpUsedDefaultChar != nullptr) *lpUsedDefaultChar = replaced ? TRUE : FALSE;
  return static_cast<int>(needed);
}

DWORD WINAPI CharLowerBuffW(LPWSTR lpsz, DWORD cchLength) noexcept {
  if (lpsz == nullptr) return 0;
  for (DWORD i = 0; i < cchLength; ++i) lpsz[i] = platform::LowerCodeUnit(lpsz[i]);
  return cchLength;
}

DWORD WINAPI CharUpperBuffA(LPSTR lpsz, DWORD cchLength) noexcept {
  if (lpsz == nullptr) return 0;
  for (DWORD i = 0; i < cchLength; ++i) {
    if (lpsz[i] >= 'a' && lpsz[i] <= 'z') lpsz[i] = static_cast<char>(lpsz[i] - 32);
  }
  return cchLength;
}

int WINAPI lstrlenW(LPCWSTR lpString) noexcept {
  if (lpString == nullptr) return 0;
  size_t length = 0;
  while (lpString[length] != 0) ++length;
  return length > INT_MAX ? INT_MAX : static_cast<int>(length);
}

}  // extern "C"
