// Conversions between UTF-16 text and the byte text in which the program holds paths and names.
#pragma once

#include <string>

#include "platform.h"

// The ANSI form of `length` code units of `text`: one call learns the byte count, a second converts.
// Gives empty text when the conversion yields nothing or memory runs out.
std::string WideToAnsi(const WCHAR* text, int length) noexcept;

// The ANSI form of `length` code units of `text` in `bytes`, only when it converts back to exactly those code
// units. False, with `bytes` empty, when it does not: the code page lacks a character and a best-fit or
// default character stands in its place, so the bytes would name another file; or memory runs out.
bool WideToAnsiExactly(const WCHAR* text, int length, std::string& bytes) noexcept;

// The UTF-16 form of `text`, ending in a zero code unit; empty text for empty input or when memory runs out.
std::u16string AnsiToWide(const std::string& text) noexcept;
