// The process start: the layer readies the standard streams, keeps the arguments and hands control to the
// program.
#include "platform.h"
#include "process_state.h"

namespace {

// What the program answers when it writes no JPEG.
constexpr int kNothingWritten = 1;

}  // namespace

int main(int argc, char** argv) {
  // Arguments the command line cannot hold as given would name another file: nothing is done with them.
  if (!platform::OpenStandardStreams() || !platform::SetProcessArguments(argc, argv)) return kNothingWritten;
  ProgramEntry();
  return 0;  // not reached: the entry routine ends the process
}
