// The drawing-target facility. This program makes no drawing surfaces, so no handle ever names one: the
// selection rules run, find nothing, and every operation takes its "no target" path.
#include "drawing_target.h"

#include "thread_state.h"

namespace {

// The surface that `handle` names among the process's drawing surfaces; the process has none.
DrawingSurface* FindDrawingSurface(HWND) { return nullptr; }

}  // namespace

void SelectDrawingTarget(HWND window, int controlId, bool) {
  HWND candidate = GetDlgItem(window, controlId);
  if (candidate == nullptr) candidate = window;
  // A target selected earlier is dropped when the new candidate names no surface.
  if (ThreadState* state = CurrentThreadState()) state->currentTarget = FindDrawingSurface(candidate);
}

HDC DrawingTargetDC() { return nullptr; }

void SetDrawingForeColour(COLORREF) {}

void SetDrawingBackColour(COLORREF) {}

void FillDrawingTarget(COLORREF, int) {}
