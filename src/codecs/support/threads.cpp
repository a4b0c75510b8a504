// The count of usable CPUs, the process's thread budget, and the probe of how many threads can start.
#include "threads.h"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <thread>
#include <vector>

namespace codecs {

namespace {

std::atomic<ThreadBudget*> sharedBudget{nullptr};

void* WaitAtGate(void* gate) {
  pthread_mutex_lock(static_cast<pthread_mutex_t*>(gate));
  pthread_mutex_unlock(static_cast<pthread_mutex_t*>(gate));
  return nullptr;
}

// Under an address-space limit every thread's stack counts against it; threads may take a quarter of what
// is left, so that the work itself still fits.
unsigned AffordableThreads(unsigned wanted) {
  rlimit space{}, stack{};
  if (getrlimit(RLIMIT_AS, &space) != 0 || space.rlim_cur == RLIM_INFINITY) return wanted;
  const uint64_t stackBytes =
      getrlimit(RLIMIT_STACK, &stack) == 0 && stack.rlim_cur != RLIM_INFINITY ? stack.rlim_cur : 8 << 20;
  uint64_t usedPages = 0;
  if (FILE* statm = fopen("/proc/self/statm", "re")) {
    if (fscanf(statm, "%lu", &usedPages) != 1) usedPages = 0;
    fclose(statm);
  }
  const uint64_t used = usedPages * uint64_t(sysconf(_SC_PAGESIZE));
  if (usedPages == 0 || used >= space.rlim_cur) return 0;
  return unsigned(
      std::min<uint64_t>(wanted, (space.rlim_cur - used) / 4 / std::max<uint64_t>(stackBytes, 1)));
}

// The system's runnable tasks now, from /proc/loadavg ("0.50 0.40 0.30 3/250 4711"); 0 when it cannot
// be read. One small read: cheaper than anything a thread saves.
unsigned RunnableTasks() {
  int fd = open("/proc/loadavg", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char text[128];
  ssize_t length = read(fd, text, sizeof text - 1);
  close(fd);
  if (length <= 0) return 0;
  text[length] = '\0';
  unsigned runnable = 0, total = 0;
  if (std::sscanf(text, "%*f %*f %*f %u/%u", &runnable, &total) != 2) return 0;
  return runnable;
}

unsigned OnlineCpus() {
  long online = sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? unsigned(online) : UsableCpus();
}

}  // namespace

unsigned SpareThreads(unsigned usable, unsigned online, unsigned runnable) {
  if (usable <= 1) return 0;
  const uint64_t others = runnable > 0 ? runnable - 1 : 0;
  // Rounded to the nearest, a half down: a task elsewhere on a large machine does not take one of a few.
  const uint64_t busy =
      usable < online ? (others * usable + (online - 1) / 2) / online : std::min<uint64_t>(others, usable);
  return busy >= usable - 1 ? 0 : unsigned(usable - 1 - busy);
}

unsigned UsableCpus() {
  static const unsigned cpus = [] {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) == 0)
      return unsigned(std::max(1, CPU_COUNT(&allowed)));
    return std::max(1u, std::thread::hardware_concurrency());
  }();
  return cpus;
}

ThreadBudget& ProcessThreads() {
  if (ThreadBudget* shared = sharedBudget.load(std::memory_order_acquire)) return *shared;
  static ThreadBudget own(SpareThreads(UsableCpus(), OnlineCpus(), RunnableTasks()));
  return own;
}

void ShareProcessThreads(ThreadBudget& budget) { sharedBudget.store(&budget, std::memory_order_release); }

ThreadGrant& ThreadGrant::operator=(ThreadGrant&& other) noexcept {
  if (this != &other) {
    Release();
    count_ = other.count_;
    other.count_ = 0;
  }
  return *this;
}

void ThreadGrant::Keep(unsigned count) {
  if (count >= count_) return;
  ProcessThreads().GiveBack(count_ - count);
  count_ = count;
}

LibraryThreads StartableThreads(unsigned wanted) {
  LibraryThreads threads;
  if (wanted == 0) return threads;
  threads.grant = ThreadGrant(wanted - 1);
  const unsigned trying = AffordableThreads(threads.grant.count() + 1);
  std::vector<pthread_t> started(trying);
  pthread_mutex_t gate = PTHREAD_MUTEX_INITIALIZER;
  pthread_mutex_lock(&gate);
  unsigned count = 0;
  while (count < trying && pthread_create(&started[count], nullptr, WaitAtGate, &gate) == 0) ++count;
  pthread_mutex_unlock(&gate);
  for (unsigned i = 0; i < count; ++i) pthread_join(started[i], nullptr);
  pthread_mutex_destroy(&gate);
  threads.count = count;
  threads.grant.Keep(count > 0 ? count - 1 : 0);
  return threads;
}

}  // namespace codecs
