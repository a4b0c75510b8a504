// Failures to statuses, in one place so every call reports the same cause the same way.
#include "status.h"

#include <cerrno>

namespace platform {

Status StatusFor(codecs::CodecError error, int errnoValue) {
  switch (error) {
    case codecs::CodecError::kNone: return Ok;
    // Whether no decoder knows the file or its data breaks the format, it is not an image that can be read.
    case codecs::CodecError::kUnknownFormat:
    case codecs::CodecError::kTruncated:
    case codecs::CodecError::kCorrupt:
    case codecs::CodecError::kUnsupported: return UnknownImageFormat;
    case codecs::CodecError::kTooLarge: return ValueOverflow;
    case codecs::CodecError::kOutOfMemory: return OutOfMemory;
    case codecs::CodecError::kIo: break;
  }
  switch (errnoValue) {
    case ENOENT:
    case ENOTDIR: return FileNotFound;
    case ENOMEM: return OutOfMemory;
    default:
      // Every other refusal of the system (no space, no permission, too many files...) is its own error.
      return Win32Error;
  }
}

}  // namespace platform
