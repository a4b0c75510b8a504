// Counting and failing the allocations of the code under test: operator new, and any allocator a fake
// reports.
#pragma once

#include <functional>

namespace testing_support {

// What the code under test allocated while it was watched.
struct AllocationReport {
  int attempts = 0;     // allocations asked for, the failed one included
  int live = 0;         // operator new blocks made while watching and not yet released
  bool failed = false;  // the allocation to fail was reached
};

// Runs `body` while counting its allocations on the calling thread; the `failAt`-th (from 1) fails: operator
// new throws std::bad_alloc. 0 fails none.
AllocationReport WatchAllocations(int failAt, const std::function<void()>& body);

// Counts an allocation made by other means (a fake's GlobalAlloc); true when it is the one to fail.
bool CountedAllocationFails();

// While one lives, allocations are not counted: a fake's own bookkeeping is not the code under test's.
class UncountedScope {
 public:
  UncountedScope();
  ~UncountedScope();
  UncountedScope(const UncountedScope&) = delete;
  UncountedScope& operator=(const UncountedScope&) = delete;
};

}  // namespace testing_support
