// The command tail: the text after the program's name on the command line.
#pragma once

#include "platform.h"

// The command tail of `commandLine` (zero-terminated UTF-16): a pointer into it, at the first code unit of
// the tail, which runs to the end. An empty tail points at the terminating zero. Never reads past the
// terminator.
const WCHAR* GetCommandTail(const WCHAR* commandLine);

// The tail the process start kept; it stays the same for the life of the process.
void KeepCommandTail(const WCHAR* tail);
const WCHAR* KeptCommandTail();
