// TIFF decoder over libtiff: the first page at 8 bits a sample, turned the way its Orientation tag says.
//
// Grey, RGB, palette and CMYK pages of 1 to 16 bits are unpacked here from libtiff's decoded strips or tiles,
// which keeps grey pages grey and lets CMYK go through the page's own profile. Every other kind libtiff knows
// (YCbCr not held in JPEG, LogLuv, CIE L*a*b* ...) goes through libtiff's own RGBA conversion.
#include <tiffio.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "cmyk.h"
#include "decoders.h"

namespace codecs {

namespace {

// libtiff may allocate at most this much at once; larger strips or tiles are refused, never attempted.
constexpr tmsize_t kMaxLibraryAllocation = tmsize_t{256} << 20;

struct TiffInput {
  explicit TiffInput(const Source& file) : source(file), size(file.Size()) {}
  TiffInput(const TiffInput&) = delete;
  TiffInput& operator=(const TiffInput&) = delete;
  Source source;
  int64_t size;
  uint64_t position = 0;
  bool ranOut = false;  // a read wanted bytes past the end of the file
  bool readFailed = false;
};

tmsize_t ReadProc(thandle_t handle, void* buffer, tmsize_t length) {
  auto* input = static_cast<TiffInput*>(handle);
  if (length < 0) return -1;
  int64_t got = input->source.ReadAt(input->position, buffer, static_cast<size_t>(length));
  if (got < 0) {
    input->readFailed = true;
    return -1;
  }
  if (got < length) input->ranOut = true;
  input->position += static_cast<uint64_t>(got);
  return static_cast<tmsize_t>(got);
}

tmsize_t WriteProc(thandle_t, void*, tmsize_t) { return -1; }

toff_t SeekProc(thandle_t handle, toff_t offset, int whence) {
  auto* input = static_cast<TiffInput*>(handle);
  uint64_t base = whence == SEEK_CUR ? input->position : whence == SEEK_END ? uint64_t(input->size) : 0;
  if (whence != SEEK_SET && whence != SEEK_CUR && whence != SEEK_END) return static_cast<toff_t>(-1);
  input->position = base + offset;
  return input->position;
}

int CloseProc(thandle_t) { return 0; }
toff_t SizeProc(thandle_t handle) { return static_cast<toff_t>(static_cast<TiffInput*>(handle)->size); }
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
  explicit TiffDecoder(const Source& source) : input_(source) {}

  CodecError Open() {
    if (input_.size < 0) return CodecError::kIo;
    std::unique_ptr<TIFFOpenOptions, OptionsFreer> options(TIFFOpenOptionsAlloc());
    if (!options) return CodecError::kOutOfMemory;
    TIFFOpenOptionsSetErrorHandlerExtR(options.get(), IgnoreMessage, nullptr);
    TIFFOpenOptionsSetWarningHandlerExtR(options.get(), IgnoreMessage, nullptr);
    TIFFOpenOptionsSetMaxSingleMemAlloc(options.get(), kMaxLibraryAllocation);
    // "m": no memory mapping, every read goes through the source.
    tiff_.reset(TIFFClientOpenExt("tiff", "rm", &input_, ReadProc, WriteProc, SeekProc, CloseProc, SizeProc,
                                  MapProc, UnmapProc, options.get()));
    if (!tiff_) return LibraryFailure();

    uint32_t width = 0, height = 0;
    if (!TIFFGetField(tiff_.get(), TIFFTAG_IMAGEWIDTH, &width) ||
        !TIFFGetField(tiff_.get(), TIFFTAG_IMAGELENGTH, &height) || width == 0 || height == 0) {
      return CodecError::kCorrupt;
    }
    if (uint64_t{width} * height > kMaxFramePixels) return CodecError::kTooLarge;
    storedWidth_ = width;
    storedHeight_ = height;

    uint16_t orientation = ORIENTATION_TOPLEFT;
    TIFFGetFieldDefaulted(tiff_.get(), TIFFTAG_ORIENTATION, &orientation);
    orientation_ = orientation >= 1 && orientation <= 8 ? orientation : ORIENTATION_TOPLEFT;
    bool transposed = orientation_ >= ORIENTATION_LEFTTOP;
    info_.width = transposed ? height : width;
    info_.height = transposed ? width : height;

    CodecError error = ChooseLayout();
    if (error != CodecError::kNone) return error;

    uint32_t iccLength = 0;
    void* icc = nullptr;
    if (TIFFGetField(tiff_.get(), TIFFTAG_ICCPROFILE, &iccLength, &icc) && icc != nullptr && iccLength > 0) {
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
    return CodecError::kNone;
  }

  CodecError ReadRows(uint8_t* rows, uint32_t rowCount) override {
    if (error_ != CodecError::kNone) return error_;
    if (rowCount > info_.height - nextRow_) return error_ = CodecError::kCorrupt;
    if (!decoded_) {
      error_ = layout_ == Layout::kLibraryRgba ? DecodeWithLibrary() : DecodeSamples();
      if (error_ != CodecError::kNone) {
        stored_ = {};
        return error_;
      }
      decoded_ = true;
    }
    const size_t outBytes = size_t(info_.width) * ChannelCount(info_.format);
    for (uint32_t i = 0; i < rowCount; ++i, ++nextRow_) {
      GatherRow(nextRow_);
      ConvertRow(rows + i * outBytes);
    }
    return CodecError::kNone;
  }

 private:
  CodecError LibraryFailure() const {
    if (input_.readFailed) return CodecError::kIo;
    return input_.ranOut ? CodecError::kTruncated : CodecError::kCorrupt;
  }

  CodecError ChooseLayout() {
    TIFF* tiff = tiff_.get();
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
    return CodecError::kNone;
  }

  CodecError ReadColourMap() {
    uint16_t *red = nullptr, *green = nullptr, *blue = nullptr;
    if (!TIFFGetField(tiff_.get(), TIFFTAG_COLORMAP, &red, &green, &blue) || !red || !green || !blue) {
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

  CodecError Allocate() {
    try {
      stored_.resize(size_t(storedWidth_) * storedHeight_ * keptChannels_);
      gathered_.resize(size_t(info_.width) * keptChannels_);
      if (layout_ == Layout::kCmyk && alpha_) {
        inks_.resize(size_t(info_.width) * 4);
        converted_.resize(size_t(info_.width) * 3);
      }
    } catch (const std::bad_alloc&) {
      return CodecError::kOutOfMemory;
    }
    return CodecError::kNone;
  }

  // Puts samples [0, count) of one decoded row into the stored picture at row `y`, columns from `x`.
  void StoreRow(const uint8_t* row, uint32_t y, uint32_t x, uint32_t count, int plane) {
    const int samples = planar_ == PLANARCONFIG_SEPARATE ? 1 : samplesPerPixel_;
    const int channels = planar_ == PLANARCONFIG_SEPARATE ? 1 : keptChannels_;
    const uint32_t maximum = (1u << bits_) - 1;
    uint8_t* out = stored_.data() + (size_t(y) * storedWidth_ + x) * keptChannels_ + plane;
    for (uint32_t i = 0; i < count; ++i, out += keptChannels_) {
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

  CodecError DecodeSamples() {
    CodecError error = Allocate();
    if (error != CodecError::kNone) return error;
    TIFF* tiff = tiff_.get();
    const int planes = planar_ == PLANARCONFIG_SEPARATE ? keptChannels_ : 1;
    const uint64_t samplesInRow = planar_ == PLANARCONFIG_SEPARATE ? 1 : samplesPerPixel_;
    if (TIFFIsTiled(tiff)) {
      uint32_t tileWidth = 0, tileHeight = 0;
      if (!TIFFGetField(tiff, TIFFTAG_TILEWIDTH, &tileWidth) ||
          !TIFFGetField(tiff, TIFFTAG_TILELENGTH, &tileHeight) || tileWidth == 0 || tileHeight == 0) {
        return CodecError::kCorrupt;
      }
      tmsize_t tileBytes = TIFFTileSize(tiff);
      tmsize_t tileRowBytes = TIFFTileRowSize(tiff);
      if (tileBytes <= 0 || tileRowBytes <= 0) return CodecError::kCorrupt;
      if (tileBytes > kMaxLibraryAllocation) return CodecError::kTooLarge;
      if (uint64_t(tileRowBytes) * 8 < uint64_t{tileWidth} * samplesInRow * bits_ ||
          uint64_t(tileRowBytes) * tileHeight > uint64_t(tileBytes)) {
        return CodecError::kCorrupt;
      }
      std::vector<uint8_t> tile(static_cast<size_t>(tileBytes));
      for (int plane = 0; plane < planes; ++plane) {
        for (uint32_t y = 0; y < storedHeight_; y += tileHeight) {
          for (uint32_t x = 0; x < storedWidth_; x += tileWidth) {
            uint32_t index = TIFFComputeTile(tiff, x, y, 0, uint16_t(plane));
            if (TIFFReadEncodedTile(tiff, index, tile.data(), tileBytes) < 0) return LibraryFailure();
            uint32_t rows = std::min(tileHeight, storedHeight_ - y);
            uint32_t columns = std::min(tileWidth, storedWidth_ - x);
            for (uint32_t r = 0; r < rows; ++r)
              StoreRow(tile.data() + r * tileRowBytes, y + r, x, columns, plane);
          }
        }
      }
      return CodecError::kNone;
    }
    tmsize_t lineBytes = TIFFScanlineSize(tiff);
    if (lineBytes <= 0) return CodecError::kCorrupt;
    if (uint64_t(lineBytes) * 8 < uint64_t{storedWidth_} * samplesInRow * bits_) return CodecError::kCorrupt;
    std::vector<uint8_t> line(static_cast<size_t>(lineBytes));
    // Plane by plane, so that each strip is decoded once, front to back.
    for (int plane = 0; plane < planes; ++plane) {
      for (uint32_t y = 0; y < storedHeight_; ++y) {
        if (TIFFReadScanline(tiff, line.data(), y, uint16_t(plane)) < 0) return LibraryFailure();
        StoreRow(line.data(), y, 0, storedWidth_, plane);
      }
    }
    return CodecError::kNone;
  }

  CodecError DecodeWithLibrary() {
    CodecError error = Allocate();
    if (error != CodecError::kNone) return error;
    TIFFRGBAImage image{};
    char message[1024] = {};
    if (!TIFFRGBAImageBegin(&image, tiff_.get(), 0, message)) return CodecError::kUnsupported;
    // Rows come out as stored; the orientation is applied here, with the transposing ones libtiff lacks.
    image.req_orientation = ORIENTATION_TOPLEFT;
    image.orientation = ORIENTATION_TOPLEFT;
    bool libraryAlpha = image.alpha != 0;
    int ok =
        TIFFRGBAImageGet(&image, reinterpret_cast<uint32_t*>(stored_.data()), storedWidth_, storedHeight_);
    TIFFRGBAImageEnd(&image);
    if (!ok) return LibraryFailure();
    if (libraryAlpha != alpha_) return CodecError::kCorrupt;
    // The raster holds one packed word a pixel, red in the low byte; spread it into bytes in that order.
    for (size_t i = 0, count = size_t(storedWidth_) * storedHeight_; i < count; ++i) {
      uint32_t word;
      std::memcpy(&word, stored_.data() + i * 4, 4);
      uint8_t* pixel = stored_.data() + i * 4;
      pixel[0] = uint8_t(TIFFGetR(word));
      pixel[1] = uint8_t(TIFFGetG(word));
      pixel[2] = uint8_t(TIFFGetB(word));
      pixel[3] = uint8_t(TIFFGetA(word));
    }
    return CodecError::kNone;
  }

  // Copies output row `y` out of the stored picture, turned by the orientation, into gathered_.
  void GatherRow(uint32_t y) {
    const int k = keptChannels_;
    const uint32_t width = info_.width;
    const uint32_t lastColumn = storedWidth_ - 1, lastRow = storedHeight_ - 1;
    if (orientation_ == ORIENTATION_TOPLEFT) {
      std::memcpy(gathered_.data(), stored_.data() + size_t(y) * storedWidth_ * k, size_t(width) * k);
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
      std::memcpy(gathered_.data() + size_t(x) * k, stored_.data() + (size_t(sy) * storedWidth_ + sx) * k, k);
    }
  }

  void ConvertRow(uint8_t* out) {
    const uint32_t width = info_.width;
    const uint8_t* in = gathered_.data();
    const int k = keptChannels_;
    switch (layout_) {
      case Layout::kGray:
      case Layout::kRgb:
        for (uint32_t x = 0; x < width; ++x, in += k, out += k) {
          uint8_t alpha = alpha_ ? in[k - 1] : 255;
          for (int c = 0; c < k; ++c)
            out[c] = premultiplied_ && c < k - 1 ? Unpremultiply(in[c], alpha) : in[c];
        }
        break;
      case Layout::kPalette:
        for (uint32_t x = 0; x < width; ++x, in += k) {
          std::memcpy(out, palette_.data() + size_t(in[0]) * 3, 3);
          out += 3;
          if (alpha_) *out++ = in[1];
        }
        break;
      case Layout::kCmyk:
        if (!alpha_) {
          cmyk_.Convert(in, out, width);
          break;
        }
        for (uint32_t x = 0; x < width; ++x) std::memcpy(inks_.data() + size_t(x) * 4, in + size_t(x) * 5, 4);
        cmyk_.Convert(inks_.data(), converted_.data(), width);
        for (uint32_t x = 0; x < width; ++x, out += 4) {
          std::memcpy(out, converted_.data() + size_t(x) * 3, 3);
          out[3] = in[size_t(x) * 5 + 4];
        }
        break;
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

  TiffInput input_;
  std::unique_ptr<TIFF, TiffCloser> tiff_;
  uint32_t storedWidth_ = 0, storedHeight_ = 0;
  uint16_t orientation_ = ORIENTATION_TOPLEFT;
  uint16_t bits_ = 1, samplesPerPixel_ = 1, planar_ = PLANARCONFIG_CONTIG, compression_ = COMPRESSION_NONE;
  Layout layout_ = Layout::kGray;
  int keptChannels_ = 0;
  bool alpha_ = false, premultiplied_ = false, inverted_ = false, libraryGray_ = false;
  std::vector<uint8_t> palette_;
  std::vector<uint8_t> cmykProfile_;
  CmykConverter cmyk_;
  std::vector<uint8_t> stored_, gathered_, inks_, converted_;
  bool decoded_ = false;
  uint32_t nextRow_ = 0;
  CodecError error_ = CodecError::kNone;
};

}  // namespace

bool SniffTiff(std::span<const uint8_t> head) {
  if (head.size() < 4) return false;
  bool little = head[0] == 'I' && head[1] == 'I' && (head[2] == 42 || head[2] == 43) && head[3] == 0;
  bool big = head[0] == 'M' && head[1] == 'M' && head[2] == 0 && (head[3] == 42 || head[3] == 43);
  return little || big;
}

CodecError OpenTiff(const Source& source, std::unique_ptr<ImageDecoder>& decoder) {
  auto tiff = std::make_unique<TiffDecoder>(source);
  CodecError error = tiff->Open();
  if (error == CodecError::kNone) decoder = std::move(tiff);
  return error;
}

}  // namespace codecs
