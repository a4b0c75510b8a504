// A library planted where a library would look for plugins: loaded into a process, it says so, on stderr
// and in a file beside it, before anything else of it can run.
#include <stdio.h>

__attribute__((constructor)) static void SayLoaded(void) {
  fputs("planted library loaded\n", stderr);
  FILE* mark = fopen("planted-library-ran", "w");
  if (mark != NULL) fclose(mark);
}
