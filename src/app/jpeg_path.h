// The name of the JPEG file written for a source image.
#pragma once

#include <string>

// The destination path for `sourcePath`: the extension of its last path element (after the last "/" or "\")
// replaced by ".jpg", or ".jpg" appended when the element has none. The extension starts at the element's
// last
// ".", unless only dots stand before that "." in the element.
std::string MakeJpegPath(const std::string& sourcePath);
