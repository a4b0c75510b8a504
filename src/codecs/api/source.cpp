// Positionless reads of the source file.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <new>

#include "codec.h"

namespace codecs {

Source Source::Window(uint64_t offset, uint64_t length) const {
  int64_t size = Size();
  uint64_t available =
      size < 0 || offset > static_cast<uint64_t>(size) ? 0 : static_cast<uint64_t>(size) - offset;
  return Source(fd_, base_ + offset, length < available ? length : available);
}

int64_t Source::Size() const {
  if (windowed_) return static_cast<int64_t>(length_);
  struct stat status {};
  if (fstat(fd_, &status) != 0) return -1;
  return status.st_size;
}

int64_t Source::ReadAt(uint64_t offset, void* buffer, size_t length) const {
  if (windowed_) {
    if (offset >= length_) return 0;
    if (length > length_ - offset) length = static_cast<size_t>(length_ - offset);
    offset += base_;
  }
  auto* out = static_cast<uint8_t*>(buffer);
  size_t done = 0;
  while (done < length) {
    ssize_t got = pread(fd_, out + done, length - done, static_cast<off_t>(offset + done));
    if (got < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (got == 0) break;
    done += static_cast<size_t>(got);
  }
  return static_cast<int64_t>(done);
}

size_t SourceReader::Read(void* buffer, size_t length) {
  int64_t got = source_.ReadAt(position_, buffer, length);
  if (got < 0) {
    failed_ = true;
    return 0;
  }
  if (static_cast<size_t>(got) < length) ranOut_ = true;
  position_ += static_cast<uint64_t>(got);
  return static_cast<size_t>(got);
}

CodecError ReadWholeSource(const Source& source, uint64_t limit, std::vector<uint8_t>& bytes) {
  int64_t size = source.Size();
  if (size < 0) return CodecError::kIo;
  if (static_cast<uint64_t>(size) > limit) return CodecError::kTooLarge;
  try {
    bytes.resize(static_cast<size_t>(size));
  } catch (const std::bad_alloc&) {
    return CodecError::kOutOfMemory;
  }
  int64_t got = source.ReadAt(0, bytes.data(), bytes.size());
  if (got < 0) return CodecError::kIo;
  bytes.resize(static_cast<size_t>(got));
  return CodecError::kNone;
}

}  // namespace codecs
