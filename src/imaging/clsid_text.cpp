// Formatting and parsing the clsid text.
#include "clsid_text.h"

#include <cstring>
#include <new>

namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";
constexpr size_t kDigitCount = 32;
constexpr size_t kShortestText = 34;  // braces and 32 digits, no hyphens

void AppendHex(std::string& text, uint32_t value, int digitCount) {
  for (int shift = (digitCount - 1) * 4; shift >= 0; shift -= 4) text += kHexDigits[(value >> shift) & 0xF];
}

int HexValue(uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Only a code unit's low byte is read: the text was made of ASCII bytes.
uint8_t LowByte(char16_t unit) { return static_cast<uint8_t>(unit & 0xFF); }

bool IsFiller(uint8_t c) { return c == ' ' || c == '-'; }

// Reads the 32 digits and the closing brace; false when the text is malformed.
bool ReadDigits(const std::u16string& text, size_t at, uint8_t (&digits)[kDigitCount]) {
  for (uint8_t& digit : digits) {
    while (at < text.size() && IsFiller(LowByte(text[at]))) ++at;
    if (at == text.size()) return false;
    int value = HexValue(LowByte(text[at++]));
    if (value < 0) return false;
    digit = static_cast<uint8_t>(value);
  }
  while (at < text.size() && IsFiller(LowByte(text[at]))) ++at;
  return at < text.size() && LowByte(text[at]) == '}';
}

}  // namespace

std::string FormatClsidText(const CLSID& clsid) noexcept {
  std::string text;
  try {
    text.reserve(38);
  } catch (const std::bad_alloc&) {
    return {};
  }
  // Exactly the 38 reserved bytes follow, so no append below allocates.
  text += '{';
  AppendHex(text, clsid.Data1, 8);
  text += '-';
  AppendHex(text, clsid.Data2, 4);
  text += '-';
  AppendHex(text, clsid.Data3, 4);
  text += '-';
  AppendHex(text, clsid.Data4[0], 2);
  AppendHex(text, clsid.Data4[1], 2);
  text += '-';
  for (int i = 2; i < 8; ++i) AppendHex(text, clsid.Data4[i], 2);
  text += '}';
  return text;
}

CLSID ParseClsidText(const std::u16string& text) noexcept {
  CLSID clsid{};
  if (text.empty()) {
    CoCreateGuid(&clsid);
    return clsid;
  }
  if (text.size() < kShortestText) return clsid;
  size_t brace = 0;
  while (brace < text.size() && LowByte(text[brace]) != '{') ++brace;
  if (brace == text.size()) return clsid;

  uint8_t digits[kDigitCount];
  if (!ReadDigits(text, brace + 1, digits)) return clsid;

  auto number = [&digits](size_t first, size_t count) {
    uint32_t value = 0;
    for (size_t i = first; i < first + count; ++i) value = value << 4 | digits[i];
    return value;
  };
  clsid.Data1 = number(0, 8);
  clsid.Data2 = static_cast<uint16_t>(number(8, 4));
  clsid.Data3 = static_cast<uint16_t>(number(12, 4));
  for (size_t i = 0; i < 8; ++i) clsid.Data4[i] = static_cast<uint8_t>(number(16 + 2 * i, 2));
  return clsid;
}
