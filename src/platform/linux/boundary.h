// The edge of the layer: whatever the work of a call throws becomes the platform's answer, never an
// exception.
#pragma once

#include <new>
#include <utility>

#include "gdiplus_flat.h"

namespace platform {

// The result of `work`, or `outOfMemory` when it runs out of memory, or `otherFailure` when it throws
// anything else (a library's own exception, a thread or lock the system refuses).
template <typename Result, typename Work>
Result Guarded(Result outOfMemory, Result otherFailure, Work&& work) noexcept {
  try {
    return std::forward<Work>(work)();
  } catch (const std::bad_alloc&) {
    return outOfMemory;
  } catch (...) {
    return otherFailure;
  }
}

// The same for the imaging calls, whose answer is a status.
template <typename Work>
Status GuardedStatus(Work&& work) noexcept {
  return Guarded(OutOfMemory, GenericError, std::forward<Work>(work));
}

}  // namespace platform
