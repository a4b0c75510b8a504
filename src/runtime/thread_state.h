// The per-thread state of the program's runtime: the text code page and the current drawing target.
#pragma once

#include "platform.h"

struct DrawingSurface;

struct ThreadState {
  UINT codePage;                  // for conversions between UTF-16 and ANSI text; CP_ACP, never changed
  DrawingSurface* currentTarget;  // the thread's current drawing target, or null
};

// The block that holds a ThreadState is this size, zero-filled when made.
constexpr SIZE_T kThreadStateBlockSize = 128;
static_assert(sizeof(ThreadState) <= kThreadStateBlockSize, "thread state fits its block");

// Makes the calling thread's state. Returns false, having made nothing, when no slot or no block can be had.
bool CreateThreadState();

// Releases what CreateThreadState made.
void ReleaseThreadState();

// The calling thread's state, or null before CreateThreadState.
ThreadState* CurrentThreadState();
