// The per-thread state block, reached through one thread-local slot.
#include "thread_state.h"

namespace {

// The slot is taken once by the thread the process starts with; every thread reads its own block through it.
DWORD threadStateSlot = TLS_OUT_OF_INDEXES;

}  // namespace

bool CreateThreadState() {
  DWORD slot = TlsAlloc();
  if (slot == TLS_OUT_OF_INDEXES) return false;
  auto* state = static_cast<ThreadState*>(GlobalAlloc(GPTR, kThreadStateBlockSize));
  if (state == nullptr) {
    TlsFree(slot);
    return false;
  }
  TlsSetValue(slot, state);
  state->codePage = CP_ACP;
  threadStateSlot = slot;
  return true;
}

void ReleaseThreadState() {
  if (threadStateSlot == TLS_OUT_OF_INDEXES) return;
  GlobalFree(TlsGetValue(threadStateSlot));
  TlsFree(threadStateSlot);
  threadStateSlot = TLS_OUT_OF_INDEXES;
}

ThreadState* CurrentThreadState() {
  if (threadStateSlot == TLS_OUT_OF_INDEXES) return nullptr;
  return static_cast<ThreadState*>(TlsGetValue(threadStateSlot));
}
