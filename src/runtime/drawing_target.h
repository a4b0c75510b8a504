// The drawing-target facility: the process's drawing surfaces and each thread's current drawing target.
// This program makes no surfaces, so a thread never has a target and the drawing steps change nothing.
#pragma once

#include "platform.h"

// Fill with the target's current background colour.
constexpr COLORREF kCurrentBackgroundColour = static_cast<COLORREF>(-1);
constexpr int kSolidFill = 0;

// Makes the child control `controlId` of `window` (or, without such a child, `window` itself) the calling
// thread's current drawing target when it names a drawing surface of this process; otherwise the thread is
// left without a target. With `deferRedraw` off each drawing step shows at once.
void SelectDrawingTarget(HWND window, int controlId, bool deferRedraw);

// The device context of the current target's surface: null without a target.
HDC DrawingTargetDC();

// Without a target these do nothing.
void SetDrawingForeColour(COLORREF colour);
// Also makes the background mode opaque.
void SetDrawingBackColour(COLORREF colour);
// Fills the whole surface; kCurrentBackgroundColour uses the target's background colour.
void FillDrawingTarget(COLORREF colour, int fillStyle);
