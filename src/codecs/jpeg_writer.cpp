// The JPEG encoder: streams a decoder's rows through libjpeg-turbo into a file descriptor, a band at a time.
#include <algorithm>
#include <new>
#include <vector>

#include "codec.h"
#include "libjpeg_support.h"

namespace codecs {

namespace {

constexpr uint32_t kBandRows = 16;

// One compression, owning libjpeg's state; lives on the heap so the library's pointers into it stay put.
struct Encoder {
  jpeg_compress_struct compress{};
  LibjpegErrors error{};
  FdDestination destination{};
  bool created = false;

  ~Encoder() {
    if (created) jpeg_destroy_compress(&compress);
  }
};

// Each libjpeg call that may fail runs in one of these small functions, the only places that catch its
// longjmp.
bool Create(Encoder& encoder) {
  InstallLibjpegErrors(reinterpret_cast<j_common_ptr>(&encoder.compress), encoder.error);
  if (setjmp(encoder.error.jump)) return false;
  jpeg_create_compress(&encoder.compress);
  encoder.created = true;
  return true;
}

bool Start(Encoder& encoder, const ImageInfo& info, bool gray, int quality, const Metadata& metadata) {
  if (setjmp(encoder.error.jump)) return false;
  jpeg_compress_struct& compress = encoder.compress;
  compress.image_width = info.width;
  compress.image_height = info.height;
  compress.input_components = gray ? 1 : 3;
  compress.in_color_space = gray ? JCS_GRAYSCALE : JCS_RGB;
  jpeg_set_defaults(&compress);
  jpeg_set_quality(&compress, quality, TRUE);
  jpeg_start_compress(&compress, TRUE);
  WriteMetadataMarkers(&compress, metadata);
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
  if (CodecError direct = decoder.WriteJpegDirectly(fd, settings); direct != CodecError::kUnsupported)
    return direct;

  bool gray = info.format == PixelFormat::kGray8 || info.format == PixelFormat::kGrayAlpha8;
  bool alpha = info.format == PixelFormat::kGrayAlpha8 || info.format == PixelFormat::kRgba8;
  size_t pixelsPerBand = size_t{info.width} * kBandRows;

  std::unique_ptr<Encoder> encoder(new (std::nothrow) Encoder);
  std::vector<uint8_t> band, flattened;
  try {
    band.resize(pixelsPerBand * ChannelCount(info.format));
    if (alpha) flattened.resize(pixelsPerBand * (gray ? 1 : 3));
  } catch (const std::bad_alloc&) {
    return CodecError::kOutOfMemory;
  }
  if (!encoder) return CodecError::kOutOfMemory;
  if (!Create(*encoder)) return CodecError::kOutOfMemory;
  AttachFdDestination(&encoder->compress, encoder->destination, fd);
  int quality = std::clamp(settings.quality, 1, 100);
  if (!Start(*encoder, info, gray, quality, decoder.metadata())) return EncoderFailure(*encoder);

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
