// WebP decoder over libwebp: still pictures, and the first frame of an animation as libwebp composes it.
#include <webp/decode.h>
#include <webp/demux.h>

#include <cstring>
#include <new>

#include "decoders.h"
#include "exif.h"

namespace codecs {

namespace {

// libwebp decodes from memory; files above this size are refused rather than read.
constexpr uint64_t kMaxWebpFileBytes = uint64_t{256} << 20;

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

struct AnimDecoderDeleter {
  void operator()(WebPAnimDecoder* decoder) const { WebPAnimDecoderDelete(decoder); }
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
  CodecError Open(const Source& source) {
    CodecError error = ReadWholeSource(source, kMaxWebpFileBytes, file_);
    if (error != CodecError::kNone) return error;
    WebPBitstreamFeatures features;
    error = MapStatus(WebPGetFeatures(file_.data(), file_.size(), &features));
    if (error != CodecError::kNone) return error;
    animated_ = features.has_animation != 0;

    Demux demux;
    WebPData data{file_.data(), file_.size()};
    if (animated_) {
      error = OpenDemux(data, demux);
      if (error != CodecError::kNone) return error;
      info_.width = WebPDemuxGetI(demux.get(), WEBP_FF_CANVAS_WIDTH);
      info_.height = WebPDemuxGetI(demux.get(), WEBP_FF_CANVAS_HEIGHT);
      WebPIterator frame;
      if (!WebPDemuxGetFrame(demux.get(), 1, &frame)) return CodecError::kCorrupt;
      // The canvas starts transparent, so a first frame that leaves part of it bare needs alpha too.
      bool coversCanvas = frame.x_offset == 0 && frame.y_offset == 0 &&
                          uint32_t(frame.width) == info_.width && uint32_t(frame.height) == info_.height;
      alpha_ = frame.has_alpha || !coversCanvas;
      WebPDemuxReleaseIterator(&frame);
    } else {
      info_.width = uint32_t(features.width);
      info_.height = uint32_t(features.height);
      alpha_ = features.has_alpha != 0;
      // Only the metadata needs the container here; a still picture decodes without it.
      demux.reset(WebPDemux(&data));
    }
    if (info_.width == 0 || info_.height == 0) return CodecError::kCorrupt;
    if (uint64_t{info_.width} * info_.height > kMaxFramePixels) return CodecError::kTooLarge;
    info_.format = alpha_ ? PixelFormat::kRgba8 : PixelFormat::kRgb8;
    if (demux) ReadMetadata(demux.get());
    return CodecError::kNone;
  }

  CodecError ReadRows(uint8_t* rows, uint32_t rowCount) override {
    if (error_ != CodecError::kNone) return error_;
    if (rowCount > info_.height - nextRow_) return error_ = CodecError::kCorrupt;
    if (pixels_.empty()) {
      error_ = animated_ ? DecodeFirstFrame() : DecodeStill();
      file_ = {};
      if (error_ != CodecError::kNone) {
        pixels_ = {};
        return error_;
      }
    }
    size_t rowBytes = size_t(info_.width) * ChannelCount(info_.format);
    std::memcpy(rows, pixels_.data() + nextRow_ * rowBytes, rowBytes * rowCount);
    nextRow_ += rowCount;
    return CodecError::kNone;
  }

 private:
  void ReadMetadata(WebPDemuxer* demux) {
    WebPChunkIterator chunk;
    if (WebPDemuxGetChunk(demux, "ICCP", 1, &chunk)) {
      metadata_.icc.assign(chunk.chunk.bytes, chunk.chunk.bytes + chunk.chunk.size);
      WebPDemuxReleaseChunkIterator(&chunk);
    }
    if (WebPDemuxGetChunk(demux, "EXIF", 1, &chunk)) {
      std::span<const uint8_t> exif(chunk.chunk.bytes, chunk.chunk.size);
      // Some writers keep the JPEG-style "Exif\0\0" marker in front of the TIFF structure.
      if (exif.size() >= sizeof kExifMarkerPrefix &&
          std::memcmp(exif.data(), kExifMarkerPrefix, sizeof kExifMarkerPrefix) == 0) {
        exif = exif.subspan(sizeof kExifMarkerPrefix);
      }
      if (IsExifTiff(exif)) metadata_.exif.assign(exif.begin(), exif.end());
      WebPDemuxReleaseChunkIterator(&chunk);
    }
  }

  CodecError AllocatePixels() {
    try {
      pixels_.resize(size_t(info_.width) * info_.height * ChannelCount(info_.format));
    } catch (const std::bad_alloc&) {
      return CodecError::kOutOfMemory;
    }
    return CodecError::kNone;
  }

  CodecError DecodeStill() {
    CodecError error = AllocatePixels();
    if (error != CodecError::kNone) return error;
    WebPDecoderConfig config;
    if (!WebPInitDecoderConfig(&config)) return CodecError::kUnsupported;
    config.output.colorspace = alpha_ ? MODE_RGBA : MODE_RGB;
    config.output.is_external_memory = 1;
    config.output.u.RGBA.rgba = pixels_.data();
    config.output.u.RGBA.stride = int(size_t(info_.width) * ChannelCount(info_.format));
    config.output.u.RGBA.size = pixels_.size();
    error = MapStatus(WebPDecode(file_.data(), file_.size(), &config));
    WebPFreeDecBuffer(&config.output);
    return error;
  }

  CodecError DecodeFirstFrame() {
    WebPAnimDecoderOptions options;
    if (!WebPAnimDecoderOptionsInit(&options)) return CodecError::kUnsupported;
    options.color_mode = MODE_RGBA;
    options.use_threads = 0;
    WebPData data{file_.data(), file_.size()};
    std::unique_ptr<WebPAnimDecoder, AnimDecoderDeleter> animation(WebPAnimDecoderNew(&data, &options));
    if (!animation) return CodecError::kCorrupt;
    uint8_t* canvas = nullptr;
    int timestamp = 0;
    if (!WebPAnimDecoderGetNext(animation.get(), &canvas, &timestamp) || canvas == nullptr) {
      return CodecError::kCorrupt;
    }
    CodecError error = AllocatePixels();
    if (error != CodecError::kNone) return error;
    size_t count = size_t(info_.width) * info_.height;
    if (alpha_) {
      std::memcpy(pixels_.data(), canvas, count * 4);
    } else {
      for (size_t i = 0; i < count; ++i) std::memcpy(pixels_.data() + i * 3, canvas + i * 4, 3);
    }
    return CodecError::kNone;
  }

  std::vector<uint8_t> file_;
  std::vector<uint8_t> pixels_;
  bool animated_ = false;
  bool alpha_ = false;
  uint32_t nextRow_ = 0;
  CodecError error_ = CodecError::kNone;
};

}  // namespace

bool SniffWebp(std::span<const uint8_t> head) {
  return head.size() >= 12 && std::memcmp(head.data(), "RIFF", 4) == 0 &&
         std::memcmp(head.data() + 8, "WEBP", 4) == 0;
}

CodecError OpenWebp(const Source& source, std::unique_ptr<ImageDecoder>& decoder) {
  auto webp = std::make_unique<WebpDecoder>();
  CodecError error = webp->Open(source);
  if (error == CodecError::kNone) decoder = std::move(webp);
  return error;
}

}  // namespace codecs
