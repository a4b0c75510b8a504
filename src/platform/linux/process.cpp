// Process services: the standard streams, the command line, the version, messages to the user and the end of
// the process.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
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

// Descriptor 2 while guards keep it silenced: one count for the whole process says when the first guard
// begins and the last one ends.
struct StderrSilence {
  std::mutex mutex;
  int users = 0;
  int saved = -1;  // descriptor 2 as it was, kept while silenced
  bool redirected = false;
};

// The process's command line; built once at start, it lives as long as the process.
struct CommandLine {
  std::mutex mutex;
  std::u16string text;
};

CommandLine& TheCommandLine() { return ProcessState<CommandLine>(); }

// What a program started without even a name of its own is called.
constexpr const char* kDefaultProgramName = "tojpeg";
// U+FFFD in UTF-8: stands for a double quote that a quoted name cannot hold.
constexpr const char* kReplacementCharacter = "\xEF\xBF\xBD";

// An unquoted name runs to its first blank or control character, and a leading double quote opens a quoted
// one.
bool NeedsQuotes(const std::string& name) {
  return name.empty() || name.front() == '"' ||
         std::any_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) <= ' '; });
}

}  // namespace

bool OpenStandardStreams() noexcept {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free number is taken, and every lower one is open by now: it is `fd`.
    int opened = open("/dev/null", O_RDWR | O_NOCTTY);
    if (opened < 0) return false;
    if (opened != fd) {
      dup2(opened, fd);
      close(opened);
    }
  }
  return true;
}

SilencedStderr::SilencedStderr() noexcept {
  StderrSilence& state = ProcessState<StderrSilence>();
  std::lock_guard<std::mutex> lock(state.mutex);
  if (state.users++ > 0) return;
  state.saved = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null < 0) return;
  state.redirected = dup2(null, STDERR_FILENO) == STDERR_FILENO;
  if (null != STDERR_FILENO) close(null);
}

SilencedStderr::~SilencedStderr() {
  StderrSilence& state = ProcessState<StderrSilence>();
  std::lock_guard<std::mutex> lock(state.mutex);
  if (--state.users > 0) return;
  if (state.saved >= 0) {
    dup2(state.saved, STDERR_FILENO);
    close(state.saved);
  } else if (state.redirected) {
    close(STDERR_FILENO);
  }
  state.saved = -1;
  state.redirected = false;
}

std::optional<std::u16string> BuildCommandLine(const std::vector<std::string>& arguments) {
  std::string tail;
  for (size_t i = 1; i < arguments.size(); ++i) {
    if (i > 1) tail += ' ';
    tail += arguments[i];
  }
  if (!tail.empty() && tail.front() == ' ') return std::nullopt;

  std::string name = arguments.empty() ? kDefaultProgramName : arguments[0];
  std::string line;
  if (NeedsQuotes(name)) {
    line += '"';
    for (char c : name) {
      if (c == '"')
        line += kReplacementCharacter;
      else
        line += c;
    }
    line += '"';
  } else {
    line = name;
  }
  if (arguments.size() > 1) line += ' ' + tail;
  return BytesToWide(line);
}

bool SetProcessArguments(int argc, char** argv) noexcept {
  return Guarded(false, false, [=] {
    std::vector<std::string> arguments;
    for (int i = 0; i < argc && argv[i] != nullptr; ++i) arguments.emplace_back(argv[i]);
    std::optional<std::u16string> text = BuildCommandLine(arguments);
    if (!text) return false;
    CommandLine& commandLine = TheCommandLine();
    std::lock_guard lock(commandLine.mutex);
    commandLine.text = std::move(*text);
    return true;
  });
}

}  // namespace platform

extern "C" {

LPWSTR WINAPI GetCommandLineW(void) noexcept {
  static char16_t empty[1] = {};
  return platform::Guarded<LPWSTR>(empty, empty, [] {
    platform::CommandLine& commandLine = platform::TheCommandLine();
    std::lock_guard lock(commandLine.mutex);
    if (commandLine.text.empty()) commandLine.text = *platform::BuildCommandLine({});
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
