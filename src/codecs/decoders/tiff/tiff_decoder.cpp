// TIFF decoder over libtiff: the first page at 8 bits a sample, turned the way its Orientation tag says.
//
// Grey, RGB, palette and CMYK pages of 1 to 16 bits are unpacked here from libtiff's decoded strips or tiles,
// which keeps grey pages grey and lets CMYK go through the page's own profile. Every other kind libtiff knows
// (YCbCr not held in JPEG, LogLuv, CIE L*a*b* ...) goes through libtiff's own RGBA conversion.
//
// Upright and mirrored pages in strips, and tiled pages, stream: rows are decoded as they are asked for, on
// several threads for a large page, each with its own libtiff handle; a page upside down streams from its
// bottom up. Only a page turned a quarter, strips stored plane by plane, and libtiff's RGBA conversion need
// the whole frame in memory.
#include <tiffio.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "camera_raw.h"
#include "cmyk.h"
#include "decoders.h"
#include "frame_buffer.h"
#include "threads.h"

namespace codecs {

namespace {

// A streamed page is cut into pieces of about this many rows, whole strips or tile rows, for the threads.
constexpr uint32_t kPieceRows = 64;
// Pages smaller than this decode on the caller's thread alone.
constexpr size_t kThreadedBytes = size_t{4} << 20;
// A page upside down streams only when a piece of it, a few strips or rows of tiles, takes no more.
constexpr uint64_t kMostPieceBytes = uint64_t{4} << 20;
// The pieces a page's threads decode ahead take no more than this in all.
constexpr uint64_t kMostSlotBytes = uint64_t{32} << 20;
constexpr uint32_t kMaxThreads = 8;

// libtiff reads the file through a SourceReader.
tmsize_t ReadProc(thandle_t handle, void* buffer, tmsize_t length) {
  auto* input = static_cast<SourceReader*>(handle);
  if (length < 0) return -1;
  size_t got = input->Read(buffer, static_cast<size_t>(length));
  return got == 0 && input->failed() ? -1 : static_cast<tmsize_t>(got);
}

tmsize_t WriteProc(thandle_t, void*, tmsize_t) { return -1; }

toff_t SeekProc(thandle_t handle, toff_t offset, int whence) {
  auto* input = static_cast<SourceReader*>(handle);
  uint64_t base = whence == SEEK_CUR ? input->position() : whence == SEEK_END ? uint64_t(input->size()) : 0;
  if (whence != SEEK_SET && whence != SEEK_CUR && whence != SEEK_END) return static_cast<toff_t>(-1);
  input->Seek(base + offset);
  return input->position();
}

int CloseProc(thandle_t) { return 0; }
toff_t SizeProc(thandle_t handle) { return static_cast<toff_t>(static_cast<SourceReader*>(handle)->size()); }
int MapProc(thandle_t, void**, toff_t*) { return 0; }
void UnmapProc(thandle_t, void*, toff_t) {}

// libtiff's messages are dropped; returning 1 also keeps them from its process-wide handlers.
int IgnoreMessage(TIFF*, void*, const char*, const char*, va_list) { return 1; }

struct TiffCloser {
  void operator()(TIFF* tiff) const { TIFFClose(tiff); }
};
struct OptionsFreer {
  void operator()(TIFFOpenOptions* options) const { TIFFOpenOptionsFree(options); }
};

enum class Layout { kGray, kRgb, kPalette, kCmyk, kLibraryRgba };

// One libtiff handle over the file, with its own read position.
struct Handle {
  explicit Handle(const Source& source) : input(source) {}
  SourceReader input;
  std::unique_ptr<TIFF, TiffCloser> tiff;
  std::vector<uint8_t> line, kept, scratch;  // one scanline, one unpacked row, conversion scratch
  FrameBuffer tile, band;                    // one decoded tile; one row of tiles, unpacked

  CodecError Failure() const {
    if (input.failed()) return CodecError::kIo;
    return input.ranOut() ? CodecError::kTruncated : CodecError::kCorrupt;
  }
};

// libtiff may allocate at most the limits' libraryAllocationBytes at once; larger strips or tiles are
// refused, never attempted. Scanlines are read from strips in pieces, so only libtiff's RGBA conversion of a
// page stored in one huge strip needs more, and a page like that is refused.
tmsize_t MostAllocation(const DecodeLimits& limits) {
  return tmsize_t(std::min<uint64_t>(limits.libraryAllocationBytes, uint64_t(INT64_MAX)));
}

CodecError OpenHandle(Handle& handle, const DecodeLimits& limits) {
  if (handle.input.size() < 0) return CodecError::kIo;
  std::unique_ptr<TIFFOpenOptions, OptionsFreer> options(TIFFOpenOptionsAlloc());
  if (!options) return CodecError::kOutOfMemory;
  TIFFOpenOptionsSetErrorHandlerExtR(options.get(), IgnoreMessage, nullptr);
  TIFFOpenOptionsSetWarningHandlerExtR(options.get(), IgnoreMessage, nullptr);
  TIFFOpenOptionsSetMaxSingleMemAlloc(options.get(), MostAllocation(limits));
  // "m": no memory mapping, every read goes through the source.
  handle.tiff.reset(TIFFClientOpenExt("tiff", "rm", &handle.input, ReadProc, WriteProc, SeekProc, CloseProc,
                                      SizeProc, MapProc, UnmapProc, options.get()));
  return handle.tiff ? CodecError::kNone : handle.Failure();
}

uint8_t Scale16To8(uint32_t value) { return uint8_t((value * 255 + 32767) / 65535); }

// Alpha-premultiplied colour back to straight colour.
uint8_t Unpremultiply(uint8_t value, uint8_t alpha) {
  if (alpha == 0) return 0;
  return uint8_t(std::min<uint32_t>(255, (uint32_t(value) * 255 + alpha / 2) / alpha));
}

// Sample `index` of a row packed `bits` bits a sample, most significant bit first; 16-bit samples arrive in
// the machine's byte order, as libtiff swaps them.
uint32_t SampleAt(const uint8_t* row, size_t index, int bits) {
  if (bits == 8) return row[index];
  if (bits == 16) {
    uint16_t value;
    std::memcpy(&value, row + index * 2, 2);
    return value;
  }
  uint64_t bit = uint64_t(index) * bits;
  uint32_t value = 0;
  for (int left = bits; left > 0;) {
    uint8_t byte = row[bit / 8];
    int used = int(bit % 8);
    int take = std::min(left, 8 - used);
    value = (value << take) | ((byte >> (8 - used - take)) & ((1u << take) - 1));
    left -= take;
    bit += take;
  }
  return value;
}

class TiffDecoder final : public ImageDecoder {
 public:
  TiffDecoder(const Source& source, const DecodeLimits& limits)
      : source_(source), limits_(limits), main_(source) {}
  ~TiffDecoder() override { StopThreads(); }

  CodecError Open() {
    if (CodecError error = OpenHandle(main_, limits_); error != CodecError::kNone) return error;
    TIFF* tiff = main_.tiff.get();
    // Not a picture this decoder can show: the registry hands it on to the formats after TIFF.
    if (HoldsCameraRaw(tiff)) return CodecError::kUnknownFormat;
    uint32_t width = 0, height = 0;
    if (!TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &width) ||
        !TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &height) || width == 0 || height == 0) {
      return CodecError::kCorrupt;
    }
    if (uint64_t{width} * height > limits_.framePixels) return CodecError::kTooLarge;
    storedWidth_ = width;
    storedHeight_ = height;

    uint16_t orientation = ORIENTATION_TOPLEFT;
    TIFFGetFieldDefaulted(tiff, TIFFTAG_ORIENTATION, &orientation);
    orientation_ = orientation >= 1 && orientation <= 8 ? orientation : ORIENTATION_TOPLEFT;
    bool transposed = orientation_ >= ORIENTATION_LEFTTOP;
    info_.width = transposed ? height : width;
    info_.height = transposed ? width : height;

    CodecError error = ChooseLayout();
    if (error != CodecError::kNone) return error;

    uint32_t iccLength = 0;
    void* icc = nullptr;
    if (TIFFGetField(tiff, TIFFTAG_ICCPROFILE, &iccLength, &icc) && icc != nullptr && iccLength > 0) {
      auto* bytes = static_cast<const uint8_t*>(icc);
      if (layout_ == Layout::kCmyk) {
        cmykProfile_.assign(bytes, bytes + iccLength);
      } else {
        metadata_.icc.assign(bytes, bytes + iccLength);
      }
    }
    if (layout_ == Layout::kCmyk) {
      // The profile describes inks; once converted the pixels are sRGB, so it is not carried further.
      error = cmyk_.Init(cmykProfile_, false);
      if (error != CodecError::kNone) return error;
    }
    return ChooseRoad();
  }

  CodecError ReadRows(uint8_t* rows, uint32_t rowCount) override {
    if (error_ != CodecError::kNone) return error_;
    if (rowCount > info_.height - nextRow_) return error_ = CodecError::kCorrupt;
    error_ = streamed_ ? ReadStreamed(rows, rowCount) : ReadFromFrame(rows, rowCount);
    if (error_ != CodecError::kNone) {
      StopThreads();
      frame_.Release();
    }
    return error_;
  }

 private:
  CodecError ChooseLayout() {
    TIFF* tiff = main_.tiff.get();
    uint16_t photometric = 0, sampleFormat = SAMPLEFORMAT_UINT, inkSet = INKSET_CMYK;
    uint16_t extraCount = 0;
    uint16_t* extraTypes = nullptr;
    TIFFGetFieldDefaulted(tiff, TIFFTAG_BITSPERSAMPLE, &bits_);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_SAMPLESPERPIXEL, &samplesPerPixel_);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_SAMPLEFORMAT, &sampleFormat);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_PLANARCONFIG, &planar_);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_EXTRASAMPLES, &extraCount, &extraTypes);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_INKSET, &inkSet);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_COMPRESSION, &compression_);
    if (!TIFFGetField(tiff, TIFFTAG_PHOTOMETRIC, &photometric)) return CodecError::kCorrupt;
    if (samplesPerPixel_ == 0 || extraCount > samplesPerPixel_) return CodecError::kCorrupt;
    // LogL and LogLuv samples are signed by nature; libtiff's conversion maps them to 8-bit light.
    bool logLight = photometric == PHOTOMETRIC_LOGL || photometric == PHOTOMETRIC_LOGLUV;
    if (sampleFormat != SAMPLEFORMAT_UINT && sampleFormat != SAMPLEFORMAT_VOID && !logLight) {
      return CodecError::kUnsupported;
    }

    int colourChannels = 0;
    switch (photometric) {
      case PHOTOMETRIC_MINISBLACK:
      case PHOTOMETRIC_MINISWHITE: layout_ = Layout::kGray, colourChannels = 1; break;
      case PHOTOMETRIC_RGB: layout_ = Layout::kRgb, colourChannels = 3; break;
      case PHOTOMETRIC_PALETTE: layout_ = Layout::kPalette, colourChannels = 1; break;
      case PHOTOMETRIC_SEPARATED:
        if (inkSet != INKSET_CMYK || samplesPerPixel_ - extraCount != 4) return CodecError::kUnsupported;
        layout_ = Layout::kCmyk, colourChannels = 4;
        break;
      case PHOTOMETRIC_YCBCR:
        // libjpeg turns JPEG-held YCbCr into RGB itself; the rest needs libtiff's conversion.
        if (compression_ == COMPRESSION_JPEG && planar_ == PLANARCONFIG_CONTIG && bits_ == 8 &&
            TIFFSetField(tiff, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB)) {
          layout_ = Layout::kRgb, colourChannels = 3;
          jpegToRgb_ = true;
        } else {
          layout_ = Layout::kLibraryRgba;
        }
        break;
      default: layout_ = Layout::kLibraryRgba; break;
    }
    if (layout_ != Layout::kLibraryRgba) {
      if (bits_ < 1 || bits_ > 16 || (layout_ == Layout::kPalette && bits_ > 8))
        return CodecError::kUnsupported;
      if (samplesPerPixel_ < colourChannels) return CodecError::kCorrupt;
      // An extra sample of no stated meaning beside RGB is taken as alpha, as most readers take it.
      bool hasExtra = samplesPerPixel_ > colourChannels;
      uint16_t firstExtra = extraCount > 0 ? extraTypes[0] : EXTRASAMPLE_UNSPECIFIED;
      if (hasExtra && (firstExtra == EXTRASAMPLE_ASSOCALPHA || firstExtra == EXTRASAMPLE_UNASSALPHA ||
                       (layout_ == Layout::kRgb && firstExtra == EXTRASAMPLE_UNSPECIFIED))) {
        alpha_ = true;
        premultiplied_ = firstExtra == EXTRASAMPLE_ASSOCALPHA && layout_ != Layout::kCmyk;
      }
      keptChannels_ = colourChannels + (alpha_ ? 1 : 0);
      if (layout_ == Layout::kPalette) {
        CodecError error = ReadColourMap();
        if (error != CodecError::kNone) return error;
      }
      inverted_ = photometric == PHOTOMETRIC_MINISWHITE;
    } else {
      char message[1024] = {};
      if (!TIFFRGBAImageOK(tiff, message)) return CodecError::kUnsupported;
      // Only the library knows which extra samples it takes as alpha; its raster is always premultiplied.
      TIFFRGBAImage image{};
      if (!TIFFRGBAImageBegin(&image, tiff, 0, message)) return CodecError::kUnsupported;
      alpha_ = image.alpha != 0;
      TIFFRGBAImageEnd(&image);
      keptChannels_ = 4;
      premultiplied_ = true;
      libraryGray_ = photometric == PHOTOMETRIC_LOGL && !alpha_;
    }

    switch (layout_) {
      case Layout::kGray: info_.format = alpha_ ? PixelFormat::kGrayAlpha8 : PixelFormat::kGray8; break;
      case Layout::kLibraryRgba:
        info_.format = libraryGray_ ? PixelFormat::kGray8 : alpha_ ? PixelFormat::kRgba8 : PixelFormat::kRgb8;
        break;
      default: info_.format = alpha_ ? PixelFormat::kRgba8 : PixelFormat::kRgb8; break;
    }
    outBytes_ = size_t(info_.width) * ChannelCount(info_.format);
    return CodecError::kNone;
  }

  CodecError ReadColourMap() {
    uint16_t *red = nullptr, *green = nullptr, *blue = nullptr;
    if (!TIFFGetField(main_.tiff.get(), TIFFTAG_COLORMAP, &red, &green, &blue) || !red || !green || !blue) {
      return CodecError::kCorrupt;
    }
    size_t count = size_t{1} << bits_;
    // Some old writers stored 8-bit entries; a map with no entry above 255 is taken to be one of those.
    bool eightBit = true;
    for (size_t i = 0; i < count; ++i) eightBit = eightBit && red[i] < 256 && green[i] < 256 && blue[i] < 256;
    palette_.assign(256 * 3, 0);
    for (size_t i = 0; i < count; ++i) {
      for (auto [c, map] : {std::pair{0, red}, {1, green}, {2, blue}}) {
        palette_[i * 3 + c] = eightBit ? uint8_t(map[i]) : Scale16To8(map[i]);
      }
    }
    return CodecError::kNone;
  }

  // Checks the strip or tile geometry and decides whether the page streams.
  CodecError ChooseRoad() {
    TIFF* tiff = main_.tiff.get();
    separate_ = planar_ == PLANARCONFIG_SEPARATE && samplesPerPixel_ > 1;
    const uint64_t samplesInRow = separate_ ? 1 : samplesPerPixel_;
    planes_ = separate_ ? keptChannels_ : 1;
    tiled_ = TIFFIsTiled(tiff);
    if (layout_ != Layout::kLibraryRgba) {
      if (tiled_) {
        if (!TIFFGetField(tiff, TIFFTAG_TILEWIDTH, &tileWidth_) ||
            !TIFFGetField(tiff, TIFFTAG_TILELENGTH, &tileHeight_) || tileWidth_ == 0 || tileHeight_ == 0) {
          return CodecError::kCorrupt;
        }
        tileBytes_ = TIFFTileSize(tiff);
        tileRowBytes_ = TIFFTileRowSize(tiff);
        if (tileBytes_ <= 0 || tileRowBytes_ <= 0) return CodecError::kCorrupt;
        if (tileBytes_ > MostAllocation(limits_)) return CodecError::kTooLarge;
        if (uint64_t(tileRowBytes_) * 8 < uint64_t{tileWidth_} * samplesInRow * bits_ ||
            uint64_t(tileRowBytes_) * tileHeight_ > uint64_t(tileBytes_)) {
          return CodecError::kCorrupt;
        }
      } else {
        lineBytes_ = TIFFScanlineSize(tiff);
        if (lineBytes_ <= 0) return CodecError::kCorrupt;
        // A row is held whole: thousands of samples a pixel would make one row of gigabytes.
        if (lineBytes_ > MostAllocation(limits_)) return CodecError::kTooLarge;
        if (uint64_t(lineBytes_) * 8 < uint64_t{storedWidth_} * samplesInRow * bits_)
          return CodecError::kCorrupt;
        uint32_t rowsPerStrip = 0;
        TIFFGetFieldDefaulted(tiff, TIFFTAG_ROWSPERSTRIP, &rowsPerStrip);
        rowsPerStrip_ = std::clamp<uint32_t>(rowsPerStrip, 1, storedHeight_);
      }
    }
    // A page mirrored left to right streams as an upright one does, each row reversed; one upside down, or
    // turned by half a turn, streams from its last strip or row of tiles up, when those are small enough to
    // hold a few. A page turned a quarter needs the whole frame; so do strips stored plane by plane, which
    // are read a plane at a time, and libtiff's RGBA conversion, which fills a raster.
    mirrored_ = orientation_ == ORIENTATION_TOPRIGHT || orientation_ == ORIENTATION_BOTRIGHT;
    fromBottom_ = orientation_ == ORIENTATION_BOTRIGHT || orientation_ == ORIENTATION_BOTLEFT;
    // libtiff's RGBA conversion has no strips or tiles of its own here.
    uint32_t unit = std::max<uint32_t>(1, tiled_ ? tileHeight_ : rowsPerStrip_);
    // A piece never holds rows past the page's end, however tall a tile claims to be.
    pieceRows_ = std::min(std::max(unit, (kPieceRows + unit - 1) / unit * unit), std::max(1u, storedHeight_));
    streamed_ = orientation_ < ORIENTATION_LEFTTOP && layout_ != Layout::kLibraryRgba &&
                (tiled_ || !separate_) &&
                (!fromBottom_ || uint64_t{outBytes_} * pieceRows_ <= kMostPieceBytes);
    if (!streamed_) {
      // The frame is taken only from a file large enough for it, and, when large, once its data has been
      // read through whole (ReadFromFrame).
      int64_t fileSize = main_.input.size();
      return CheckHeldBytes(FrameBytes(), uint64_t(std::max<int64_t>(0, fileSize)), limits_);
    }
    // 8-bit samples that are already the output row are decoded straight into it.
    direct_ = !tiled_ && bits_ == 8 && !inverted_ && !premultiplied_ && samplesPerPixel_ == keptChannels_ &&
              (layout_ == Layout::kGray || layout_ == Layout::kRgb) && size_t(lineBytes_) == outBytes_;
    pieceCount_ = (info_.height + pieceRows_ - 1) / pieceRows_;
    return CodecError::kNone;
  }

  uint64_t FrameBytes() const { return uint64_t{storedWidth_} * storedHeight_ * uint64_t(keptChannels_); }

  // Samples [0, count) of one decoded row, as 8-bit kept channels at `out` (channel `plane` on for a plane
  // of its own).
  void StoreRow(const uint8_t* row, uint8_t* out, uint32_t count, int plane) const {
    // A plane's row holds one sample a pixel, however many of the planes are kept.
    const int samples = separate_ ? 1 : samplesPerPixel_;
    const int channels = separate_ ? 1 : keptChannels_;
    const int k = keptChannels_;
    out += plane;
    const bool scaled = layout_ != Layout::kPalette || plane > 0;
    if (bits_ == 8 && !inverted_) {
      if (samples == k) {
        std::memcpy(out, row, size_t(count) * k);
        return;
      }
      for (uint32_t i = 0; i < count; ++i, out += k, row += samples) std::memcpy(out, row, channels);
      return;
    }
    if (bits_ == 16 && scaled) {
      for (uint32_t i = 0; i < count; ++i, out += k) {
        for (int c = 0; c < channels; ++c) {
          uint16_t value;
          std::memcpy(&value, row + (size_t(i) * samples + c) * 2, 2);
          uint8_t scaledValue = Scale16To8(value);
          out[c] = inverted_ && c + plane == 0 ? uint8_t(255 - scaledValue) : scaledValue;
        }
      }
      return;
    }
    if (bits_ == 1 && samples == 1 && k == 1) {
      // Bilevel pages (scans, faxes) are the large ones at this depth: a byte at a time.
      const uint8_t black = inverted_ ? 255 : 0, white = uint8_t(255 - black);
      const uint8_t zero = layout_ == Layout::kPalette ? 0 : black,
                    one = layout_ == Layout::kPalette ? 1 : white;
      for (uint32_t i = 0; i < count; ++i) out[i] = (row[i / 8] >> (7 - i % 8)) & 1 ? one : zero;
      return;
    }
    const uint32_t maximum = (1u << bits_) - 1;
    for (uint32_t i = 0; i < count; ++i, out += k) {
      for (int c = 0; c < channels; ++c) {
        uint32_t value = SampleAt(row, size_t(i) * samples + c, bits_);
        if (layout_ != Layout::kPalette || c + plane > 0) {
          value = bits_ == 8    ? value
                  : bits_ == 16 ? Scale16To8(value)
                                : (value * 255 + maximum / 2) / maximum;
          if (inverted_ && c + plane == 0) value = 255 - value;
        }
        out[c] = uint8_t(value);
      }
    }
  }

  // One row of kept channels to the output format.
  void ConvertRow(const uint8_t* in, uint8_t* out, std::vector<uint8_t>& scratch) const {
    const uint32_t width = info_.width;
    const int k = keptChannels_;
    switch (layout_) {
      case Layout::kGray:
      case Layout::kRgb:
        if (!premultiplied_) {
          if (in != out) std::memcpy(out, in, size_t(width) * k);
          break;
        }
        for (uint32_t x = 0; x < width; ++x, in += k, out += k) {
          uint8_t alpha = in[k - 1];
          for (int c = 0; c < k - 1; ++c) out[c] = Unpremultiply(in[c], alpha);
          out[k - 1] = alpha;
        }
        break;
      case Layout::kPalette:
        for (uint32_t x = 0; x < width; ++x, in += k) {
          std::memcpy(out, palette_.data() + size_t(in[0]) * 3, 3);
          out += 3;
          if (alpha_) *out++ = in[1];
        }
        break;
      case Layout::kCmyk: {
        if (!alpha_) {
          cmyk_.Convert(in, out, width);
          break;
        }
        scratch.resize(size_t(width) * 7);
        uint8_t* inks = scratch.data();
        uint8_t* converted = inks + size_t(width) * 4;
        for (uint32_t x = 0; x < width; ++x) std::memcpy(inks + size_t(x) * 4, in + size_t(x) * 5, 4);
        cmyk_.Convert(inks, converted, width);
        for (uint32_t x = 0; x < width; ++x, out += 4) {
          std::memcpy(out, converted + size_t(x) * 3, 3);
          out[3] = in[size_t(x) * 5 + 4];
        }
        break;
      }
      case Layout::kLibraryRgba:
        if (libraryGray_) {
          for (uint32_t x = 0; x < width; ++x, in += 4) *out++ = in[0];
          break;
        }
        for (uint32_t x = 0; x < width; ++x, in += 4) {
          uint8_t alpha = in[3];
          for (int c = 0; c < 3; ++c) *out++ = alpha_ ? Unpremultiply(in[c], alpha) : in[c];
          if (alpha_) *out++ = alpha;
        }
        break;
    }
  }

  // Whether unpacked rows are the output already, so they can be unpacked straight into it.
  bool UnpackedIsOutput() const {
    return (layout_ == Layout::kGray || layout_ == Layout::kRgb) && !premultiplied_;
  }

  // Decodes output rows [first, first + count) of a streamed page into `out` through `handle`. Rows of
  // strips may start anywhere after the handle's last row; tiles start at a row of tiles.
  CodecError DecodePiece(Handle& handle, uint32_t first, uint32_t count, uint8_t* out) const {
    TIFF* tiff = handle.tiff.get();
    const size_t keptRowBytes = size_t(storedWidth_) * keptChannels_;
    if (!tiled_) {
      if (!direct_) {
        handle.line.resize(size_t(lineBytes_));
        if (!UnpackedIsOutput()) handle.kept.resize(keptRowBytes);
      }
      for (uint32_t i = 0; i < count; ++i) {
        uint8_t* row = out + outBytes_ * i;
        if (direct_) {
          if (TIFFReadScanline(tiff, row, first + i, 0) < 0) return handle.Failure();
          continue;
        }
        if (TIFFReadScanline(tiff, handle.line.data(), first + i, 0) < 0) return handle.Failure();
        if (UnpackedIsOutput()) {
          StoreRow(handle.line.data(), row, storedWidth_, 0);
        } else {
          StoreRow(handle.line.data(), handle.kept.data(), storedWidth_, 0);
          ConvertRow(handle.kept.data(), row, handle.scratch);
        }
      }
      return CodecError::kNone;
    }
    if (handle.band.empty()) {
      if (CodecError error = handle.band.Allocate(keptRowBytes, std::min(tileHeight_, storedHeight_));
          error != CodecError::kNone)
        return error;
    }
    if (handle.tile.empty()) {
      if (CodecError error = handle.tile.Allocate(size_t(tileBytes_)); error != CodecError::kNone)
        return error;
    }
    for (uint32_t top = first; top < first + count; top += tileHeight_) {
      uint32_t rows = std::min(tileHeight_, first + count - top);
      for (int plane = 0; plane < planes_; ++plane) {
        for (uint32_t x = 0; x < storedWidth_; x += tileWidth_) {
          uint32_t index = TIFFComputeTile(tiff, x, top, 0, uint16_t(plane));
          if (TIFFReadEncodedTile(tiff, index, handle.tile.data(), tileBytes_) < 0) return handle.Failure();
          uint32_t columns = std::min(tileWidth_, storedWidth_ - x);
          for (uint32_t r = 0; r < rows; ++r) {
            StoreRow(handle.tile.data() + r * tileRowBytes_,
                     handle.band.data() + keptRowBytes * r + size_t(x) * keptChannels_, columns, plane);
          }
        }
      }
      for (uint32_t r = 0; r < rows; ++r) {
        ConvertRow(handle.band.data() + keptRowBytes * r, out + outBytes_ * (top - first + r),
                   handle.scratch);
      }
    }
    return CodecError::kNone;
  }

  // The stored row that output row `y` shows on a streamed page.
  uint32_t StoredRow(uint32_t y) const { return fromBottom_ ? info_.height - 1 - y : y; }
  // The stored piece handed out `order`th: from the last up on a page upside down.
  uint32_t StoredPiece(uint32_t order) const { return fromBottom_ ? pieceCount_ - 1 - order : order; }

  // One stored row to the output, reversed on a mirrored page.
  void CopyRow(const uint8_t* from, uint8_t* to) const {
    if (!mirrored_) {
      std::memcpy(to, from, outBytes_);
      return;
    }
    const size_t pixel = size_t(ChannelCount(info_.format));
    for (uint32_t x = 0; x < info_.width; ++x)
      std::memcpy(to + pixel * x, from + pixel * (info_.width - 1 - x), pixel);
  }

  CodecError ReadStreamed(uint8_t* rows, uint32_t rowCount) {
    if (!started_) {
      started_ = true;
      StartThreads();
    }
    // Upright strips are decoded straight into the rows asked for.
    if (threads_.empty() && !tiled_ && !fromBottom_) {
      CodecError error = DecodePiece(main_, nextRow_, rowCount, rows);
      if (error != CodecError::kNone) return error;
      if (mirrored_) {
        mirrorRow_.resize(outBytes_);
        for (uint32_t i = 0; i < rowCount; ++i) {
          uint8_t* row = rows + outBytes_ * i;
          std::memcpy(mirrorRow_.data(), row, outBytes_);
          CopyRow(mirrorRow_.data(), row);
        }
      }
      nextRow_ += rowCount;
      return CodecError::kNone;
    }
    // Otherwise a piece at a time: kept here, or from the threads' slots in the order they are handed out.
    while (rowCount > 0) {
      const uint32_t stored = StoredRow(nextRow_), piece = stored / pieceRows_;
      const uint32_t order = fromBottom_ ? pieceCount_ - 1 - piece : piece;
      const uint32_t first = piece * pieceRows_, count = std::min(pieceRows_, info_.height - first);
      const uint8_t* pieceRows = nullptr;
      if (threads_.empty()) {
        if (inlinePiece_.empty() || inlinePieceIndex_ != piece) {
          if (inlinePiece_.empty()) {
            if (CodecError error = inlinePiece_.Allocate(outBytes_, pieceRows_); error != CodecError::kNone)
              return error;
          }
          inlinePieceIndex_ = piece;
          if (CodecError error = DecodePiece(main_, first, count, inlinePiece_.data());
              error != CodecError::kNone)
            return error;
        }
        pieceRows = inlinePiece_.data();
      } else {
        Slot& slot = slots_[order % slots_.size()];
        {
          std::unique_lock lock(mutex_);
          changed_.wait(lock, [&] { return slot.piece == order; });
        }
        if (slot.error != CodecError::kNone) return slot.error;
        pieceRows = slot.rows.data();
      }
      // The piece's rows still to come, in the order they go out.
      const uint32_t left = fromBottom_ ? stored - first + 1 : first + count - stored;
      const uint32_t take = std::min(rowCount, left);
      for (uint32_t i = 0; i < take; ++i, ++nextRow_, rows += outBytes_)
        CopyRow(pieceRows + outBytes_ * (StoredRow(nextRow_) - first), rows);
      rowCount -= take;
      if (take == left && !threads_.empty()) {
        std::lock_guard lock(mutex_);
        ++piecesUsed_;
        changed_.notify_all();
      }
    }
    return CodecError::kNone;
  }

  // Starts the threads of a large streamed page. The caller then mostly waits for their pieces, so the first
  // of them stands in for it and the rest come from the process's budget; with fewer than two, or on any
  // failure to start, the page decodes on the caller's thread instead, since one thread decoding while the
  // caller waits is no faster than the caller decoding.
  void StartThreads() {
    if (outBytes_ * info_.height < kThreadedBytes) return;
    // Two pieces a thread are held at once, within kMostSlotBytes.
    const uint64_t pieceBytes = uint64_t{outBytes_} * pieceRows_;
    const uint64_t affordable = std::max<uint64_t>(1, kMostSlotBytes / (2 * pieceBytes));
    threadGrant_ = ThreadGrant(uint32_t(std::min<uint64_t>({kMaxThreads, pieceCount_, affordable})) - 1);
    const unsigned count = threadGrant_.count() + 1;
    if (count < 2) {
      threadGrant_.Release();
      return;
    }
    CodecError error = GuardedDecode([&] {
      slots_.resize(size_t(count) * 2);
      for (Slot& slot : slots_) {
        if (CodecError error = slot.rows.Allocate(outBytes_, pieceRows_); error != CodecError::kNone)
          return error;
      }
      for (unsigned i = 0; i < count; ++i)
        threads_.emplace_back([this, i, count] { DecodeOnThread(i, count); });
      return CodecError::kNone;
    });
    if (error != CodecError::kNone) StopThreads();
  }

  void StopThreads() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    for (std::thread& thread : threads_) thread.join();
    threads_.clear();
    slots_.clear();
    threadGrant_.Release();
  }

  // Thread `index` of `count` decodes the pieces handed out index, index + count, ... th through a handle of
  // its own, each into its slot once the piece that last held the slot has been read.
  void DecodeOnThread(unsigned index, unsigned count) {
    const uint32_t pieces = pieceCount_;
    std::unique_ptr<Handle> handle;
    CodecError error = GuardedDecode([&] {
      handle = std::make_unique<Handle>(source_);
      CodecError opened = OpenHandle(*handle, limits_);
      if (opened == CodecError::kNone && jpegToRgb_ &&
          !TIFFSetField(handle->tiff.get(), TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB)) {
        opened = CodecError::kCorrupt;
      }
      return opened;
    });
    for (uint32_t piece = index; piece < pieces; piece += count) {
      Slot& slot = slots_[piece % slots_.size()];
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return stopping_ || piece < piecesUsed_ + slots_.size(); });
        if (stopping_) return;
      }
      if (error == CodecError::kNone) {
        uint32_t first = StoredPiece(piece) * pieceRows_;
        error = GuardedDecode([&] {
          return DecodePiece(*handle, first, std::min(pieceRows_, info_.height - first), slot.rows.data());
        });
      }
      std::lock_guard lock(mutex_);
      slot.error = error;
      slot.piece = piece;
      changed_.notify_all();
      if (error != CodecError::kNone) return;
    }
  }

  CodecError ReadFromFrame(uint8_t* rows, uint32_t rowCount) {
    if (frame_.empty()) {
      // A large frame is taken only once every strip or tile has been decoded through once, keeping nothing,
      // so that a damaged page costs a strip, not a frame.
      const bool library = layout_ == Layout::kLibraryRgba;
      CodecError error = CodecError::kNone;
      if (HoldsMoreThanFree(FrameBytes(), limits_))
        error = library ? CheckWithLibrary() : DecodeSamples(false);
      if (error == CodecError::kNone) error = library ? DecodeWithLibrary() : DecodeSamples(true);
      if (error != CodecError::kNone) return error;
      gathered_.resize(size_t(info_.width) * keptChannels_);
    }
    for (uint32_t i = 0; i < rowCount; ++i, ++nextRow_) {
      GatherRow(nextRow_);
      ConvertRow(gathered_.data(), rows + i * outBytes_, scratch_);
    }
    return CodecError::kNone;
  }

  CodecError AllocateWholeFrame() {
    return frame_.Allocate(size_t(storedWidth_) * keptChannels_, storedHeight_);
  }

  // Decodes every strip or tile into the frame, or, unless `store`, only reads them through.
  CodecError DecodeSamples(bool store) {
    if (store) {
      if (CodecError error = AllocateWholeFrame(); error != CodecError::kNone) return error;
    }
    TIFF* tiff = main_.tiff.get();
    const size_t keptRowBytes = size_t(storedWidth_) * keptChannels_;
    if (tiled_) {
      FrameBuffer tile;
      if (CodecError error = tile.Allocate(size_t(tileBytes_)); error != CodecError::kNone) return error;
      for (int plane = 0; plane < planes_; ++plane) {
        for (uint32_t y = 0; y < storedHeight_; y += tileHeight_) {
          for (uint32_t x = 0; x < storedWidth_; x += tileWidth_) {
            uint32_t index = TIFFComputeTile(tiff, x, y, 0, uint16_t(plane));
            if (TIFFReadEncodedTile(tiff, index, tile.data(), tileBytes_) < 0) return main_.Failure();
            uint32_t rows = store ? std::min(tileHeight_, storedHeight_ - y) : 0;
            uint32_t columns = std::min(tileWidth_, storedWidth_ - x);
            for (uint32_t r = 0; r < rows; ++r) {
              StoreRow(tile.data() + r * tileRowBytes_,
                       frame_.data() + keptRowBytes * (y + r) + size_t(x) * keptChannels_, columns, plane);
            }
          }
        }
      }
      return CodecError::kNone;
    }
    std::vector<uint8_t> line(static_cast<size_t>(lineBytes_));
    // Plane by plane, so that each strip is decoded once, front to back.
    for (int plane = 0; plane < planes_; ++plane) {
      for (uint32_t y = 0; y < storedHeight_; ++y) {
        if (TIFFReadScanline(tiff, line.data(), y, uint16_t(plane)) < 0) return main_.Failure();
        if (store) StoreRow(line.data(), frame_.data() + keptRowBytes * y, storedWidth_, plane);
      }
    }
    return CodecError::kNone;
  }

  // Reads every strip or tile through libtiff's RGBA conversion into room for one, keeping nothing; a page
  // whose strips are too large to hold one is not read ahead (its frame is held to the file's size alone).
  CodecError CheckWithLibrary() {
    TIFF* tiff = main_.tiff.get();
    uint32_t width = 0, height = 0;
    const bool tiled = TIFFIsTiled(tiff) != 0;
    if (tiled) {
      if (!TIFFGetField(tiff, TIFFTAG_TILEWIDTH, &width) || !TIFFGetField(tiff, TIFFTAG_TILELENGTH, &height))
        return CodecError::kCorrupt;
    } else {
      width = storedWidth_;
      TIFFGetFieldDefaulted(tiff, TIFFTAG_ROWSPERSTRIP, &height);
      height = std::clamp<uint32_t>(height, 1, storedHeight_);
    }
    if (width == 0 || height == 0) return CodecError::kCorrupt;
    if (HoldsMoreThanFree(uint64_t{width} * height * 4, limits_)) return CodecError::kNone;
    FrameBuffer piece;
    if (CodecError error = piece.Allocate(size_t(width) * 4, height); error != CodecError::kNone)
      return error;
    auto* raster = reinterpret_cast<uint32_t*>(piece.data());
    for (uint32_t y = 0; y < storedHeight_; y += height) {
      if (!tiled) {
        if (!TIFFReadRGBAStrip(tiff, y, raster)) return main_.Failure();
        continue;
      }
      for (uint32_t x = 0; x < storedWidth_; x += width) {
        if (!TIFFReadRGBATile(tiff, x, y, raster)) return main_.Failure();
      }
    }
    return CodecError::kNone;
  }

  CodecError DecodeWithLibrary() {
    if (CodecError error = AllocateWholeFrame(); error != CodecError::kNone) return error;
    TIFFRGBAImage image{};
    char message[1024] = {};
    if (!TIFFRGBAImageBegin(&image, main_.tiff.get(), 0, message)) return CodecError::kUnsupported;
    // Rows come out as stored; the orientation is applied here, with the transposing ones libtiff lacks.
    image.req_orientation = ORIENTATION_TOPLEFT;
    image.orientation = ORIENTATION_TOPLEFT;
    bool libraryAlpha = image.alpha != 0;
    int ok =
        TIFFRGBAImageGet(&image, reinterpret_cast<uint32_t*>(frame_.data()), storedWidth_, storedHeight_);
    TIFFRGBAImageEnd(&image);
    if (!ok) return main_.Failure();
    if (libraryAlpha != alpha_) return CodecError::kCorrupt;
    // The raster holds one packed word a pixel, red in the low byte; spread it into bytes in that order.
    for (size_t i = 0, count = size_t(storedWidth_) * storedHeight_; i < count; ++i) {
      uint32_t word;
      std::memcpy(&word, frame_.data() + i * 4, 4);
      uint8_t* pixel = frame_.data() + i * 4;
      pixel[0] = uint8_t(TIFFGetR(word));
      pixel[1] = uint8_t(TIFFGetG(word));
      pixel[2] = uint8_t(TIFFGetB(word));
      pixel[3] = uint8_t(TIFFGetA(word));
    }
    return CodecError::kNone;
  }

  // Copies output row `y` out of the stored frame, turned by the orientation, into gathered_.
  void GatherRow(uint32_t y) {
    const int k = keptChannels_;
    const uint32_t width = info_.width;
    const uint32_t lastColumn = storedWidth_ - 1, lastRow = storedHeight_ - 1;
    const uint8_t* frame = frame_.data();
    if (orientation_ == ORIENTATION_TOPLEFT) {
      std::memcpy(gathered_.data(), frame + size_t(y) * storedWidth_ * k, size_t(width) * k);
      return;
    }
    for (uint32_t x = 0; x < width; ++x) {
      uint32_t sx = x, sy = y;
      switch (orientation_) {
        case ORIENTATION_TOPRIGHT: sx = lastColumn - x; break;
        case ORIENTATION_BOTRIGHT: sx = lastColumn - x, sy = lastRow - y; break;
        case ORIENTATION_BOTLEFT: sy = lastRow - y; break;
        case ORIENTATION_LEFTTOP: sx = y, sy = x; break;
        case ORIENTATION_RIGHTTOP: sx = y, sy = lastRow - x; break;
        case ORIENTATION_RIGHTBOT: sx = lastColumn - y, sy = lastRow - x; break;
        case ORIENTATION_LEFTBOT: sx = lastColumn - y, sy = x; break;
        default: break;
      }
      std::memcpy(gathered_.data() + size_t(x) * k, frame + (size_t(sy) * storedWidth_ + sx) * k, k);
    }
  }

  // A piece of a streamed page decoded by one of the threads; `piece` says which, once it is ready.
  struct Slot {
    FrameBuffer rows;
    uint32_t piece = UINT32_MAX;
    CodecError error = CodecError::kNone;
  };

  Source source_;
  DecodeLimits limits_;
  Handle main_;
  uint32_t storedWidth_ = 0, storedHeight_ = 0;
  uint16_t orientation_ = ORIENTATION_TOPLEFT;
  uint16_t bits_ = 1, samplesPerPixel_ = 1, planar_ = PLANARCONFIG_CONTIG, compression_ = COMPRESSION_NONE;
  Layout layout_ = Layout::kGray;
  int keptChannels_ = 0, planes_ = 1;
  bool separate_ = false;
  bool alpha_ = false, premultiplied_ = false, inverted_ = false, libraryGray_ = false, jpegToRgb_ = false;
  std::vector<uint8_t> palette_;
  std::vector<uint8_t> cmykProfile_;
  CmykConverter cmyk_;
  size_t outBytes_ = 0;

  bool tiled_ = false;
  uint32_t tileWidth_ = 0, tileHeight_ = 0, rowsPerStrip_ = 1;
  tmsize_t tileBytes_ = 0, tileRowBytes_ = 0, lineBytes_ = 0;

  bool streamed_ = false, direct_ = false, started_ = false;
  bool mirrored_ = false, fromBottom_ = false;  // a streamed page's orientation
  uint32_t pieceRows_ = kPieceRows, pieceCount_ = 0;
  std::vector<uint8_t> mirrorRow_;
  FrameBuffer inlinePiece_;
  uint32_t inlinePieceIndex_ = 0;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Slot> slots_;
  ThreadGrant threadGrant_;
  std::vector<std::thread> threads_;
  uint32_t piecesUsed_ = 0;  // pieces read to their end, in order
  bool stopping_ = false;

  FrameBuffer frame_;
  std::vector<uint8_t> gathered_, scratch_;
  uint32_t nextRow_ = 0;
  CodecError error_ = CodecError::kNone;
};

}  // namespace

CodecError OpenTiff(const Source& source, const DecoderOptions& options,
                    std::unique_ptr<ImageDecoder>& decoder) {
  return OpenAs<TiffDecoder>(decoder, source, options.limits);
}

}  // namespace codecs
