// Converting one image file into a JPEG file through the imaging library.
#pragma once

#include <string>

#include "platform.h"

// Loads `sourcePath` and saves it as JPEG at `destinationPath` with the encoder's default settings, drawing
// it on the preview target as well when `previewWindow` and `previewControl` name one. Returns 1 when the
// JPEG file was written, 0 otherwise. A text that cannot be made for want of memory is empty, so the call
// that needs it fails; the image, the graphics and the library are released in that order on every path.
int ConvertToJpeg(const std::string& sourcePath, const std::string& destinationPath, HWND previewWindow,
                  int previewControl) noexcept;
