// Naming the destination after the source.
#include "jpeg_path.h"

std::string MakeJpegPath(const std::string& sourcePath) {
  size_t separator = sourcePath.find_last_of("/\\");
  size_t elementStart = separator == std::string::npos ? 0 : separator + 1;
  size_t dot = sourcePath.rfind('.');
  bool hasExtension = dot != std::string::npos && dot >= elementStart &&
                      sourcePath.find_first_not_of('.', elementStart) < dot;
  std::string destination = hasExtension ? sourcePath.substr(0, dot) : sourcePath;
  destination += ".jpg";
  return destination;
}
