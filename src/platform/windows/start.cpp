// The process start on Windows: the system has loaded the program and its libraries, and the program takes
// over.
#include "platform.h"

// The C runtime calls this once it has set itself up. The program reads its command line itself and ends the
// process itself, so the arguments are not used and the return is never reached.
extern "C" int WINAPI WinMain(void*, void*, char*, int) {
  ProgramEntry();
  return 0;
}
