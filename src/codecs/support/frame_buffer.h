// A decoder's whole frame in memory, or its planes or rows, that costs nothing until it is written.
#pragma once

#include <cstddef>
#include <cstdint>

#include "codec.h"

namespace codecs {

// kCorrupt for an empty frame, kTooLarge for one above the limits' framePixels; to be asked before anything
// is decoded or allocated.
CodecError CheckFrameSize(uint64_t width, uint64_t height, const DecodeLimits& limits);

// True when holding `bytes` for a picture passes the limits' freeHeldBytes: the data must then be found
// whole before they are taken, where the format allows a look that keeps nothing.
inline bool HoldsMoreThanFree(uint64_t bytes, const DecodeLimits& limits) {
  return bytes > limits.freeHeldBytes;
}

// kTooLarge when holding `bytes` for a picture passes the limits' freeHeldBytes from a file of `fileSize`
// bytes too small for them by heldBytesPerFileByte; to be asked before they are taken.
CodecError CheckHeldBytes(uint64_t bytes, uint64_t fileSize, const DecodeLimits& limits);

// kTooLarge when a picture of `pixels` passes the limits' freePixels from a file of `fileSize` bytes too
// small for them by pixelsPerFileByte.
CodecError CheckPixelsForFile(uint64_t pixels, uint64_t fileSize, const DecodeLimits& limits);

// Rows of bytes, zeroed: the one holder of zeroed memory for every codec. A large block is fresh pages
// straight from the system, which are zero without being touched, so a frame that a damaged file leaves
// mostly unwritten costs only what was written, and rows already handed out can give their pages back; a
// small one comes from calloc. Moves, never copies; frees on destruction.
class FrameBuffer {
 public:
  FrameBuffer() = default;
  ~FrameBuffer() { Release(); }
  FrameBuffer(FrameBuffer&& other) noexcept;
  FrameBuffer& operator=(FrameBuffer&& other) noexcept;
  FrameBuffer(const FrameBuffer&) = delete;
  FrameBuffer& operator=(const FrameBuffer&) = delete;

  // Replaces any earlier frame with `rows` zeroed rows of `rowBytes` bytes; kOutOfMemory when the memory
  // cannot be had, kTooLarge when its size is beyond counting, kCorrupt for none (the buffer is then empty).
  CodecError Allocate(size_t rowBytes, uint32_t rows = 1);
  void Release();
  // Gives back the whole pages among bytes [0, end), which will not be read again.
  void ReleaseBefore(size_t end);

  bool empty() const { return data_ == nullptr; }
  uint8_t* data() const { return data_; }
  size_t size() const { return rowBytes_ * rows_; }
  size_t rowBytes() const { return rowBytes_; }
  uint32_t rows() const { return rows_; }
  uint8_t* Row(uint32_t y) const { return data_ + rowBytes_ * y; }

 private:
  uint8_t* data_ = nullptr;
  size_t rowBytes_ = 0;
  uint32_t rows_ = 0;
  size_t released_ = 0;  // bytes from data_ on whose whole pages were given back
  bool mapped_ = false;  // fresh pages of an anonymous mapping, rather than calloc's
};

}  // namespace codecs
