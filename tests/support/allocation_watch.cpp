// Replaces operator new for the test program that links this, so a test can count and fail allocations.
#include "allocation_watch.h"

#include <cstddef>
#include <cstdlib>
#include <new>

namespace testing_support {

namespace {

// Plain static storage: operator new may run before and after anything else.
struct Watch {
  bool watching = false;
  int uncounted = 0;
  int attempts = 0;
  int failAt = 0;
  int live = 0;
};
constinit Watch watch;
// Only the thread that asked is watched: a library's worker threads come and go on their own schedule.
constinit thread_local bool watchedThread = false;

bool Counting() { return watch.watching && watchedThread && watch.uncounted == 0; }

}  // namespace

AllocationReport WatchAllocations(int failAt, const std::function<void()>& body) {
  watch = Watch{true, 0, 0, failAt, 0};
  watchedThread = true;
  struct Stop {
    ~Stop() {
      watch.watching = false;
      watchedThread = false;
    }
  } stop;
  body();
  return {watch.attempts, watch.live, failAt > 0 && watch.attempts >= failAt};
}

bool CountedAllocationFails() { return Counting() && ++watch.attempts == watch.failAt; }

UncountedScope::UncountedScope() { ++watch.uncounted; }
UncountedScope::~UncountedScope() { --watch.uncounted; }

}  // namespace testing_support

// Each block carries a mark before it saying whether it was counted, so its release is counted too.
namespace {

constexpr size_t kMarkBytes = alignof(std::max_align_t);

}  // namespace

void* operator new(size_t size) {
  bool counted = testing_support::Counting();
  if (testing_support::CountedAllocationFails()) throw std::bad_alloc();
  auto* block = static_cast<unsigned char*>(std::malloc(size + kMarkBytes));
  if (block == nullptr) throw std::bad_alloc();
  block[0] = counted ? 1 : 0;
  if (counted) ++testing_support::watch.live;
  return block + kMarkBytes;
}

// Kept out of line: inlined into a caller, the compiler takes the step back to the mark for an overrun.
[[gnu::noinline]] void operator delete(void* pointer) noexcept {
  if (pointer == nullptr) return;
  unsigned char* block = static_cast<unsigned char*>(pointer) - kMarkBytes;
  if (block[0] == 1) --testing_support::watch.live;
  std::free(block);
}

void operator delete(void* pointer, size_t) noexcept { operator delete(pointer); }

// The other forms, which a sanitizer's runtime would otherwise answer with blocks that carry no mark.
void* operator new[](size_t size) { return operator new(size); }
void* operator new(size_t size, const std::nothrow_t&) noexcept {
  try {
    return operator new(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](size_t size, const std::nothrow_t&) noexcept { return operator new(size, std::nothrow); }
void operator delete[](void* pointer) noexcept { operator delete(pointer); }
void operator delete[](void* pointer, size_t) noexcept { operator delete(pointer); }
void operator delete(void* pointer, const std::nothrow_t&) noexcept { operator delete(pointer); }
void operator delete[](void* pointer, const std::nothrow_t&) noexcept { operator delete(pointer); }
