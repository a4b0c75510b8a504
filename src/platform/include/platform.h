// The platform as the program sees it, declared here for every build: on Windows the declarations bind to the
// system's own libraries, and src/platform/windows/declaration_check.cpp holds them against its headers.
#pragma once

#include "gdiplus_flat.h"
#include "win_file.h"
#include "win_process.h"
#include "win_text.h"
#include "win_types.h"

// The program's entry routine. The process starts here once the platform has set itself up; the routine ends
// the process itself with ExitProcess and never returns.
extern "C" void WINAPI ProgramEntry(void);
