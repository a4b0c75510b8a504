// The command tail: the text after the program's name on the command line.
#pragma once

#include <string>
#include <vector>

#include "platform.h"

// The command tail of `commandLine` (zero-terminated UTF-16): a pointer into it, at the first code unit of
// the tail, which runs to the end. An empty tail points at the terminating zero. Never reads past the
// terminator.
const WCHAR* GetCommandTail(const WCHAR* commandLine);

// The paths of a tail written the way the system's shell writes a list of files: paths separated by blanks,
// each either a run of code units other than blanks and double quotes or, enclosed in a pair of double
// quotes, any text without one (a file name never holds a double quote, so the shell quotes a path that holds
// a blank). False, with no paths, when the tail is no such list: a quote left open, an empty pair of quotes,
// a quote inside or straight after a path, or no path at all.
bool SplitPathList(const WCHAR* tail, std::vector<std::u16string>& paths);

// The tail the process start kept; it stays the same for the life of the process.
void KeepCommandTail(const WCHAR* tail);
const WCHAR* KeptCommandTail();
