// JPEG XL decoder over libjxl: the picture (an animation's first frame, its layers composed), turned and
// mirrored as the codestream says, in the colour the file means; or, for a file that holds a recompressed
// JPEG, that JPEG itself, rebuilt by libjxl and converted as a JPEG.
//
// libjxl renders the frame into a FrameBuffer, a group at a time as the file's data reaches it, and the rows
// are handed out once the frame is whole (libjxl tells of no row before that), each one's pages given back as
// it goes; libjxl's own memory is freed first. Its pixel callback would spare that buffer, but libjxl 0.7
// then keeps a whole frame of its own in floating point: for a 6000x4000 photo 370 MB at the peak against
// 163 MB this way, and 0.18 s against 0.12 s.
#include <jxl/decode.h>
#include <jxl/encode.h>
#include <jxl/resizable_parallel_runner.h>
#include <jxl/thread_parallel_runner.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "byte_order.h"
#include "decoders.h"
#include "exif.h"
#include "frame_buffer.h"
#include "jpeg/jpeg_decoder.h"
#include "silenced.h"
#include "threads.h"

namespace codecs {

namespace {

// The file is handed to libjxl this much at a time; libjxl keeps what it has not used yet. It decodes the
// groups of what it has on its threads, so a small piece starves them: a 26 MB lossless 6000x4000 picture
// took 1.20 s in 1 MiB pieces, 0.51 s in 4 MiB ones, 0.44 s in these and 0.42 s whole.
constexpr size_t kInputPiece = size_t{16} << 20;

// The flattest pictures cjxl makes hold about 7,700 pixels a byte (an 11000x11000 one-colour picture is
// 15.8 KB), and 20,000 with its largest groups; a file claiming several times that has no data for its frame.
constexpr uint64_t kMostPixelsPerByte = 1 << 16;

// What libjxl 0.7 holds for a frame, a pixel, with the 8-bit frame it renders into: at most 8 bytes at the
// peak on 4032x3024, 4096x4096 and 8000x8000 pictures, lossy or lossless.
constexpr uint64_t kHeldBytesPerPixel = 8;

// JPEG XL codes a smooth picture in far fewer bytes than the formats the bound on bytes held a byte of file
// was set from: Debian's 5120x2880 wallpaper illustrations, as cjxl's default makes them, hold up to 568
// bytes a byte (any other format: 171). So a JPEG XL may hold this many times the bound a byte, up to as
// many times freeHeldBytes (256 MiB, what any file under 1 MiB may cost).
constexpr uint64_t kHeldBoundFactor = 4;

CodecError CheckFrameHeldBytes(uint64_t bytes, uint64_t fileSize, const DecodeLimits& limits) {
  if (CheckHeldBytes(bytes, fileSize, limits) == CodecError::kNone) return CodecError::kNone;
  if (bytes / kHeldBoundFactor > limits.freeHeldBytes) return CodecError::kTooLarge;
  DecodeLimits smooth = limits;
  smooth.heldBytesPerFileByte *= kHeldBoundFactor;
  return CheckHeldBytes(bytes, fileSize, smooth);
}

// True when the file is a container (its first box the signature box) and a box claims to reach past its
// end: a file cut short, refused before libjxl decodes any of it.
bool BoxesReachPastEnd(const Source& source, uint64_t fileSize) {
  uint8_t header[16];
  if (source.ReadAt(0, header, 12) != 12 || std::memcmp(header + 4, "JXL ", 4) != 0) return false;
  for (uint64_t at = 0; at < fileSize;) {
    if (source.ReadAt(at, header, 16) < 8) return true;
    uint64_t size = Be32(header), headerSize = 8;
    if (size == 1) {
      if (at + 16 > fileSize) return true;
      size = (uint64_t{Be32(header + 8)} << 32) | Be32(header + 12);
      headerSize = 16;
    }
    if (size == 0) return false;  // the last box, to the end of the file
    if (size < headerSize || size > fileSize - at) return true;
    at += size;
  }
  return false;
}

struct LibjxlDecoderDestroyer {
  void operator()(JxlDecoder* decoder) const { JxlDecoderDestroy(decoder); }
};

// The picture's size from the file's first bytes, read by a decoder of its own (libjxl takes its threads
// before it decodes anything); false when a prefix of up to `limit` bytes does not give it.
bool PeekSize(const Source& source, uint64_t limit, uint64_t& width, uint64_t& height) {
  std::vector<uint8_t> head;
  for (uint64_t want = 64 << 10;; want *= 4) {
    const uint64_t length = std::min(want, limit);
    try {
      head.resize(size_t(length));
    } catch (const std::bad_alloc&) {
      return false;
    }
    const int64_t got = source.ReadAt(0, head.data(), head.size());
    if (got <= 0) return false;
    std::unique_ptr<JxlDecoder, LibjxlDecoderDestroyer> decoder(JxlDecoderCreate(nullptr));
    if (!decoder || JxlDecoderSubscribeEvents(decoder.get(), JXL_DEC_BASIC_INFO) != JXL_DEC_SUCCESS ||
        JxlDecoderSetInput(decoder.get(), head.data(), size_t(got)) != JXL_DEC_SUCCESS)
      return false;
    JxlDecoderStatus status = JxlDecoderProcessInput(decoder.get());
    JxlBasicInfo basic;
    if (status == JXL_DEC_BASIC_INFO && JxlDecoderGetBasicInfo(decoder.get(), &basic) == JXL_DEC_SUCCESS) {
      width = basic.xsize, height = basic.ysize;
      return true;
    }
    if (status != JXL_DEC_NEED_MORE_INPUT || uint64_t(got) < length || length == limit) return false;
  }
}
struct RunnerDestroyer {
  void operator()(void* runner) const { JxlThreadParallelRunnerDestroy(runner); }
};

// A descriptor this decoder owns, closed when it goes.
struct OwnedFd {
  int fd = -1;
  OwnedFd() = default;
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  ~OwnedFd() {
    if (fd >= 0) close(fd);
  }
};

// The colour libjxl hands the samples out in, when stated in numbers, as the colour conversion takes it.
void Describe(const JxlColorEncoding& encoding, ColourDescription& colour) {
  colour = ColourDescription();
  auto power = [&](double gamma) {
    colour.transfer = ColourDescription::Transfer::kPower;
    colour.gamma[0] = colour.gamma[1] = colour.gamma[2] = gamma;
  };
  switch (encoding.transfer_function) {
    case JXL_TRANSFER_FUNCTION_709: colour.transfer = ColourDescription::Transfer::kRec709; break;
    case JXL_TRANSFER_FUNCTION_LINEAR: power(1); break;
    case JXL_TRANSFER_FUNCTION_PQ: colour.transfer = ColourDescription::Transfer::kPq; break;
    case JXL_TRANSFER_FUNCTION_HLG: colour.transfer = ColourDescription::Transfer::kHlg; break;
    case JXL_TRANSFER_FUNCTION_DCI: power(2.6); break;
    // The codestream's gamma is the encoding exponent, the inverse of the decoding one.
    case JXL_TRANSFER_FUNCTION_GAMMA:
      if (encoding.gamma > 0) power(1 / encoding.gamma);
      break;
    default: break;  // sRGB's curve, or one not known: the samples are kept as stored
  }
  // Grey keeps its curve alone; colour needs its primaries only where they are not sRGB's.
  if (encoding.color_space != JXL_COLOR_SPACE_RGB) return;
  if (encoding.primaries == JXL_PRIMARIES_SRGB && encoding.white_point == JXL_WHITE_POINT_D65) return;
  Chromaticity white{0.3127, 0.3290}, red{0.64, 0.33}, green{0.30, 0.60}, blue{0.15, 0.06};
  switch (encoding.white_point) {
    case JXL_WHITE_POINT_DCI: white = {0.314, 0.351}; break;
    case JXL_WHITE_POINT_E: white = {1.0 / 3, 1.0 / 3}; break;
    case JXL_WHITE_POINT_CUSTOM: white = {encoding.white_point_xy[0], encoding.white_point_xy[1]}; break;
    default: break;
  }
  if (encoding.color_space == JXL_COLOR_SPACE_RGB) {
    switch (encoding.primaries) {
      case JXL_PRIMARIES_2100: red = {0.708, 0.292}, green = {0.170, 0.797}, blue = {0.131, 0.046}; break;
      case JXL_PRIMARIES_P3: red = {0.680, 0.320}, green = {0.265, 0.690}, blue = {0.150, 0.060}; break;
      case JXL_PRIMARIES_CUSTOM:
        red = {encoding.primaries_red_xy[0], encoding.primaries_red_xy[1]};
        green = {encoding.primaries_green_xy[0], encoding.primaries_green_xy[1]};
        blue = {encoding.primaries_blue_xy[0], encoding.primaries_blue_xy[1]};
        break;
      default: break;
    }
  }
  if (white.y <= 0 || red.y <= 0 || green.y <= 0 || blue.y <= 0) return;
  colour.hasPrimaries = true;
  colour.white = white, colour.red = red, colour.green = green, colour.blue = blue;
}

class JxlPictureDecoder final : public ImageDecoder {
 public:
  JxlPictureDecoder(const Source& source, const DecoderOptions& options)
      : reader_(source), options_(options) {}

  // libjxl reports what it finds wrong with a file on descriptor 2, so all of its work runs silenced.
  CodecError Open() {
    if (reader_.size() < 0) return CodecError::kIo;
    if (BoxesReachPastEnd(reader_.source(), uint64_t(reader_.size()))) return CodecError::kTruncated;
    return RunSilenced(options_.stderrSilencer, [this] { return OpenSilenced(); });
  }

  CodecError ReadRows(uint8_t* rows, uint32_t rowCount) override {
    if (jpeg_) return jpeg_->ReadRows(rows, rowCount);
    if (error_ != CodecError::kNone) return error_;
    if (rowCount > info_.height - nextRow_) return error_ = CodecError::kCorrupt;
    if (decoder_) {
      error_ = RunSilenced(options_.stderrSilencer, [this] { return DecodeFrame(); });
      Finish();
      if (error_ != CodecError::kNone) return error_;
    }
    const size_t rowBytes = frame_.rowBytes();
    if (gray_) {
      // Rendered as colour (DecodeFrame): R, G and B are the grey alike; alpha, where there is one, is last.
      const size_t stride = alpha_ ? 4 : 3;
      for (uint32_t y = 0; y < rowCount; ++y) {
        const uint8_t* from = frame_.Row(nextRow_ + y);
        uint8_t* to = rows + size_t(y) * info_.width * (alpha_ ? 2 : 1);
        for (uint32_t x = 0; x < info_.width; ++x, from += stride) {
          *to++ = from[0];
          if (alpha_) *to++ = from[3];
        }
      }
    } else {
      std::memcpy(rows, frame_.Row(nextRow_), rowBytes * rowCount);
    }
    nextRow_ += rowCount;
    frame_.ReleaseBefore(rowBytes * nextRow_);
    return CodecError::kNone;
  }

  bool ProvidesYcbcr420() const override { return jpeg_ && jpeg_->ProvidesYcbcr420(); }

  CodecError ReadYcbcr420(const Ycbcr420Band& band, uint32_t rowCount) override {
    return jpeg_ ? jpeg_->ReadYcbcr420(band, rowCount) : CodecError::kUnsupported;
  }

  CodecError WriteJpegDirectly(int fd, const JpegSettings& settings) override {
    return jpeg_ ? jpeg_->WriteJpegDirectly(fd, settings) : CodecError::kUnsupported;
  }

 private:
  CodecError OpenSilenced() {
    decoder_.reset(JxlDecoderCreate(nullptr));
    if (!decoder_) return CodecError::kOutOfMemory;
    JxlDecoder* decoder = decoder_.get();
    const int events = JXL_DEC_BASIC_INFO | JXL_DEC_COLOR_ENCODING | JXL_DEC_FRAME | JXL_DEC_FULL_IMAGE |
                       JXL_DEC_JPEG_RECONSTRUCTION | JXL_DEC_BOX;
    if (JxlDecoderSubscribeEvents(decoder, events) != JXL_DEC_SUCCESS ||
        JxlDecoderSetUnpremultiplyAlpha(decoder, JXL_TRUE) != JXL_DEC_SUCCESS)
      return CodecError::kUnsupported;
    // Compressed metadata boxes are opened where libjxl can; where it cannot, they are passed over.
    JxlDecoderSetDecompressBoxes(decoder, JXL_TRUE);
    // libjxl decodes on threads of its own while the calling thread waits: as many as it finds worth
    // starting for the picture's size (for 640x480, 4), the first standing in for the waiting one.
    uint64_t width = 0, height = 0;
    if (PeekSize(reader_.source(), std::min<uint64_t>(reader_.size(), kInputPiece), width, height)) {
      threads_ =
          StartableThreads(std::min(UsableCpus(), JxlResizableParallelRunnerSuggestThreads(width, height)));
      if (threads_.count > 1) runner_.reset(JxlThreadParallelRunnerCreate(nullptr, threads_.count));
      if (runner_ &&
          JxlDecoderSetParallelRunner(decoder, JxlThreadParallelRunner, runner_.get()) != JXL_DEC_SUCCESS)
        runner_.reset();
    }
    if (CodecError error = Feed(); error != CodecError::kNone) return error;
    // The header, the colour and the metadata boxes before the first frame; and, for a recompressed JPEG,
    // the JPEG itself.
    for (;;) {
      JxlDecoderStatus status = Next();
      switch (status) {
        case JXL_DEC_BASIC_INFO:
          if (CodecError error = TakeBasicInfo(); error != CodecError::kNone) return error;
          break;
        case JXL_DEC_COLOR_ENCODING:
          if (CodecError error = TakeColour(); error != CodecError::kNone) return error;
          break;
        case JXL_DEC_BOX:
          if (CodecError error = TakeBox(); error != CodecError::kNone) return error;
          break;
        case JXL_DEC_JPEG_RECONSTRUCTION: return RebuildJpeg();
        case JXL_DEC_FRAME:
          FinishBox();
          if (info_.width == 0) return CodecError::kCorrupt;
          return CodecError::kNone;
        default: return Failure(status);
      }
    }
  }

  // Hands libjxl the next piece of the file, after what it has not used yet; notes when that was the last.
  CodecError Feed() {
    JxlDecoder* decoder = decoder_.get();
    size_t unused = JxlDecoderReleaseInput(decoder);
    if (unused > 0) std::memmove(input_.data(), input_.data() + input_.size() - unused, unused);
    const uint64_t left = uint64_t(reader_.size()) - std::min<uint64_t>(reader_.position(), reader_.size());
    const size_t piece = size_t(std::min<uint64_t>(kInputPiece, left));
    try {
      input_.resize(unused + piece);
    } catch (const std::bad_alloc&) {
      return CodecError::kOutOfMemory;
    }
    size_t got = reader_.Read(input_.data() + unused, piece);
    if (reader_.failed()) return CodecError::kIo;
    input_.resize(unused + got);
    if (JxlDecoderSetInput(decoder, input_.data(), input_.size()) != JXL_DEC_SUCCESS)
      return CodecError::kCorrupt;
    inputAtEnd_ = got == left;
    return CodecError::kNone;
  }

  // The next event, with more of the file given as libjxl asks for it. Asked for more than the file has,
  // libjxl is told that the file ends (it may only have wanted to know where its last box ends), but the
  // file is cut short if it then fails.
  JxlDecoderStatus Next() {
    for (;;) {
      JxlDecoderStatus status = JxlDecoderProcessInput(decoder_.get());
      if (status == JXL_DEC_BOX_NEED_MORE_OUTPUT) {
        GrowBox();
        continue;
      }
      if (status != JXL_DEC_NEED_MORE_INPUT) return status;
      if (inputAtEnd_) {
        if (askedPastEnd_) return status;
        askedPastEnd_ = true;
        JxlDecoderCloseInput(decoder_.get());
        continue;
      }
      if ((feedError_ = Feed()) != CodecError::kNone) return JXL_DEC_ERROR;
    }
  }

  CodecError Failure(JxlDecoderStatus status) const {
    if (feedError_ != CodecError::kNone) return feedError_;
    return status == JXL_DEC_NEED_MORE_INPUT || askedPastEnd_ ? CodecError::kTruncated : CodecError::kCorrupt;
  }

  CodecError TakeBasicInfo() {
    JxlBasicInfo basic;
    if (JxlDecoderGetBasicInfo(decoder_.get(), &basic) != JXL_DEC_SUCCESS) return CodecError::kCorrupt;
    // libjxl turns the picture as the codestream says; from 5 on, that swaps its sides.
    const bool transposed = basic.orientation >= JXL_ORIENT_TRANSPOSE;
    info_.width = transposed ? basic.ysize : basic.xsize;
    info_.height = transposed ? basic.xsize : basic.ysize;
    if (CodecError error = CheckFrameSize(info_.width, info_.height, options_.limits);
        error != CodecError::kNone)
      return error;
    if (info_.width > kMaxJpegDimension || info_.height > kMaxJpegDimension) return CodecError::kTooLarge;
    gray_ = basic.num_color_channels == 1;
    alpha_ = basic.alpha_bits > 0;
    usesOriginalProfile_ = basic.uses_original_profile != 0;
    const uint64_t pixels = uint64_t{info_.width} * info_.height;
    if (pixels > uint64_t(reader_.size()) * kMostPixelsPerByte) return CodecError::kTruncated;
    if (CodecError error =
            CheckFrameHeldBytes(pixels * kHeldBytesPerPixel, uint64_t(reader_.size()), options_.limits);
        error != CodecError::kNone)
      return error;
    info_.format = gray_ ? (alpha_ ? PixelFormat::kGrayAlpha8 : PixelFormat::kGray8)
                         : (alpha_ ? PixelFormat::kRgba8 : PixelFormat::kRgb8);
    return CodecError::kNone;
  }

  // A picture stored as XYB (lossy) can be rendered into any colour space stated in numbers: libjxl is asked
  // for the one the file names, which is then described for conversion like any other (so a gamma of 0.45455
  // stays as stored, as in a PNG), or, when the file names an ICC profile, for sRGB, since libjxl cannot
  // render into a profile. One stored in its own colour space is handed out so, with its profile carried or
  // its colour described.
  CodecError TakeColour() {
    JxlDecoder* decoder = decoder_.get();
    if (!usesOriginalProfile_) {
      JxlColorEncoding target;
      if (JxlDecoderGetColorAsEncodedProfile(decoder, nullptr, JXL_COLOR_PROFILE_TARGET_ORIGINAL, &target) !=
              JXL_DEC_SUCCESS ||
          target.color_space == JXL_COLOR_SPACE_XYB || target.color_space == JXL_COLOR_SPACE_UNKNOWN)
        JxlColorEncodingSetToSRGB(&target, gray_ ? JXL_TRUE : JXL_FALSE);
      JxlDecoderSetPreferredColorProfile(decoder, &target);
    }
    JxlColorEncoding encoding;
    if (JxlDecoderGetColorAsEncodedProfile(decoder, nullptr, JXL_COLOR_PROFILE_TARGET_DATA, &encoding) ==
        JXL_DEC_SUCCESS) {
      Describe(encoding, metadata_.colour);
      return CodecError::kNone;
    }
    size_t size = 0;
    if (JxlDecoderGetICCProfileSize(decoder, nullptr, JXL_COLOR_PROFILE_TARGET_DATA, &size) !=
            JXL_DEC_SUCCESS ||
        size == 0 || size > options_.limits.metadataBytes)
      return CodecError::kNone;
    try {
      metadata_.icc.resize(size);
    } catch (const std::bad_alloc&) {
      return CodecError::kOutOfMemory;
    }
    if (JxlDecoderGetColorAsICCProfile(decoder, nullptr, JXL_COLOR_PROFILE_TARGET_DATA, metadata_.icc.data(),
                                       size) != JXL_DEC_SUCCESS)
      metadata_.icc.clear();
    return CodecError::kNone;
  }

  // The first Exif box is kept; libjxl writes a box's contents into the buffer until the next box starts.
  CodecError TakeBox() {
    FinishBox();
    JxlBoxType type;
    if (!metadata_.exif.empty() || JxlDecoderGetBoxType(decoder_.get(), type, JXL_TRUE) != JXL_DEC_SUCCESS ||
        std::memcmp(type, "Exif", 4) != 0)
      return CodecError::kNone;
    uint64_t rawSize = 0;
    JxlDecoderGetBoxSizeRaw(decoder_.get(), &rawSize);
    try {
      box_.resize(size_t(std::clamp<uint64_t>(rawSize, 4096, options_.limits.metadataBytes)));
    } catch (const std::bad_alloc&) {
      return CodecError::kOutOfMemory;
    }
    boxOpen_ = JxlDecoderSetBoxBuffer(decoder_.get(), box_.data(), box_.size()) == JXL_DEC_SUCCESS;
    return CodecError::kNone;
  }

  // The box whose contents were being written is whole: its EXIF, from the TIFF header on, is kept with
  // Orientation 1, since libjxl turns the pixels. A box larger than its buffer is left out.
  void FinishBox() {
    if (!boxOpen_) return;
    boxOpen_ = false;
    size_t unused = JxlDecoderReleaseBoxBuffer(decoder_.get());
    std::span<uint8_t> block(box_.data(), box_.size() - unused);
    if (block.size() < 4) return;
    uint64_t skip = Be32(block.data());
    if (skip > block.size() - 4) return;
    std::span<uint8_t> tiff = block.subspan(4 + skip);
    if (!IsExifTiff(tiff)) return;
    SetExifOrientation(tiff, 1);
    metadata_.exif.assign(tiff.begin(), tiff.end());
    box_ = std::vector<uint8_t>();
  }

  // A box longer than its buffer gets a larger one, up to the metadata limit; past it, the box is left out.
  void GrowBox() {
    JxlDecoder* decoder = decoder_.get();
    size_t written = box_.size() - JxlDecoderReleaseBoxBuffer(decoder);
    boxOpen_ = false;
    if (box_.size() * 2 > options_.limits.metadataBytes) {
      box_ = std::vector<uint8_t>();
      return;
    }
    try {
      box_.resize(box_.size() * 2);
    } catch (const std::bad_alloc&) {
      box_ = std::vector<uint8_t>();
      return;
    }
    boxOpen_ =
        JxlDecoderSetBoxBuffer(decoder, box_.data() + written, box_.size() - written) == JXL_DEC_SUCCESS;
  }

  // libjxl writes the original JPEG's bytes; they are converted as that JPEG, from a file in memory.
  CodecError RebuildJpeg() {
    FinishBox();
    JxlDecoder* decoder = decoder_.get();
    std::vector<uint8_t> jpeg;
    size_t written = 0;
    auto grow = [&]() -> CodecError {
      size_t size = std::max<size_t>(jpeg.size() * 2, std::max<size_t>(64 << 10, size_t(reader_.size()) * 2));
      if (size > options_.limits.wholeFileBytes) return CodecError::kTooLarge;
      try {
        jpeg.resize(size);
      } catch (const std::bad_alloc&) {
        return CodecError::kOutOfMemory;
      }
      JxlDecoderSetJPEGBuffer(decoder, jpeg.data() + written, jpeg.size() - written);
      return CodecError::kNone;
    };
    if (CodecError error = grow(); error != CodecError::kNone) return error;
    for (;;) {
      JxlDecoderStatus status = Next();
      if (status == JXL_DEC_BOX || status == JXL_DEC_FRAME || status == JXL_DEC_COLOR_ENCODING) continue;
      if (status != JXL_DEC_JPEG_NEED_MORE_OUTPUT && status != JXL_DEC_FULL_IMAGE) return Failure(status);
      written = jpeg.size() - JxlDecoderReleaseJPEGBuffer(decoder);
      if (status == JXL_DEC_FULL_IMAGE) break;
      if (CodecError error = grow(); error != CodecError::kNone) return error;
    }
    Finish();
    jpegFile_.fd = memfd_create("jpeg", MFD_CLOEXEC);
    if (jpegFile_.fd < 0) return CodecError::kOutOfMemory;
    for (size_t at = 0; at < written;) {
      ssize_t put = write(jpegFile_.fd, jpeg.data() + at, written - at);
      if (put <= 0) return CodecError::kOutOfMemory;
      at += size_t(put);
    }
    jpeg = std::vector<uint8_t>();
    if (CodecError error = OpenJpegHeldInMemory(Source(jpegFile_.fd), options_, jpeg_);
        error != CodecError::kNone)
      return error;
    info_ = jpeg_->info();
    metadata_ = jpeg_->metadata();
    return CodecError::kNone;
  }

  // Decodes the first frame into frame_. libjxl 0.7 renders a grey picture into grey through whole frames of
  // floating point, 15 to 18 bytes a pixel at the peak (a 4032x3024 one: 177 MiB lossless, 214 MiB lossy),
  // and into colour a group at a time, as it renders every colour picture (51 and 81 MiB): so a grey picture
  // is asked for as colour.
  CodecError DecodeFrame() {
    const size_t channels = gray_ ? (alpha_ ? 4 : 3) : size_t(ChannelCount(info_.format));
    if (CodecError error = frame_.Allocate(size_t(info_.width) * channels, info_.height);
        error != CodecError::kNone)
      return error;
    JxlPixelFormat format{uint32_t(channels), JXL_TYPE_UINT8, JXL_NATIVE_ENDIAN, 0};
    for (;;) {
      JxlDecoderStatus status = Next();
      switch (status) {
        case JXL_DEC_NEED_IMAGE_OUT_BUFFER: {
          size_t size = 0;
          if (JxlDecoderImageOutBufferSize(decoder_.get(), &format, &size) != JXL_DEC_SUCCESS ||
              size != frame_.size() ||
              JxlDecoderSetImageOutBuffer(decoder_.get(), &format, frame_.data(), size) != JXL_DEC_SUCCESS)
            return CodecError::kCorrupt;
          break;
        }
        case JXL_DEC_BOX:
        case JXL_DEC_FRAME: break;
        case JXL_DEC_FULL_IMAGE: return CodecError::kNone;
        default: return Failure(status);
      }
    }
  }

  // libjxl is done with: its memory and threads go back before the rows are handed out.
  void Finish() {
    decoder_.reset();
    runner_.reset();
    threads_ = LibraryThreads();
    input_ = std::vector<uint8_t>();
  }

  SourceReader reader_;
  DecoderOptions options_;
  LibraryThreads threads_;
  std::unique_ptr<void, RunnerDestroyer> runner_;
  std::unique_ptr<JxlDecoder, LibjxlDecoderDestroyer> decoder_;  // uses runner_, reads input_
  std::vector<uint8_t> input_;
  bool inputAtEnd_ = false;    // all of the file has been handed to libjxl
  bool askedPastEnd_ = false;  // and libjxl asked for more
  CodecError feedError_ = CodecError::kNone;
  bool gray_ = false, alpha_ = false, usesOriginalProfile_ = false;
  std::vector<uint8_t> box_;
  bool boxOpen_ = false;
  FrameBuffer frame_;
  OwnedFd jpegFile_;                    // the rebuilt JPEG
  std::unique_ptr<ImageDecoder> jpeg_;  // reads jpegFile_
  uint32_t nextRow_ = 0;
  CodecError error_ = CodecError::kNone;
};

}  // namespace

CodecError OpenJxl(const Source& source, const DecoderOptions& options,
                   std::unique_ptr<ImageDecoder>& decoder) {
  return OpenAs<JxlPictureDecoder>(decoder, source, options);
}

}  // namespace codecs
