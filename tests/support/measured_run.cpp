// Runs one program and writes down what it cost: `measured_run REPORT [--address-space-mib N] PROGRAM
// ARGS...` writes "exit signal peak-KiB cpu-seconds" to REPORT. Being small, and the program's only parent,
// it keeps the peak memory the kernel reports for the program the program's own: a child started straight
// from a large test process is charged with that process's memory too.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s REPORT [--address-space-mib N] PROGRAM ARGS...\n", argv[0]);
    return 2;
  }
  const char* report = argv[1];
  int first = 2;
  rlim_t addressSpace = RLIM_INFINITY;
  if (std::strcmp(argv[first], "--address-space-mib") == 0 && argc > first + 2) {
    addressSpace = static_cast<rlim_t>(std::strtoull(argv[first + 1], nullptr, 10)) << 20;
    first += 2;
  }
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
  while (wait4(child, &status, 0, &usage) < 0) {
    if (errno != EINTR) return 2;
  }
  FILE* out = std::fopen(report, "w");
  if (out == nullptr) return 2;
  double cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
               static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  std::fprintf(out, "%d %d %ld %.3f\n", WIFEXITED(status) ? WEXITSTATUS(status) : -1,
               WIFSIGNALED(status) ? WTERMSIG(status) : 0, usage.ru_maxrss, cpu);
  return std::fclose(out) == 0 ? 0 : 2;
}
