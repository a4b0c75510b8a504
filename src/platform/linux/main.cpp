// The process start: the layer keeps the arguments and hands control to the program.
#include "platform.h"
#include "process_state.h"

int main(int argc, char** argv) {
  platform::SetProcessArguments(argc, argv);
  ProgramEntry();
  return 0;  // not reached: the entry routine ends the process
}
