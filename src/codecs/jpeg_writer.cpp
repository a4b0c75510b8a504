// The JPEG encoder: streams a decoder's rows through libjpeg-turbo into a file descriptor, a band at a time.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <new>
#include <span>
#include <vector>

// libjpeg's headers need <cstdio> before them.
// clang-format off
#include <jpeglib.h>
#include <jerror.h>
// clang-format on

#include "codec.h"

namespace codecs {

namespace {

constexpr uint32_t kBandRows = 16;
constexpr size_t kOutputBufferSize = 64 * 1024;

constexpr uint8_t kExifPrefix[] = {'E', 'x', 'i', 'f', 0, 0};
// A marker's length field counts itself, so a marker carries at most 65533 bytes.
constexpr size_t kMaxMarkerData = 65533;
constexpr size_t kMaxExifData = kMaxMarkerData - sizeof kExifPrefix;
// The ICC markers number their pieces in one byte; each piece holds 65533 less the 14-byte header.
constexpr size_t kMaxIccData = 255 * (kMaxMarkerData - 14);

struct ErrorManager {
  jpeg_error_mgr base;
  jmp_buf jump;
};

[[noreturn]] void ErrorExit(j_common_ptr info) {
  longjmp(reinterpret_cast<ErrorManager*>(info->err)->jump, 1);
}
void EmitMessage(j_common_ptr, int) {}
void OutputMessage(j_common_ptr) {}

struct Destination {
  jpeg_destination_mgr base;
  int fd;
  bool failed;
  JOCTET buffer[kOutputBufferSize];
};

bool WriteAll(int fd, const JOCTET* data, size_t length) {
  while (length > 0) {
    ssize_t written = write(fd, data, length);
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += written;
    length -= static_cast<size_t>(written);
  }
  return true;
}

void InitDestination(j_compress_ptr info) {
  auto* destination = reinterpret_cast<Destination*>(info->dest);
  destination->base.next_output_byte = destination->buffer;
  destination->base.free_in_buffer = kOutputBufferSize;
}

boolean EmptyOutputBuffer(j_compress_ptr info) {
  auto* destination = reinterpret_cast<Destination*>(info->dest);
  if (!WriteAll(destination->fd, destination->buffer, kOutputBufferSize)) {
    destination->failed = true;
    info->err->error_exit(reinterpret_cast<j_common_ptr>(info));
  }
  InitDestination(info);
  return TRUE;
}

void TermDestination(j_compress_ptr info) {
  auto* destination = reinterpret_cast<Destination*>(info->dest);
  size_t used = kOutputBufferSize - destination->base.free_in_buffer;
  if (!WriteAll(destination->fd, destination->buffer, used)) {
    destination->failed = true;
    info->err->error_exit(reinterpret_cast<j_common_ptr>(info));
  }
}

// One compression, owning libjpeg's state; lives on the heap so the library's pointers into it stay put.
struct Encoder {
  jpeg_compress_struct compress{};
  ErrorManager error{};
  Destination destination{};
  bool created = false;

  ~Encoder() {
    if (created) jpeg_destroy_compress(&compress);
  }
};

// Each libjpeg call that may fail runs in one of these small functions, the only places that catch its
// longjmp.
bool Create(Encoder& encoder) {
  encoder.compress.err = jpeg_std_error(&encoder.error.base);
  encoder.error.base.error_exit = ErrorExit;
  encoder.error.base.emit_message = EmitMessage;
  encoder.error.base.output_message = OutputMessage;
  if (setjmp(encoder.error.jump)) return false;
  jpeg_create_compress(&encoder.compress);
  encoder.created = true;
  return true;
}

bool Start(Encoder& encoder, const ImageInfo& info, bool gray, int quality,
           std::span<const uint8_t> exifMarker, std::span<const uint8_t> icc) {
  if (setjmp(encoder.error.jump)) return false;
  jpeg_compress_struct& compress = encoder.compress;
  compress.dest = &encoder.destination.base;
  compress.image_width = info.width;
  compress.image_height = info.height;
  compress.input_components = gray ? 1 : 3;
  compress.in_color_space = gray ? JCS_GRAYSCALE : JCS_RGB;
  jpeg_set_defaults(&compress);
  jpeg_set_quality(&compress, quality, TRUE);
  jpeg_start_compress(&compress, TRUE);
  if (!exifMarker.empty()) {
    jpeg_write_marker(&compress, JPEG_APP0 + 1, exifMarker.data(), static_cast<unsigned>(exifMarker.size()));
  }
  if (!icc.empty()) jpeg_write_icc_profile(&compress, icc.data(), static_cast<unsigned>(icc.size()));
  return true;
}

bool WriteBand(Encoder& encoder, JSAMPROW* rows, uint32_t rowCount) {
  if (setjmp(encoder.error.jump)) return false;
  uint32_t done = 0;
  while (done < rowCount) done += jpeg_write_scanlines(&encoder.compress, rows + done, rowCount - done);
  return true;
}

bool Finish(Encoder& encoder) {
  if (setjmp(encoder.error.jump)) return false;
  jpeg_finish_compress(&encoder.compress);
  return true;
}

CodecError EncoderFailure(const Encoder& encoder) {
  if (encoder.destination.failed) return CodecError::kIo;
  switch (encoder.error.base.msg_code) {
    case JERR_OUT_OF_MEMORY: return CodecError::kOutOfMemory;
    case JERR_IMAGE_TOO_BIG: return CodecError::kTooLarge;
    default: return CodecError::kIo;
  }
}

uint8_t OverWhite(uint8_t value, uint8_t alpha) {
  return static_cast<uint8_t>((value * alpha + 255 * (255 - alpha) + 127) / 255);
}

// Flattens alpha over white; sources without alpha pass through untouched.
void Flatten(PixelFormat format, const uint8_t* in, uint8_t* out, size_t pixelCount) {
  if (format == PixelFormat::kGrayAlpha8) {
    for (size_t i = 0; i < pixelCount; ++i, in += 2) out[i] = OverWhite(in[0], in[1]);
  } else {
    for (size_t i = 0; i < pixelCount; ++i, in += 4, out += 3) {
      out[0] = OverWhite(in[0], in[3]);
      out[1] = OverWhite(in[1], in[3]);
      out[2] = OverWhite(in[2], in[3]);
    }
  }
}

}  // namespace

CodecError WriteJpeg(ImageDecoder& decoder, int fd, const JpegSettings& settings) {
  const ImageInfo& info = decoder.info();
  if (info.width == 0 || info.height == 0 || info.width > kMaxJpegDimension ||
      info.height > kMaxJpegDimension) {
    return CodecError::kTooLarge;
  }
  bool gray = info.format == PixelFormat::kGray8 || info.format == PixelFormat::kGrayAlpha8;
  bool alpha = info.format == PixelFormat::kGrayAlpha8 || info.format == PixelFormat::kRgba8;
  size_t pixelsPerBand = size_t{info.width} * kBandRows;

  std::unique_ptr<Encoder> encoder(new (std::nothrow) Encoder);
  const Metadata& metadata = decoder.metadata();
  std::span<const uint8_t> icc = metadata.icc;
  if (icc.size() > kMaxIccData) icc = {};
  std::vector<uint8_t> exifMarker, band, flattened;
  try {
    // Exif cannot be split over markers, so a block too big for one is dropped.
    if (!metadata.exif.empty() && metadata.exif.size() <= kMaxExifData) {
      exifMarker.assign(std::begin(kExifPrefix), std::end(kExifPrefix));
      exifMarker.insert(exifMarker.end(), metadata.exif.begin(), metadata.exif.end());
    }
    band.resize(pixelsPerBand * ChannelCount(info.format));
    if (alpha) flattened.resize(pixelsPerBand * (gray ? 1 : 3));
  } catch (const std::bad_alloc&) {
    return CodecError::kOutOfMemory;
  }
  if (!encoder) return CodecError::kOutOfMemory;
  encoder->destination.base.init_destination = InitDestination;
  encoder->destination.base.empty_output_buffer = EmptyOutputBuffer;
  encoder->destination.base.term_destination = TermDestination;
  encoder->destination.fd = fd;

  if (!Create(*encoder)) return CodecError::kOutOfMemory;
  int quality = std::clamp(settings.quality, 1, 100);
  if (!Start(*encoder, info, gray, quality, exifMarker, icc)) return EncoderFailure(*encoder);

  uint8_t* samples = alpha ? flattened.data() : band.data();
  size_t rowStride = size_t{info.width} * (gray ? 1 : 3);
  JSAMPROW rows[kBandRows];
  for (uint32_t top = 0; top < info.height; top += kBandRows) {
    uint32_t rowCount = std::min(kBandRows, info.height - top);
    if (CodecError error = decoder.ReadRows(band.data(), rowCount); error != CodecError::kNone) return error;
    if (alpha) Flatten(info.format, band.data(), flattened.data(), size_t{info.width} * rowCount);
    for (uint32_t i = 0; i < rowCount; ++i) rows[i] = samples + rowStride * i;
    if (!WriteBand(*encoder, rows, rowCount)) return EncoderFailure(*encoder);
  }
  if (!Finish(*encoder)) return EncoderFailure(*encoder);
  return CodecError::kNone;
}

}  // namespace codecs
