// The JPEG encoder: cuts the picture into stripes of whole MCU rows, encodes each stripe as a restart
// interval of its own (several at once when there are cores for it) and joins them into one baseline JFIF
// stream, while the decoder is already reading the stripes after them.
//
// Every stripe is a small JPEG session of its own with the same settings. The stream takes the first
// stripe's markers, with the frame's height made the picture's, and each stripe's scan in turn, a restart
// marker between two stripes; the scans' symbols are held until the last stripe is in and then coded with
// Huffman tables fitted to the whole picture (scan_assembler.h). Chroma is averaged only within an MCU row,
// so the pixels are those of a single encode of the whole picture; only the restart markers and the
// restarted DC prediction cost bytes.
#include <algorithm>
#include <memory>
#include <new>
#include <vector>

#include "codec.h"
#include "libjpeg_support.h"
#include "pipeline.h"
#include "scan_assembler.h"

namespace codecs {

namespace {

// Rows asked of a decoder at a time: one MCU row of a 4:2:0 picture.
constexpr uint32_t kReadRows = 16;
// About the decoded bytes in one stripe: big enough that restart markers cost next to nothing, small
// enough that a few stripes in flight stay a few megabytes.
constexpr size_t kStripeBytes = 512 * 1024;
// A DRI marker counts its interval in 16 bits.
constexpr uint32_t kMaxRestartInterval = 65535;
// Decoding is one thread's work; a few encoders keep up with it, and more would only hold more stripes.
constexpr unsigned kMaxEncoders = 4;

// libjpeg's output gathered in memory, growing as needed; kept between stripes so it grows only once.
// libjpeg stores a byte before it asks for room, so the buffer is never empty.
struct GrowingDestination {
  static constexpr size_t kFirstSize = 64 * 1024;

  jpeg_destination_mgr base;
  std::vector<JOCTET> bytes;
  size_t used = 0;
  bool outOfMemory = false;
};

GrowingDestination& GrowingOf(j_compress_ptr compress) {
  return *reinterpret_cast<GrowingDestination*>(compress->dest);
}

void InitGrowing(j_compress_ptr compress) {
  GrowingDestination& destination = GrowingOf(compress);
  destination.used = 0;
  destination.base.next_output_byte = destination.bytes.data();
  destination.base.free_in_buffer = destination.bytes.size();
}

boolean GrowBuffer(j_compress_ptr compress) {
  GrowingDestination& destination = GrowingOf(compress);
  size_t full = destination.bytes.size();
  try {
    destination.bytes.resize(full * 2);
  } catch (const std::bad_alloc&) {
    destination.outOfMemory = true;
  }
  if (destination.outOfMemory) ERREXIT(compress, JERR_OUT_OF_MEMORY);
  destination.base.next_output_byte = destination.bytes.data() + full;
  destination.base.free_in_buffer = destination.bytes.size() - full;
  return TRUE;
}

void TermGrowing(j_compress_ptr compress) {
  GrowingDestination& destination = GrowingOf(compress);
  destination.used = destination.bytes.size() - destination.base.free_in_buffer;
}

// One compression session, reused for every stripe of its ring slot; on the heap so that libjpeg's
// pointers into it stay put.
struct Encoder {
  jpeg_compress_struct compress{};
  LibjpegErrors error{};
  GrowingDestination destination{};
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
  encoder.destination.base.init_destination = InitGrowing;
  encoder.destination.base.empty_output_buffer = GrowBuffer;
  encoder.destination.base.term_destination = TermGrowing;
  encoder.compress.dest = &encoder.destination.base;
  return true;
}

// How the picture is cut and fed to libjpeg.
struct Plan {
  uint32_t width = 0;
  uint32_t height = 0;
  PixelFormat format = PixelFormat::kRgb8;
  bool ycbcr = false;  // the decoder's own 4:2:0 planes, written raw
  bool gray = false;
  int quality = 75;
  J_COLOR_SPACE colorSpace = JCS_RGB;
  int components = 3;     // samples a pixel in what libjpeg is given
  uint32_t mcuRows = 16;  // picture rows in one MCU row
  uint32_t stripeRows = 0;
  uint32_t stripeCount = 0;
  uint32_t bufferRows = 0;  // a stripe's rows made whole MCU rows
  size_t paddedWidth = 0;   // of the luma plane on the YCbCr road: whole MCUs
  const Metadata* metadata = nullptr;
  uint64_t heldSymbolBytes = 0;

  uint32_t RowsOf(uint32_t stripe) const { return std::min(stripeRows, height - stripe * stripeRows); }
  size_t ChromaWidth() const { return paddedWidth / 2; }
};

Plan MakePlan(const ImageDecoder& decoder, const JpegSettings& settings) {
  Plan plan;
  const ImageInfo& info = decoder.info();
  plan.width = info.width;
  plan.height = info.height;
  plan.format = info.format;
  plan.gray = IsGrayFormat(info.format);
  plan.ycbcr = !plan.gray && decoder.ProvidesYcbcr420();
  plan.quality = std::clamp(settings.quality, 1, 100);
  plan.metadata = &decoder.metadata();
  plan.heldSymbolBytes = settings.heldSymbolBytes;
  if (plan.ycbcr) {
    plan.colorSpace = JCS_YCbCr;
  } else if (plan.gray) {
    plan.colorSpace = JCS_GRAYSCALE;
    plan.components = 1;
  } else if (info.format == PixelFormat::kBgrx8) {
    plan.colorSpace = JCS_EXT_BGRX;
    plan.components = 4;
  } else {
    plan.colorSpace = IsBlueFirst(info.format) ? JCS_EXT_BGR : JCS_RGB;
  }
  plan.mcuRows = plan.gray ? 8 : 16;
  uint32_t mcuWidth = plan.mcuRows;
  plan.paddedWidth = (size_t{info.width} + 15) / 16 * 16;
  size_t rowBytes = plan.ycbcr ? plan.paddedWidth * 3 / 2 : size_t{info.width} * ChannelCount(info.format);
  size_t rows =
      std::max<size_t>(kReadRows, (kStripeBytes / rowBytes + kReadRows - 1) / kReadRows * kReadRows);
  uint32_t mcusPerRow = (info.width + mcuWidth - 1) / mcuWidth;
  size_t mostRows = size_t{kMaxRestartInterval / mcusPerRow} * plan.mcuRows / kReadRows * kReadRows;
  plan.stripeRows = static_cast<uint32_t>(std::min({rows, mostRows, size_t{info.height}}));
  plan.bufferRows = (plan.stripeRows + kReadRows - 1) / kReadRows * kReadRows;
  plan.stripeCount = (info.height + plan.stripeRows - 1) / plan.stripeRows;
  return plan;
}

uint8_t OverWhite(uint8_t value, uint8_t alpha) {
  return static_cast<uint8_t>((value * alpha + 255 * (255 - alpha) + 127) / 255);
}

// Flattens alpha over white, keeping the colour samples in their order.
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

// Repeats each of `rows` rows' last `from`-th sample up to `to` samples.
void PadRight(uint8_t* plane, size_t stride, uint32_t rows, size_t from, size_t to) {
  for (uint32_t y = 0; y < rows; ++y) {
    uint8_t* row = plane + y * stride;
    std::fill(row + from, row + to, row[from - 1]);
  }
}

// Repeats row `from - 1` down to row `to`.
void PadDown(uint8_t* plane, size_t stride, uint32_t from, uint32_t to) {
  for (uint32_t y = from; y < to; ++y) std::copy_n(plane + (from - 1) * stride, stride, plane + y * stride);
}

// One ring slot: a stripe's samples on their way in and its JPEG on the way out.
struct Stripe {
  std::vector<uint8_t> samples;    // the decoder's rows, or the Y, Cb and Cr planes one after another
  std::vector<uint8_t> flattened;  // a read's worth of rows with alpha composited
  std::unique_ptr<Encoder> encoder;
  ScanSymbols symbols;      // the stripe's scan, coded once the whole picture's tables are known
  RecordingSizes recorded;  // what the slot's last stripe took, for the next one's room
  uint32_t rows = 0;
};

bool EncodeStripe(Encoder& encoder, const Plan& plan, Stripe& stripe, uint32_t index) {
  if (setjmp(encoder.error.jump)) return false;
  jpeg_compress_struct& compress = encoder.compress;
  compress.image_width = plan.width;
  compress.image_height = stripe.rows;
  compress.input_components = plan.components;
  compress.in_color_space = plan.colorSpace;
  jpeg_set_defaults(&compress);
  jpeg_set_quality(&compress, plan.quality, TRUE);
  if (plan.stripeCount > 1) compress.restart_in_rows = static_cast<int>(plan.stripeRows / plan.mcuRows);
  compress.raw_data_in = plan.ycbcr ? TRUE : FALSE;
  compress.write_JFIF_header = index == 0 ? TRUE : FALSE;
  jpeg_start_compress(&compress, TRUE);
  RecordSymbols(&compress, stripe.symbols, stripe.recorded);
  if (index == 0) WriteMetadataMarkers(&compress, *plan.metadata);

  JSAMPROW rows[kReadRows];
  if (plan.ycbcr) {
    size_t chromaWidth = plan.ChromaWidth();
    uint8_t* y = stripe.samples.data();
    uint8_t* cb = y + plan.paddedWidth * plan.bufferRows;
    uint8_t* cr = cb + chromaWidth * (plan.bufferRows / 2);
    JSAMPROW cbRows[kReadRows / 2], crRows[kReadRows / 2];
    JSAMPARRAY planes[3] = {rows, cbRows, crRows};
    for (uint32_t top = 0; top < stripe.rows; top += kReadRows) {
      for (uint32_t i = 0; i < kReadRows; ++i) rows[i] = y + (top + i) * plan.paddedWidth;
      for (uint32_t i = 0; i < kReadRows / 2; ++i) {
        cbRows[i] = cb + (top / 2 + i) * chromaWidth;
        crRows[i] = cr + (top / 2 + i) * chromaWidth;
      }
      jpeg_write_raw_data(&compress, planes, kReadRows);
    }
  } else {
    bool alpha = HasAlpha(plan.format);
    size_t inStride = size_t{plan.width} * ChannelCount(plan.format);
    size_t outStride = alpha ? size_t{plan.width} * (plan.gray ? 1 : 3) : inStride;
    for (uint32_t top = 0; top < stripe.rows; top += kReadRows) {
      uint32_t count = std::min(kReadRows, stripe.rows - top);
      uint8_t* in = stripe.samples.data() + top * inStride;
      if (alpha) Flatten(plan.format, in, stripe.flattened.data(), size_t{plan.width} * count);
      uint8_t* samples = alpha ? stripe.flattened.data() : in;
      for (uint32_t i = 0; i < count; ++i) rows[i] = samples + i * outStride;
      uint32_t done = 0;
      while (done < count) done += jpeg_write_scanlines(&compress, rows + done, count - done);
    }
  }
  jpeg_finish_compress(&compress);
  return true;
}

CodecError EncoderFailure(const Encoder& encoder) {
  switch (encoder.error.base.msg_code) {
    case JERR_OUT_OF_MEMORY: return CodecError::kOutOfMemory;
    case JERR_IMAGE_TOO_BIG: return CodecError::kTooLarge;
    default: return CodecError::kIo;
  }
}

// Where a stripe's own JPEG keeps its frame height and where its entropy-coded data begins. False unless
// the bytes hold the markers libjpeg writes, one baseline frame and one scan, and end with EOI.
bool FindScan(const std::vector<uint8_t>& jpeg, size_t size, size_t& heightAt, size_t& dataAt) {
  if (size < 4 || jpeg[size - 2] != 0xFF || jpeg[size - 1] != JPEG_EOI) return false;
  heightAt = 0;
  size_t at = 2;
  while (at + 4 <= size && jpeg[at] == 0xFF) {
    int marker = jpeg[at + 1];
    size_t length = size_t{jpeg[at + 2]} << 8 | jpeg[at + 3];
    if (marker == 0xC0) heightAt = at + 5;
    at += 2 + length;
    if (marker == 0xDA) {
      dataAt = at;
      return heightAt != 0 && dataAt + 2 <= size;
    }
  }
  return false;
}

class StripeWriter final : public BandWork {
 public:
  StripeWriter(ImageDecoder& decoder, int fd, const Plan& plan)
      : decoder_(decoder),
        plan_(plan),
        stripes_(kMaxEncoders + 2),
        assembler_(fd, plan.stripeCount, plan.heldSymbolBytes) {}

  CodecError Make(size_t slot, uint32_t band) override;
  CodecError Work(size_t slot, uint32_t band) override;
  CodecError Finish(size_t slot, uint32_t band) override;
  CodecError FinishScan(unsigned maxWorkers) { return assembler_.Finish(maxWorkers); }

 private:
  CodecError Prepare(Stripe& stripe);
  CodecError ReadPlanes(Stripe& stripe);

  ImageDecoder& decoder_;
  const Plan plan_;
  std::vector<Stripe> stripes_;
  ScanAssembler assembler_;
};

// Gives the slot its buffers and its session the first time it is used.
CodecError StripeWriter::Prepare(Stripe& stripe) {
  if (stripe.encoder) return CodecError::kNone;
  size_t samples = plan_.ycbcr ? plan_.paddedWidth * plan_.bufferRows * 3 / 2
                               : size_t{plan_.width} * plan_.stripeRows * ChannelCount(plan_.format);
  stripe.samples.resize(samples);
  if (HasAlpha(plan_.format)) stripe.flattened.resize(size_t{plan_.width} * kReadRows * (plan_.gray ? 1 : 3));
  std::unique_ptr<Encoder> encoder(new Encoder);
  encoder->destination.bytes.resize(GrowingDestination::kFirstSize);
  if (!Create(*encoder)) return CodecError::kOutOfMemory;
  stripe.encoder = std::move(encoder);
  return CodecError::kNone;
}

CodecError StripeWriter::ReadPlanes(Stripe& stripe) {
  size_t chromaWidth = plan_.ChromaWidth();
  uint8_t* y = stripe.samples.data();
  uint8_t* cb = y + plan_.paddedWidth * plan_.bufferRows;
  uint8_t* cr = cb + chromaWidth * (plan_.bufferRows / 2);
  for (uint32_t top = 0; top < stripe.rows; top += kReadRows) {
    uint32_t count = std::min(kReadRows, stripe.rows - top);
    Ycbcr420Band band{y + top * plan_.paddedWidth, cb + top / 2 * chromaWidth, cr + top / 2 * chromaWidth,
                      plan_.paddedWidth, chromaWidth};
    if (CodecError error = decoder_.ReadYcbcr420(band, count); error != CodecError::kNone) return error;
  }
  // libjpeg takes whole MCUs: the planes are widened, and the last stripe lengthened, by repeating edges.
  uint32_t chromaRows = (stripe.rows + 1) / 2;
  uint32_t paddedRows = (stripe.rows + kReadRows - 1) / kReadRows * kReadRows;
  size_t usedChroma = (size_t{plan_.width} + 1) / 2;
  PadRight(y, plan_.paddedWidth, stripe.rows, plan_.width, plan_.paddedWidth);
  PadRight(cb, chromaWidth, chromaRows, usedChroma, chromaWidth);
  PadRight(cr, chromaWidth, chromaRows, usedChroma, chromaWidth);
  PadDown(y, plan_.paddedWidth, stripe.rows, paddedRows);
  PadDown(cb, chromaWidth, chromaRows, paddedRows / 2);
  PadDown(cr, chromaWidth, chromaRows, paddedRows / 2);
  return CodecError::kNone;
}

CodecError StripeWriter::Make(size_t slot, uint32_t band) {
  Stripe& stripe = stripes_[slot];
  if (CodecError error = Prepare(stripe); error != CodecError::kNone) return error;
  stripe.rows = plan_.RowsOf(band);
  if (plan_.ycbcr) return ReadPlanes(stripe);
  size_t stride = size_t{plan_.width} * ChannelCount(plan_.format);
  for (uint32_t top = 0; top < stripe.rows; top += kReadRows) {
    uint32_t count = std::min(kReadRows, stripe.rows - top);
    if (CodecError error = decoder_.ReadRows(stripe.samples.data() + top * stride, count);
        error != CodecError::kNone) {
      return error;
    }
  }
  return CodecError::kNone;
}

CodecError StripeWriter::Work(size_t slot, uint32_t band) {
  Stripe& stripe = stripes_[slot];
  if (!EncodeStripe(*stripe.encoder, plan_, stripe, band)) return EncoderFailure(*stripe.encoder);
  return CodecError::kNone;
}

CodecError StripeWriter::Finish(size_t slot, uint32_t band) {
  GrowingDestination& out = stripes_[slot].encoder->destination;
  std::vector<uint8_t>& jpeg = out.bytes;
  size_t heightAt = 0, dataAt = 0;
  if (!FindScan(jpeg, out.used, heightAt, dataAt)) return CodecError::kIo;
  if (band == 0) {
    jpeg[heightAt] = static_cast<uint8_t>(plan_.height >> 8);
    jpeg[heightAt + 1] = static_cast<uint8_t>(plan_.height);
  }
  return assembler_.Add(band, {jpeg.data(), band == 0 ? dataAt : 0}, std::move(stripes_[slot].symbols));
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

  try {
    Plan plan = MakePlan(decoder, settings);
    StripeWriter writer(decoder, fd, plan);
    if (CodecError error = RunBands(writer, plan.stripeCount, kMaxEncoders); error != CodecError::kNone)
      return error;
    return writer.FinishScan(kMaxEncoders);
  } catch (const std::bad_alloc&) {
    return CodecError::kOutOfMemory;
  }
}

}  // namespace codecs
