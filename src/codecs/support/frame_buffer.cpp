// Whole-frame memory: calloc or anonymous mappings, so that the pages a decoder never writes are never
// touched.
#include "frame_buffer.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <utility>

namespace codecs {

CodecError CheckFrameSize(uint64_t width, uint64_t height) {
  if (width == 0 || height == 0) return CodecError::kCorrupt;
  // Each side alone is checked first so the product cannot overflow.
  if (width > kMaxFramePixels || height > kMaxFramePixels || width * height > kMaxFramePixels)
    return CodecError::kTooLarge;
  return CodecError::kNone;
}

FrameBuffer::FrameBuffer(FrameBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      rowBytes_(std::exchange(other.rowBytes_, 0)),
      rows_(std::exchange(other.rows_, 0)) {}

FrameBuffer& FrameBuffer::operator=(FrameBuffer&& other) noexcept {
  if (this != &other) {
    Release();
    data_ = std::exchange(other.data_, nullptr);
    rowBytes_ = std::exchange(other.rowBytes_, 0);
    rows_ = std::exchange(other.rows_, 0);
  }
  return *this;
}

CodecError FrameBuffer::Allocate(size_t rowBytes, uint32_t rows) {
  Release();
  if (rowBytes == 0 || rows == 0) return CodecError::kCorrupt;
  size_t bytes = 0;
  if (__builtin_mul_overflow(rowBytes, size_t{rows}, &bytes)) return CodecError::kTooLarge;
  data_ = static_cast<uint8_t*>(std::calloc(1, bytes));
  if (data_ == nullptr) return CodecError::kOutOfMemory;
  rowBytes_ = rowBytes;
  rows_ = rows;
  return CodecError::kNone;
}

void FrameBuffer::Release() {
  std::free(data_);
  data_ = nullptr;
  rowBytes_ = 0;
  rows_ = 0;
}

MappedMemory::~MappedMemory() {
  if (data_ != nullptr) munmap(data_, size_);
}

bool MappedMemory::Allocate(size_t bytes) {
  if (data_ != nullptr) return false;
  void* memory =
      mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (memory == MAP_FAILED) return false;
  data_ = static_cast<uint8_t*>(memory);
  size_ = bytes;
  return true;
}

void MappedMemory::ReleaseBefore(size_t end) {
  size_t page = size_t(sysconf(_SC_PAGESIZE));
  size_t whole = std::min(end, size_) / page * page;
  if (whole > released_) madvise(data_ + released_, whole - released_, MADV_DONTNEED);
  released_ = std::max(released_, whole);
}

}  // namespace codecs
