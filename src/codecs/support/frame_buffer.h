// A decoder's whole frame in memory that costs nothing until it is written.
#pragma once

#include <cstddef>
#include <cstdint>

#include "codec.h"

namespace codecs {

// kCorrupt for an empty frame, kTooLarge for one above kMaxFramePixels; to be asked before anything is
// decoded or allocated.
CodecError CheckFrameSize(uint64_t width, uint64_t height);

// Rows of bytes, zeroed. The memory comes from calloc, which takes a large block as fresh pages straight from
// the system and knows them to be zero, so it never touches them: a frame that a damaged file leaves mostly
// unwritten costs only what was written. Moves, never copies; frees on destruction.
class FrameBuffer {
 public:
  FrameBuffer() = default;
  ~FrameBuffer() { Release(); }
  FrameBuffer(FrameBuffer&& other) noexcept;
  FrameBuffer& operator=(FrameBuffer&& other) noexcept;
  FrameBuffer(const FrameBuffer&) = delete;
  FrameBuffer& operator=(const FrameBuffer&) = delete;

  // Replaces any earlier frame with `rows` zeroed rows of `rowBytes` bytes; kOutOfMemory when the memory
  // cannot be had, kTooLarge when its size is beyond counting (the buffer is then empty).
  CodecError Allocate(size_t rowBytes, uint32_t rows);
  void Release();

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
};

// Anonymous memory for a frame or its planes: its pages cost nothing until they are written, so a frame the
// data never fills costs only what was written, and rows already handed out can give theirs back.
class MappedMemory {
 public:
  MappedMemory() = default;
  ~MappedMemory();
  MappedMemory(const MappedMemory&) = delete;
  MappedMemory& operator=(const MappedMemory&) = delete;

  // False when the memory cannot be had; only once per object.
  bool Allocate(size_t bytes);
  uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  // Gives back the whole pages among bytes [0, end), which will not be read again.
  void ReleaseBefore(size_t end);

 private:
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
  size_t released_ = 0;
};

}  // namespace codecs
