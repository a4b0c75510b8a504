// The former PNG decoder over libspng, kept out of the product as the oracle that the tests and the
// differential fuzzer hold our own decoder to: rows stream one at a time, interlaced images through the
// frame.
#include "png_spng.h"

#include <spng.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <new>

#include "decoders.h"

namespace codecs {

namespace {

// Caps on what libspng keeps of ancillary chunks; a profile or Exif block beyond these is not plausible.
constexpr size_t kChunkSizeLimit = 32u * 1024 * 1024;
constexpr size_t kChunkCacheLimit = 64u * 1024 * 1024;

// A row buffer holds up to 8 bytes a pixel, so rows wider than this are refused before allocating one.
constexpr uint32_t kMaxRowPixels = 1u << 27;

struct ContextFree {
  void operator()(spng_ctx* context) const { spng_ctx_free(context); }
};
using ContextPtr = std::unique_ptr<spng_ctx, ContextFree>;

// The file as libspng reads it. libspng shrugs off a failed read of the end chunk's checksum, so a short read
// is remembered here too.
struct Stream {
  explicit Stream(const Source& source) : reader(source) {}
  SourceReader reader;
  bool ranShort = false;
};

int ReadStream(spng_ctx*, void* user, void* destination, size_t length) {
  auto* stream = static_cast<Stream*>(user);
  if (stream->reader.Read(destination, length) == length) return 0;
  stream->ranShort = true;
  return stream->reader.failed() ? SPNG_IO_ERROR : SPNG_IO_EOF;
}

CodecError MapError(int code, const SourceReader& reader) {
  switch (code) {
    case SPNG_OK:
    case SPNG_EOI: return CodecError::kNone;
    case SPNG_IO_ERROR: return reader.failed() ? CodecError::kIo : CodecError::kTruncated;
    case SPNG_IO_EOF:
    case SPNG_EOF:
    case SPNG_EIDAT_TOO_SHORT: return CodecError::kTruncated;
    case SPNG_EMEM: return CodecError::kOutOfMemory;
    case SPNG_EUSER_WIDTH:
    case SPNG_EUSER_HEIGHT:
    case SPNG_EOVERFLOW:
    case SPNG_ECHUNK_LIMITS: return CodecError::kTooLarge;
    case SPNG_ECHUNK_UNKNOWN_CRITICAL: return CodecError::kUnsupported;
    default: return CodecError::kCorrupt;
  }
}

class PngDecoder final : public ImageDecoder {
 public:
  PngDecoder(const Source& source, const DecodeLimits& limits)
      : source_(source), framePixels_(limits.framePixels), stream_(source_) {}

  CodecError Open();
  CodecError ReadRows(uint8_t* rows, uint32_t rowCount) override;

 private:
  CodecError ReadMetadata();
  void ReadColourChunks();
  CodecError ReadPalette();
  CodecError DecodeFrame();
  CodecError FinishFile();
  uint32_t Sample(const uint8_t* row, size_t index) const;
  uint8_t Scale(uint32_t sample) const;
  void ConvertRow(const uint8_t* in, uint8_t* out) const;

  Source source_;
  uint64_t framePixels_;
  Stream stream_;
  ContextPtr context_;  // after stream_, which its callback uses
  spng_ihdr header_{};
  bool interlaced_ = false;
  bool hasKey_ = false;  // a tRNS colour key for grey or RGB images
  spng_trns key_{};
  std::array<std::array<uint8_t, 4>, 256> palette_{};  // RGBA; indices past the palette read as opaque black
  size_t rowBytes_ = 0;                                // one row in the file's own layout
  std::vector<uint8_t> buffer_;                        // the current row, or a whole interlaced frame
  uint32_t nextRow_ = 0;
  CodecError failure_ = CodecError::kNone;
};

CodecError PngDecoder::Open() {
  context_.reset(spng_ctx_new(0));
  if (!context_) return CodecError::kOutOfMemory;
  spng_ctx* context = context_.get();
  spng_set_crc_action(context, SPNG_CRC_ERROR, SPNG_CRC_DISCARD);
  spng_set_chunk_limits(context, kChunkSizeLimit, kChunkCacheLimit);
  spng_set_png_stream(context, ReadStream, &stream_);

  if (int rc = spng_get_ihdr(context, &header_)) return MapError(rc, stream_.reader);
  if (header_.width > kMaxRowPixels) return CodecError::kTooLarge;
  interlaced_ = header_.interlace_method != SPNG_INTERLACE_NONE;
  if (interlaced_ && uint64_t{header_.width} * header_.height > framePixels_) return CodecError::kTooLarge;
  info_.width = header_.width;
  info_.height = header_.height;

  if (CodecError error = ReadMetadata(); error != CodecError::kNone) return error;
  bool alpha = false;
  bool gray = false;
  switch (header_.color_type) {
    case SPNG_COLOR_TYPE_GRAYSCALE:
      gray = true;
      alpha = hasKey_;
      break;
    case SPNG_COLOR_TYPE_TRUECOLOR: alpha = hasKey_; break;
    case SPNG_COLOR_TYPE_INDEXED: {
      if (CodecError error = ReadPalette(); error != CodecError::kNone) return error;
      gray = std::all_of(palette_.begin(), palette_.end(),
                         [](const auto& e) { return e[0] == e[1] && e[1] == e[2]; });
      alpha = std::any_of(palette_.begin(), palette_.end(), [](const auto& e) { return e[3] != 255; });
      break;
    }
    case SPNG_COLOR_TYPE_GRAYSCALE_ALPHA: gray = alpha = true; break;
    default: alpha = true; break;
  }
  info_.format = gray ? (alpha ? PixelFormat::kGrayAlpha8 : PixelFormat::kGray8)
                      : (alpha ? PixelFormat::kRgba8 : PixelFormat::kRgb8);

  size_t imageBytes = 0;
  if (int rc = spng_decoded_image_size(context, SPNG_FMT_PNG, &imageBytes))
    return MapError(rc, stream_.reader);
  rowBytes_ = imageBytes / header_.height;
  if (interlaced_) return CodecError::kNone;
  return MapError(spng_decode_image(context, nullptr, 0, SPNG_FMT_PNG, SPNG_DECODE_PROGRESSIVE),
                  stream_.reader);
}

CodecError PngDecoder::ReadMetadata() {
  spng_ctx* context = context_.get();
  if (header_.color_type != SPNG_COLOR_TYPE_INDEXED) {
    int rc = spng_get_trns(context, &key_);
    if (rc != SPNG_OK && rc != SPNG_ECHUNKAVAIL) return MapError(rc, stream_.reader);
    hasKey_ = rc == SPNG_OK;
  }
  try {
    spng_iccp iccp{};
    int rc = spng_get_iccp(context, &iccp);
    if (rc == SPNG_OK) {
      metadata_.icc.assign(reinterpret_cast<const uint8_t*>(iccp.profile),
                           reinterpret_cast<const uint8_t*>(iccp.profile) + iccp.profile_len);
    } else if (rc != SPNG_ECHUNKAVAIL) {
      return MapError(rc, stream_.reader);
    }
    spng_exif exif{};
    rc = spng_get_exif(context, &exif);
    if (rc == SPNG_OK) {
      metadata_.exif.assign(reinterpret_cast<const uint8_t*>(exif.data),
                            reinterpret_cast<const uint8_t*>(exif.data) + exif.length);
    } else if (rc != SPNG_ECHUNKAVAIL) {
      return MapError(rc, stream_.reader);
    }
  } catch (const std::bad_alloc&) {
    return CodecError::kOutOfMemory;
  }
  ReadColourChunks();
  return CodecError::kNone;
}

// iCCP (carried) comes first, then sRGB (as stored), then cHRM and gAMA; the colour unit drops values that
// describe no display. Without gAMA the curve is sRGB's.
void PngDecoder::ReadColourChunks() {
  spng_ctx* context = context_.get();
  uint8_t intent = 0;
  if (!metadata_.icc.empty() || spng_get_srgb(context, &intent) == SPNG_OK) return;
  ColourDescription& colour = metadata_.colour;
  double gamma = 0;
  if (spng_get_gama(context, &gamma) == SPNG_OK && gamma > 0) {
    colour.transfer = ColourDescription::Transfer::kPower;
    for (double& exponent : colour.gamma) exponent = 1 / gamma;
  }
  spng_chrm chrm{};
  if (spng_get_chrm(context, &chrm) == SPNG_OK) {
    colour.hasPrimaries = true;
    colour.white = {chrm.white_point_x, chrm.white_point_y};
    colour.red = {chrm.red_x, chrm.red_y};
    colour.green = {chrm.green_x, chrm.green_y};
    colour.blue = {chrm.blue_x, chrm.blue_y};
  }
}

CodecError PngDecoder::ReadPalette() {
  spng_plte plte{};
  if (int rc = spng_get_plte(context_.get(), &plte))
    return rc == SPNG_ECHUNKAVAIL ? CodecError::kCorrupt : MapError(rc, stream_.reader);
  for (auto& entry : palette_) entry = {0, 0, 0, 255};
  for (uint32_t i = 0; i < plte.n_entries && i < palette_.size(); ++i) {
    palette_[i] = {plte.entries[i].red, plte.entries[i].green, plte.entries[i].blue, 255};
  }
  spng_trns trns{};
  int rc = spng_get_trns(context_.get(), &trns);
  if (rc == SPNG_ECHUNKAVAIL) return CodecError::kNone;
  if (rc != SPNG_OK) return MapError(rc, stream_.reader);
  for (uint32_t i = 0; i < trns.n_type3_entries && i < palette_.size(); ++i)
    palette_[i][3] = trns.type3_alpha[i];
  return CodecError::kNone;
}

CodecError PngDecoder::DecodeFrame() {
  size_t imageBytes = rowBytes_ * header_.height;
  // Deflate packs at most 1032 bytes into one, so a file far smaller than its frame cannot hold the frame's
  // data; it is refused before a large buffer is taken for it.
  constexpr uint64_t kMostDeflateRatio = 1032;
  int64_t fileSize = source_.Size();
  if (fileSize >= 0 && static_cast<uint64_t>(fileSize) * kMostDeflateRatio * 2 < imageBytes) {
    return CodecError::kTruncated;
  }
  try {
    buffer_.resize(imageBytes);
  } catch (const std::bad_alloc&) {
    return CodecError::kOutOfMemory;
  }
  if (int rc = spng_decode_image(context_.get(), buffer_.data(), imageBytes, SPNG_FMT_PNG, 0)) {
    return MapError(rc, stream_.reader);
  }
  return FinishFile();
}

// The last IDAT's checksum and the chunks after it are only read on request; a file cut short there is still
// truncated.
CodecError PngDecoder::FinishFile() {
  if (int rc = spng_decode_chunks(context_.get())) return MapError(rc, stream_.reader);
  return stream_.ranShort ? CodecError::kTruncated : CodecError::kNone;
}

// `index` counts samples across the row; 16-bit samples come host-endian, smaller ones packed high bit first.
uint32_t PngDecoder::Sample(const uint8_t* row, size_t index) const {
  uint32_t depth = header_.bit_depth;
  if (depth == 16) {
    uint16_t value;
    std::memcpy(&value, row + 2 * index, sizeof value);
    return value;
  }
  if (depth == 8) return row[index];
  size_t bit = index * depth;
  return (row[bit >> 3] >> (8 - depth - (bit & 7))) & ((1u << depth) - 1);
}

uint8_t PngDecoder::Scale(uint32_t sample) const {
  switch (header_.bit_depth) {
    case 16: return static_cast<uint8_t>((sample * 255 + 32767) / 65535);
    case 8: return static_cast<uint8_t>(sample);
    default: return static_cast<uint8_t>(sample * 255 / ((1u << header_.bit_depth) - 1));
  }
}

void PngDecoder::ConvertRow(const uint8_t* in, uint8_t* out) const {
  uint32_t width = header_.width;
  int channels = ChannelCount(info_.format);
  switch (header_.color_type) {
    case SPNG_COLOR_TYPE_GRAYSCALE:
      for (uint32_t x = 0; x < width; ++x) {
        uint32_t value = Sample(in, x);
        *out++ = Scale(value);
        if (hasKey_) *out++ = value == key_.gray ? 0 : 255;
      }
      break;
    case SPNG_COLOR_TYPE_TRUECOLOR:
      if (header_.bit_depth == 8 && !hasKey_) {
        std::memcpy(out, in, size_t{width} * 3);
        break;
      }
      for (uint32_t x = 0; x < width; ++x) {
        uint32_t red = Sample(in, 3 * x), green = Sample(in, 3 * x + 1), blue = Sample(in, 3 * x + 2);
        *out++ = Scale(red);
        *out++ = Scale(green);
        *out++ = Scale(blue);
        if (hasKey_) *out++ = red == key_.red && green == key_.green && blue == key_.blue ? 0 : 255;
      }
      break;
    case SPNG_COLOR_TYPE_INDEXED:
      for (uint32_t x = 0; x < width; ++x) {
        const auto& entry = palette_[Sample(in, x) & 0xff];
        if (channels <= 2) {
          *out++ = entry[0];
          if (channels == 2) *out++ = entry[3];
        } else {
          out = std::copy_n(entry.begin(), channels, out);
        }
      }
      break;
    default: {
      size_t samples = size_t{width} * channels;
      if (header_.bit_depth == 8) {
        std::memcpy(out, in, samples);
        break;
      }
      for (size_t i = 0; i < samples; ++i) out[i] = Scale(Sample(in, i));
      break;
    }
  }
}

CodecError PngDecoder::ReadRows(uint8_t* rows, uint32_t rowCount) {
  if (failure_ != CodecError::kNone) return failure_;
  if (rowCount > header_.height - nextRow_) return failure_ = CodecError::kCorrupt;
  if (buffer_.empty()) {
    if (interlaced_) {
      failure_ = DecodeFrame();
    } else {
      try {
        buffer_.resize(rowBytes_);
      } catch (const std::bad_alloc&) {
        failure_ = CodecError::kOutOfMemory;
      }
    }
    if (failure_ != CodecError::kNone) return failure_;
  }
  size_t outBytes = size_t{header_.width} * ChannelCount(info_.format);
  for (uint32_t i = 0; i < rowCount; ++i, ++nextRow_) {
    const uint8_t* row = buffer_.data();
    if (interlaced_) {
      row += rowBytes_ * nextRow_;
    } else if (int rc = spng_decode_row(context_.get(), buffer_.data(), rowBytes_);
               rc != SPNG_OK && rc != SPNG_EOI) {
      return failure_ = MapError(rc, stream_.reader);
    }
    ConvertRow(row, rows + outBytes * i);
  }
  if (!interlaced_ && nextRow_ == header_.height) return failure_ = FinishFile();
  return CodecError::kNone;
}

}  // namespace

CodecError OpenPngWithSpng(const Source& source, const DecoderOptions& options,
                           std::unique_ptr<ImageDecoder>& decoder) {
  return OpenAs<PngDecoder>(decoder, source, options.limits);
}

}  // namespace codecs
