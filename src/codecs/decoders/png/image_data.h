// A PNG's image data: one zlib stream across its data chunks, inflated by ISA-L a large piece ahead of the
// rows asked for but never past the picture's own bytes. Damaged streams are judged as the libspng-based
// decoder this one replaced judged them, which zlib decided: zlib runs beside ISA-L over the stream's first
// 33 KiB, where a copy from before the stream's start can only come and which ISA-L lets through, and
// judges a small picture to its end; the stream's checksum counts where it follows the data closely enough
// to lie in the same 8 KiB piece (kPieceSize).
#pragma once

#include <isa-l/igzip_lib.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "chunk_reader.h"
#include "codec.h"
#include "frame_buffer.h"
#include "zlib_stream.h"

namespace codecs::png {

class ImageData {
 public:
  // The stream of the picture whose scanlines, each with its filter byte, take `imageDataBytes`, read
  // through `chunks` from the file `source` of `fileSize` bytes (-1 when not known).
  ImageData(ChunkReader& chunks, const Source& source, int64_t fileSize, uint64_t imageDataBytes)
      : chunks_(chunks), source_(source), fileSize_(fileSize), imageDataBytes_(imageDataBytes) {}

  // Takes the buffer of inflated data for scanlines of up to `widest` bytes.
  CodecError Allocate(size_t widest);
  // Starts the stream over at the current chunk, the first data chunk, whose header has been read.
  CodecError Start();
  // The next `count` bytes of inflated image data, readable at `data` until the next call.
  CodecError Take(size_t count, const uint8_t*& data);
  // After the last scanline: the stream's checksum, where the oracle met it, and data past the picture
  // passed over unread, up to the end of the last data chunk read.
  CodecError Finish();

 private:
  CodecError Inflate(uint8_t* out, size_t count, size_t& produced);
  CodecError NextImageChunk();
  size_t UsablePiece() const;
  size_t AccountInput(size_t given);
  void CheckWithZlib(const uint8_t* data, size_t count);
  uint64_t PieceEnd(uint64_t streamPosition) const;
  CodecError TakeBeforeFault(uint8_t* out, size_t count, size_t& produced);

  ChunkReader& chunks_;
  Source source_;
  const int64_t fileSize_;
  const uint64_t imageDataBytes_;  // every scanline with its filter byte

  std::unique_ptr<inflate_state> inflate_;
  uint8_t zlibHeader_[2] = {};
  int zlibHeaderHave_ = 0;
  uint64_t streamOffset_ = 0;  // of the next data byte for the inflater, counted across the data chunks
  uint64_t chunkStart_ = 0, chunkLength_ = 0, previousChunkStart_ = 0, previousChunkLength_ = 0;
  uint64_t chunkData_ = 0, previousChunkData_ = 0;  // the file offsets of those chunks' data
  uint64_t imageDataLeft_ = 0;                      // not yet inflated
  bool streamEnded_ = false;
  int streamFault_ = 0;  // ISA-L's error, once it met one
  enum class Check { kRunning, kEnded, kFault, kRetired };
  ZlibStream check_;
  Check checkState_ = Check::kRetired;
  uint64_t checkFault_ = UINT64_MAX;  // where in the image data zlib found the stream broken
  bool faultNeedsRoom_ = false;       // a copy from too far back, which zlib meets only with room to copy
  uint64_t taken_ = 0;                // image data handed out
  std::vector<uint8_t> checkOutput_;
  // Inflated image data not yet taken, and why no more came when it stopped short.
  FrameBuffer inflated_;
  size_t inflatedBegin_ = 0, inflatedEnd_ = 0;
  CodecError inflateError_ = CodecError::kNone;
};

}  // namespace codecs::png
