// Starts a program from one exact command line, the way Explorer does for "Open with", a drop or Send To,
// waits for it and ends with its exit code. The command line comes from the environment variable
// TOJPEG_COMMAND_LINE, so that it reaches CreateProcessW exactly as written, whatever the test harness's own
// quoting rules are. It first prints the system's ANSI code page, which is its own: it has no manifest.
#include <windows.h>

#include <cstdio>
#include <vector>

namespace {

// Never an exit code of the program under test.
constexpr int kLaunchFailed = 250;

}  // namespace

int main() {
  const wchar_t* variable = L"TOJPEG_COMMAND_LINE";
  DWORD length = GetEnvironmentVariableW(variable, nullptr, 0);
  if (length == 0) {
    std::fprintf(stderr, "launch: TOJPEG_COMMAND_LINE is not set\n");
    return kLaunchFailed;
  }
  // CreateProcessW may write into the command line, so it gets a copy of its own.
  std::vector<wchar_t> commandLine(length);
  GetEnvironmentVariableW(variable, commandLine.data(), length);
  SetEnvironmentVariableW(variable, nullptr);
  std::printf("code page %u\n", GetACP());
  std::fflush(stdout);

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                      &process)) {
    std::fprintf(stderr, "launch: CreateProcessW failed with error %lu\n", GetLastError());
    return kLaunchFailed;
  }
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD exitCode = kLaunchFailed;
  GetExitCodeProcess(process.hProcess, &exitCode);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return static_cast<int>(exitCode);
}
