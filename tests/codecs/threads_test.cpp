// The process's count of CPUs and its one thread budget: what is granted never passes it, comes back when
// the grant goes, and, once a module's copy of the codecs shares the program's budget, is the program's.
#include "threads.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <thread>
#include <vector>

namespace {

using codecs::ThreadGrant;

// Runs `check` in a child process, whose process-wide state may be changed, and returns its exit code.
int InChild(const std::function<int()>& check) {
  pid_t child = fork();
  if (child == 0) _exit(check());
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

TEST(Threads, CountsTheCpusTheProcessMayRunOn) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
  EXPECT_EQ(codecs::UsableCpus(), unsigned(CPU_COUNT(&allowed)));
  // The budget is one thread fewer at most: the one converting is the other.
  ThreadGrant all(~0u);
  EXPECT_LE(all.count(), codecs::UsableCpus() - 1);
}

// The threads worth starting: one fewer than the CPUs, less those other tasks keep busy, counted in
// proportion where the process may use only some of the system's CPUs.
TEST(Threads, LeavesTheCpusOtherWorkKeepsBusy) {
  struct Case {
    unsigned usable, online, runnable, spare;
  };
  const Case kCases[] = {
      {8, 8, 1, 7},                   // an idle machine: every CPU but the caller's
      {8, 8, 0, 7},                   // no count to be had: as idle
      {8, 8, 4, 4},                   // three other tasks running
      {8, 8, 8, 0},                   // as many as the CPUs (a batch of eight conversions): none
      {8, 8, 40, 0},                  // more
      {1, 1, 1, 0},                   // one CPU: never a thread
      {1, 16, 0, 0},  {2, 16, 1, 1},  // pinned to two of sixteen, the rest idle
      {2, 16, 5, 1},                  // four tasks elsewhere: half a CPU of ours, taken as none
      {2, 16, 13, 0},                 // twelve: one and a half of ours
      {4, 16, 9, 1},                  // eight over sixteen: two of our four
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(codecs::SpareThreads(c.usable, c.online, c.runnable), c.spare)
        << c.usable << " of " << c.online << " CPUs, " << c.runnable << " runnable";
  }
}

// The whole budget, as the process counted it when it first took threads.
unsigned Budget() { return ThreadGrant(~0u).count(); }

TEST(Threads, GrantsNoMoreThanTheBudgetAndTakeThemBack) {
  const unsigned budget = Budget();
  {
    ThreadGrant one(1);
    EXPECT_EQ(one.count(), std::min(budget, 1u));
    ThreadGrant rest(~0u);
    EXPECT_EQ(one.count() + rest.count(), budget);
    EXPECT_EQ(ThreadGrant(1).count(), 0u);
    rest.Keep(rest.count() / 2);
    EXPECT_EQ(ThreadGrant(~0u).count(), budget - one.count() - rest.count());
    ThreadGrant moved = std::move(rest);
    EXPECT_EQ(rest.count(), 0u);
  }
  EXPECT_EQ(ThreadGrant(~0u).count(), budget);
}

// Grants taken and given back on many threads at once are never more than the budget together.
TEST(Threads, GrantsOnManyThreadsStayWithinTheBudget) {
  const unsigned budget = Budget();
  std::atomic<unsigned> held{0}, most{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        ThreadGrant grant(1 + (t + i) % 3);
        unsigned now = held += grant.count();
        unsigned seen = most;
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        held -= grant.count();
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_LE(most.load(), budget);
  EXPECT_EQ(ThreadGrant(~0u).count(), budget);
}

TEST(Threads, StartableThreadsAreNarrowedToWhatTheSystemStarts) {
  // With an address space that holds no further stacks, none; the budget gets its share back.
  EXPECT_EQ(InChild([] {
              unsigned budget = Budget();
              uint64_t usedPages = 0;
              FILE* statm = std::fopen("/proc/self/statm", "r");
              if (!statm || std::fscanf(statm, "%lu", &usedPages) != 1) return 9;
              std::fclose(statm);
              // A few MiB past what the process has: room for no thread's stack.
              rlim_t room = usedPages * uint64_t(sysconf(_SC_PAGESIZE)) + (4 << 20);
              rlimit tight{room, room};
              if (setrlimit(RLIMIT_AS, &tight) != 0) return 10;
              codecs::LibraryThreads none = codecs::StartableThreads(budget + 1);
              if (none.count != 0 || none.grant.count() != 0) return 11;
              return ThreadGrant(~0u).count() == budget ? 0 : 12;
            }),
            0);
  // The calling thread, which waits for the library, stands in for the first; the rest are the budget's.
  codecs::LibraryThreads started = codecs::StartableThreads(3);
  EXPECT_EQ(started.count, std::min(3u, Budget() + started.grant.count() + 1));
  EXPECT_EQ(started.grant.count(), started.count - 1);
  EXPECT_EQ(codecs::StartableThreads(0).count, 0u);
}

TEST(Threads, AModulesCopySharesTheProgramsBudget) {
  EXPECT_EQ(InChild([] {
              codecs::ThreadBudget programs(2);
              codecs::ShareProcessThreads(programs);
              ThreadGrant grant(5);
              if (grant.count() != 2 || programs.Take(1) != 0) return 1;
              grant.Release();
              return programs.Take(5) == 2 ? 0 : 2;
            }),
            0);
}

}  // namespace
