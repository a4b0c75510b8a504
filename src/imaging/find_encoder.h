// Finding an image encoder by MIME type.
#pragma once

#include <string>
#include <string_view>

// The clsid text of the first installed encoder whose MIME type contains `requestedType`, compared without
// regard to case; empty text when none does, or when memory for the texts runs out. The encoder buffer is
// released on every path. Must be called while the imaging library is running.
std::string FindEncoderClsid(std::string_view requestedType) noexcept;
