// The program's main routine and the process's entry routine.
#pragma once

// Converts the image that the command tail names. Returns 0 when the tail is empty or a JPEG file was
// written, 1 when none was.
int ProgramMain();
