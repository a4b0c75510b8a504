// How the layer's failures become the imaging library's statuses.
#pragma once

#include "codec.h"
#include "gdiplus_flat.h"

namespace platform {

// The one mapping from a codec's error, or an OS call's errno value (with kIo), to the status a call returns.
Status StatusFor(codecs::CodecError error, int errnoValue = 0);

// An OS call failed with `errnoValue`.
inline Status StatusForErrno(int errnoValue) { return StatusFor(codecs::CodecError::kIo, errnoValue); }

}  // namespace platform
