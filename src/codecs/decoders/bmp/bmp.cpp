// BMP files and the bitmaps inside icons, decoded by hand: every header, palettes, bit fields, RLE.
//
// Choices where files disagree with each other:
// - A palette index beyond the palette makes the file corrupt (reported by ReadRows for the row holding it).
// - 32-bit BI_RGB pixels have no alpha unless a header of 56 bytes or more names an alpha mask. Alpha taken
//   from pixel data (that mask, a bit-field alpha mask, or an icon's fourth bytes) is used only when some
//   pixel's alpha is non-zero: an all-zero alpha channel was left unset by the writer, so it is opaque.
// - Pixels that an RLE stream skips (delta, early end of line or of bitmap) are transparent.
// - A palette of greys gives a grey picture, unless the file carries a colour profile.
// - Rows of uncompressed bitmaps are read by offset, many rows a read and at most kBlockBytes at a time, so
//   memory stays a block; RLE bitmaps are decoded whole at open. 24-bit and 32-bit pixels in the usual byte
//   order are handed out as stored, blue first. A file that ends early decodes up to the row where its data
//   ends, then ReadRows reports kTruncated; one with less than a row of pixel data is refused at open.
// - Size fields (bfSize, biSizeImage) may be wrong as long as they are not absurd: one that claims more than
//   the file holds and more than the picture could ever need is taken as damage, as are densities beyond
//   25 400 dpi.
#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <limits>
#include <new>
#include <vector>

#include "byte_order.h"
#include "decoders.h"
#include "frame_buffer.h"
#include "icon_dib.h"

namespace codecs {

namespace {

constexpr uint64_t kFileHeaderSize = 14;
constexpr uint32_t kLargestHeader = 124;
constexpr uint32_t kMaxMaskBytes = 16;
// Room for trailing padding or a profile that a size field may count on top of the picture's own bytes.
constexpr uint64_t kSizeSlack = 64 * 1024;
constexpr int64_t kMaxPixelsPerMetre = 1000000;
constexpr uint32_t kProfileEmbedded = 0x4D424544;  // 'MBED'
constexpr uint32_t kCalibratedRgb = 0;             // LCS_CALIBRATED_RGB
// The most file bytes one read of rows takes, unless one row alone is longer.
constexpr uint64_t kBlockBytes = 1024 * 1024;

enum Compression : uint32_t {
  kBiRgb = 0,
  kBiRle8 = 1,
  kBiRle4 = 2,
  kBiBitfields = 3,
  kBiJpeg = 4,
  kBiPng = 5,
  kBiAlphaBitfields = 6,
  kBiCmyk = 11,
  kBiCmykRle4 = 13,
};

// One channel of a bit-field pixel, scaled to 8 bits with rounding so that all ones is 255.
class Channel {
 public:
  // Returns false unless `mask` is one run of set bits.
  bool Set(uint32_t mask) {
    *this = Channel();
    if (mask == 0) return true;
    shift_ = std::countr_zero(mask);
    uint32_t run = mask >> shift_;
    if ((run & (run + 1)) != 0) return false;
    mask_ = mask;
    bits_ = std::popcount(mask);
    if (bits_ != 8 && bits_ <= 16) {
      table_.resize(size_t{1} << bits_);
      for (uint32_t value = 0; value < table_.size(); ++value) table_[value] = Scale(value);
    }
    return true;
  }
  bool present() const { return bits_ > 0; }
  uint32_t mask() const { return mask_; }
  uint32_t Raw(uint32_t pixel) const { return (pixel & mask_) >> shift_; }
  uint32_t RawMax() const { return mask_ >> shift_; }
  uint8_t Get(uint32_t pixel) const {
    uint32_t value = Raw(pixel);
    if (bits_ == 8) return static_cast<uint8_t>(value);
    if (!table_.empty()) return table_[value];
    return Scale(value);
  }

 private:
  uint8_t Scale(uint32_t value) const {
    uint64_t top = (uint64_t{1} << bits_) - 1;
    return static_cast<uint8_t>((uint64_t{value} * 255 + top / 2) / top);
  }
  uint32_t mask_ = 0;
  int shift_ = 0;
  int bits_ = 0;
  std::vector<uint8_t> table_;
};

struct Rgba {
  uint8_t r, g, b, a;
};
static_assert(sizeof(Rgba) == 4);

// What the headers say, checked against each other and against the size of the source.
struct DibHeader {
  bool iconMode = false;
  uint64_t sourceSize = 0;
  uint64_t dibStart = 0;
  uint32_t headerSize = 0;
  bool core = false;
  uint32_t width = 0;
  uint32_t height = 0;  // of the picture: half the field in an icon
  bool topDown = false;
  int bitCount = 0;
  uint32_t compression = kBiRgb;
  uint32_t colorsUsed = 0;
  std::array<uint32_t, 4> masks{};  // red, green, blue, alpha, as the file gives them
  bool colourMasksGiven = false;    // bit fields that define the colours
  bool alphaMaskGiven = false;
  uint64_t paletteStart = 0;
  uint32_t paletteEntrySize = 4;
  uint32_t paletteCount = 0;
  uint64_t dataStart = 0;
  uint64_t stride = 0;
  uint64_t imageBytes = 0;  // stride * height
  bool profileEmbedded = false;
  uint32_t profileOffset = 0;  // from dibStart
  uint32_t profileSize = 0;
  ColourDescription colour;
};

// A V4 or V5 header's LCS_CALIBRATED_RGB colour: the endpoints' CIE XYZ in 2.30 fixed point, then each
// channel's gamma in 16.16. Writers fill the endpoints with XYZ or with xyz, which share chromaticities; the
// white is not stated, so it is D65, that of the colour spaces such files are made for. The other colour
// spaces keep the samples as stored: sRGB and the system's own, an embedded profile (carried), and a linked
// one, which names a file that is never opened.
ColourDescription CalibratedRgb(const uint8_t* dib) {
  ColourDescription colour;
  Chromaticity* primaries[] = {&colour.red, &colour.green, &colour.blue};
  colour.hasPrimaries = true;
  for (int c = 0; c < 3; ++c) {
    double xyz[3];
    for (int i = 0; i < 3; ++i)
      xyz[i] = static_cast<int32_t>(Le32(dib + 60 + 12 * c + 4 * i)) / double(1 << 30);
    double sum = xyz[0] + xyz[1] + xyz[2];
    colour.hasPrimaries &= sum > 0;
    if (sum > 0) *primaries[c] = {xyz[0] / sum, xyz[1] / sum};
  }
  colour.white = {0.3127, 0.3290};
  for (int c = 0; c < 3; ++c) {
    colour.gamma[c] = Le32(dib + 96 + 4 * c) / 65536.0;
    if (colour.gamma[c] != 0) colour.transfer = ColourDescription::Transfer::kPower;
  }
  return colour;
}

bool IsRle(uint32_t compression) { return compression == kBiRle8 || compression == kBiRle4; }
bool IsBitfields(uint32_t compression) {
  return compression == kBiBitfields || compression == kBiAlphaBitfields;
}

// Consecutive rows of the file as one read brought them in; rows past the end of the file are missing.
struct RowBlock {
  std::vector<uint8_t> bytes;
  uint64_t stride = 0;
  uint32_t first = 0;     // the file row at the start of `bytes`
  uint32_t complete = 0;  // how many rows from `first` on are whole

  // The row's bytes, or null when the file ends before the row does.
  const uint8_t* Row(uint32_t fileRow) const {
    return fileRow >= first && fileRow - first < complete ? bytes.data() + (fileRow - first) * stride
                                                          : nullptr;
  }
};

// The headers as read: the file header (unless in an icon), the DIB header and what may follow it, with the
// fields the later checks need beside DibHeader's own.
struct RawHeaders {
  uint8_t bytes[kFileHeaderSize + kLargestHeader + kMaxMaskBytes] = {};
  uint64_t have = 0;           // of `bytes`
  uint32_t fileSizeField = 0;  // bfSize
  uint32_t sizeImage = 0;      // biSizeImage
  int32_t xDensity = 0, yDensity = 0;
  bool os2 = false;  // an OS/2 2.x header, which may be cut short
};

// The file header: the signature, the file's size as it claims it, and where the pixels start.
CodecError ReadFileHeader(const Source& source, RawHeaders& raw, DibHeader& header) {
  int64_t size = source.Size();
  if (size < 0) return CodecError::kIo;
  header.sourceSize = static_cast<uint64_t>(size);
  int64_t got = source.ReadAt(0, raw.bytes, sizeof raw.bytes);
  if (got < 0) return CodecError::kIo;
  raw.have = static_cast<uint64_t>(got);
  if (header.iconMode) return raw.have < 4 ? CodecError::kTruncated : CodecError::kNone;
  if (raw.have < 2 || raw.bytes[0] != 'B' || raw.bytes[1] != 'M') return CodecError::kUnknownFormat;
  if (raw.have < kFileHeaderSize + 4) return CodecError::kTruncated;
  raw.fileSizeField = Le32(raw.bytes + 2);
  header.dataStart = Le32(raw.bytes + 10);
  header.dibStart = kFileHeaderSize;
  return CodecError::kNone;
}

// The DIB header's fields, in whichever of its sizes the file uses.
CodecError ReadInfoHeader(RawHeaders& raw, DibHeader& header) {
  const uint8_t* dib = raw.bytes + header.dibStart;
  uint64_t dibHave = raw.have - header.dibStart;
  uint32_t headerSize = Le32(dib);
  // OS/2 2.x headers may be cut short anywhere after 16 bytes; the missing fields read as zero.
  bool known = headerSize == 12 || headerSize == 108 || headerSize == 124 ||
               (headerSize >= 16 && headerSize <= 64 && headerSize % 4 == 0);
  if (!known) return CodecError::kCorrupt;
  if (dibHave < headerSize) return CodecError::kTruncated;
  header.headerSize = headerSize;
  header.core = headerSize == 12;
  raw.os2 = !header.core && headerSize <= 64 && headerSize != 40 && headerSize != 52 && headerSize != 56;
  auto field = [&](uint32_t at) -> uint32_t { return headerSize >= at + 4 ? Le32(dib + at) : 0; };

  int64_t width, height;
  uint16_t planes;
  if (header.core) {
    width = Le16(dib + 4);
    height = Le16(dib + 6);
    planes = Le16(dib + 8);
    header.bitCount = Le16(dib + 10);
  } else {
    width = static_cast<int32_t>(Le32(dib + 4));
    height = static_cast<int32_t>(Le32(dib + 8));
    planes = Le16(dib + 12);
    header.bitCount = Le16(dib + 14);
    header.compression = field(16);
    raw.sizeImage = field(20);
    raw.xDensity = static_cast<int32_t>(field(24));
    raw.yDensity = static_cast<int32_t>(field(28));
    header.colorsUsed = field(32);
    if (!raw.os2 && headerSize >= 52) {
      header.masks = {field(40), field(44), field(48), field(52)};
      header.alphaMaskGiven = headerSize >= 56;
    }
    if (headerSize >= 124 && field(56) == kProfileEmbedded) {
      header.profileEmbedded = true;
      header.profileOffset = field(112);
      header.profileSize = field(116);
    }
    if (headerSize >= 108 && field(56) == kCalibratedRgb) header.colour = CalibratedRgb(dib);
  }
  if (planes != 1) return CodecError::kCorrupt;
  if (width <= 0 || height == 0 || height == std::numeric_limits<int32_t>::min()) return CodecError::kCorrupt;
  header.topDown = height < 0;
  header.width = static_cast<uint32_t>(width);
  header.height = static_cast<uint32_t>(height < 0 ? -height : height);
  if (header.iconMode) {
    header.height /= 2;
    if (header.height == 0) return CodecError::kCorrupt;
  }
  return CodecError::kNone;
}

// The compression against the bit depth and the header's kind, and the densities.
CodecError CheckEncoding(const RawHeaders& raw, const DibHeader& header) {
  uint32_t compression = header.compression;
  if (raw.os2) {
    if (compression == 3 || compression == 4) return CodecError::kUnsupported;  // Huffman 1D, RLE24
    if (compression > 4) return CodecError::kCorrupt;
  } else if (compression == kBiJpeg || compression == kBiPng ||
             (compression >= kBiCmyk && compression <= kBiCmykRle4)) {
    return CodecError::kUnsupported;
  } else if (compression > kBiAlphaBitfields) {
    return CodecError::kCorrupt;
  }
  int bits = header.bitCount;
  if (bits == 64) return CodecError::kUnsupported;
  if (bits != 1 && bits != 2 && bits != 4 && bits != 8 && bits != 16 && bits != 24 && bits != 32) {
    return CodecError::kCorrupt;
  }
  if ((compression == kBiRle8 && bits != 8) || (compression == kBiRle4 && bits != 4))
    return CodecError::kCorrupt;
  if (IsBitfields(compression) && bits < 16) return CodecError::kCorrupt;
  if (IsRle(compression) && header.topDown) return CodecError::kCorrupt;
  if (IsRle(compression) && header.iconMode) return CodecError::kUnsupported;
  if (raw.xDensity > kMaxPixelsPerMetre || raw.xDensity < -kMaxPixelsPerMetre ||
      raw.yDensity > kMaxPixelsPerMetre || raw.yDensity < -kMaxPixelsPerMetre) {
    return CodecError::kCorrupt;
  }
  return CodecError::kNone;
}

// The bit-field masks stored after a header too short to hold them, and the palette after those: where it
// starts and how many of its entries count.
CodecError PlaceMasksAndPalette(const RawHeaders& raw, DibHeader& header) {
  const uint8_t* dib = raw.bytes + header.dibStart;
  uint64_t dibHave = raw.have - header.dibStart;
  uint32_t maskBytes = 0;
  if (IsBitfields(header.compression)) {
    header.colourMasksGiven = true;
    if (header.headerSize < 52) {
      maskBytes = header.compression == kBiAlphaBitfields ? 16 : 12;
      if (dibHave < header.headerSize + maskBytes) return CodecError::kTruncated;
      const uint8_t* masks = dib + header.headerSize;
      header.masks = {Le32(masks), Le32(masks + 4), Le32(masks + 8), maskBytes == 16 ? Le32(masks + 12) : 0};
      header.alphaMaskGiven = maskBytes == 16;
    }
  }

  int bits = header.bitCount;
  header.paletteEntrySize = header.core ? 3 : 4;
  header.paletteStart = header.dibStart + header.headerSize + maskBytes;
  uint64_t maxColours = bits <= 8 ? uint64_t{1} << bits : 0;
  uint64_t declared = bits <= 8 && header.colorsUsed == 0 ? maxColours : header.colorsUsed;
  if (header.iconMode) {
    header.dataStart = header.paletteStart + declared * header.paletteEntrySize;
    if (header.dataStart > header.sourceSize) return CodecError::kTruncated;
    header.paletteCount = static_cast<uint32_t>(std::min(declared, maxColours));
  } else {
    if (header.dataStart < header.paletteStart) return CodecError::kCorrupt;
    uint64_t room = (header.dataStart - header.paletteStart) / header.paletteEntrySize;
    // A short palette is tolerated; a count beyond any palette that fits is not.
    if (bits <= 8 && declared > maxColours && declared > room) return CodecError::kCorrupt;
    header.paletteCount = static_cast<uint32_t>(std::min({declared, maxColours, room}));
  }
  if (bits <= 8 && header.paletteCount == 0) return CodecError::kCorrupt;
  return CodecError::kNone;
}

// The pixels' size against the file: the size fields may be wrong, but not absurd, and the file must hold at
// least a row.
CodecError CheckSizes(const RawHeaders& raw, const DecodeLimits& limits, DibHeader& header) {
  int bits = header.bitCount;
  uint32_t compression = header.compression;
  header.stride = (uint64_t{header.width} * static_cast<uint64_t>(bits) + 31) / 32 * 4;
  // Far beyond any file, and small enough that offsets past the picture and its icon mask cannot overflow.
  if (__builtin_mul_overflow(header.stride, uint64_t{header.height}, &header.imageBytes) ||
      header.imageBytes > uint64_t{1} << 60) {
    return CodecError::kTooLarge;
  }
  // The most bytes an RLE stream can sensibly take: two a pixel, plus a few escapes a row.
  uint64_t imageBound =
      IsRle(compression) ? uint64_t{header.height} * (2 * uint64_t{header.width} + 4) + 2 : header.imageBytes;
  uint64_t remaining = header.sourceSize > header.dataStart ? header.sourceSize - header.dataStart : 0;
  if (raw.sizeImage > remaining && raw.sizeImage > imageBound + kSizeSlack) return CodecError::kCorrupt;
  if (!header.iconMode && raw.fileSizeField > header.sourceSize) {
    uint64_t needed = header.dataStart + imageBound;
    if (header.profileEmbedded) {
      needed = std::max(needed, header.dibStart + header.profileOffset + uint64_t{header.profileSize});
    }
    if (raw.fileSizeField > needed + kSizeSlack) return CodecError::kCorrupt;
  }
  if (IsRle(compression)) {
    if (CodecError error = CheckFrameSize(header.width, header.height, limits); error != CodecError::kNone)
      return error;
  }
  // Without one row's worth of pixel data there is nothing to decode, and a caller should not be led to set
  // aside room for rows of an absurd width.
  if (!IsRle(compression) && remaining < (uint64_t{header.width} * static_cast<uint64_t>(bits) + 7) / 8) {
    return CodecError::kTruncated;
  }
  return CodecError::kNone;
}

// Every header in turn, checked against each other and against the size of the source.
CodecError ParseDibHeader(const Source& source, bool iconMode, const DecodeLimits& limits,
                          DibHeader& header) {
  header.iconMode = iconMode;
  RawHeaders raw;
  CodecError error = ReadFileHeader(source, raw, header);
  if (error == CodecError::kNone) error = ReadInfoHeader(raw, header);
  if (error == CodecError::kNone) error = CheckEncoding(raw, header);
  if (error == CodecError::kNone) error = PlaceMasksAndPalette(raw, header);
  if (error == CodecError::kNone) error = CheckSizes(raw, limits, header);
  return error;
}

class BmpDecoder final : public ImageDecoder {
 public:
  BmpDecoder(const Source& source, const DecodeLimits& limits, const DibHeader& header)
      : source_(source), limits_(limits), header_(header) {}
  CodecError Open();
  CodecError ReadRows(uint8_t* rows, uint32_t rowCount) override;

 private:
  enum class AlphaFrom { kNone, kPixels, kIconMask };

  CodecError ReadRowsOrThrow(uint8_t* rows, uint32_t rowCount);

  CodecError ReadPalette();
  CodecError SetUpChannels();
  CodecError ScanPixelAlpha(bool& anyNonZero, bool& anyTranslucent);
  CodecError ScanIconMask(bool& anyTransparent);
  CodecError DecodeRle();
  void ReadProfile();
  CodecError Fetch(uint64_t offset, size_t length, std::vector<uint8_t>& buffer) const;
  CodecError ReadBlock(uint64_t start, uint64_t stride, size_t rowBytes, uint32_t first, uint32_t count,
                       RowBlock& block) const;
  uint32_t RowsPerBlock() const {
    return static_cast<uint32_t>(std::clamp<uint64_t>(kBlockBytes / header_.stride, 1, header_.height));
  }
  uint32_t PixelValue(const uint8_t* row, uint32_t x) const;
  uint32_t FileRow(uint32_t outputRow) const {
    return header_.topDown ? outputRow : header_.height - 1 - outputRow;
  }
  void DecodeRleRow(uint32_t fileRow);
  CodecError DecodeRow(const uint8_t* src, const uint8_t* mask);
  void Pack(uint8_t* out) const;

  Source source_;
  DecodeLimits limits_;
  DibHeader header_;
  std::array<Rgba, 256> palette_{};
  Channel red_, green_, blue_, alpha_;
  AlphaFrom alphaFrom_ = AlphaFrom::kNone;
  uint64_t maskStart_ = 0;
  uint64_t maskStride_ = 0;
  FrameBuffer rle_;      // palette indices, bottom row first
  FrameBuffer covered_;  // one bit a pixel, when the RLE stream skipped some
  bool holes_ = false;   // the RLE stream leaves pixels unset
  std::vector<uint8_t> maskRow_;
  RowBlock pixelBlock_, maskBlock_;
  std::vector<Rgba> rgba_;
  bool asStored_ = false;                   // rows go out as the file stores them, blue first
  CodecError pending_ = CodecError::kNone;  // reported by ReadRows, as an RLE stream that ended early
  uint32_t nextRow_ = 0;
};

CodecError BmpDecoder::Fetch(uint64_t offset, size_t length, std::vector<uint8_t>& buffer) const {
  // Checked before allocating, so a row never needs more memory than the file has bytes.
  if (offset > header_.sourceSize || length > header_.sourceSize - offset) return CodecError::kTruncated;
  buffer.resize(length);
  int64_t got = source_.ReadAt(offset, buffer.data(), length);
  if (got < 0) return CodecError::kIo;
  if (static_cast<uint64_t>(got) < length) return CodecError::kTruncated;
  return CodecError::kNone;
}

CodecError BmpDecoder::ReadBlock(uint64_t start, uint64_t stride, size_t rowBytes, uint32_t first,
                                 uint32_t count, RowBlock& block) const {
  block.stride = stride;
  block.first = first;
  block.complete = 0;
  uint64_t offset = start + first * stride;
  if (offset >= header_.sourceSize) return CodecError::kNone;
  uint64_t length = std::min((count - 1) * stride + rowBytes, header_.sourceSize - offset);
  block.bytes.resize(static_cast<size_t>(length));
  int64_t got = source_.ReadAt(offset, block.bytes.data(), block.bytes.size());
  if (got < 0) return CodecError::kIo;
  uint64_t have = static_cast<uint64_t>(got);
  block.complete =
      have < rowBytes ? 0 : static_cast<uint32_t>(std::min<uint64_t>((have - rowBytes) / stride + 1, count));
  return CodecError::kNone;
}

CodecError BmpDecoder::ReadPalette() {
  if (header_.bitCount > 8) return CodecError::kNone;
  std::vector<uint8_t> bytes;
  CodecError error =
      Fetch(header_.paletteStart, size_t{header_.paletteCount} * header_.paletteEntrySize, bytes);
  if (error != CodecError::kNone) return error;
  for (uint32_t i = 0; i < header_.paletteCount; ++i) {
    const uint8_t* entry = bytes.data() + size_t{i} * header_.paletteEntrySize;
    palette_[i] = Rgba{entry[2], entry[1], entry[0], 255};
  }
  return CodecError::kNone;
}

CodecError BmpDecoder::SetUpChannels() {
  int bits = header_.bitCount;
  if (bits <= 8) return CodecError::kNone;
  uint32_t usable = bits == 32 ? 0xFFFFFFFFu : (1u << bits) - 1;
  std::array<uint32_t, 3> colour{};
  if (header_.colourMasksGiven) {
    colour = {header_.masks[0], header_.masks[1], header_.masks[2]};
  } else if (bits == 16) {
    colour = {0x7C00, 0x03E0, 0x001F};
  } else {
    colour = {0xFF0000, 0x00FF00, 0x0000FF};
  }
  uint32_t taken = 0;
  Channel* channels[] = {&red_, &green_, &blue_};
  for (int i = 0; i < 3; ++i) {
    if (colour[i] == 0 || (colour[i] & ~usable) != 0 || (colour[i] & taken) != 0) return CodecError::kCorrupt;
    if (!channels[i]->Set(colour[i])) return CodecError::kCorrupt;
    taken |= colour[i];
  }
  // An alpha mask that cannot be used is dropped rather than refused: the colours are still well defined.
  uint32_t alphaMask = header_.alphaMaskGiven ? header_.masks[3] & usable : 0;
  if (header_.iconMode && bits == 32 && !header_.colourMasksGiven) alphaMask = 0xFF000000u;
  if (alphaMask != 0 && (alphaMask & taken) == 0 && alpha_.Set(alphaMask) && alpha_.present()) {
    alphaFrom_ = AlphaFrom::kPixels;
  } else {
    alpha_ = Channel();
  }
  return CodecError::kNone;
}

uint32_t BmpDecoder::PixelValue(const uint8_t* row, uint32_t x) const {
  switch (header_.bitCount) {
    case 16: return Le16(row + size_t{x} * 2);
    case 24: {
      const uint8_t* p = row + size_t{x} * 3;
      return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16;
    }
    default: return Le32(row + size_t{x} * 4);
  }
}

size_t PackedBytes(uint64_t width, int bits) { return static_cast<size_t>((width * bits + 7) / 8); }

CodecError BmpDecoder::ScanPixelAlpha(bool& anyNonZero, bool& anyTranslucent) {
  anyNonZero = anyTranslucent = false;
  size_t rowBytes = PackedBytes(header_.width, header_.bitCount);
  uint32_t opaque = alpha_.RawMax();
  uint32_t perBlock = RowsPerBlock();
  for (uint32_t y = 0; y < header_.height && !(anyNonZero && anyTranslucent); ++y) {
    if (y % perBlock == 0) {
      uint32_t count = std::min(perBlock, header_.height - y);
      CodecError error = ReadBlock(header_.dataStart, header_.stride, rowBytes, y, count, pixelBlock_);
      if (error != CodecError::kNone) return error;
    }
    const uint8_t* row = pixelBlock_.Row(y);
    if (row == nullptr) break;  // ReadRows reports it at the row
    for (uint32_t x = 0; x < header_.width; ++x) {
      uint32_t value = alpha_.Raw(PixelValue(row, x));
      anyNonZero |= value != 0;
      anyTranslucent |= value != opaque;
    }
  }
  pixelBlock_ = RowBlock();
  return CodecError::kNone;
}

CodecError BmpDecoder::ScanIconMask(bool& anyTransparent) {
  anyTransparent = false;
  size_t rowBytes = PackedBytes(header_.width, 1);
  uint8_t lastByteBits = static_cast<uint8_t>(0xFF00 >> (header_.width % 8 == 0 ? 8 : header_.width % 8));
  for (uint32_t y = 0; y < header_.height && !anyTransparent; ++y) {
    CodecError error = Fetch(maskStart_ + y * maskStride_, rowBytes, maskRow_);
    if (error == CodecError::kTruncated) break;
    if (error != CodecError::kNone) return error;
    for (size_t i = 0; i + 1 < rowBytes; ++i) anyTransparent |= maskRow_[i] != 0;
    anyTransparent |= (maskRow_[rowBytes - 1] & lastByteBits) != 0;
  }
  return CodecError::kNone;
}

// What a walk through an RLE stream found.
struct RleWalk {
  CodecError error = CodecError::kNone;  // a run past a row or the picture, or an index past the palette
  bool whole = false;                    // it ends in its end-of-bitmap code, or fills the last row
  uint64_t written = 0;                  // pixels inside the picture that the stream sets
};

// Walks `data`, an RLE4 or RLE8 stream, calling store(at, index) for each pixel it sets inside the picture,
// at the pixel's place counted from the bottom row's first pixel.
template <typename Store>
RleWalk WalkRle(const std::vector<uint8_t>& data, const DibHeader& header, Store&& store) {
  const uint32_t width = header.width, height = header.height;
  const bool fourBit = header.compression == kBiRle4;
  const uint32_t paletteCount = header.paletteCount;
  // Some writers encode each row with its padding, as if the row were stored uncompressed; runs may reach
  // that far, and what falls past the picture's width is dropped.
  const uint64_t span = header.stride * 8 / static_cast<uint64_t>(header.bitCount);
  RleWalk walk;
  uint64_t x = 0;
  uint32_t y = 0;
  size_t pos = 0;
  // Sets one pixel at (x, y); false when its index is not in the palette.
  auto put = [&](uint8_t index) {
    if (x < width) {
      if (index >= paletteCount) return false;
      store(size_t{y} * width + static_cast<size_t>(x), index);
      ++walk.written;
    }
    ++x;
    return true;
  };
  bool ended = false;
  while (!ended) {
    if (data.size() - pos < 2) break;
    uint8_t count = data[pos], value = data[pos + 1];
    pos += 2;
    if (count > 0) {
      if (y >= height || count > span - x) return walk.error = CodecError::kCorrupt, walk;
      for (uint32_t i = 0; i < count; ++i) {
        uint8_t index = fourBit ? (i % 2 == 0 ? value >> 4 : value & 0x0F) : value;
        if (!put(index)) return walk.error = CodecError::kCorrupt, walk;
      }
    } else if (value == 0) {
      x = 0;
      if (y < height) ++y;
    } else if (value == 1) {
      ended = true;
    } else if (value == 2) {
      if (data.size() - pos < 2) break;
      uint64_t newX = x + data[pos], newY = uint64_t{y} + data[pos + 1];
      pos += 2;
      if (newX > span || newY > height) return walk.error = CodecError::kCorrupt, walk;
      x = newX;
      y = static_cast<uint32_t>(newY);
    } else {
      size_t bytes = fourBit ? (value + 1u) / 2 : value;
      if (y >= height || value > span - x) return walk.error = CodecError::kCorrupt, walk;
      if (data.size() - pos < bytes) break;
      for (uint32_t i = 0; i < value; ++i) {
        uint8_t byte = data[pos + (fourBit ? i / 2 : i)];
        uint8_t index = fourBit ? (i % 2 == 0 ? byte >> 4 : byte & 0x0F) : byte;
        if (!put(index)) return walk.error = CodecError::kCorrupt, walk;
      }
      pos += std::min(data.size() - pos, bytes + bytes % 2);
    }
  }
  // Without an end-of-bitmap code, only a stream that filled the last row is whole.
  walk.whole = ended || y >= height || (y == height - 1 && x >= width);
  return walk;
}

// The stream is walked through once storing nothing, which finds its damage and whether it is whole, and
// whether it leaves pixels unset; only then, and only for a whole stream, is the frame taken and filled.
CodecError BmpDecoder::DecodeRle() {
  uint32_t width = header_.width, height = header_.height;
  uint64_t available = header_.sourceSize > header_.dataStart ? header_.sourceSize - header_.dataStart : 0;
  uint64_t bound = uint64_t{height} * (2 * uint64_t{width} + 4) + 2 + kSizeSlack;
  std::vector<uint8_t> data;
  if (available > 0) {
    CodecError error = Fetch(header_.dataStart, static_cast<size_t>(std::min(available, bound)), data);
    if (error != CodecError::kNone) return error;
  }
  const size_t pixels = size_t{width} * height;
  RleWalk first = WalkRle(data, header_, [](size_t, uint8_t) {});
  if (first.error != CodecError::kNone) return first.error;
  holes_ = first.written < pixels;
  if (!first.whole) {
    pending_ = CodecError::kTruncated;
    return CodecError::kNone;
  }
  // Both stay untouched, and cost nothing, where the stream writes nothing.
  if (CodecError error = rle_.Allocate(width, height); error != CodecError::kNone) return error;
  if (holes_) {
    if (CodecError error = covered_.Allocate((pixels + 7) / 8, 1); error != CodecError::kNone) return error;
  }
  uint8_t* indices = rle_.data();
  uint8_t* covered = covered_.data();
  WalkRle(data, header_, [&](size_t at, uint8_t index) {
    indices[at] = index;
    if (covered != nullptr) covered[at / 8] |= static_cast<uint8_t>(1u << (at % 8));
  });
  return CodecError::kNone;
}

void BmpDecoder::ReadProfile() {
  if (!header_.profileEmbedded || header_.profileSize < 128 || header_.profileSize > limits_.metadataBytes)
    return;
  std::vector<uint8_t> profile;
  if (Fetch(header_.dibStart + header_.profileOffset, header_.profileSize, profile) != CodecError::kNone)
    return;
  if (std::memcmp(profile.data() + 36, "acsp", 4) != 0) return;
  metadata_.icc = std::move(profile);
}

CodecError BmpDecoder::Open() {
  CodecError error = ReadPalette();
  if (error == CodecError::kNone) error = SetUpChannels();
  if (error != CodecError::kNone) return error;
  ReadProfile();
  if (metadata_.icc.empty()) metadata_.colour = header_.colour;

  bool transparent = false;
  if (IsRle(header_.compression)) {
    error = DecodeRle();
    if (error != CodecError::kNone) return error;
    transparent = holes_;
  } else {
    if (alphaFrom_ == AlphaFrom::kPixels) {
      bool anyNonZero = false;
      error = ScanPixelAlpha(anyNonZero, transparent);
      if (error != CodecError::kNone) return error;
      if (!anyNonZero) {
        alphaFrom_ = AlphaFrom::kNone;
        transparent = false;
      }
    }
    maskStart_ = header_.dataStart + header_.imageBytes;
    maskStride_ = (uint64_t{header_.width} + 31) / 32 * 4;
    // Some writers put the colour profile where the mask would be, and leave the mask out.
    uint64_t profileStart = header_.dibStart + header_.profileOffset;
    bool profileInMask = header_.profileEmbedded &&
                         profileStart < maskStart_ + maskStride_ * header_.height &&
                         profileStart + header_.profileSize > maskStart_;
    if (header_.iconMode && alphaFrom_ == AlphaFrom::kNone && !profileInMask) {
      alphaFrom_ = AlphaFrom::kIconMask;
      error = ScanIconMask(transparent);
      if (error != CodecError::kNone) return error;
    }
  }

  // Pixels in the byte order a 24-bit BMP always uses go out untouched, with the fourth byte of a 32-bit
  // pixel as its alpha when it carries any.
  bool usualMasks = !header_.colourMasksGiven ||
                    (header_.masks[0] == 0xFF0000 && header_.masks[1] == 0xFF00 && header_.masks[2] == 0xFF);
  bool usualAlpha =
      alphaFrom_ == AlphaFrom::kNone || (alphaFrom_ == AlphaFrom::kPixels && alpha_.mask() == 0xFF000000u);
  asStored_ = !header_.iconMode && !IsRle(header_.compression) && usualMasks &&
              (header_.bitCount == 24 || (header_.bitCount == 32 && usualAlpha));
  bool gray = header_.bitCount <= 8 && metadata_.icc.empty() &&
              std::all_of(palette_.begin(), palette_.begin() + header_.paletteCount,
                          [](const Rgba& c) { return c.r == c.g && c.g == c.b; });
  info_.width = header_.width;
  info_.height = header_.height;
  if (asStored_ && header_.bitCount == 24) {
    info_.format = PixelFormat::kBgr8;
  } else if (asStored_) {
    info_.format = transparent ? PixelFormat::kBgra8 : PixelFormat::kBgrx8;
  } else {
    info_.format = gray ? (transparent ? PixelFormat::kGrayAlpha8 : PixelFormat::kGray8)
                        : (transparent ? PixelFormat::kRgba8 : PixelFormat::kRgb8);
  }
  return CodecError::kNone;
}

void BmpDecoder::DecodeRleRow(uint32_t fileRow) {
  uint32_t width = header_.width;
  rgba_.resize(width);
  size_t base = size_t{fileRow} * width;
  const uint8_t* indices = rle_.Row(fileRow);
  for (uint32_t x = 0; x < width; ++x) {
    size_t at = base + x;
    bool set = covered_.empty() || (covered_.data()[at / 8] >> (at % 8) & 1) != 0;
    rgba_[x] = set ? palette_[indices[x]] : Rgba{0, 0, 0, 0};
  }
}

CodecError BmpDecoder::DecodeRow(const uint8_t* src, const uint8_t* mask) {
  uint32_t width = header_.width;
  rgba_.resize(width);
  Rgba* out = rgba_.data();
  int bits = header_.bitCount;
  if (bits <= 8) {
    uint32_t indexMask = (1u << bits) - 1;
    for (uint32_t x = 0; x < width; ++x) {
      size_t bit = size_t{x} * bits;
      uint32_t index = (src[bit / 8] >> (8 - bits - bit % 8)) & indexMask;
      if (index >= header_.paletteCount) return CodecError::kCorrupt;
      out[x] = palette_[index];
    }
  } else if (bits == 24 && !header_.colourMasksGiven) {
    for (uint32_t x = 0; x < width; ++x, src += 3) out[x] = Rgba{src[2], src[1], src[0], 255};
  } else {
    bool withAlpha = alphaFrom_ == AlphaFrom::kPixels;
    for (uint32_t x = 0; x < width; ++x) {
      uint32_t value = PixelValue(src, x);
      out[x] = Rgba{red_.Get(value), green_.Get(value), blue_.Get(value),
                    withAlpha ? alpha_.Get(value) : uint8_t{255}};
    }
  }
  if (mask != nullptr) {
    for (uint32_t x = 0; x < width; ++x) {
      if ((mask[x / 8] >> (7 - x % 8) & 1) != 0) out[x].a = 0;
    }
  }
  return CodecError::kNone;
}

void BmpDecoder::Pack(uint8_t* out) const {
  const uint8_t* in = reinterpret_cast<const uint8_t*>(rgba_.data());
  size_t width = header_.width;
  switch (info_.format) {
    case PixelFormat::kGray8:
      for (size_t x = 0; x < width; ++x) out[x] = in[x * 4];
      break;
    case PixelFormat::kGrayAlpha8:
      for (size_t x = 0; x < width; ++x) {
        out[x * 2] = in[x * 4];
        out[x * 2 + 1] = in[x * 4 + 3];
      }
      break;
    case PixelFormat::kRgb8:
      for (size_t x = 0; x < width; ++x) std::memcpy(out + x * 3, in + x * 4, 3);
      break;
    case PixelFormat::kRgba8: std::memcpy(out, in, width * 4); break;
    case PixelFormat::kBgr8:
    case PixelFormat::kBgrx8:
    case PixelFormat::kBgra8: break;  // these rows go out as stored, never through Pack
  }
}

CodecError BmpDecoder::ReadRows(uint8_t* rows, uint32_t rowCount) {
  // Row blocks and the RGBA row grow as they are needed; memory that cannot be had fails the read.
  try {
    return ReadRowsOrThrow(rows, rowCount);
  } catch (const std::bad_alloc&) {
    return pending_ = CodecError::kOutOfMemory;
  }
}

CodecError BmpDecoder::ReadRowsOrThrow(uint8_t* rows, uint32_t rowCount) {
  if (pending_ != CodecError::kNone) return pending_;
  if (rowCount > header_.height - nextRow_) return pending_ = CodecError::kCorrupt;
  size_t outStride = size_t{header_.width} * ChannelCount(info_.format);
  if (IsRle(header_.compression)) {
    for (uint32_t i = 0; i < rowCount; ++i, rows += outStride) {
      DecodeRleRow(FileRow(nextRow_++));
      Pack(rows);
    }
    return CodecError::kNone;
  }
  bool masked = alphaFrom_ == AlphaFrom::kIconMask;
  size_t rowBytes = PackedBytes(header_.width, header_.bitCount);
  uint32_t perBlock = RowsPerBlock();
  while (rowCount > 0) {
    uint32_t count = std::min(rowCount, perBlock);
    // The block's rows are consecutive in the file whichever way up the picture is stored.
    uint32_t first = header_.topDown ? nextRow_ : header_.height - nextRow_ - count;
    CodecError error = ReadBlock(header_.dataStart, header_.stride, rowBytes, first, count, pixelBlock_);
    if (error == CodecError::kNone && masked) {
      error = ReadBlock(maskStart_, maskStride_, PackedBytes(header_.width, 1), first, count, maskBlock_);
    }
    if (error != CodecError::kNone) return pending_ = error;
    for (uint32_t i = 0; i < count; ++i, rows += outStride) {
      uint32_t fileRow = FileRow(nextRow_);
      const uint8_t* src = pixelBlock_.Row(fileRow);
      const uint8_t* mask = masked ? maskBlock_.Row(fileRow) : nullptr;
      if (src == nullptr || (masked && mask == nullptr)) return pending_ = CodecError::kTruncated;
      if (asStored_) {
        std::memcpy(rows, src, outStride);
      } else {
        if (error = DecodeRow(src, mask); error != CodecError::kNone) return pending_ = error;
        Pack(rows);
      }
      ++nextRow_;
    }
    rowCount -= count;
  }
  return CodecError::kNone;
}

CodecError OpenDib(const Source& source, bool iconMode, const DecoderOptions& options,
                   std::unique_ptr<ImageDecoder>& decoder) {
  decoder.reset();
  DibHeader header;
  CodecError error = ParseDibHeader(source, iconMode, options.limits, header);
  if (error != CodecError::kNone) return error;
  return OpenAs<BmpDecoder>(decoder, source, options.limits, header);
}

}  // namespace

bool SniffBmp(std::span<const uint8_t> head) {
  if (head.size() < 2 || head[0] != 'B' || head[1] != 'M') return false;
  // Past the signature, a header size no bitmap could have says the file is something else.
  if (head.size() < kFileHeaderSize + 4) return true;
  uint32_t headerSize = Le32(head.data() + kFileHeaderSize);
  return headerSize >= 12 && headerSize <= 1024;
}

CodecError OpenBmp(const Source& source, const DecoderOptions& options,
                   std::unique_ptr<ImageDecoder>& decoder) {
  return OpenDib(source, false, options, decoder);
}

CodecError ProbeIconDib(const Source& source, const DecodeLimits& limits, IconDibFacts& facts) {
  DibHeader header;
  CodecError error = ParseDibHeader(source, true, limits, header);
  if (error != CodecError::kNone) return error;
  facts = IconDibFacts{header.width, header.height, header.bitCount};
  return CodecError::kNone;
}

CodecError OpenIconDib(const Source& source, const DecoderOptions& options,
                       std::unique_ptr<ImageDecoder>& decoder) {
  return OpenDib(source, true, options, decoder);
}

}  // namespace codecs
