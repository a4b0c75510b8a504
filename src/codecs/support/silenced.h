// Codec work run under the process's StderrSilencer, for decoders over libraries that print.
#pragma once

#include <utility>

#include "codec.h"
#include "guarded.h"

namespace codecs {

// Runs `work`, which returns a CodecError, with descriptor 2 silenced by `silencer` when there is one. The
// silencer's own frame sits between the call and `work`, so nothing `work` throws may leave it: a throw is
// the error GuardedDecode makes of it.
template <typename Work>
CodecError RunSilenced(const StderrSilencer* silencer, Work&& work) noexcept {
  CodecError result = CodecError::kNone;
  auto run = [&] { result = GuardedDecode(std::forward<Work>(work)); };
  if (silencer == nullptr) {
    run();
  } else {
    silencer->RunSilenced([](void* context) { (*static_cast<decltype(run)*>(context))(); }, &run);
  }
  return result;
}

}  // namespace codecs
