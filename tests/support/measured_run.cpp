// Runs one program and writes down what it cost: `measured_run REPORT [--address-space-mib N]
// [--timeout-seconds S] PROGRAM ARGS...` writes "exit signal peak-KiB cpu-seconds wall-seconds timed-out" to
// REPORT. Being small, and the program's only parent, it keeps the peak memory the kernel reports for the
// program the program's own: a child started straight from a large test process is charged with that
// process's memory too. A program still running after S seconds is killed.
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

double Now() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s REPORT [--address-space-mib N] [--timeout-seconds S] PROGRAM ARGS...\n",
                 argv[0]);
    return 2;
  }
  const char* report = argv[1];
  int first = 2;
  rlim_t addressSpace = RLIM_INFINITY;
  double timeout = 0;
  for (;;) {
    if (std::strcmp(argv[first], "--address-space-mib") == 0 && argc > first + 2) {
      addressSpace = static_cast<rlim_t>(std::strtoull(argv[first + 1], nullptr, 10)) << 20;
    } else if (std::strcmp(argv[first], "--timeout-seconds") == 0 && argc > first + 2) {
      timeout = std::strtod(argv[first + 1], nullptr);
    } else {
      break;
    }
    first += 2;
  }
  const double start = Now();
  pid_t child = fork();
  if (child < 0) return 2;
  if (child == 0) {
    if (addressSpace != RLIM_INFINITY) {
      rlimit limit{addressSpace, addressSpace};
      if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(126);
    }
    execvp(argv[first], argv + first);
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  bool timedOut = false;
  for (;;) {
    pid_t done = wait4(child, &status, timeout > 0 ? WNOHANG : 0, &usage);
    if (done == child) break;
    if (done < 0 && errno != EINTR) return 2;
    if (done == 0 && Now() - start > timeout) {
      timedOut = true;
      kill(child, SIGKILL);
      timeout = 0;  // the next wait is for the killed child
      continue;
    }
    if (done == 0) usleep(2000);
  }
  const double wall = Now() - start;
  FILE* out = std::fopen(report, "w");
  if (out == nullptr) return 2;
  double cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
               static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  std::fprintf(out, "%d %d %ld %.3f %.3f %d\n", WIFEXITED(status) && !timedOut ? WEXITSTATUS(status) : -1,
               WIFSIGNALED(status) ? WTERMSIG(status) : 0, usage.ru_maxrss, cpu, wall, timedOut ? 1 : 0);
  return std::fclose(out) == 0 ? 0 : 2;
}
