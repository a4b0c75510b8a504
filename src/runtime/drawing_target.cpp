// The drawing-target facility. This program makes no drawing surfaces, so no handle ever names one and every
// operation takes its "no target" path; the selection rules still run so a caller sees the same behaviour.
#include "drawing_target.h"

#include "thread_state.h"

struct DrawingSurface {
  HWND handle;
  HDC dc;
  COLORREF foreColour;
  COLORREF backColour;
  COLORREF fillColour;  // what the surface was last filled with
  bool deferRedraw;
};

namespace {

// The surface that `handle` names among the process's drawing surfaces; the process has none.
DrawingSurface* FindDrawingSurface(HWND handle) {
  (void)handle;
  return nullptr;
}

DrawingSurface* CurrentTarget() {
  ThreadState* state = CurrentThreadState();
  return state != nullptr ? state->currentTarget : nullptr;
}

}  // namespace

void SelectDrawingTarget(HWND window, int controlId, bool deferRedraw) {
  HWND candidate = GetDlgItem(window, controlId);
  if (candidate == nullptr) candidate = window;
  DrawingSurface* surface = FindDrawingSurface(candidate);
  if (surface != nullptr) surface->deferRedraw = deferRedraw;
  ThreadState* state = CurrentThreadState();
  if (state != nullptr) state->currentTarget = surface;
}

HDC DrawingTargetDC() {
  DrawingSurface* target = CurrentTarget();
  return target != nullptr ? target->dc : nullptr;
}

void SetDrawingForeColour(COLORREF colour) {
  if (DrawingSurface* target = CurrentTarget()) target->foreColour = colour;
}

void SetDrawingBackColour(COLORREF colour) {
  if (DrawingSurface* target = CurrentTarget()) target->backColour = colour;
}

void FillDrawingTarget(COLORREF colour, int fillStyle) {
  DrawingSurface* target = CurrentTarget();
  if (target == nullptr || fillStyle != kSolidFill) return;
  target->fillColour = colour == kCurrentBackgroundColour ? target->backColour : colour;
}
