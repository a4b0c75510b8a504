// The layer's own view of the text services: the byte-to-UTF-16 conversion and the case tables.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace platform {

// Decodes the well-formed UTF-8 sequence at `bytes` (at most `available` bytes) into `codePoint` and returns
// its length, or 0 when the first byte does not begin one. Bytes are read one by one and only while they
// continue the sequence, so a lone character need not be followed by anything.
size_t DecodeUtf8(const uint8_t* bytes, size_t available, char32_t& codePoint);

// The code-page conversions of the text services, CP_ACP's rules: bytes that are not UTF-8 travel as the lone
// surrogates U+DC80..U+DCFF and come back as the same bytes.
std::u16string BytesToWide(std::string_view bytes);
std::string WideToBytes(std::u16string_view wide);

// The simple lower-case mapping of one UTF-16 code unit; surrogates map to themselves.
char16_t LowerCodeUnit(char16_t unit);

// The key file names are compared by when case does not matter: equal keys mean the same name. A name and its
// lower-cased copy always share a key.
char32_t NameKey(char32_t codePoint);

}  // namespace platform
