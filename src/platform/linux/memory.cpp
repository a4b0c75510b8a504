// Global memory blocks: fixed blocks from the C heap, with a record of the live ones to refuse bad frees.
#include <cstdlib>
#include <mutex>
#include <new>
#include <unordered_set>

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
  Blocks& blocks = TheBlocks();
  try {
    std::lock_guard lock(blocks.mutex);
    blocks.live.insert(block);
  } catch (const std::bad_alloc&) {
    std::free(block);
    return nullptr;
  }
  return block;
}

HGLOBAL WINAPI GlobalFree(HGLOBAL hMem) noexcept {
  if (hMem == nullptr) return nullptr;
  Blocks& blocks = TheBlocks();
  {
    std::lock_guard lock(blocks.mutex);
    if (blocks.live.erase(hMem) == 0) return hMem;
  }
  std::free(hMem);
  return nullptr;
}

}  // extern "C"
