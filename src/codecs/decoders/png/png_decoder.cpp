// The PNG decoder: the header, the chunks around the image data, the image data inflated and its scanlines
// unfiltered and converted a few at a time; interlaced pictures go through an 8-bit frame.
//
// The image data's damage is judged as the libspng-based decoder this one replaced judged it (image_data.h);
// the limits on what is kept of the other chunks are the program's own (DecodeLimits).
#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <span>

#include "ancillary_chunks.h"
#include "chunk_reader.h"
#include "decoders.h"
#include "frame_buffer.h"
#include "image_data.h"
#include "rows.h"
#include "scanline_ring.h"
#include "threads.h"

namespace codecs::png {

namespace {

// A row buffer holds up to 8 bytes a pixel, so rows wider than this are refused before allocating one.
constexpr uint32_t kMaxRowPixels = 1u << 27;

// Rows of a picture as wide as a JPEG may be, at 8 bytes a pixel: a wider one, which no JPEG can take, is
// not worth a ring of its rows.
constexpr size_t kMostRingRowBytes = size_t{kMaxJpegDimension} * 8;

// Deflate packs at most 1032 bytes into one.
constexpr uint64_t kMostDeflateRatio = 1032;

class PngDecoder final : public ImageDecoder {
 public:
  PngDecoder(const Source& source, const DecodeLimits& limits)
      : source_(source), limits_(limits), chunks_(source_), ancillary_(chunks_, limits_) {}

  CodecError Open();
  CodecError ReadRows(uint8_t* rows, uint32_t rowCount) override;

 private:
  void PlanPasses();
  CodecError StartImageData();
  void StartRing(bool finishFile);
  CodecError ReadScanline(const Pass& pass, uint32_t index, bool last);
  CodecError FinishFile();
  CodecError FinishScanlines(bool finishFile);
  CodecError DecodeFrame();
  CodecError DecodePasses(uint8_t* frame, bool finishFile);

  Source source_;
  const DecodeLimits limits_;
  ChunkReader chunks_;
  Header header_;
  AncillaryChunks ancillary_;
  std::optional<ImageData> data_;
  RowConverter converter_;

  uint32_t bytesPerPixel_ = 0;
  std::array<Pass, 7> passes_{};
  int lastPass_ = 0;
  uint64_t imageDataBytes_ = 0;  // every scanline with its filter byte

  FrameBuffer scanline_, previous_;   // rows being unfiltered, with bytes to spare after them
  const uint8_t* current_ = nullptr;  // the scanline just unfiltered
  // Where the scanlines are inflated on a thread of their own: the ring they come through, and the row
  // above the one being unfiltered, in it.
  ThreadGrant ringThread_;
  std::unique_ptr<ScanlineRing> ring_;
  uint8_t* ringPrevious_ = nullptr;
  FrameBuffer converted_;  // an interlaced pass's row in the output format
  uint8_t filter_ = 0;
  bool checkOnly_ = false;
  FrameBuffer frame_;
  bool frameDecoded_ = false;
  uint32_t nextRow_ = 0;
  CodecError failure_ = CodecError::kNone;
};

CodecError PngDecoder::Open() {
  if (CodecError error = chunks_.ReadHeader(header_); error != CodecError::kNone) return error;
  if (header_.width > kMaxRowPixels) return CodecError::kTooLarge;
  if (header_.interlaced && uint64_t{header_.width} * header_.height > limits_.framePixels)
    return CodecError::kTooLarge;
  info_.width = header_.width;
  info_.height = header_.height;
  PlanPasses();
  if (CodecError error = ancillary_.ReadBeforeImage(header_); error != CodecError::kNone) return error;
  info_.format = converter_.Prepare(header_, ancillary_.pixels());
  // An interlaced frame is held whole: from a file large enough for it.
  if (header_.interlaced) {
    uint64_t frameBytes = uint64_t{header_.width} * header_.height * ChannelCount(info_.format);
    if (CodecError error =
            CheckHeldBytes(frameBytes, uint64_t(std::max<int64_t>(0, source_.Size())), limits_);
        error != CodecError::kNone)
      return error;
  }
  ancillary_.TakeMetadata(metadata_);
  data_.emplace(chunks_, source_, source_.Size(), imageDataBytes_);
  size_t widest = 0;
  for (const Pass& pass : passes_) widest = std::max(widest, pass.bytes);
  CodecError error = scanline_.Allocate(widest + 8);
  if (error == CodecError::kNone) error = previous_.Allocate(widest + 8);
  if (error == CodecError::kNone) error = data_->Allocate(widest);
  if (error == CodecError::kNone && header_.interlaced)
    error = converted_.Allocate(size_t{header_.width} * ChannelCount(info_.format));
  if (error != CodecError::kNone) return error;
  if (header_.interlaced) return CodecError::kNone;
  return StartImageData();
}

// The scanlines of each pass: one pass unless interlaced.
void PngDecoder::PlanPasses() {
  const bool interlaced = header_.interlaced;
  const uint32_t width = header_.width, height = header_.height, depth = header_.depth;
  const uint32_t channels = header_.Channels();
  bytesPerPixel_ = depth < 8 ? 1 : channels * depth / 8;
  for (int p = 0; p < (interlaced ? 7 : 1); ++p) {
    Pass& pass = passes_[p];
    uint32_t xStart = interlaced ? kAdam7XStart[p] : 0, yStart = interlaced ? kAdam7YStart[p] : 0;
    uint32_t xStep = interlaced ? kAdam7XStep[p] : 1, yStep = interlaced ? kAdam7YStep[p] : 1;
    if (width <= xStart || height <= yStart) continue;
    pass.width = (width - xStart + xStep - 1) / xStep;
    pass.height = (height - yStart + yStep - 1) / yStep;
    pass.bytes = static_cast<size_t>((uint64_t{pass.width} * channels * depth + 7) / 8);
    imageDataBytes_ += (pass.bytes + 1) * uint64_t{pass.height};
    lastPass_ = p;
  }
}

// Starts the image data over and reads the first scanline's filter byte.
CodecError PngDecoder::StartImageData() {
  if (CodecError error = data_->Start(); error != CodecError::kNone) return error;
  nextRow_ = 0;
  const uint8_t* filter;
  if (CodecError error = data_->Take(1, filter); error != CodecError::kNone) return error;
  filter_ = *filter;
  return filter_ > 4 ? CodecError::kCorrupt : CodecError::kNone;
}

// Inflates and unfilters scanline `index` of `pass` into scanline_, with the next scanline's filter byte
// (checked) unless it is the last of the image.
CodecError PngDecoder::ReadScanline(const Pass& pass, uint32_t index, bool last) {
  if (ring_) {
    uint8_t* row;
    uint8_t filter;
    if (CodecError error = ring_->Next(row, filter); error != CodecError::kNone) return error;
    if (index == 0) {
      UnfilterFirstRow(filter, row, pass.bytes, bytesPerPixel_);
    } else {
      Unfilter(filter, row, ringPrevious_, pass.bytes, bytesPerPixel_);
    }
    current_ = ringPrevious_ = row;
    return CodecError::kNone;
  }
  const uint8_t* data;
  if (CodecError error = data_->Take(pass.bytes + (last ? 0 : 1), data); error != CodecError::kNone)
    return error;
  uint8_t next = last ? 0 : data[pass.bytes];
  if (next > 4) return CodecError::kCorrupt;
  if (!checkOnly_) {
    std::memcpy(scanline_.data(), data, pass.bytes);
    if (index == 0) {
      UnfilterFirstRow(filter_, scanline_.data(), pass.bytes, bytesPerPixel_);
    } else {
      Unfilter(filter_, scanline_.data(), previous_.data(), pass.bytes, bytesPerPixel_);
    }
    // The row just made is the one above the next.
    std::swap(scanline_, previous_);
    current_ = previous_.data();
  }
  filter_ = next;
  return CodecError::kNone;
}

// Hands the inflating of the scanlines from here on to a thread of their own, when the picture is large
// enough to gain and the budget has a thread; `finishFile` says whether the rest of the file is read after
// the last scanline, which that thread then does too. Without one they are inflated here.
void PngDecoder::StartRing(bool finishFile) {
  size_t widest = 0;
  for (const Pass& pass : passes_) widest = std::max(widest, pass.bytes);
  if (!WorthAThread(imageDataBytes_) || widest > kMostRingRowBytes) return;
  ringThread_ = ThreadGrant(1);
  if (ringThread_.count() == 1) {
    auto finish = [this, finishFile] { return finishFile ? FinishFile() : CodecError::kNone; };
    try {
      ring_ = std::make_unique<ScanlineRing>(*data_, std::span(passes_.data(), size_t(lastPass_) + 1),
                                             filter_, finish);
      if (!ring_->Start(widest)) ring_.reset();
    } catch (const std::bad_alloc&) {
      ring_.reset();
    }
  }
  if (!ring_) ringThread_.Release();
}

// After the last scanline: the rest of the file when `finishFile`, read by the ring's thread where there is
// one, which has ended when this returns.
CodecError PngDecoder::FinishScanlines(bool finishFile) {
  if (!ring_) return finishFile ? FinishFile() : CodecError::kNone;
  CodecError error = ring_->Finish();
  ring_.reset();
  ringThread_.Release();
  return error;
}

// After the last scanline: the end of the image data, then the chunks up to the end chunk.
CodecError PngDecoder::FinishFile() {
  if (CodecError error = data_->Finish(); error != CodecError::kNone) return error;
  return ancillary_.ReadAfterImage();
}

// Decodes the whole interlaced frame. A frame the file's size cannot hold is refused at once; one past the
// limits' freeHeldBytes is taken only once its data has been read through and found whole, so a file that
// turns out broken costs a few rows, not a frame.
CodecError PngDecoder::DecodeFrame() {
  int64_t fileSize = source_.Size();
  uint64_t dataStart = ancillary_.firstDataChunk() + 8;
  if (fileSize >= 0 &&
      (static_cast<uint64_t>(std::max<int64_t>(fileSize, dataStart)) - dataStart) * kMostDeflateRatio <
          imageDataBytes_)
    return CodecError::kTruncated;
  size_t frameBytes = size_t{header_.width} * header_.height * ChannelCount(info_.format);
  bool checked = HoldsMoreThanFree(frameBytes, limits_);
  if (checked) {
    checkOnly_ = true;
    if (CodecError error = DecodePasses(nullptr, true); error != CodecError::kNone) return error;
    checkOnly_ = false;
    chunks_.Rewind(ancillary_.firstDataChunk(), ancillary_.firstDataLength(), Type("IDAT"));
  }
  if (CodecError error = frame_.Allocate(frameBytes); error != CodecError::kNone) return error;
  return DecodePasses(frame_.data(), !checked);
}

// Every pass's scanlines, each row placed into `frame` unless only checking, then the rest of the file
// when `finishFile`.
CodecError PngDecoder::DecodePasses(uint8_t* frame, bool finishFile) {
  if (CodecError error = StartImageData(); error != CodecError::kNone) return error;
  if (!checkOnly_) StartRing(finishFile);
  const size_t channels = ChannelCount(info_.format);
  for (int p = 0; p <= lastPass_; ++p) {
    const Pass& pass = passes_[p];
    for (uint32_t i = 0; i < pass.height; ++i) {
      bool last = p == lastPass_ && i + 1 == pass.height;
      if (CodecError error = ReadScanline(pass, i, last); error != CodecError::kNone) return error;
      if (checkOnly_) continue;
      converter_.Convert(current_, pass.width, converted_.data());
      uint8_t* row =
          frame + (size_t{kAdam7YStart[p]} + size_t{i} * kAdam7YStep[p]) * header_.width * channels;
      ScatterRow(converted_.data(), pass.width, channels, row + size_t{kAdam7XStart[p]} * channels,
                 size_t{kAdam7XStep[p]} * channels);
    }
  }
  return FinishScanlines(finishFile);
}

CodecError PngDecoder::ReadRows(uint8_t* rows, uint32_t rowCount) {
  if (failure_ != CodecError::kNone) return failure_;
  if (rowCount > header_.height - nextRow_) return failure_ = CodecError::kCorrupt;
  size_t outBytes = size_t{header_.width} * ChannelCount(info_.format);
  if (header_.interlaced) {
    if (!frameDecoded_) {
      uint32_t start = nextRow_;
      if (CodecError error = DecodeFrame(); error != CodecError::kNone) return failure_ = error;
      frameDecoded_ = true;
      nextRow_ = start;
    }
    std::memcpy(rows, frame_.data() + outBytes * nextRow_, outBytes * rowCount);
    nextRow_ += rowCount;
    return CodecError::kNone;
  }
  if (nextRow_ == 0 && rowCount > 0) StartRing(true);
  for (uint32_t i = 0; i < rowCount; ++i, ++nextRow_) {
    bool last = nextRow_ + 1 == header_.height;
    if (CodecError error = ReadScanline(passes_[0], nextRow_, last); error != CodecError::kNone)
      return failure_ = error;
    converter_.Convert(current_, header_.width, rows + outBytes * i);
  }
  if (nextRow_ == header_.height) {
    if (CodecError error = FinishScanlines(true); error != CodecError::kNone) return failure_ = error;
  }
  return CodecError::kNone;
}

}  // namespace

}  // namespace codecs::png

namespace codecs {

CodecError OpenPng(const Source& source, const DecoderOptions& options,
                   std::unique_ptr<ImageDecoder>& decoder) {
  return OpenAs<png::PngDecoder>(decoder, source, options.limits);
}

}  // namespace codecs
