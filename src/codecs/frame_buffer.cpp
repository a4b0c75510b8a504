// Whole-frame memory: calloc, so that the pages a decoder never writes are never touched.
#include "frame_buffer.h"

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

}  // namespace codecs
