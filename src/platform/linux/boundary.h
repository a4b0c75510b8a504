// The edge of the layer: whatever the work of a call throws becomes the platform's answer, never an
// exception. The mapping is the codecs' own (guarded.h), so both sides of the contract answer alike.
#pragma once

#include <utility>

#include "gdiplus_flat.h"
#include "guarded.h"

namespace platform {

using codecs::Guarded;

// For the imaging calls, whose answer is a status.
template <typename Work>
Status GuardedStatus(Work&& work) noexcept {
  return Guarded(OutOfMemory, GenericError, std::forward<Work>(work));
}

}  // namespace platform
