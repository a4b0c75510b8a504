// The layer's per-facility state: made on first use, in static storage, and never destroyed.
#pragma once

#include <new>

namespace platform {

// The one `T` of the process. It outlives every destructor, since the program's calls may come from anywhere,
// static destructors and exit included. T's default constructor must not throw.
template <typename T>
T& ProcessState() {
  alignas(T) static unsigned char storage[sizeof(T)];
  static T* const state = ::new (storage) T;
  return *state;
}

}  // namespace platform
