// How each side of the codec contract keeps exceptions from crossing it: the decoders over C++ libraries, the
// module fences and the band ring's threads below it, the platform layer's calls above it.
#pragma once

#include <new>
#include <system_error>
#include <utility>

#include "codec.h"

namespace codecs {

// The result of `work`; or `outOfMemory` when it throws because the system refused a resource (memory, or a
// thread or lock: std::bad_alloc, std::system_error); or `otherFailure` when it throws anything else (a
// library's own exception).
template <typename Result, typename Work>
Result Guarded(Result outOfMemory, Result otherFailure, Work&& work) noexcept {
  try {
    return std::forward<Work>(work)();
  } catch (const std::bad_alloc&) {
    return outOfMemory;
  } catch (const std::system_error&) {
    return outOfMemory;
  } catch (...) {
    return otherFailure;
  }
}

// The same for codec work, whose answer is an error: a library that throws for a file is taken to have found
// it broken.
template <typename Work>
CodecError GuardedDecode(Work&& work) noexcept {
  return Guarded(CodecError::kOutOfMemory, CodecError::kCorrupt, std::forward<Work>(work));
}

}  // namespace codecs
