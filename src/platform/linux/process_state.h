// What the process start hands the layer: the standard streams and the arguments the command line is built
// from.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace platform {

// Makes sure descriptors 0, 1 and 2 are open, on /dev/null where they are not, so that no file the process
// opens later takes a standard stream's number and receives what a library writes there. False when one is
// closed and /dev/null cannot be opened.
bool OpenStandardStreams() noexcept;

// Points descriptor 2 at /dev/null while it lives, for libraries that print to it with no way to be stopped
// (the HEIF decoder's codecs ask for one through the codec contract). The descriptor is the whole process's:
// guards on several threads overlap, and the first to begin and the last to end decide. A descriptor 2 that
// was closed is closed again afterwards.
class SilencedStderr {
 public:
  SilencedStderr() noexcept;
  ~SilencedStderr();
  SilencedStderr(const SilencedStderr&) = delete;
  SilencedStderr& operator=(const SilencedStderr&) = delete;
};

// Keeps the arguments of `main` for GetCommandLineW; called once before the program's entry routine. False,
// keeping nothing, when BuildCommandLine refuses them or memory runs out.
bool SetProcessArguments(int argc, char** argv) noexcept;

// The command line of a process started with `arguments`: the program's name, then each further argument
// after a blank, exactly as given, so the command tail is the arguments joined by blanks. The name ends where
// arguments[0] ends: it is quoted when it holds a blank or control character or begins with a double quote,
// and a double quote inside a quoted name, which the tail's rules would take for its end, is written as
// U+FFFD. Nothing when the joined arguments begin with a blank: the tail's rules drop blanks after the name,
// so such a path would name another file.
std::optional<std::u16string> BuildCommandLine(const std::vector<std::string>& arguments);

}  // namespace platform
