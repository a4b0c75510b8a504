// Process services: the command line, the version, messages to the user and the end of the process.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "boundary.h"
#include "lifetime.h"
#include "platform.h"
#include "process_state.h"
#include "text.h"

namespace platform {

namespace {

// The process's command line; built once at start, it lives as long as the process.
struct CommandLine {
  std::mutex mutex;
  std::u16string text;
};

CommandLine& TheCommandLine() { return ProcessState<CommandLine>(); }

// What a program started without even a name of its own is called.
constexpr const char* kDefaultProgramName = "tojpeg";

}  // namespace

std::u16string BuildCommandLine(const std::vector<std::string>& arguments) {
  std::string line;
  std::string name = arguments.empty() ? kDefaultProgramName : arguments[0];
  // A name is read up to its first blank or control character unless it is quoted.
  bool quote = std::any_of(name.begin(), name.end(), [](char c) { return c > 0 && c <= ' '; });
  if (quote) line += '"';
  line += name;
  if (quote) line += '"';
  for (size_t i = 1; i < arguments.size(); ++i) {
    line += ' ';
    line += arguments[i];
  }
  return BytesToWide(line);
}

void SetProcessArguments(int argc, char** argv) {
  std::vector<std::string> arguments;
  for (int i = 0; i < argc && argv[i] != nullptr; ++i) arguments.emplace_back(argv[i]);
  std::u16string text = BuildCommandLine(arguments);
  CommandLine& commandLine = TheCommandLine();
  std::lock_guard lock(commandLine.mutex);
  commandLine.text = std::move(text);
}

}  // namespace platform

extern "C" {

LPWSTR WINAPI GetCommandLineW(void) noexcept {
  static char16_t empty[1] = {};
  return platform::Guarded<LPWSTR>(empty, empty, [] {
    platform::CommandLine& commandLine = platform::TheCommandLine();
    std::lock_guard lock(commandLine.mutex);
    if (commandLine.text.empty()) commandLine.text = platform::BuildCommandLine({});
    return commandLine.text.data();
  });
}

BOOL WINAPI GetVersionExA(LPOSVERSIONINFOA lpVersionInformation) noexcept {
  // The plain record, or the extended one whose service-pack and product fields follow the plain one's.
  constexpr DWORD kPlainSize = sizeof(OSVERSIONINFOA);
  constexpr DWORD kExtendedSize = kPlainSize + 8;
  if (lpVersionInformation == nullptr) return FALSE;
  DWORD size = lpVersionInformation->dwOSVersionInfoSize;
  if (size != kPlainSize && size != kExtendedSize) return FALSE;
  std::memset(reinterpret_cast<char*>(lpVersionInformation) + sizeof(DWORD), 0, size - sizeof(DWORD));
  // The NT family, release 10.0 at its first build: a fixed answer, since nothing here depends on it.
  lpVersionInformation->dwMajorVersion = 10;
  lpVersionInformation->dwMinorVersion = 0;
  lpVersionInformation->dwBuildNumber = 10240;
  lpVersionInformation->dwPlatformId = VER_PLATFORM_WIN32_NT;
  if (size == kExtendedSize) {
    // wProductType: a workstation.
    reinterpret_cast<BYTE*>(lpVersionInformation)[kPlainSize + 6] = 1;
  }
  return TRUE;
}

int WINAPI MessageBoxA(HWND, LPCSTR lpText, LPCSTR lpCaption, UINT) noexcept {
  // No window system: the message goes to the standard error stream.
  std::fprintf(stderr, "%s: %s\n", lpCaption != nullptr ? lpCaption : "Error",
               lpText != nullptr ? lpText : "");
  std::fflush(stderr);
  return IDOK;
}

[[noreturn]] void WINAPI ExitProcess(UINT uExitCode) noexcept {
  std::fflush(nullptr);
  std::exit(static_cast<int>(uExitCode));
}

}  // extern "C"
