// Decoding a fixture held in memory, row by row, noting the row at which a decoder gives up.
#pragma once

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "codec.h"

namespace memory_decode {

using Bytes = std::vector<uint8_t>;
using OpenFunction = codecs::CodecError (*)(const codecs::Source&, std::unique_ptr<codecs::ImageDecoder>&);

// An anonymous in-memory file, so a fixture reaches the decoder through a real descriptor.
class MemoryFile {
 public:
  explicit MemoryFile(const Bytes& bytes) : fd_(memfd_create("fixture", MFD_CLOEXEC)) {
    if (fd_ < 0 || (!bytes.empty() && write(fd_, bytes.data(), bytes.size()) != ssize_t(bytes.size()))) {
      ADD_FAILURE() << "cannot fill the memory file";
    }
  }
  ~MemoryFile() { close(fd_); }
  MemoryFile(const MemoryFile&) = delete;
  MemoryFile& operator=(const MemoryFile&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

struct Decoded {
  codecs::CodecError openError = codecs::CodecError::kNone;
  codecs::CodecError rowError = codecs::CodecError::kNone;
  uint32_t failedRow = 0;  // the row whose read failed, when rowError is set
  codecs::ImageInfo info;
  codecs::Metadata metadata;
  Bytes pixels;  // the rows read before any failure
  bool ok() const { return openError == codecs::CodecError::kNone && rowError == codecs::CodecError::kNone; }
};

// Opens `bytes` with `open` and reads one row a call until the end or the first error; the decoder must stay
// silent throughout.
inline Decoded DecodeAll(const Bytes& bytes, OpenFunction open) {
  Decoded result;
  MemoryFile file(bytes);
  codecs::Source source(file.fd());
  std::unique_ptr<codecs::ImageDecoder> decoder;
  testing::internal::CaptureStderr();
  result.openError = open(source, decoder);
  if (result.openError == codecs::CodecError::kNone) {
    result.info = decoder->info();
    result.metadata = decoder->metadata();
    Bytes row(size_t{result.info.width} * codecs::ChannelCount(result.info.format));
    for (uint32_t y = 0; y < result.info.height; ++y) {
      result.rowError = decoder->ReadRows(row.data(), 1);
      if (result.rowError != codecs::CodecError::kNone) {
        result.failedRow = y;
        break;
      }
      result.pixels.insert(result.pixels.end(), row.begin(), row.end());
    }
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "the decoder printed";
  return result;
}

}  // namespace memory_decode
