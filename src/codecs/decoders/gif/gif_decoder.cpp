// GIF decoder over giflib: the first frame, placed on the logical screen as a viewer shows it before
// animating.
//
// The screen outside the frame is transparent, so it turns white once the JPEG writer composites it; the
// background colour index is ignored, as viewers ignore it. A first frame that reaches past the screen grows
// the screen to hold it rather than being clipped, which is also what viewers do with a first frame.
#include "gif_decoder.h"

#include <gif_lib.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <new>
#include <vector>

#include "decoders.h"
#include "frame_buffer.h"
#include "gif_lzw.h"

namespace codecs {

namespace {

constexpr int kNoTransparency = -1;
constexpr int kGraphicsControlLength = 4;
// No LZW code stands for more pixels than the code table has entries.
constexpr uint64_t kMaxPixelsPerCode = 4096;

// Interlaced frames store every eighth row from the top, then the rows between them in three more passes.
constexpr std::array kPassStart = {0, 4, 2, 1};
constexpr std::array kPassStep = {8, 8, 4, 2};

// Where row `y` of an interlaced frame of `height` rows comes in the order the file stores the rows.
uint32_t InterlacedPosition(uint32_t y, uint32_t height) {
  uint32_t before = 0;
  for (size_t pass = 0; pass < kPassStart.size(); ++pass) {
    uint32_t start = kPassStart[pass], step = kPassStep[pass];
    if (y >= start && (y - start) % step == 0) return before + (y - start) / step;
    if (height > start) before += (height - start + step - 1) / step;
  }
  return before;
}

// giflib reads through this. It remembers the last byte, so that the LZW code size, which giflib takes
// without checking, can be checked here; the reader tells whether the file ran out, which giflib does not
// tell apart from bad data. giflib refuses code sizes above 8, which other readers take (their roots past
// 255 cut to a byte); it is shown 8 in their stead, as it only reads the frame's blocks, and the frame's own
// LZW decoding takes the size the file gives.
struct GifInput {
  explicit GifInput(const Source& file) : source(file), size(file.Size()) {}

  // giflib asks for a byte or a sub-block (at most 255 bytes) at a time, so the file is read ahead in large
  // pieces: a system call a piece rather than two a sub-block. What each request gets, and what a failed or
  // short read reports, is what one read of exactly that request would give.
  size_t Read(uint8_t* out, size_t length);

  Source source;
  int64_t size;  // as it was when the input was made; -1 when it could not be had
  uint64_t position = 0;
  bool failed = false;  // a read failed
  bool ranOut = false;  // a read wanted bytes past the end of the file
  std::vector<uint8_t> ahead;
  uint64_t aheadAt = 0;  // where in the file ahead[0] lies
  uint8_t lastByte = 0;
  uint64_t codeSizeAt = UINT64_MAX;  // where the frame's code size is, once known
};

constexpr size_t kReadAheadBytes = 64 * 1024;

size_t GifInput::Read(uint8_t* out, size_t length) {
  if (position < aheadAt || position - aheadAt + length > ahead.size()) {
    // No exception may cross giflib, which would leak its handle: without room for a piece, or where the
    // piece reaches a part of the file that cannot be read although the request does not, read just the
    // request.
    int64_t got = -1;
    try {
      ahead.resize(std::max(kReadAheadBytes, length));
      got = source.ReadAt(position, ahead.data(), ahead.size());
    } catch (const std::bad_alloc&) {
    }
    if (got < 0) {
      ahead.clear();
      got = source.ReadAt(position, out, length);
      if (got < 0) {
        failed = true;
        return 0;
      }
      if (size_t(got) < length) ranOut = true;
      position += uint64_t(got);
      return size_t(got);
    }
    ahead.resize(size_t(got));
    aheadAt = position;
  }
  size_t available = ahead.size() - size_t(position - aheadAt);
  size_t count = std::min(length, available);
  if (count < length) ranOut = true;
  std::memcpy(out, ahead.data() + (position - aheadAt), count);
  position += count;
  return count;
}

int ReadGifBytes(GifFileType* gif, GifByteType* buffer, int length) {
  auto* input = static_cast<GifInput*>(gif->UserData);
  if (length <= 0) return 0;
  uint64_t at = input->position;
  size_t got = input->Read(buffer, static_cast<size_t>(length));
  if (got > 0) input->lastByte = buffer[got - 1];
  if (input->codeSizeAt >= at && input->codeSizeAt - at < got) {
    GifByteType& codeSize = buffer[input->codeSizeAt - at];
    if (codeSize > 8 && codeSize <= kGifLzwMostCodeSize) codeSize = 8;
  }
  return static_cast<int>(got);
}

// Where the code size of the frame whose descriptor starts at `at` (after its ',') lies: past the
// descriptor and its colour table. UINT64_MAX when the descriptor cannot be read.
uint64_t CodeSizePlace(const Source& source, uint64_t at) {
  constexpr uint64_t kDescriptorBytes = 9;
  uint8_t flags = 0;
  if (source.ReadAt(at + kDescriptorBytes - 1, &flags, 1) != 1) return UINT64_MAX;
  uint64_t table = (flags & 0x80) != 0 ? 3ull << ((flags & 7) + 1) : 0;
  return at + kDescriptorBytes + table;
}

// Our decoding's outcome as giflib gives it: damage found in the codes before a cut counts as damage, and a
// cut anywhere before the frame's end counts as a cut, even past the last code needed; `dataEnd` is how the
// sub-blocks ended, kNone at the empty block.
CodecError Outcome(GifLzwResult result, CodecError dataEnd) {
  switch (result) {
    case GifLzwResult::kDone: return dataEnd;
    case GifLzwResult::kCorrupt: return CodecError::kCorrupt;
    // The empty block that ends the data, met while codes are still wanted, is damage to giflib.
    case GifLzwResult::kRanOut: return dataEnd != CodecError::kNone ? dataEnd : CodecError::kCorrupt;
  }
  return CodecError::kCorrupt;
}

struct GifCloser {
  void operator()(GifFileType* gif) const {
    int ignored = 0;
    DGifCloseFile(gif, &ignored);
  }
};
using GifHandle = std::unique_ptr<GifFileType, GifCloser>;

CodecError MapGifError(int error, const GifInput& input) {
  if (input.failed) return CodecError::kIo;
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
static_assert(sizeof(Rgba) == 4, "a colour is copied out as four bytes");

class GifDecoder final : public ImageDecoder {
 public:
  // `readRows`, when set, decodes the frame's LZW data in place of our own decoder.
  GifDecoder(const Source& source, const DecodeLimits& limits, GifRowReader readRows)
      : input_(source), limits_(limits), readRows_(readRows) {}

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
      input_.codeSizeAt = CodeSizePlace(input_.source, input_.position);
      if (DGifGetImageDesc(gif_.get()) == GIF_ERROR) return Fail();
      break;
    }
    // The image descriptor's last byte is the LZW minimum code size; 0 leaves no room for any colour, and
    // past 11 the first codes would be wider than a code can be.
    int codeSize = codeSize_ = input_.lastByte;
    if (codeSize == 0 || codeSize > kGifLzwMostCodeSize) return CodecError::kCorrupt;
    const GifImageDesc& frame = gif_->Image;
    if (frame.Width <= 0 || frame.Height <= 0 || frame.Left < 0 || frame.Top < 0) return CodecError::kCorrupt;
    if (CodecError error = CheckFrameSize(uint64_t(frame.Width), uint64_t(frame.Height), limits_);
        error != CodecError::kNone)
      return error;
    // Codes are at least one bit wider than the minimum code size (and at most 12 bits), so what is left of
    // the file bounds the pixels it can describe; a frame that needs more cannot be in it.
    int64_t fileSize = input_.size;
    if (fileSize < 0) return CodecError::kIo;
    uint64_t left = uint64_t(fileSize) - std::min(uint64_t(fileSize), input_.position);
    if (uint64_t(frame.Width) * uint64_t(frame.Height) >
        left * 8 / uint64_t(std::min(codeSize + 1, 12)) * kMaxPixelsPerCode)
      return CodecError::kTruncated;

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
    // The screen is the picture handed out, so it is held to the same limit as a frame.
    if (CodecError error = CheckFrameSize(width, height, limits_); error != CodecError::kNone) return error;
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
    const size_t rowBytes = size_t(info_.width) * channels;
    for (uint32_t i = 0; i < rowCount; ++i, ++nextRow_) {
      uint8_t* out = rows + size_t(i) * rowBytes;
      int frameRow = int(nextRow_) - frame.Top;
      // Outside the frame everything is transparent (and only then is the format RGBA).
      if (frameRow < 0 || frameRow >= frame.Height) {
        std::memset(out, 0, rowBytes);
        continue;
      }
      size_t before = size_t(frame.Left) * channels, inside = size_t(frame.Width) * channels;
      std::memset(out, 0, before);
      std::memset(out + before + inside, 0, rowBytes - before - inside);
      uint32_t stored = frame.Interlace ? InterlacedPosition(uint32_t(frameRow), uint32_t(frame.Height))
                                        : uint32_t(frameRow);
      const uint8_t* index = IndexRow(stored);
      uint8_t* pixel = out + before;
      if (channels == 4) {
        for (int x = 0; x < frame.Width; ++x, pixel += 4) std::memcpy(pixel, &palette_[index[x]], 4);
        continue;
      }
      // Each colour is stored as four bytes, the fourth running onto the next pixel, which overwrites it;
      // the last pixel is stored apart, as its fourth byte would run past the frame.
      int x = 0;
      for (; x + 1 < frame.Width; ++x, pixel += 3) std::memcpy(pixel, &palette_[index[x]], 4);
      std::memcpy(pixel, &palette_[index[x]], 3);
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

  // The whole frame is read before any row goes out, so a damaged file never yields a partial picture. Rows
  // are kept in the order the file stores them, interlaced or not, so a file that ends early has touched only
  // as much of the frame as it held; a frame larger than the limits' freeHeldBytes is taken only once its
  // codes have been decoded through storing nothing, and found whole.
  CodecError DecodeFrame() {
    const GifImageDesc& frame = gif_->Image;
    const size_t pixels = size_t(frame.Width) * uint32_t(frame.Height);
    // giflib's own decoding takes code sizes of 8 and less; this decoding the rest.
    const bool ours = readRows_ == nullptr || codeSize_ > 8;
    CodecError dataEnd = CodecError::kNone;
    if (ours) {
      if (CodecError error = GatherCodes(dataEnd); error != CodecError::kNone) return error;
      if (HoldsMoreThanFree(pixels, limits_)) {
        if (CodecError error = Outcome(lzw_.Check(codeSize_, codes_.data(), CodeBytes(), pixels), dataEnd);
            error != CodecError::kNone)
          return error;
      }
    }
    CodecError error = indices_.Allocate(kGifLzwMarginBefore + pixels + kGifLzwMarginAfter, 1);
    if (error == CodecError::kNone) {
      error = ours ? Outcome(lzw_.Decode(codeSize_, codes_.data(), CodeBytes(), IndexRow(0), pixels), dataEnd)
                   : DecodeWithRowReader();
    }
    if (error != CodecError::kNone) indices_.Release();
    return error;
  }

  // The frame's sub-blocks, gathered whole before decoding, which giflib would read one by one as the codes
  // need them and then skip to the end of the frame's data; `dataEnd` says how they ended.
  CodecError GatherCodes(CodecError& dataEnd) {
    int codeSize = 0;
    GifByteType* block = nullptr;
    try {
      codes_.clear();
      if (DGifGetCode(gif_.get(), &codeSize, &block) == GIF_ERROR) dataEnd = Fail();
      while (dataEnd == CodecError::kNone && block != nullptr) {
        codes_.insert(codes_.end(), block + 1, block + 1 + block[0]);
        if (DGifGetCodeNext(gif_.get(), &block) == GIF_ERROR) dataEnd = Fail();
      }
      codes_.resize(codes_.size() + kGifLzwInputPadding);
    } catch (const std::bad_alloc&) {
      return CodecError::kOutOfMemory;
    }
    return CodecError::kNone;
  }

  size_t CodeBytes() const { return codes_.size() - kGifLzwInputPadding; }

  CodecError DecodeWithRowReader() {
    const GifImageDesc& frame = gif_->Image;
    return readRows_(gif_.get(), IndexRow(0), frame.Width, frame.Height) ? CodecError::kNone : Fail();
  }

  uint8_t* IndexRow(uint32_t row) const {
    return indices_.data() + kGifLzwMarginBefore + size_t(row) * uint32_t(gif_->Image.Width);
  }

  GifInput input_;
  DecodeLimits limits_;
  GifRowReader readRows_;
  GifHandle gif_;
  GifLzw lzw_;
  int codeSize_ = 0;            // the frame's LZW minimum code size, as the file gives it
  std::vector<uint8_t> codes_;  // the frame's sub-blocks, joined
  std::array<Rgba, 256> palette_{};
  FrameBuffer indices_;  // the frame's palette indices, rows in the file's order, within the LZW margins
  uint32_t nextRow_ = 0;
  CodecError error_ = CodecError::kNone;
};

}  // namespace

bool SniffGif(std::span<const uint8_t> head) {
  return head.size() >= 6 &&
         (std::memcmp(head.data(), "GIF87a", 6) == 0 || std::memcmp(head.data(), "GIF89a", 6) == 0);
}

CodecError OpenGif(const Source& source, const DecoderOptions& options,
                   std::unique_ptr<ImageDecoder>& decoder) {
  return OpenAs<GifDecoder>(decoder, source, options.limits, nullptr);
}

CodecError OpenGifWithRowReader(const Source& source, const DecoderOptions& options, GifRowReader readRows,
                                std::unique_ptr<ImageDecoder>& decoder) {
  return OpenAs<GifDecoder>(decoder, source, options.limits, readRows);
}

}  // namespace codecs
