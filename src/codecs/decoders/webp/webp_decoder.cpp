// WebP decoder over libwebp: still pictures, and the first frame of an animation on its transparent canvas.
//
// The picture is decoded incrementally, and the rows already handed out give their memory back, so the
// whole frame is never held. A lossy still picture without alpha is handed out as libwebp's own 4:2:0
// planes, so that neither libwebp's RGB conversion nor the encoder's conversion back runs.
#include <webp/decode.h>
#include <webp/demux.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "byte_order.h"
#include "decoders.h"
#include "exif.h"
#include "frame_buffer.h"
#include "threads.h"
#include "ycbcr.h"

namespace codecs {

namespace {

// libwebp is given a sixty-fourth of a lossy picture's data at a time, so that the rows it decodes from one
// piece are few, and an eighth of a lossless one's (which it decodes again from its last checkpoint whenever
// it runs short), but never less than these.
constexpr size_t kLossyPiece = 4 * 1024;
constexpr size_t kLosslessPiece = 128 * 1024;
// What libwebp holds of a picture besides the rows it hands out: a lossless one's pixels whole (four bytes
// each), a lossy one's alpha plane.
constexpr uint64_t kLosslessHeldBytes = 4;
constexpr uint64_t kAlphaHeldBytes = 1;

CodecError MapStatus(VP8StatusCode status) {
  switch (status) {
    case VP8_STATUS_OK: return CodecError::kNone;
    case VP8_STATUS_OUT_OF_MEMORY: return CodecError::kOutOfMemory;
    case VP8_STATUS_UNSUPPORTED_FEATURE: return CodecError::kUnsupported;
    case VP8_STATUS_NOT_ENOUGH_DATA: return CodecError::kTruncated;
    default: return CodecError::kCorrupt;
  }
}

struct DemuxDeleter {
  void operator()(WebPDemuxer* demux) const { WebPDemuxDelete(demux); }
};
using Demux = std::unique_ptr<WebPDemuxer, DemuxDeleter>;

struct IncrementalDeleter {
  void operator()(WebPIDecoder* decoder) const { WebPIDelete(decoder); }
};

// Opens the container, telling a file that stops early from one that is malformed.
CodecError OpenDemux(const WebPData& data, Demux& demux) {
  demux.reset(WebPDemux(&data));
  if (demux) return CodecError::kNone;
  WebPDemuxState state = WEBP_DEMUX_PARSE_ERROR;
  Demux partial(WebPDemuxPartial(&data, &state));
  bool cutShort = partial && (state == WEBP_DEMUX_PARSING_HEADER || state == WEBP_DEMUX_PARSED_HEADER);
  return cutShort ? CodecError::kTruncated : CodecError::kCorrupt;
}

class WebpDecoder final : public ImageDecoder {
 public:
  // libwebp decodes from memory, so the file is read whole, up to the limits' wholeFileBytes; metadata chunks
  // above their metadataBytes are left out rather than read.
  WebpDecoder(const Source& source, const DecodeLimits& limits) : source_(source), limits_(limits) {}

  CodecError Open() {
    int64_t size = source_.Size();
    if (size < 0) return CodecError::kIo;
    fileSize_ = uint64_t(size);
    WebPBitstreamFeatures features;
    if (CodecError error = ReadFeatures(features); error != CodecError::kNone) return error;
    animated_ = features.has_animation != 0;
    if (animated_) {
      if (CodecError error = OpenAnimation(); error != CodecError::kNone) return error;
    } else {
      // libwebp's incremental decoder does not hold a still picture's file to the size its header gives.
      uint8_t header[8];
      if (source_.ReadAt(0, header, sizeof header) != int64_t(sizeof header)) return CodecError::kTruncated;
      if (fileSize_ < uint64_t{Le32(header + 4)} + 8) return CodecError::kTruncated;
      info_.width = uint32_t(features.width);
      info_.height = uint32_t(features.height);
      alpha_ = features.has_alpha != 0;
      planesRoad_ = features.format == 1 && !alpha_;
      frameWidth_ = info_.width;
      frameHeight_ = info_.height;
      if (CodecError error = ReadMetadataChunks(); error != CodecError::kNone) return error;
      if (CodecError error = ReadWholeSource(source_, limits_.wholeFileBytes, file_);
          error != CodecError::kNone)
        return error;
      data_ = {file_.data(), file_.size()};
    }
    if (info_.width == 0 || info_.height == 0) return CodecError::kCorrupt;
    if (uint64_t{info_.width} * info_.height > limits_.framePixels) return CodecError::kTooLarge;
    // libwebp decodes whatever rows its data allows as soon as it has it, which for a flat picture is every
    // row at once, into our frame and, for some pictures, a copy of its own; none of it can be read ahead
    // without decoding, so the file must be large enough for it all. An animation's frame begins with its
    // image chunks.
    auto startsWith = [&](const char* type) {
      return data_.size >= 4 && std::memcmp(data_.bytes, type, 4) == 0;
    };
    const bool lossless = animated_ ? startsWith("VP8L") : features.format == 2;
    const bool alphaPlane = animated_ ? startsWith("ALPH") : features.format == 1 && features.has_alpha != 0;
    const uint64_t pixels = uint64_t{frameWidth_} * frameHeight_;
    const uint64_t frameBytes = planesRoad_
                                    ? pixels + 2 * ((frameWidth_ + 1ull) / 2) * ((frameHeight_ + 1ull) / 2)
                                    : pixels * (alpha_ ? 4 : 3);
    const uint64_t libraryBytes = pixels * (lossless ? kLosslessHeldBytes : alphaPlane ? kAlphaHeldBytes : 0);
    if (CodecError error = CheckHeldBytes(frameBytes + libraryBytes, fileSize_, limits_);
        error != CodecError::kNone)
      return error;
    piece_ = lossless ? std::max<size_t>(kLosslessPiece, size_t(data_.size / 8))
                      : std::max<size_t>(kLossyPiece, size_t(data_.size / 64));
    info_.format = alpha_ ? PixelFormat::kRgba8 : PixelFormat::kRgb8;
    if (planesRoad_) MakeRangeTables();
    return CodecError::kNone;
  }

  CodecError ReadRows(uint8_t* rows, uint32_t rowCount) override {
    if (error_ != CodecError::kNone) return error_;
    if (rowCount > info_.height - nextRow_ || planesOutput_) return error_ = CodecError::kCorrupt;
    error_ = animated_ ? ComposeRows(rows, rowCount) : CopyFrameRows(rows, nextRow_, rowCount);
    if (error_ != CodecError::kNone) {
      incremental_.reset();
      return error_;
    }
    nextRow_ += rowCount;
    return CodecError::kNone;
  }

  bool ProvidesYcbcr420() const override { return planesRoad_; }

  CodecError ReadYcbcr420(const Ycbcr420Band& band, uint32_t rowCount) override {
    if (!planesRoad_) return CodecError::kUnsupported;
    if (error_ != CodecError::kNone) return error_;
    // Bands start on even rows, so that each chroma row belongs to one band.
    bool mixed = incremental_ && !planesOutput_;
    if (rowCount > info_.height - nextRow_ || (rowCount % 2 != 0 && nextRow_ + rowCount != info_.height) ||
        mixed)
      return error_ = CodecError::kCorrupt;
    planesOutput_ = true;
    error_ = CopyPlaneRows(band, rowCount);
    if (error_ != CodecError::kNone) {
      incremental_.reset();
      return error_;
    }
    nextRow_ += rowCount;
    return CodecError::kNone;
  }

 private:
  // libwebp reads the features from the file's first bytes; a large ICC profile can push them further in.
  CodecError ReadFeatures(WebPBitstreamFeatures& features) {
    std::vector<uint8_t> head;
    for (size_t want = 4096;; want *= 4) {
      size_t length = size_t(std::min<uint64_t>(want, fileSize_));
      try {
        head.resize(length);
      } catch (const std::bad_alloc&) {
        return CodecError::kOutOfMemory;
      }
      int64_t got = source_.ReadAt(0, head.data(), length);
      if (got < 0) return CodecError::kIo;
      VP8StatusCode status = WebPGetFeatures(head.data(), size_t(got), &features);
      if (status != VP8_STATUS_NOT_ENOUGH_DATA || uint64_t(got) >= fileSize_ || want >= limits_.metadataBytes)
        return MapStatus(status);
    }
  }

  // Reads the ICCP and EXIF chunks of an extended file by walking its chunk headers.
  CodecError ReadMetadataChunks() {
    uint8_t header[12];
    if (source_.ReadAt(0, header, sizeof header) != int64_t(sizeof header)) return CodecError::kNone;
    uint64_t end = std::min<uint64_t>(fileSize_, uint64_t{Le32(header + 4)} + 8);
    for (uint64_t at = 12; at + 8 <= end;) {
      uint8_t chunk[8];
      if (source_.ReadAt(at, chunk, sizeof chunk) != int64_t(sizeof chunk)) break;
      uint32_t length = Le32(chunk + 4);
      if (at + 8 + length > end) break;
      bool icc = std::memcmp(chunk, "ICCP", 4) == 0 && metadata_.icc.empty();
      bool exif = std::memcmp(chunk, "EXIF", 4) == 0 && metadata_.exif.empty();
      if ((icc || exif) && length <= limits_.metadataBytes) {
        std::vector<uint8_t> payload;
        try {
          payload.resize(length);
        } catch (const std::bad_alloc&) {
          return CodecError::kOutOfMemory;
        }
        if (source_.ReadAt(at + 8, payload.data(), length) != int64_t(length)) break;
        if (icc) {
          metadata_.icc = std::move(payload);
        } else {
          TakeExif(payload);
        }
      }
      at += 8 + length + (length & 1);
    }
    return CodecError::kNone;
  }

  void TakeExif(std::span<const uint8_t> exif) {
    // Some writers keep the JPEG-style "Exif\0\0" marker in front of the TIFF structure.
    if (exif.size() >= sizeof kExifMarkerPrefix &&
        std::memcmp(exif.data(), kExifMarkerPrefix, sizeof kExifMarkerPrefix) == 0) {
      exif = exif.subspan(sizeof kExifMarkerPrefix);
    }
    if (IsExifTiff(exif)) metadata_.exif.assign(exif.begin(), exif.end());
  }

  // An animation's first frame is drawn on a transparent canvas; only the frame itself is decoded.
  CodecError OpenAnimation() {
    if (CodecError error = ReadWholeSource(source_, limits_.wholeFileBytes, file_);
        error != CodecError::kNone)
      return error;
    WebPData data{file_.data(), file_.size()};
    if (CodecError error = OpenDemux(data, demux_); error != CodecError::kNone) return error;
    info_.width = WebPDemuxGetI(demux_.get(), WEBP_FF_CANVAS_WIDTH);
    info_.height = WebPDemuxGetI(demux_.get(), WEBP_FF_CANVAS_HEIGHT);
    WebPIterator frame;
    if (!WebPDemuxGetFrame(demux_.get(), 1, &frame)) return CodecError::kCorrupt;
    frameX_ = uint32_t(frame.x_offset);
    frameY_ = uint32_t(frame.y_offset);
    frameWidth_ = uint32_t(frame.width);
    frameHeight_ = uint32_t(frame.height);
    data_ = frame.fragment;
    bool inside = frame.width > 0 && frame.height > 0 && uint64_t{frameX_} + frameWidth_ <= info_.width &&
                  uint64_t{frameY_} + frameHeight_ <= info_.height;
    // The canvas starts transparent, so a first frame that leaves part of it bare needs alpha too.
    bool coversCanvas =
        frameX_ == 0 && frameY_ == 0 && frameWidth_ == info_.width && frameHeight_ == info_.height;
    alpha_ = frame.has_alpha || !coversCanvas;
    WebPDemuxReleaseIterator(&frame);
    if (!inside) return CodecError::kCorrupt;
    WebPChunkIterator chunk;
    if (WebPDemuxGetChunk(demux_.get(), "ICCP", 1, &chunk)) {
      metadata_.icc.assign(chunk.chunk.bytes, chunk.chunk.bytes + chunk.chunk.size);
      WebPDemuxReleaseChunkIterator(&chunk);
    }
    if (WebPDemuxGetChunk(demux_.get(), "EXIF", 1, &chunk)) {
      TakeExif(std::span<const uint8_t>(chunk.chunk.bytes, chunk.chunk.size));
      WebPDemuxReleaseChunkIterator(&chunk);
    }
    return CodecError::kNone;
  }

  CodecError StartFrame() {
    WebPDecoderConfig& config = config_;
    if (!WebPInitDecoderConfig(&config)) return CodecError::kUnsupported;
    // libwebp filters a lossy picture on a thread of its own beside the one parsing it, when the process's
    // budget has one.
    threadGrant_ = ThreadGrant(1);
    config.options.use_threads = threadGrant_.count() > 0 ? 1 : 0;
    config.output.is_external_memory = 1;
    if (planesOutput_) {
      size_t chromaWidth = (size_t(frameWidth_) + 1) / 2, chromaHeight = (size_t(frameHeight_) + 1) / 2;
      if (CodecError error = AllocatePlanes(chromaWidth * chromaHeight); error != CodecError::kNone)
        return error;
      WebPYUVABuffer& yuv = config.output.u.YUVA;
      config.output.colorspace = MODE_YUV;
      yuv.y = frame_.data(), yuv.y_stride = int(frameWidth_), yuv.y_size = frame_.size();
      yuv.u = chroma_[0].data(), yuv.u_stride = int(chromaWidth), yuv.u_size = chroma_[0].size();
      yuv.v = chroma_[1].data(), yuv.v_stride = int(chromaWidth), yuv.v_size = chroma_[1].size();
    } else {
      size_t rowBytes = size_t(frameWidth_) * (alpha_ ? 4 : 3);
      if (CodecError error = frame_.Allocate(rowBytes, frameHeight_); error != CodecError::kNone)
        return error;
      config.output.colorspace = alpha_ ? MODE_RGBA : MODE_RGB;
      config.output.u.RGBA.rgba = frame_.data();
      config.output.u.RGBA.stride = int(rowBytes);
      config.output.u.RGBA.size = frame_.size();
    }
    incremental_.reset(WebPIDecode(nullptr, 0, &config));
    return incremental_ ? CodecError::kNone : CodecError::kOutOfMemory;
  }

  CodecError AllocatePlanes(size_t chromaBytes) {
    CodecError error = frame_.Allocate(frameWidth_, frameHeight_);
    if (error == CodecError::kNone) error = chroma_[0].Allocate(chromaBytes);
    if (error == CodecError::kNone) error = chroma_[1].Allocate(chromaBytes);
    return error;
  }

  // Feeds libwebp until the frame's rows [0, end) are decoded. libwebp reads the data in place, a longer
  // prefix each time, so the rows come out as it goes.
  CodecError DecodeFrameUpTo(uint32_t end) {
    if (!incremental_) {
      if (CodecError error = StartFrame(); error != CodecError::kNone) return error;
    }
    while (decodedRows_ < end) {
      if (fed_ >= data_.size) return CodecError::kTruncated;
      fed_ = std::min(data_.size, fed_ + piece_);
      VP8StatusCode status = WebPIUpdate(incremental_.get(), data_.bytes, fed_);
      if (status != VP8_STATUS_OK && status != VP8_STATUS_SUSPENDED) return MapStatus(status);
      int lastRow = 0;
      if (WebPIDecodedArea(incremental_.get(), nullptr, nullptr, nullptr, &lastRow) != nullptr) {
        decodedRows_ = uint32_t(std::max(0, lastRow));
      }
      if (status == VP8_STATUS_OK && decodedRows_ < frameHeight_) return CodecError::kCorrupt;
    }
    if (decodedRows_ >= frameHeight_) threadGrant_.Release();
    return CodecError::kNone;
  }

  // Copies the frame's rows [first, first + count) to `rows` and lets their memory go.
  CodecError CopyFrameRows(uint8_t* rows, uint32_t first, uint32_t count) {
    if (CodecError error = DecodeFrameUpTo(first + count); error != CodecError::kNone) return error;
    size_t rowBytes = size_t(frameWidth_) * (alpha_ ? 4 : 3);
    std::memcpy(rows, frame_.data() + rowBytes * first, rowBytes * count);
    frame_.ReleaseBefore(rowBytes * (first + count));
    return CodecError::kNone;
  }

  // libwebp's planes are BT.601 with luma from 16 to 235 and chroma from 16 to 240; the JPEG's span 0 to
  // 255. The same matrix on both sides leaves each plane to itself, so a table a plane maps it.
  void MakeRangeTables() {
    YcbcrMapping mapping = YcbcrMapping::Make(0.299, 0.114, false);
    for (int v = 0; v < 256; ++v) {
      lumaTable_[v] = mapping.Luma(v, 128, 128);
      cbTable_[v] = mapping.Cb(v, 128);
      crTable_[v] = mapping.Cr(128, v);
    }
  }

  // Maps the picture's rows [nextRow_, nextRow_ + count) and their chroma rows into `band` and lets their
  // memory go.
  CodecError CopyPlaneRows(const Ycbcr420Band& band, uint32_t count) {
    uint32_t end = nextRow_ + count;
    if (CodecError error = DecodeFrameUpTo(end); error != CodecError::kNone) return error;
    auto map = [](const uint8_t* table, const uint8_t* in, uint8_t* out, size_t length) {
      for (size_t x = 0; x < length; ++x) out[x] = table[in[x]];
    };
    size_t width = frameWidth_, chromaWidth = (width + 1) / 2;
    for (uint32_t i = 0; i < count; ++i)
      map(lumaTable_, frame_.data() + width * (nextRow_ + i), band.y + band.yStride * i, width);
    uint32_t chromaFirst = nextRow_ / 2, chromaEnd = (end + 1) / 2;
    for (uint32_t i = 0; i < chromaEnd - chromaFirst; ++i) {
      size_t at = chromaWidth * (chromaFirst + i);
      map(cbTable_, chroma_[0].data() + at, band.cb + band.chromaStride * i, chromaWidth);
      map(crTable_, chroma_[1].data() + at, band.cr + band.chromaStride * i, chromaWidth);
    }
    frame_.ReleaseBefore(width * end);
    chroma_[0].ReleaseBefore(chromaWidth * chromaEnd);
    chroma_[1].ReleaseBefore(chromaWidth * chromaEnd);
    return CodecError::kNone;
  }

  // Canvas rows of an animation: transparent, with the first frame in its place.
  CodecError ComposeRows(uint8_t* rows, uint32_t rowCount) {
    size_t rowBytes = size_t(info_.width) * ChannelCount(info_.format);
    if (!alpha_) return CopyFrameRows(rows, nextRow_, rowCount);
    std::memset(rows, 0, rowBytes * rowCount);
    uint32_t first = std::max(nextRow_, frameY_), end = std::min(nextRow_ + rowCount, frameY_ + frameHeight_);
    for (uint32_t y = first; y < end; ++y) {
      CodecError error =
          CopyFrameRows(rows + rowBytes * (y - nextRow_) + size_t(frameX_) * 4, y - frameY_, 1);
      if (error != CodecError::kNone) return error;
    }
    return CodecError::kNone;
  }

  Source source_;
  DecodeLimits limits_;
  uint64_t fileSize_ = 0;
  bool animated_ = false;
  bool alpha_ = false;
  bool planesRoad_ = false;    // a lossy still picture without alpha: its planes can go to the encoder
  bool planesOutput_ = false;  // libwebp writes planes, not RGB rows
  // The still picture, or an animation's first frame, and where it lies on the canvas.
  uint32_t frameX_ = 0, frameY_ = 0, frameWidth_ = 0, frameHeight_ = 0;
  std::vector<uint8_t> file_;
  Demux demux_;
  WebPData data_{};        // the still picture's file, or the animation's first frame in it
  FrameBuffer frame_;      // RGB rows, or the luma plane
  FrameBuffer chroma_[2];  // the Cb and Cr planes
  uint8_t lumaTable_[256] = {}, cbTable_[256] = {}, crTable_[256] = {};
  WebPDecoderConfig config_{};  // libwebp keeps pointers to its options and output
  ThreadGrant threadGrant_;     // for libwebp's own thread, while it decodes
  std::unique_ptr<WebPIDecoder, IncrementalDeleter> incremental_;  // writes into frame_ and chroma_
  size_t fed_ = 0;                                                 // how much of data_ libwebp has been given
  size_t piece_ = kLossyPiece;
  uint32_t decodedRows_ = 0;
  uint32_t nextRow_ = 0;
  CodecError error_ = CodecError::kNone;
};

}  // namespace

CodecError OpenWebp(const Source& source, const DecoderOptions& options,
                    std::unique_ptr<ImageDecoder>& decoder) {
  return OpenAs<WebpDecoder>(decoder, source, options.limits);
}

}  // namespace codecs
