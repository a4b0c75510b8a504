// The program's main routine and the process's entry routine.
#pragma once

// Converts the image, or the list of images, that the command tail names. Returns 0 when the tail is empty or
// every JPEG was written, 1 when any was not: a path the code page cannot hold exactly is not converted at
// all, since in its place another file would be read.
int ProgramMain();
