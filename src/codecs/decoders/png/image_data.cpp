// ISA-L's inflate of a PNG's image data, with zlib beside it where the two would judge a stream apart.
#include "image_data.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace codecs::png {

namespace {

// Image data is inflated this far ahead of the rows asked for.
constexpr size_t kInflateAhead = 256 * 1024;
// How much of the image data zlib checks beside ISA-L: a deflate window and a longest copy.
constexpr size_t kZlibCheckBytes = 32 * 1024 + 258 + 1024;

// The two header bytes of a zlib stream, as zlib judges them; PNG never supplies a preset dictionary.
bool ZlibHeaderIsValid(uint8_t method, uint8_t flags) {
  return (method * 256u + flags) % 31 == 0 && (method & 0x0f) == 8 && (method >> 4) <= 7 &&
         (flags & 0x20) == 0;
}

// ISA-L's inflater with its tables and window, about 80 KB.
std::unique_ptr<inflate_state> NewInflater(uint32_t checksum) {
  std::unique_ptr<inflate_state> state(new (std::nothrow) inflate_state);
  if (state) {
    isal_inflate_init(state.get());
    state->crc_flag = checksum;
  }
  return state;
}

}  // namespace

CodecError ImageData::Allocate(size_t widest) {
  return inflated_.Allocate(std::max<size_t>(kInflateAhead, 2 * (widest + 1)));
}

CodecError ImageData::Start() {
  inflate_ = NewInflater(ISAL_ZLIB_NO_HDR);
  if (!inflate_) return CodecError::kOutOfMemory;
  zlibHeaderHave_ = 0;
  streamOffset_ = 0;
  chunkStart_ = previousChunkStart_ = 0;
  chunkData_ = previousChunkData_ = chunks_.chunkOffset() + 8;
  chunkLength_ = previousChunkLength_ = chunks_.length();
  imageDataLeft_ = imageDataBytes_;
  streamEnded_ = false;
  streamFault_ = 0;
  check_.Close();
  checkState_ = check_.Open() ? Check::kRunning : Check::kRetired;
  checkFault_ = UINT64_MAX;
  faultNeedsRoom_ = false;
  taken_ = 0;
  checkOutput_.resize(kZlibCheckBytes);
  inflatedBegin_ = inflatedEnd_ = 0;
  inflateError_ = CodecError::kNone;
  return CodecError::kNone;
}

// Moves on to the next data chunk with bytes in it; the image data ends too soon when another chunk comes.
CodecError ImageData::NextImageChunk() {
  while (chunks_.left() == 0) {
    bool crcMatches;
    if (CodecError error = chunks_.NextChunk(crcMatches); error != CodecError::kNone) return error;
    if (!chunks_.Is("IDAT")) return CodecError::kTruncated;
    if (chunks_.length() == 0) continue;
    // The last two chunks that held data, for the pieces the inflater may still hold bytes of.
    previousChunkStart_ = chunkStart_;
    previousChunkLength_ = chunkLength_;
    previousChunkData_ = chunkData_;
    chunkStart_ = streamOffset_;
    chunkLength_ = chunks_.length();
    chunkData_ = chunks_.chunkOffset() + 8;
  }
  return CodecError::kNone;
}

// The next `count` bytes of inflated image data, inflating ahead in large pieces but never past the image's
// own bytes.
CodecError ImageData::Take(size_t count, const uint8_t*& data) {
  if (inflatedEnd_ - inflatedBegin_ < count) {
    std::memmove(inflated_.data(), inflated_.data() + inflatedBegin_, inflatedEnd_ - inflatedBegin_);
    inflatedEnd_ -= inflatedBegin_;
    inflatedBegin_ = 0;
    while (inflatedEnd_ < count && inflateError_ == CodecError::kNone) {
      size_t want = std::min(inflated_.size() - inflatedEnd_, std::max(count - inflatedEnd_, kInflateAhead));
      want = static_cast<size_t>(std::min<uint64_t>(want, imageDataLeft_));
      if (want == 0) return CodecError::kCorrupt;
      size_t produced = 0;
      inflateError_ = Inflate(inflated_.data() + inflatedEnd_, want, produced);
      inflatedEnd_ += produced;
    }
    if (inflatedEnd_ < count) return inflateError_;
  }
  // zlib met a fault right after the bytes asked for while still at the call that made them.
  if (taken_ + count > checkFault_ || (taken_ + count == checkFault_ && !faultNeedsRoom_))
    return CodecError::kCorrupt;
  data = inflated_.data() + inflatedBegin_;
  inflatedBegin_ += count;
  taken_ += count;
  return CodecError::kNone;
}

// Inflates the next `count` bytes of the image data into `out`, or as many as come before an error;
// `produced` counts them. The inflater is given what the current chunk holds; the next chunk is read only
// once it can go no further without it.
CodecError ImageData::Inflate(uint8_t* out, size_t count, size_t& produced) {
  inflate_state& state = *inflate_;
  produced = 0;
  if (streamFault_ != 0) return TakeBeforeFault(out, count, produced);
  while (count > 0) {
    if (streamEnded_) return CodecError::kTruncated;
    const uint8_t* input = nullptr;
    size_t have = chunks_.left() > 0 ? chunks_.View(UsablePiece(), input) : 0;
    if (zlibHeaderHave_ < 2) {
      if (have == 0) {
        if (chunks_.left() > 0) return chunks_.ShortReadError();
        if (CodecError error = NextImageChunk(); error != CodecError::kNone) return error;
        continue;
      }
      zlibHeader_[zlibHeaderHave_++] = input[0];
      CheckWithZlib(input, 1);
      chunks_.Consume(1);
      ++streamOffset_;
      if (zlibHeaderHave_ == 2 && !ZlibHeaderIsValid(zlibHeader_[0], zlibHeader_[1]))
        return CodecError::kCorrupt;
      continue;
    }
    size_t room = std::min<size_t>(count, UINT32_MAX);
    state.next_in = const_cast<uint8_t*>(input);
    state.avail_in = static_cast<uint32_t>(have);
    state.next_out = out;
    state.avail_out = static_cast<uint32_t>(room);
    int rc = isal_inflate(&state);
    size_t consumed = AccountInput(have);
    CheckWithZlib(input, consumed);
    size_t made = room - state.avail_out;
    out += made;
    count -= made;
    produced += made;
    imageDataLeft_ -= made;
    if (rc < 0) {
      streamFault_ = rc;
      return TakeBeforeFault(out, count, produced);
    }
    if (state.block_state == ISAL_BLOCK_FINISH) streamEnded_ = true;
    if (consumed != 0 || made != 0 || streamEnded_) continue;
    if (have != 0) return CodecError::kCorrupt;
    if (chunks_.left() > 0) return chunks_.ShortReadError();
    if (CodecError error = NextImageChunk(); error != CodecError::kNone) return error;
  }
  return CodecError::kNone;
}

// How much of the current data chunk can be read on from here. The libspng-based decoder read image data in
// 8 KiB pieces and could use none of a piece that the file ends inside, so neither can this one: a cut
// file fails at the same row.
size_t ImageData::UsablePiece() const {
  uint64_t done = chunks_.length() - chunks_.left();
  uint64_t pieceEnd = std::min<uint64_t>(chunks_.length(), (done / kPieceSize + 1) * kPieceSize);
  if (fileSize_ >= 0 && chunks_.chunkOffset() + 8 + pieceEnd > static_cast<uint64_t>(fileSize_)) return 0;
  return static_cast<size_t>(pieceEnd - done);
}

// Moves the chunk reader past what the inflater took of the `given` bytes and returns the count. At the
// stream's end ISA-L gives back whole bytes it held from earlier input, which then lie before the reader.
size_t ImageData::AccountInput(size_t given) {
  inflate_state& state = *inflate_;
  if (state.avail_in > given) {
    streamOffset_ -= state.avail_in - given;
    state.avail_in = 0;
    return 0;
  }
  size_t consumed = given - state.avail_in;
  chunks_.Consume(consumed);
  streamOffset_ += consumed;
  return consumed;
}

// Hands zlib the stream bytes ISA-L took, while zlib checks. It may make no more of the image data than
// there is, so it stops where the libspng decoder's zlib stopped.
void ImageData::CheckWithZlib(const uint8_t* data, size_t count) {
  if (checkState_ != Check::kRunning || count == 0) return;
  z_stream& zlib = *check_;
  zlib.next_in = const_cast<uint8_t*>(data);
  zlib.avail_in = static_cast<uInt>(count);
  for (;;) {
    uint64_t room = std::min<uint64_t>(checkOutput_.size(), imageDataBytes_ - zlib.total_out);
    zlib.next_out = checkOutput_.data();
    zlib.avail_out = static_cast<uInt>(room);
    int rc = inflate(&zlib, Z_NO_FLUSH);
    if (rc == Z_STREAM_END) {
      checkState_ = Check::kEnded;
    } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
      checkState_ = Check::kFault;
      checkFault_ = zlib.total_out;
      faultNeedsRoom_ = zlib.msg && std::strcmp(zlib.msg, "invalid distance too far back") == 0;
    } else if (zlib.total_out >= kZlibCheckBytes && zlib.total_out < imageDataBytes_) {
      checkState_ = Check::kRetired;
    } else if (rc == Z_OK && zlib.avail_in > 0) {
      continue;
    }
    break;
  }
  if (checkState_ != Check::kRunning) check_.Close();
}

// After a fault in the stream, the bytes ISA-L decoded before it: it decodes ahead into a buffer of its own
// and reports the fault at once. kCorrupt once they are all taken.
CodecError ImageData::TakeBeforeFault(uint8_t* out, size_t count, size_t& produced) {
  inflate_state& state = *inflate_;
  size_t pending = static_cast<size_t>(std::max(0, state.tmp_out_valid - state.tmp_out_processed));
  size_t take = std::min(pending, count);
  std::memcpy(out, state.tmp_out_buffer + state.tmp_out_processed, take);
  state.tmp_out_processed += static_cast<int32_t>(take);
  produced += take;
  imageDataLeft_ -= take;
  return take == count ? CodecError::kNone : CodecError::kCorrupt;
}

// The end of the 8 KiB piece that holds the byte at `streamPosition`, within its chunk.
uint64_t ImageData::PieceEnd(uint64_t streamPosition) const {
  uint64_t start = chunkStart_, length = chunkLength_;
  if (streamPosition < chunkStart_) {
    start = previousChunkStart_;
    length = previousChunkLength_;
  }
  uint64_t piece = (streamPosition - start) / kPieceSize;
  return start + std::min(length, (piece + 1) * kPieceSize);
}

// After the last row: the stream's checksum is checked where it follows the image data closely enough to lie
// in the same 8 KiB piece, as the libspng-based decoder met it; data beyond the image is passed over unread.
CodecError ImageData::Finish() {
  if (checkState_ == Check::kRunning) {
    // zlib met the image's end in the piece it was reading, which it had whole.
    uint32_t done = chunks_.length() - chunks_.left();
    if (chunks_.left() > 0 && done % kPieceSize != 0) {
      size_t rest = std::min<size_t>(chunks_.left(), kPieceSize - done % kPieceSize);
      while (rest > 0 && checkState_ == Check::kRunning) {
        const uint8_t* data;
        size_t got = chunks_.View(rest, data);
        if (got == 0) return chunks_.ShortReadError();
        CheckWithZlib(data, got);
        chunks_.Consume(got);
        rest -= got;
      }
    }
  }
  if (checkState_ == Check::kFault) return CodecError::kCorrupt;
  if (checkState_ != Check::kRetired) return chunks_.SkipData(chunks_.left());
  inflate_state& state = *inflate_;
  uint64_t position = streamOffset_ - state.read_in_length / 8;
  uint64_t pieceEnd = PieceEnd(position == 0 ? 0 : position - 1);
  // Only what the piece holds counts: the stream's end, or more data than the image needs. The oracle met
  // no fault after a byte more than the image needed, nor a copy from too far back, having no room to copy.
  auto passOver = [&] { return chunks_.SkipData(chunks_.left()); };
  uint8_t spare;
  while (!streamEnded_) {
    if (streamFault_ != 0) {
      bool more = state.tmp_out_valid > state.tmp_out_processed;
      return more || streamFault_ == ISAL_INVALID_LOOKBACK ? passOver() : CodecError::kCorrupt;
    }
    uint64_t allowed = pieceEnd > streamOffset_ ? pieceEnd - streamOffset_ : 0;
    const uint8_t* input = nullptr;
    size_t have = 0;
    if (allowed > 0 && chunks_.left() > 0)
      have = chunks_.View(std::min<uint64_t>(allowed, chunks_.left()), input);
    state.next_in = const_cast<uint8_t*>(input);
    state.avail_in = static_cast<uint32_t>(have);
    state.next_out = &spare;
    state.avail_out = 1;
    int rc = isal_inflate(&state);
    size_t consumed = AccountInput(have);
    CheckWithZlib(input, consumed);
    if (state.avail_out == 0) return passOver();
    if (rc < 0) {
      streamFault_ = rc;
      continue;
    }
    if (state.block_state == ISAL_BLOCK_FINISH) break;
    if (consumed == 0) return passOver();
  }
  // The stream ended: its checksum counts when all of it lies in the piece.
  uint64_t end = streamOffset_ - state.read_in_length / 8;
  if (end + 4 <= pieceEnd) {
    uint64_t at = end >= chunkStart_ ? chunkData_ + (end - chunkStart_)
                                     : previousChunkData_ + (end - previousChunkStart_);
    uint8_t stored[4];
    int64_t got = source_.ReadAt(at, stored, sizeof stored);
    if (got != sizeof stored) return got < 0 ? CodecError::kIo : CodecError::kTruncated;
    if (Be32(stored) != state.crc) return CodecError::kCorrupt;
  }
  return chunks_.SkipData(chunks_.left());
}

}  // namespace codecs::png
