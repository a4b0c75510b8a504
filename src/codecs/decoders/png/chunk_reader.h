// A PNG file's chunks: the file read forward in large pieces, each chunk's header, data and checksum, and
// what the header chunk says.
#pragma once

#include <isa-l/crc.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>

#include "byte_order.h"
#include "codec.h"

namespace codecs::png {

inline constexpr uint32_t kMaxChunkLength = 0x7fffffff;
inline constexpr size_t kFileReadSize = 256 * 1024;

// The image data's stream, and an ancillary chunk's, is read in pieces of this many bytes of each chunk, as
// the libspng-based decoder this one replaced read it: what shows of that reading (how far a cut file gets,
// whether a checksum past the picture's end is met) is kept, so that damaged image data is judged as before.
inline constexpr uint32_t kPieceSize = 8192;

enum ColorType : uint8_t { kGray = 0, kRgb = 2, kIndexed = 3, kGrayAlpha = 4, kRgba = 6 };

// What the header chunk says.
struct Header {
  uint32_t width = 0, height = 0;
  uint8_t depth = 0;
  uint8_t colorType = kGray;
  bool interlaced = false;
  // The samples a pixel stores.
  uint32_t Channels() const {
    return colorType == kRgb ? 3 : colorType == kGrayAlpha ? 2 : colorType == kRgba ? 4 : 1;
  }
};

using ChunkType = std::array<uint8_t, 4>;
constexpr ChunkType Type(const char (&name)[5]) {
  return {uint8_t(name[0]), uint8_t(name[1]), uint8_t(name[2]), uint8_t(name[3])};
}
inline bool IsCritical(const ChunkType& type) { return (type[0] & 0x20) == 0; }

// The file read forward in large pieces.
class FileReader {
 public:
  explicit FileReader(const Source& source) : source_(source) {}

  // Makes up to `want` bytes (at most kFileReadSize) readable at data(); fewer only at the end of the file or
  // after a read error. Returns the count readable.
  size_t Fill(size_t want) {
    if (end_ - begin_ >= want) return end_ - begin_;
    // Left unset: a small file fills a few of its pages, and zeroing the rest costs more than reading it.
    if (!buffer_) buffer_ = std::make_unique_for_overwrite<uint8_t[]>(kFileReadSize);
    std::memmove(buffer_.get(), buffer_.get() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
    while (end_ < want && !atEnd_) {
      int64_t got = source_.ReadAt(position_ + end_, buffer_.get() + end_, kFileReadSize - end_);
      if (got < 0) failed_ = true;
      if (got <= 0) atEnd_ = true;
      end_ += static_cast<size_t>(std::max<int64_t>(got, 0));
    }
    return end_ - begin_;
  }
  size_t available() const { return end_ - begin_; }
  const uint8_t* data() const { return buffer_.get() + begin_; }
  void Consume(size_t count) {
    begin_ += count;
    position_ += count;
  }
  uint64_t position() const { return position_; }
  // Starts reading over at `position`.
  void Seek(uint64_t position) {
    position_ = position;
    begin_ = end_ = 0;
    atEnd_ = failed_ = false;
  }
  CodecError ShortReadError() const { return failed_ ? CodecError::kIo : CodecError::kTruncated; }

 private:
  Source source_;
  std::unique_ptr<uint8_t[]> buffer_;
  size_t begin_ = 0, end_ = 0;
  uint64_t position_ = 0;
  bool atEnd_ = false, failed_ = false;
};

// Chunks, their data and their checksums.
class ChunkReader {
 public:
  explicit ChunkReader(const Source& source) : file_(source) {}

  // The signature and the header chunk, whose checksum is checked with the next chunk: kCorrupt for a
  // file that is no PNG or a header that breaks the format's rules.
  CodecError ReadHeader(Header& header);

  // Reads the current chunk's checksum and the next chunk's header. `crcMatches` says whether the current
  // chunk's checksum was right; a wrong one in a critical chunk is an error.
  CodecError NextChunk(bool& crcMatches) {
    if (CodecError error = CheckCrc(crcMatches); error != CodecError::kNone) return error;
    uint8_t header[8];
    if (CodecError error = ReadRaw(header, sizeof header); error != CodecError::kNone) return error;
    chunkOffset_ = file_.position() - 8;
    length_ = Be32(header);
    std::memcpy(type_.data(), header + 4, 4);
    if (length_ > kMaxChunkLength) return CodecError::kCorrupt;
    left_ = length_;
    crc_ = crc32_gzip_refl(0, type_.data(), 4);
    return CodecError::kNone;
  }

  // Reads and checks the current chunk's checksum alone (the end chunk's).
  CodecError CheckCrc(bool& crcMatches) {
    uint8_t stored[4];
    if (CodecError error = ReadRaw(stored, sizeof stored); error != CodecError::kNone) return error;
    crcMatches = Be32(stored) == crc_;
    return crcMatches || !IsCritical(type_) ? CodecError::kNone : CodecError::kCorrupt;
  }

  CodecError ReadData(uint8_t* out, size_t count) {
    if (CodecError error = ReadRaw(out, count); error != CodecError::kNone) return error;
    crc_ = crc32_gzip_refl(crc_, out, count);
    left_ -= static_cast<uint32_t>(count);
    return CodecError::kNone;
  }

  CodecError SkipData(size_t count) {
    while (count > 0) {
      const uint8_t* data;
      size_t got = View(count, data);
      if (got == 0) return file_.ShortReadError();
      Consume(got);
      count -= got;
    }
    return CodecError::kNone;
  }

  // Up to `count` bytes of the chunk's data, readable in place until the next call; 0 when the file ended.
  size_t View(size_t count, const uint8_t*& data) {
    if (file_.available() == 0) file_.Fill(std::min(count, kFileReadSize));
    data = file_.data();
    return std::min(count, file_.available());
  }
  void Consume(size_t count) {
    crc_ = crc32_gzip_refl(crc_, file_.data(), count);
    file_.Consume(count);
    left_ -= static_cast<uint32_t>(count);
  }
  CodecError ShortReadError() const { return file_.ShortReadError(); }

  // Goes back to the start of the data of a chunk whose header was read before.
  void Rewind(uint64_t chunkOffset, uint32_t length, const ChunkType& type) {
    file_.Seek(chunkOffset + 8);
    chunkOffset_ = chunkOffset;
    length_ = left_ = length;
    type_ = type;
    crc_ = crc32_gzip_refl(0, type_.data(), 4);
  }

  const ChunkType& type() const { return type_; }
  uint32_t length() const { return length_; }
  uint32_t left() const { return left_; }
  uint64_t chunkOffset() const { return chunkOffset_; }
  bool Is(const char (&name)[5]) const { return type_ == Type(name); }

 private:
  CodecError ReadRaw(uint8_t* out, size_t count) {
    while (count > 0) {
      size_t got = std::min(count, file_.Fill(std::min(count, kFileReadSize)));
      if (got == 0) return file_.ShortReadError();
      std::memcpy(out, file_.data(), got);
      file_.Consume(got);
      out += got;
      count -= got;
    }
    return CodecError::kNone;
  }

  FileReader file_;
  ChunkType type_{};
  uint32_t length_ = 0, left_ = 0, crc_ = 0;
  uint64_t chunkOffset_ = 0;
};

}  // namespace codecs::png
