// The process's entry routine: platform check, command tail, thread state and COM around the main routine.
#include "command_tail.h"
#include "platform.h"
#include "program_main.h"
#include "thread_state.h"

namespace {

constexpr UINT kFailedStart = 255;

}  // namespace

extern "C" void WINAPI ProgramEntry(void) {
  OSVERSIONINFOA version{};
  version.dwOSVersionInfoSize = sizeof version;
  GetVersionExA(&version);
  if (version.dwPlatformId != VER_PLATFORM_WIN32_NT) {
    MessageBoxA(nullptr, "Win98 No Support", nullptr, MB_TASKMODAL | MB_SETFOREGROUND);
    ExitProcess(kFailedStart);
  }

  KeepCommandTail(GetCommandTail(GetCommandLineW()));

  if (!CreateThreadState()) ExitProcess(kFailedStart);
  CoInitialize(nullptr);

  int result = ProgramMain();

  ReleaseThreadState();
  CoUninitialize();
  ExitProcess(static_cast<UINT>(result));
}
