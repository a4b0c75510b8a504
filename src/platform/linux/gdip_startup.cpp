// Starting and stopping the imaging library: it runs while any start's token is live.
#include <mutex>
#include <new>
#include <set>

#include "boundary.h"
#include "gdip_state.h"
#include "lifetime.h"

namespace platform {

namespace {

struct Startups {
  std::mutex mutex;
  std::set<ULONG_PTR> liveTokens;
  ULONG_PTR nextToken = 1;
};

Startups& TheStartups() { return ProcessState<Startups>(); }

// No background thread runs here, so the hook that would stand in for it has nothing to do.
Status WINAPI NotificationHook(ULONG_PTR* token) noexcept {
  if (token == nullptr) return InvalidParameter;
  *token = 1;
  return Ok;
}

void WINAPI NotificationUnhook(ULONG_PTR) noexcept {}

}  // namespace

bool GdiplusStarted() noexcept {
  return Guarded(false, false, [] {
    Startups& startups = TheStartups();
    std::lock_guard lock(startups.mutex);
    return !startups.liveTokens.empty();
  });
}

}  // namespace platform

extern "C" {

Status WINAPI GdiplusStartup(ULONG_PTR* token, const GdiplusStartupInput* input,
                             GdiplusStartupOutput* output) noexcept {
  if (token == nullptr || input == nullptr) return InvalidParameter;
  if (input->GdiplusVersion != 1) return UnsupportedGdiplusVersion;
  // A caller that suppresses the background thread must take the hooks that replace it.
  if (input->SuppressBackgroundThread && output == nullptr) return InvalidParameter;
  Status issued = platform::GuardedStatus([token] {
    platform::Startups& startups = platform::TheStartups();
    std::lock_guard lock(startups.mutex);
    startups.liveTokens.insert(startups.nextToken);
    *token = startups.nextToken++;
    return Ok;
  });
  if (issued != Ok) return issued;
  if (input->SuppressBackgroundThread) {
    output->NotificationHook = platform::NotificationHook;
    output->NotificationUnhook = platform::NotificationUnhook;
  }
  return Ok;
}

void WINAPI GdiplusShutdown(ULONG_PTR token) noexcept {
  platform::GuardedStatus([token] {
    platform::Startups& startups = platform::TheStartups();
    std::lock_guard lock(startups.mutex);
    startups.liveTokens.erase(token);
    return Ok;
  });
}

}  // extern "C"
