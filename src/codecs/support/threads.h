// The process's threads: one count of the CPUs it may use, and one budget that every decoder and encoder
// takes its threads from, so that a conversion never keeps more threads busy than there are CPUs.
#pragma once

#include <cstdint>

#include "codec.h"

namespace codecs {

// The CPUs this process may run on (taskset, a container's cpuset and the like narrow them), at least 1;
// counted once.
unsigned UsableCpus();

// The budget of the whole process: one thread fewer than UsableCpus(), the thread that converts being the
// other, and fewer still when other work already keeps those CPUs busy (SpareThreads), as when many
// conversions run at once: a thread that finds no idle CPU only makes the others wait and costs CPU time
// in switching. Counted when the process first takes threads. The CPUs are the whole process's, and so is
// their budget.
ThreadBudget& ProcessThreads();

// The threads worth starting beside the calling one on `usable` of the system's `online` CPUs when
// `runnable` tasks are running or ready to run, the caller among them (the system's count at one instant,
// the fourth field of /proc/loadavg). Where the process may use only some of the CPUs, the others' tasks
// are taken to be spread evenly over all of them.
unsigned SpareThreads(unsigned usable, unsigned online, unsigned runnable);

// Makes `budget`, the program's, the one ProcessThreads() gives in this copy of the codecs: a decoder module
// carries a copy of its own, and shares the program's budget from the first file it opens.
void ShareProcessThreads(ThreadBudget& budget);

// Whether `bytes` of a picture's samples are work enough to gain by handing part of it to another thread:
// starting one, and handing work across, costs about what decoding a megabyte does.
inline constexpr uint64_t kBytesWorthAThread = 1 << 20;
inline bool WorthAThread(uint64_t bytes) { return bytes >= kBytesWorthAThread; }

// Threads taken from ProcessThreads(), given back when the grant goes (or sooner, once they are idle).
class ThreadGrant {
 public:
  ThreadGrant() = default;
  // Takes up to `wanted` threads: as many as the budget has left, perhaps none.
  explicit ThreadGrant(unsigned wanted) : count_(ProcessThreads().Take(wanted)) {}
  ~ThreadGrant() { Release(); }
  ThreadGrant(ThreadGrant&& other) noexcept : count_(other.count_) { other.count_ = 0; }
  ThreadGrant& operator=(ThreadGrant&& other) noexcept;
  ThreadGrant(const ThreadGrant&) = delete;
  ThreadGrant& operator=(const ThreadGrant&) = delete;

  unsigned count() const { return count_; }
  // Keeps `count` of the threads (no more than were granted) and gives the rest back.
  void Keep(unsigned count);
  void Release() { Keep(0); }

 private:
  unsigned count_ = 0;
};

// Threads for a library that works on threads of its own while the calling thread waits for it (libheif's
// grid tiles, libde265, dav1d): up to `wanted` of them, the first standing in for the waiting calling thread
// and the rest taken from the process's budget, narrowed to as many as the system would start now (under an
// address-space limit or the process's own limit, perhaps none), since such a library, told of threads,
// waits for ever for one it could not start. Each of them is started and ended once to find out; their
// stacks stay in the C library's cache, where the library's own threads, started next, find them.
struct LibraryThreads {
  ThreadGrant grant;   // the budget's share of them, given back when this goes
  unsigned count = 0;  // the threads the library may start
};
LibraryThreads StartableThreads(unsigned wanted);

}  // namespace codecs
