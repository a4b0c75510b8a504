// Thread-local storage slots: the process hands out indexes, each thread keeps its own value per index.
#include <array>
#include <atomic>
#include <mutex>
#include <new>
#include <vector>

#include "boundary.h"
#include "lifetime.h"
#include "platform.h"

namespace {

// As many slots as the platform guarantees a process.
constexpr DWORD kSlotCount = 1088;

// A slot's generation rises when it is allocated and again when it is freed, so an odd generation means in
// use and a value a thread stored under an older generation reads as null: a new index always starts out
// null.
struct Slots {
  std::mutex mutex;  // serialises allocation and release
  std::array<std::atomic<uint64_t>, kSlotCount> generation{};
};

Slots& TheSlots() { return platform::ProcessState<Slots>(); }

struct ThreadValue {
  void* value = nullptr;
  uint64_t generation = 0;
};

std::vector<ThreadValue>& ThreadValues() {
  thread_local std::vector<ThreadValue> values;
  return values;
}

uint64_t LiveGeneration(DWORD index) {
  if (index >= kSlotCount) return 0;
  uint64_t generation = TheSlots().generation[index].load(std::memory_order_acquire);
  return generation % 2 == 1 ? generation : 0;
}

}  // namespace

extern "C" {

DWORD WINAPI TlsAlloc(void) noexcept {
  return platform::Guarded(TLS_OUT_OF_INDEXES, TLS_OUT_OF_INDEXES, [] {
    Slots& slots = TheSlots();
    std::lock_guard lock(slots.mutex);
    for (DWORD index = 0; index < kSlotCount; ++index) {
      uint64_t generation = slots.generation[index].load(std::memory_order_relaxed);
      if (generation % 2 == 0) {
        slots.generation[index].store(generation + 1, std::memory_order_release);
        return index;
      }
    }
    return TLS_OUT_OF_INDEXES;
  });
}

BOOL WINAPI TlsSetValue(DWORD dwTlsIndex, LPVOID lpTlsValue) noexcept {
  uint64_t generation = LiveGeneration(dwTlsIndex);
  if (generation == 0) return FALSE;
  return platform::Guarded(FALSE, FALSE, [&] {
    std::vector<ThreadValue>& values = ThreadValues();
    if (values.size() <= dwTlsIndex) values.resize(dwTlsIndex + 1);
    values[dwTlsIndex] = ThreadValue{lpTlsValue, generation};
    return TRUE;
  });
}

LPVOID WINAPI TlsGetValue(DWORD dwTlsIndex) noexcept {
  uint64_t generation = LiveGeneration(dwTlsIndex);
  if (generation == 0) return nullptr;
  const std::vector<ThreadValue>& values = ThreadValues();
  if (values.size() <= dwTlsIndex || values[dwTlsIndex].generation != generation) return nullptr;
  return values[dwTlsIndex].value;
}

BOOL WINAPI TlsFree(DWORD dwTlsIndex) noexcept {
  if (dwTlsIndex >= kSlotCount) return FALSE;
  return platform::Guarded(FALSE, FALSE, [dwTlsIndex] {
    Slots& slots = TheSlots();
    std::lock_guard lock(slots.mutex);
    uint64_t generation = slots.generation[dwTlsIndex].load(std::memory_order_relaxed);
    if (generation % 2 == 0) return FALSE;
    slots.generation[dwTlsIndex].store(generation + 1, std::memory_order_release);
    return TRUE;
  });
}

}  // extern "C"
