// Finding an image encoder by MIME type.
#pragma once

#include <string>

// The clsid text of the first installed encoder whose MIME type contains `requestedType`, compared without
// regard to case; empty text when none does. Must be called while the imaging library is running.
std::string FindEncoderClsid(std::string requestedType);
