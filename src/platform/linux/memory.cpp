// Global memory blocks: fixed blocks from the C heap, with a record of the live ones to refuse bad frees.
#include <cstdlib>
#include <mutex>
#include <new>
#include <unordered_set>

#include "boundary.h"
#include "lifetime.h"
#include "platform.h"

namespace {

struct Blocks {
  std::mutex mutex;
  std::unordered_set<void*> live;
};

Blocks& TheBlocks() { return platform::ProcessState<Blocks>(); }

}  // namespace

extern "C" {

HGLOBAL WINAPI GlobalAlloc(UINT uFlags, SIZE_T dwBytes) noexcept {
  // Only fixed blocks exist here: a fixed block's handle is its address.
  if ((uFlags & ~GMEM_ZEROINIT) != 0) return nullptr;
  size_t size = dwBytes == 0 ? 1 : dwBytes;
  void* block = (uFlags & GMEM_ZEROINIT) != 0 ? std::calloc(1, size) : std::malloc(size);
  if (block == nullptr) return nullptr;
  bool recorded = platform::Guarded(false, false, [block] {
    Blocks& blocks = TheBlocks();
    std::lock_guard lock(blocks.mutex);
    blocks.live.insert(block);
    return true;
  });
  if (!recorded) {
    std::free(block);
    return nullptr;
  }
  return block;
}

HGLOBAL WINAPI GlobalFree(HGLOBAL hMem) noexcept {
  if (hMem == nullptr) return nullptr;
  // A block that is not known to be live, or cannot be checked, is not freed.
  bool wasLive = platform::Guarded(false, false, [hMem] {
    Blocks& blocks = TheBlocks();
    std::lock_guard lock(blocks.mutex);
    return blocks.live.erase(hMem) == 1;
  });
  if (!wasLive) return hMem;
  std::free(hMem);
  return nullptr;
}

}  // extern "C"
