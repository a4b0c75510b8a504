// The clsid text: a CLSID written as 38 bytes, {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}, upper-case digits.
#pragma once

#include <string>

#include "platform.h"

// The clsid text of `clsid`, 38 bytes; empty text when there is no memory for it.
std::string FormatClsidText(const CLSID& clsid) noexcept;

// The CLSID that `text` names. Empty text gives a new random identifier; malformed text gives 16 zero bytes.
// Blanks and hyphens may stand before any digit, digits may be of either case, and whatever precedes the
// first
// "{" or follows the "}" is ignored.
CLSID ParseClsidText(const std::u16string& text) noexcept;
