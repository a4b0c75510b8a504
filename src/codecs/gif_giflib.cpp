// GIF decoder over giflib: the first frame, placed on the logical screen as a viewer shows it before
// animating.
//
// The screen outside the frame is transparent, so it turns white once the JPEG writer composites it; the
// background colour index is ignored, as viewers ignore it. A first frame that reaches past the screen grows
// the screen to hold it rather than being clipped, which is also what viewers do with a first frame.
#include <gif_lib.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <new>

#include "decoders.h"

namespace codecs {

namespace {

constexpr int kNoTransparency = -1;
constexpr int kGraphicsControlLength = 4;

// giflib reads through this. It remembers the last byte, so that the LZW code size, which giflib takes
// without checking, can be checked here, and whether the file ran out, which giflib does not tell apart from
// bad data.
struct GifInput {
  explicit GifInput(const Source& file) : source(file), reader(source) {}
  GifInput(const GifInput&) = delete;
  GifInput& operator=(const GifInput&) = delete;
  Source source;
  SourceReader reader;
  uint8_t lastByte = 0;
  bool ranOut = false;
};

int ReadGifBytes(GifFileType* gif, GifByteType* buffer, int length) {
  auto* input = static_cast<GifInput*>(gif->UserData);
  if (length <= 0) return 0;
  size_t got = input->reader.Read(buffer, static_cast<size_t>(length));
  if (got > 0) input->lastByte = buffer[got - 1];
  if (got < static_cast<size_t>(length)) input->ranOut = true;
  return static_cast<int>(got);
}

struct GifCloser {
  void operator()(GifFileType* gif) const {
    int ignored = 0;
    DGifCloseFile(gif, &ignored);
  }
};
using GifHandle = std::unique_ptr<GifFileType, GifCloser>;

CodecError MapGifError(int error, const GifInput& input) {
  if (input.reader.failed()) return CodecError::kIo;
  if (input.ranOut) return CodecError::kTruncated;
  switch (error) {
    case D_GIF_ERR_NOT_ENOUGH_MEM: return CodecError::kOutOfMemory;
    case D_GIF_ERR_NOT_GIF_FILE: return CodecError::kUnknownFormat;
    default: return CodecError::kCorrupt;
  }
}

struct Rgba {
  uint8_t r = 0, g = 0, b = 0, a = 255;
};

class GifDecoder final : public ImageDecoder {
 public:
  explicit GifDecoder(const Source& source) : input_(source) {}

  CodecError Open() {
    int error = 0;
    gif_.reset(DGifOpen(&input_, ReadGifBytes, &error));
    if (!gif_) return MapGifError(error, input_);
    int transparent = kNoTransparency;
    for (;;) {
      GifRecordType record = UNDEFINED_RECORD_TYPE;
      if (DGifGetRecordType(gif_.get(), &record) == GIF_ERROR) return Fail();
      if (record == TERMINATE_RECORD_TYPE) return CodecError::kCorrupt;  // no image at all
      if (record == EXTENSION_RECORD_TYPE) {
        CodecError error = ReadExtension(transparent);
        if (error != CodecError::kNone) return error;
        continue;
      }
      if (record != IMAGE_DESC_RECORD_TYPE) return CodecError::kCorrupt;
      if (DGifGetImageDesc(gif_.get()) == GIF_ERROR) return Fail();
      break;
    }
    // The image descriptor's last byte is the LZW minimum code size; 0 leaves no room for any colour.
    if (input_.lastByte == 0) return CodecError::kCorrupt;
    const GifImageDesc& frame = gif_->Image;
    if (frame.Width <= 0 || frame.Height <= 0 || frame.Left < 0 || frame.Top < 0) return CodecError::kCorrupt;
    if (uint64_t(frame.Width) * uint64_t(frame.Height) > kMaxFramePixels) return CodecError::kTooLarge;

    const ColorMapObject* colours = frame.ColorMap != nullptr ? frame.ColorMap : gif_->SColorMap;
    if (colours == nullptr || colours->Colors == nullptr) return CodecError::kCorrupt;
    // Indices past the table's end show black, as viewers draw them.
    int colourCount = std::min(colours->ColorCount, 256);
    for (int i = 0; i < colourCount; ++i) {
      palette_[i] = Rgba{colours->Colors[i].Red, colours->Colors[i].Green, colours->Colors[i].Blue, 255};
    }
    if (transparent != kNoTransparency) palette_[transparent].a = 0;

    uint32_t width =
        std::max<uint32_t>(uint32_t(std::max(gif_->SWidth, 0)), uint32_t(frame.Left + frame.Width));
    uint32_t height =
        std::max<uint32_t>(uint32_t(std::max(gif_->SHeight, 0)), uint32_t(frame.Top + frame.Height));
    bool coversScreen = frame.Left == 0 && frame.Top == 0 && uint32_t(frame.Width) == width &&
                        uint32_t(frame.Height) == height;
    info_.width = width;
    info_.height = height;
    info_.format = transparent != kNoTransparency || !coversScreen ? PixelFormat::kRgba8 : PixelFormat::kRgb8;
    return CodecError::kNone;
  }

  CodecError ReadRows(uint8_t* rows, uint32_t rowCount) override {
    if (error_ != CodecError::kNone) return error_;
    if (rowCount > info_.height - nextRow_) return error_ = CodecError::kCorrupt;
    if (indices_.empty()) {
      error_ = DecodeFrame();
      if (error_ != CodecError::kNone) return error_;
    }
    const int channels = ChannelCount(info_.format);
    const GifImageDesc& frame = gif_->Image;
    for (uint32_t i = 0; i < rowCount; ++i, ++nextRow_) {
      uint8_t* out = rows + size_t(i) * info_.width * channels;
      // Outside the frame everything is transparent (and only then is the format RGBA).
      std::memset(out, 0, size_t(info_.width) * channels);
      int frameRow = int(nextRow_) - frame.Top;
      if (frameRow < 0 || frameRow >= frame.Height) continue;
      const uint8_t* index = indices_.data() + size_t(frameRow) * frame.Width;
      uint8_t* pixel = out + size_t(frame.Left) * channels;
      for (int x = 0; x < frame.Width; ++x, pixel += channels) {
        const Rgba& colour = palette_[index[x]];
        pixel[0] = colour.r;
        pixel[1] = colour.g;
        pixel[2] = colour.b;
        if (channels == 4) pixel[3] = colour.a;
      }
    }
    return CodecError::kNone;
  }

 private:
  CodecError Fail() const { return MapGifError(gif_->Error, input_); }

  CodecError ReadExtension(int& transparent) {
    int code = 0;
    GifByteType* block = nullptr;
    if (DGifGetExtension(gif_.get(), &code, &block) == GIF_ERROR) return Fail();
    // A later control block before the image replaces an earlier one.
    if (code == GRAPHICS_EXT_FUNC_CODE && block != nullptr && block[0] >= kGraphicsControlLength) {
      transparent = (block[1] & 0x01) != 0 ? block[4] : kNoTransparency;
    }
    while (block != nullptr) {
      if (DGifGetExtensionNext(gif_.get(), &block) == GIF_ERROR) return Fail();
    }
    return CodecError::kNone;
  }

  // The whole frame is read before any row goes out, so a damaged file never yields a partial picture.
  CodecError DecodeFrame() {
    const GifImageDesc& frame = gif_->Image;
    try {
      indices_.resize(size_t(frame.Width) * size_t(frame.Height));
    } catch (const std::bad_alloc&) {
      return CodecError::kOutOfMemory;
    }
    constexpr std::array kPassStart = {0, 4, 2, 1};
    constexpr std::array kPassStep = {8, 8, 4, 2};
    const int passes = frame.Interlace ? 4 : 1;
    for (int pass = 0; pass < passes; ++pass) {
      int start = frame.Interlace ? kPassStart[pass] : 0;
      int step = frame.Interlace ? kPassStep[pass] : 1;
      for (int y = start; y < frame.Height; y += step) {
        if (DGifGetLine(gif_.get(), indices_.data() + size_t(y) * frame.Width, frame.Width) == GIF_ERROR) {
          return Fail();
        }
      }
    }
    return CodecError::kNone;
  }

  GifInput input_;
  GifHandle gif_;
  std::array<Rgba, 256> palette_{};
  std::vector<uint8_t> indices_;
  uint32_t nextRow_ = 0;
  CodecError error_ = CodecError::kNone;
};

}  // namespace

bool SniffGif(std::span<const uint8_t> head) {
  return head.size() >= 6 &&
         (std::memcmp(head.data(), "GIF87a", 6) == 0 || std::memcmp(head.data(), "GIF89a", 6) == 0);
}

CodecError OpenGif(const Source& source, std::unique_ptr<ImageDecoder>& decoder) {
  auto gif = std::make_unique<GifDecoder>(source);
  CodecError error = gif->Open();
  if (error == CodecError::kNone) decoder = std::move(gif);
  return error;
}

}  // namespace codecs
