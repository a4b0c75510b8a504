// Whole-frame memory whose pages are never touched until a decoder writes them.
#include "frame_buffer.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <utility>

namespace codecs {

namespace {

// Blocks from this size on are mapped afresh: calloc would serve one from memory it had used before, which
// it must clear, whenever its own threshold for mapping has grown past it. AddressSanitizer's allocator maps
// large blocks itself, and guards their edges, which a mapping of ours would not.
#if defined(__SANITIZE_ADDRESS__)
constexpr size_t kMappedBytes = SIZE_MAX;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr size_t kMappedBytes = SIZE_MAX;
#else
constexpr size_t kMappedBytes = size_t{1} << 20;
#endif
#else
constexpr size_t kMappedBytes = size_t{1} << 20;
#endif

}  // namespace

CodecError CheckFrameSize(uint64_t width, uint64_t height, const DecodeLimits& limits) {
  if (width == 0 || height == 0) return CodecError::kCorrupt;
  // Each side alone is checked first so the product cannot overflow.
  const uint64_t most = limits.framePixels;
  if (width > most || height > most || width * height > most) return CodecError::kTooLarge;
  return CodecError::kNone;
}

namespace {

// False when `amount` passes `free` and `perByte` bytes of the file cannot account for it.
bool WithinFileBound(uint64_t amount, uint64_t fileSize, uint64_t free, uint64_t perByte) {
  if (amount <= free) return true;
  uint64_t bound = 0;
  return __builtin_mul_overflow(fileSize, perByte, &bound) || amount <= bound;
}

}  // namespace

CodecError CheckHeldBytes(uint64_t bytes, uint64_t fileSize, const DecodeLimits& limits) {
  return WithinFileBound(bytes, fileSize, limits.freeHeldBytes, limits.heldBytesPerFileByte)
             ? CodecError::kNone
             : CodecError::kTooLarge;
}

CodecError CheckPixelsForFile(uint64_t pixels, uint64_t fileSize, const DecodeLimits& limits) {
  return WithinFileBound(pixels, fileSize, limits.freePixels, limits.pixelsPerFileByte)
             ? CodecError::kNone
             : CodecError::kTooLarge;
}

FrameBuffer::FrameBuffer(FrameBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      rowBytes_(std::exchange(other.rowBytes_, 0)),
      rows_(std::exchange(other.rows_, 0)),
      released_(std::exchange(other.released_, 0)),
      mapped_(std::exchange(other.mapped_, false)) {}

FrameBuffer& FrameBuffer::operator=(FrameBuffer&& other) noexcept {
  if (this != &other) {
    Release();
    data_ = std::exchange(other.data_, nullptr);
    rowBytes_ = std::exchange(other.rowBytes_, 0);
    rows_ = std::exchange(other.rows_, 0);
    released_ = std::exchange(other.released_, 0);
    mapped_ = std::exchange(other.mapped_, false);
  }
  return *this;
}

CodecError FrameBuffer::Allocate(size_t rowBytes, uint32_t rows) {
  Release();
  if (rowBytes == 0 || rows == 0) return CodecError::kCorrupt;
  size_t bytes = 0;
  if (__builtin_mul_overflow(rowBytes, size_t{rows}, &bytes)) return CodecError::kTooLarge;
  if (bytes >= kMappedBytes) {
    void* memory =
        mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (memory == MAP_FAILED) return CodecError::kOutOfMemory;
    data_ = static_cast<uint8_t*>(memory);
    mapped_ = true;
  } else {
    data_ = static_cast<uint8_t*>(std::calloc(1, bytes));
    if (data_ == nullptr) return CodecError::kOutOfMemory;
  }
  rowBytes_ = rowBytes;
  rows_ = rows;
  return CodecError::kNone;
}

void FrameBuffer::Release() {
  if (mapped_) {
    munmap(data_, size());
  } else {
    std::free(data_);
  }
  mapped_ = false;
  data_ = nullptr;
  rowBytes_ = 0;
  rows_ = 0;
  released_ = 0;
}

void FrameBuffer::ReleaseBefore(size_t end) {
  const uintptr_t page = uintptr_t(sysconf(_SC_PAGESIZE));
  const uintptr_t start = uintptr_t(data_);
  // Only pages that lie wholly inside the block, from the first page boundary in it on.
  const uintptr_t from = (start + released_ + page - 1) / page * page;
  const uintptr_t to = (start + std::min(end, size())) / page * page;
  if (to > from) madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED);
  released_ = std::max(released_, size_t(std::max(to, start) - start));
}

}  // namespace codecs
