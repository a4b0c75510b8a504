// PNG decoding of our own: chunks judged as the libspng-based decoder judged them, the image data inflated by
// ISA-L, rows unfiltered and converted a few at a time; interlaced pictures go through an 8-bit frame.
#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "decoders.h"
#include "frame_buffer.h"

namespace codecs {

namespace {

constexpr uint32_t kMaxChunkLength = 0x7fffffff;
constexpr size_t kFileReadSize = 256 * 1024;
// Image data is inflated this far ahead of the rows asked for.
constexpr size_t kInflateAhead = 256 * 1024;
// How much of the image data zlib checks beside ISA-L: a deflate window and a longest copy.
constexpr size_t kZlibCheckBytes = 32 * 1024 + 258 + 1024;

// Files are accepted and refused exactly as the libspng-based decoder did, so what shows of its reading is
// kept: it took image data in 8 KiB pieces of each chunk, capped what ancillary chunks may keep and how many
// there may be, and counted their records at these sizes.
constexpr uint32_t kPieceSize = 8192;
constexpr size_t kChunkSizeLimit = 32u * 1024 * 1024;
constexpr size_t kChunkCacheLimit = 64u * 1024 * 1024;
constexpr uint32_t kChunkCountLimit = 1000;
constexpr size_t kTextRecordSize = 144;
constexpr size_t kPaletteRecordSize = 96;
constexpr size_t kPaletteEntrySize = 10;
constexpr size_t kSmallChunkRead = 768;

// A row buffer holds up to 8 bytes a pixel, so rows wider than this are refused before allocating one.
constexpr uint32_t kMaxRowPixels = 1u << 27;

// Deflate packs at most 1032 bytes into one.
constexpr uint64_t kMostDeflateRatio = 1032;

// An interlaced frame larger than this is filled only after its data has been checked through once, so a
// file that turns out broken costs a few rows, not a frame.
constexpr size_t kCheckFirstFrameBytes = 64u * 1024 * 1024;

enum ColorType : uint8_t { kGray = 0, kRgb = 2, kIndexed = 3, kGrayAlpha = 4, kRgba = 6 };

uint32_t Be32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
uint16_t Be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

using ChunkType = std::array<uint8_t, 4>;
constexpr ChunkType Type(const char (&name)[5]) {
  return {uint8_t(name[0]), uint8_t(name[1]), uint8_t(name[2]), uint8_t(name[3])};
}
bool IsCritical(const ChunkType& type) { return (type[0] & 0x20) == 0; }

// The file read forward in large pieces.
class FileReader {
 public:
  explicit FileReader(const Source& source) : source_(source) {}

  // Makes up to `want` bytes (at most kFileReadSize) readable at data(); fewer only at the end of the file or
  // after a read error. Returns the count readable.
  size_t Fill(size_t want) {
    if (end_ - begin_ >= want) return end_ - begin_;
    if (buffer_.empty()) buffer_.resize(kFileReadSize);
    std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
    while (end_ < want && !atEnd_) {
      int64_t got = source_.ReadAt(position_ + end_, buffer_.data() + end_, buffer_.size() - end_);
      if (got < 0) failed_ = true;
      if (got <= 0) atEnd_ = true;
      end_ += static_cast<size_t>(std::max<int64_t>(got, 0));
    }
    return end_ - begin_;
  }
  size_t available() const { return end_ - begin_; }
  const uint8_t* data() const { return buffer_.data() + begin_; }
  void Consume(size_t count) {
    begin_ += count;
    position_ += count;
  }
  uint64_t position() const { return position_; }
  // Starts reading over at `position`.
  void Seek(uint64_t position) {
    position_ = position;
    begin_ = end_ = 0;
    atEnd_ = failed_ = false;
  }
  CodecError ShortReadError() const { return failed_ ? CodecError::kIo : CodecError::kTruncated; }

 private:
  Source source_;
  std::vector<uint8_t> buffer_;
  size_t begin_ = 0, end_ = 0;
  uint64_t position_ = 0;
  bool atEnd_ = false, failed_ = false;
};

// Chunks, their data and their checksums.
class ChunkReader {
 public:
  explicit ChunkReader(const Source& source) : file_(source) {}

  // The signature and the header chunk, whose checksum is checked with the next chunk.
  CodecError ReadSignatureAndHeader(uint8_t header[29]) {
    if (CodecError error = ReadRaw(header, 29); error != CodecError::kNone) return error;
    crc_ = crc32_gzip_refl(0, header + 12, 17);
    type_ = Type("IHDR");
    return CodecError::kNone;
  }

  // Reads the current chunk's checksum and the next chunk's header. `crcMatches` says whether the current
  // chunk's checksum was right; a wrong one in a critical chunk is an error.
  CodecError NextChunk(bool& crcMatches) {
    if (CodecError error = CheckCrc(crcMatches); error != CodecError::kNone) return error;
    uint8_t header[8];
    if (CodecError error = ReadRaw(header, sizeof header); error != CodecError::kNone) return error;
    chunkOffset_ = file_.position() - 8;
    length_ = Be32(header);
    std::memcpy(type_.data(), header + 4, 4);
    if (length_ > kMaxChunkLength) return CodecError::kCorrupt;
    left_ = length_;
    crc_ = crc32_gzip_refl(0, type_.data(), 4);
    return CodecError::kNone;
  }

  // Reads and checks the current chunk's checksum alone (the end chunk's).
  CodecError CheckCrc(bool& crcMatches) {
    uint8_t stored[4];
    if (CodecError error = ReadRaw(stored, sizeof stored); error != CodecError::kNone) return error;
    crcMatches = Be32(stored) == crc_;
    return crcMatches || !IsCritical(type_) ? CodecError::kNone : CodecError::kCorrupt;
  }

  CodecError ReadData(uint8_t* out, size_t count) {
    if (CodecError error = ReadRaw(out, count); error != CodecError::kNone) return error;
    crc_ = crc32_gzip_refl(crc_, out, count);
    left_ -= static_cast<uint32_t>(count);
    return CodecError::kNone;
  }

  CodecError SkipData(size_t count) {
    while (count > 0) {
      const uint8_t* data;
      size_t got = View(count, data);
      if (got == 0) return file_.ShortReadError();
      Consume(got);
      count -= got;
    }
    return CodecError::kNone;
  }

  // Up to `count` bytes of the chunk's data, readable in place until the next call; 0 when the file ended.
  size_t View(size_t count, const uint8_t*& data) {
    if (file_.available() == 0) file_.Fill(std::min(count, kFileReadSize));
    data = file_.data();
    return std::min(count, file_.available());
  }
  void Consume(size_t count) {
    crc_ = crc32_gzip_refl(crc_, file_.data(), count);
    file_.Consume(count);
    left_ -= static_cast<uint32_t>(count);
  }
  CodecError ShortReadError() const { return file_.ShortReadError(); }

  // Goes back to the start of the data of a chunk whose header was read before.
  void Rewind(uint64_t chunkOffset, uint32_t length, const ChunkType& type) {
    file_.Seek(chunkOffset + 8);
    chunkOffset_ = chunkOffset;
    length_ = left_ = length;
    type_ = type;
    crc_ = crc32_gzip_refl(0, type_.data(), 4);
  }

  const ChunkType& type() const { return type_; }
  uint32_t length() const { return length_; }
  uint32_t left() const { return left_; }
  uint64_t chunkOffset() const { return chunkOffset_; }
  bool Is(const char (&name)[5]) const { return type_ == Type(name); }

 private:
  CodecError ReadRaw(uint8_t* out, size_t count) {
    while (count > 0) {
      size_t got = std::min(count, file_.Fill(std::min(count, kFileReadSize)));
      if (got == 0) return file_.ShortReadError();
      std::memcpy(out, file_.data(), got);
      file_.Consume(got);
      out += got;
      count -= got;
    }
    return CodecError::kNone;
  }

  FileReader file_;
  ChunkType type_{};
  uint32_t length_ = 0, left_ = 0, crc_ = 0;
  uint64_t chunkOffset_ = 0;
};

// The two header bytes of a zlib stream, as zlib judges them; PNG never supplies a preset dictionary.
bool ZlibHeaderIsValid(uint8_t method, uint8_t flags) {
  return (method * 256u + flags) % 31 == 0 && (method & 0x0f) == 8 && (method >> 4) <= 7 &&
         (flags & 0x20) == 0;
}

// ISA-L's inflater with its tables and window, about 80 KB.
std::unique_ptr<inflate_state> NewInflater(uint32_t checksum) {
  std::unique_ptr<inflate_state> state(new (std::nothrow) inflate_state);
  if (state) {
    isal_inflate_init(state.get());
    state->crc_flag = checksum;
  }
  return state;
}

// zlib's inflater, with its one release path.
class ZlibStream {
 public:
  ZlibStream() = default;
  ~ZlibStream() {
    if (open_) inflateEnd(&stream_);
  }
  ZlibStream(const ZlibStream&) = delete;
  ZlibStream& operator=(const ZlibStream&) = delete;
  bool Open() {
    if (!open_) open_ = inflateInit(&stream_) == Z_OK;
    return open_;
  }
  void Close() {
    if (open_) inflateEnd(&stream_);
    open_ = false;
  }
  bool open() const { return open_; }
  z_stream& operator*() { return stream_; }
  z_stream* operator->() { return &stream_; }

 private:
  z_stream stream_{};
  bool open_ = false;
};

// Inflates a whole zlib stream held in an ancillary chunk (a profile, compressed text), `start` being the
// part already read, with zlib itself: these streams are small, and so judged exactly as before. kCorrupt
// for a broken stream, a wrong checksum, an empty stream or one the chunk ends before; kTooLarge past
// `limit`. Keeps the bytes in `keep` when given; `produced` counts them.
CodecError InflateChunkStream(ChunkReader& chunks, const uint8_t* start, size_t startLength, size_t limit,
                              std::vector<uint8_t>* keep, size_t& produced) {
  ZlibStream zlib;
  if (!zlib.Open()) return CodecError::kOutOfMemory;
  std::vector<uint8_t> input(start, start + startLength);
  std::vector<uint8_t> scratch(keep ? 0 : 16384);
  produced = 0;
  // A growing buffer that doubles from 8 KiB while it stays within the limit.
  size_t capacity = 8192;
  while (capacity <= limit / 2) capacity *= 2;
  zlib->next_in = input.data();
  zlib->avail_in = static_cast<uInt>(input.size());
  for (;;) {
    uint8_t* out = scratch.data();
    size_t room = std::min(capacity - produced, scratch.size());
    if (keep) {
      keep->resize(produced + std::min<size_t>(capacity - produced, 1 << 20));
      out = keep->data() + produced;
      room = keep->size() - produced;
    }
    zlib->next_out = out;
    zlib->avail_out = static_cast<uInt>(room);
    int rc = inflate(&*zlib, Z_NO_FLUSH);
    produced += room - zlib->avail_out;
    if (rc == Z_STREAM_END) break;
    if (rc != Z_OK && rc != Z_BUF_ERROR) return CodecError::kCorrupt;
    if (produced == capacity) return CodecError::kTooLarge;
    if (zlib->avail_in == 0 && zlib->avail_out != 0) {
      if (chunks.left() == 0) return CodecError::kCorrupt;
      size_t piece = std::min<size_t>(chunks.left(), kPieceSize);
      input.resize(piece);
      if (CodecError error = chunks.ReadData(input.data(), piece); error != CodecError::kNone) return error;
      zlib->next_in = input.data();
      zlib->avail_in = static_cast<uInt>(piece);
    }
  }
  if (keep) keep->resize(produced);
  return produced == 0 ? CodecError::kCorrupt : CodecError::kNone;
}

bool KeywordIsValid(const uint8_t* text, size_t length) {
  if (length == 0 || text[0] == ' ' || text[length - 1] == ' ') return false;
  for (size_t i = 0; i < length; ++i) {
    uint8_t c = text[i];
    if (!((c >= 32 && c <= 126) || c >= 161)) return false;
    if (c == ' ' && i + 1 < length && text[i + 1] == ' ') return false;
  }
  return true;
}

// A big-endian 16-bit sample rounded to 8 bits: (v * 255 + 32767) / 65535 without a division.
inline uint8_t Round16(const uint8_t* sample) {
  uint32_t t = (uint32_t(sample[0]) << 8 | sample[1]) + 128;
  return static_cast<uint8_t>((t - (t >> 8)) >> 8);
}

void Round16Row(const uint8_t* in, size_t samples, uint8_t* out) {
  size_t i = 0;
#if defined(__SSE2__)
  // Eight samples at a time: t = min(v + 128, 65535), then (t - t / 256) / 256, which is the same rounding.
  for (; i + 8 <= samples; i += 8) {
    __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 2 * i));
    __m128i v = _mm_or_si128(_mm_slli_epi16(bytes, 8), _mm_srli_epi16(bytes, 8));
    __m128i t = _mm_adds_epu16(v, _mm_set1_epi16(128));
    __m128i rounded = _mm_srli_epi16(_mm_sub_epi16(t, _mm_srli_epi16(t, 8)), 8);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + i), _mm_packus_epi16(rounded, rounded));
  }
#endif
  for (; i < samples; ++i) out[i] = Round16(in + 2 * i);
}

// Unfiltering, in place. `previous` is the row above (zeros for the first row); `bytes` the row's length
// and `pixel` the bytes a pixel takes (1 for fewer than 8 bits).
inline uint8_t Paeth(uint8_t a, uint8_t b, uint8_t c) {
  int pa = std::abs(b - c), pb = std::abs(a - c), pc = std::abs(a + b - 2 * c);
  if (pa <= pb && pa <= pc) return a;
  return pb <= pc ? b : c;
}

#if defined(__SSE2__)
// One pixel of `kSize` bytes as 16-bit lanes. A 3- or 6-byte pixel is read with the next byte or two, which
// only fill lanes that are never stored, so rows have a few bytes to spare after them.
template <size_t kSize>
inline __m128i LoadPixel(const uint8_t* p) {
  __m128i bytes;
  if constexpr (kSize <= 4) {
    uint32_t bits;
    std::memcpy(&bits, p, 4);
    bytes = _mm_cvtsi32_si128(static_cast<int>(bits));
  } else {
    uint64_t bits;
    std::memcpy(&bits, p, 8);
    bytes = _mm_cvtsi64_si128(static_cast<long long>(bits));
  }
  return _mm_unpacklo_epi8(bytes, _mm_setzero_si128());
}
template <size_t kSize>
inline void StorePixel(uint8_t* p, __m128i lanes) {
  __m128i bytes = _mm_packus_epi16(lanes, lanes);
  if constexpr (kSize <= 4) {
    uint32_t bits = static_cast<uint32_t>(_mm_cvtsi128_si32(bytes));
    std::memcpy(p, &bits, kSize);
  } else {
    uint64_t bits = static_cast<uint64_t>(_mm_cvtsi128_si64(bytes));
    std::memcpy(p, &bits, kSize);
  }
}
inline __m128i Abs16(__m128i x) { return _mm_max_epi16(x, _mm_sub_epi16(_mm_setzero_si128(), x)); }

// The filters whose prediction needs the pixel to the left run a pixel at a time, all its bytes at once.
template <int kFilter, size_t kPixel>
void UnfilterPixels(uint8_t* row, const uint8_t* previous, size_t bytes) {
  const __m128i lowByte = _mm_set1_epi16(0xff);
  __m128i a = _mm_setzero_si128(), c = _mm_setzero_si128();
  for (size_t i = 0; i < bytes; i += kPixel) {
    __m128i b = LoadPixel<kPixel>(previous + i);
    __m128i x = LoadPixel<kPixel>(row + i);
    if constexpr (kFilter == 1) {
      x = _mm_add_epi16(x, a);
    } else if constexpr (kFilter == 3) {
      x = _mm_add_epi16(x, _mm_srli_epi16(_mm_add_epi16(a, b), 1));
    } else {
      __m128i pa = Abs16(_mm_sub_epi16(b, c)), pb = Abs16(_mm_sub_epi16(a, c));
      __m128i pc = Abs16(_mm_add_epi16(_mm_sub_epi16(b, c), _mm_sub_epi16(a, c)));
      __m128i smallest = _mm_min_epi16(pc, _mm_min_epi16(pa, pb));
      __m128i takeA = _mm_cmpeq_epi16(pa, smallest), takeB = _mm_cmpeq_epi16(pb, smallest);
      __m128i bOrC = _mm_or_si128(_mm_and_si128(takeB, b), _mm_andnot_si128(takeB, c));
      x = _mm_add_epi16(x, _mm_or_si128(_mm_and_si128(takeA, a), _mm_andnot_si128(takeA, bOrC)));
    }
    x = _mm_and_si128(x, lowByte);
    StorePixel<kPixel>(row + i, x);
    a = x;
    c = b;
  }
}

template <int kFilter>
bool UnfilterWide(uint8_t* row, const uint8_t* previous, size_t bytes, size_t pixel) {
  switch (pixel) {
    case 3: UnfilterPixels<kFilter, 3>(row, previous, bytes); return true;
    case 4: UnfilterPixels<kFilter, 4>(row, previous, bytes); return true;
    case 6: UnfilterPixels<kFilter, 6>(row, previous, bytes); return true;
    case 8: UnfilterPixels<kFilter, 8>(row, previous, bytes); return true;
    default: return false;
  }
}
#else
template <int kFilter>
bool UnfilterWide(uint8_t*, const uint8_t*, size_t, size_t) {
  return false;
}
#endif

void Unfilter(uint8_t filter, uint8_t* row, const uint8_t* previous, size_t bytes, size_t pixel) {
  switch (filter) {
    case 1:
      if (UnfilterWide<1>(row, previous, bytes, pixel)) return;
      for (size_t i = pixel; i < bytes; ++i) row[i] = static_cast<uint8_t>(row[i] + row[i - pixel]);
      return;
    case 2:
      for (size_t i = 0; i < bytes; ++i) row[i] = static_cast<uint8_t>(row[i] + previous[i]);
      return;
    case 3:
      if (UnfilterWide<3>(row, previous, bytes, pixel)) return;
      for (size_t i = 0; i < pixel && i < bytes; ++i)
        row[i] = static_cast<uint8_t>(row[i] + (previous[i] >> 1));
      for (size_t i = pixel; i < bytes; ++i)
        row[i] = static_cast<uint8_t>(row[i] + ((row[i - pixel] + previous[i]) >> 1));
      return;
    case 4:
      if (UnfilterWide<4>(row, previous, bytes, pixel)) return;
      for (size_t i = 0; i < pixel && i < bytes; ++i) row[i] = static_cast<uint8_t>(row[i] + previous[i]);
      for (size_t i = pixel; i < bytes; ++i)
        row[i] = static_cast<uint8_t>(row[i] + Paeth(row[i - pixel], previous[i], previous[i - pixel]));
      return;
    default: return;
  }
}

// The first row of a pass, which has zeros above it: Up leaves it as it is and Paeth predicts from the left.
void UnfilterFirstRow(uint8_t filter, uint8_t* row, size_t bytes, size_t pixel) {
  if (filter == 3) {
    for (size_t i = pixel; i < bytes; ++i) row[i] = static_cast<uint8_t>(row[i] + (row[i - pixel] >> 1));
  } else if (filter == 1 || filter == 4) {
    for (size_t i = pixel; i < bytes; ++i) row[i] = static_cast<uint8_t>(row[i] + row[i - pixel]);
  }
}

// Places a pass's row of `count` pixels into the frame, `step` bytes apart.
template <size_t kChannels>
void Scatter(const uint8_t* pixels, uint32_t count, uint8_t* out, size_t step) {
  for (uint32_t k = 0; k < count; ++k, out += step) std::memcpy(out, pixels + k * kChannels, kChannels);
}

const uint32_t kAdam7XStart[7] = {0, 4, 0, 2, 0, 1, 0};
const uint32_t kAdam7YStart[7] = {0, 0, 4, 0, 2, 0, 1};
const uint32_t kAdam7XStep[7] = {8, 8, 4, 4, 2, 2, 1};
const uint32_t kAdam7YStep[7] = {8, 8, 8, 4, 4, 2, 2};

struct Pass {
  uint32_t width = 0, height = 0;
  size_t bytes = 0;  // a scanline's, without its filter byte
};

// Which chunks the file has had (broken ones too) or has kept.
struct ChunkSet {
  bool plte = false, trns = false, chrm = false, gama = false, iccp = false, sbit = false, srgb = false,
       bkgd = false, hist = false, phys = false, time = false, offs = false, exif = false;
};

// What dropping the chunk being read gives back of the record keeping.
struct Undo {
  size_t cache = 0;
  bool palette = false;  // a suggested palette's name
};

class PngDecoder final : public ImageDecoder {
 public:
  PngDecoder(const Source& source, const DecodeLimits& limits)
      : source_(source), limits_(limits), chunks_(source_) {}

  CodecError Open();
  CodecError ReadRows(uint8_t* rows, uint32_t rowCount) override;

 private:
  CodecError ReadHeader();
  CodecError ReadChunks();
  CodecError ReadChunk(bool& drop, bool& done);
  CodecError ReadSmallAncillary(const uint8_t* data, uint32_t length, bool& drop);
  CodecError ReadLargeAncillary(bool& drop);
  CodecError ReadProfile(bool& drop);
  CodecError ReadRestOfChunk(std::vector<uint8_t>& data);
  CodecError ReadExif(bool& drop);
  CodecError ReadText(bool& drop);
  CodecError ReadSuggestedPalette(bool& drop);
  CodecError AddCacheUsage(size_t bytes, bool newChunk);
  size_t InflateLimit(size_t extra) const;
  void ChooseFormat();
  void DescribeColour();

  CodecError StartImageData();
  CodecError Inflate(uint8_t* out, size_t count, size_t& produced);
  CodecError TakeImageData(size_t count, const uint8_t*& data);
  CodecError NextImageChunk();
  size_t UsablePiece() const;
  size_t AccountInput(size_t given);
  void CheckWithZlib(const uint8_t* data, size_t count);
  uint64_t PieceEnd(uint64_t streamPosition) const;
  CodecError TakeBeforeFault(uint8_t* out, size_t count, size_t& produced);
  CodecError FinishImageData();
  CodecError FinishFile();

  CodecError ReadScanline(const Pass& pass, uint32_t index, bool last);
  void ConvertRow(const uint8_t* in, uint32_t count, uint8_t* out) const;
  CodecError DecodeFrame();
  CodecError DecodePasses(uint8_t* frame);

  Source source_;
  DecodeLimits limits_;
  ChunkReader chunks_;
  int64_t fileSize_ = -1;

  uint32_t width_ = 0, height_ = 0;
  uint8_t depth_ = 0, colorType_ = 0;
  bool interlaced_ = false;
  uint32_t bytesPerPixel_ = 0;
  std::array<Pass, 7> passes_{};
  int lastPass_ = 0;
  uint64_t imageDataBytes_ = 0;  // every scanline with its filter byte

  ChunkSet file_, stored_, storedBefore_;
  Undo undo_;
  bool afterImage_ = false;
  bool previousWasImageData_ = false;
  uint32_t chunkCount_ = 0;
  size_t cacheUsage_ = 0;
  std::vector<std::string> paletteNames_;

  uint32_t paletteCount_ = 0;
  std::array<std::array<uint8_t, 3>, 256> plte_{};
  uint32_t alphaCount_ = 0;
  std::array<uint8_t, 256> alphas_{};
  uint16_t keyGray_ = 0, keyRed_ = 0, keyGreen_ = 0, keyBlue_ = 0;
  uint32_t gama_ = 0;
  std::array<uint32_t, 8> chrm_{};
  std::vector<uint8_t> profile_;
  std::vector<uint8_t> exif_;

  bool hasKey_ = false;
  std::array<std::array<uint8_t, 4>, 256> palette_{};  // RGBA; indices past the palette read as opaque black
  std::array<uint8_t, 256> smallScale_{};              // samples of fewer than 8 bits to 8

  uint64_t firstDataChunk_ = 0;
  uint32_t firstDataLength_ = 0;

  std::unique_ptr<inflate_state> inflate_;
  uint8_t zlibHeader_[2] = {};
  int zlibHeaderHave_ = 0;
  uint64_t streamOffset_ = 0;  // of the next data byte for the inflater, counted across the data chunks
  uint64_t chunkStart_ = 0, chunkLength_ = 0, previousChunkStart_ = 0, previousChunkLength_ = 0;
  uint64_t chunkData_ = 0, previousChunkData_ = 0;  // the file offsets of those chunks' data
  uint64_t imageDataLeft_ = 0;                      // not yet inflated
  bool streamEnded_ = false;
  int streamFault_ = 0;  // ISA-L's error, once it met one
  // zlib beside ISA-L over the first 33 KiB of image data: a copy from before the stream's start can only
  // come there, and ISA-L lets some through; and a small image is judged by zlib to its end, exactly as
  // before.
  enum class Check { kRunning, kEnded, kFault, kRetired };
  ZlibStream check_;
  Check checkState_ = Check::kRetired;
  uint64_t checkFault_ = UINT64_MAX;  // where in the image data zlib found the stream broken
  bool faultNeedsRoom_ = false;       // a copy from too far back, which zlib meets only with room to copy
  uint64_t taken_ = 0;                // image data handed out
  std::vector<uint8_t> checkOutput_;
  // Inflated image data not yet taken, and why no more came when it stopped short.
  FrameBuffer inflated_;
  size_t inflatedBegin_ = 0, inflatedEnd_ = 0;
  CodecError inflateError_ = CodecError::kNone;

  FrameBuffer scanline_, previous_;  // rows being unfiltered, with bytes to spare after them
  FrameBuffer converted_;            // an interlaced pass's row in the output format
  uint8_t filter_ = 0;
  bool checkOnly_ = false;
  FrameBuffer frame_;
  bool frameDecoded_ = false;
  uint32_t nextRow_ = 0;
  CodecError failure_ = CodecError::kNone;
};

CodecError PngDecoder::Open() {
  fileSize_ = source_.Size();
  if (CodecError error = ReadHeader(); error != CodecError::kNone) return error;
  if (CodecError error = ReadChunks(); error != CodecError::kNone) return error;
  ChooseFormat();
  DescribeColour();
  if (stored_.iccp) metadata_.icc = std::move(profile_);
  if (stored_.exif) metadata_.exif = std::move(exif_);
  size_t widest = 0;
  for (const Pass& pass : passes_) widest = std::max(widest, pass.bytes);
  CodecError error = scanline_.Allocate(widest + 8);
  if (error == CodecError::kNone) error = previous_.Allocate(widest + 8);
  if (error == CodecError::kNone)
    error = inflated_.Allocate(std::max<size_t>(kInflateAhead, 2 * (widest + 1)));
  if (error == CodecError::kNone && interlaced_)
    error = converted_.Allocate(size_t{width_} * ChannelCount(info_.format));
  if (error != CodecError::kNone) return error;
  if (interlaced_) return CodecError::kNone;
  return StartImageData();
}

CodecError PngDecoder::ReadHeader() {
  uint8_t header[29];
  if (CodecError error = chunks_.ReadSignatureAndHeader(header); error != CodecError::kNone) return error;
  if (!SniffPng(std::span<const uint8_t>(header, 8))) return CodecError::kCorrupt;
  if (Be32(header + 8) != 13 || std::memcmp(header + 12, "IHDR", 4) != 0) return CodecError::kCorrupt;
  width_ = Be32(header + 16);
  height_ = Be32(header + 20);
  depth_ = header[24];
  colorType_ = header[25];
  if (width_ == 0 || width_ > kMaxChunkLength || height_ == 0 || height_ > kMaxChunkLength)
    return CodecError::kCorrupt;
  bool depthOk = false;
  switch (colorType_) {
    case kGray: depthOk = depth_ == 1 || depth_ == 2 || depth_ == 4 || depth_ == 8 || depth_ == 16; break;
    case kIndexed: depthOk = depth_ == 1 || depth_ == 2 || depth_ == 4 || depth_ == 8; break;
    case kRgb:
    case kGrayAlpha:
    case kRgba: depthOk = depth_ == 8 || depth_ == 16; break;
    default: return CodecError::kCorrupt;
  }
  if (!depthOk || header[26] != 0 || header[27] != 0 || header[28] > 1) return CodecError::kCorrupt;
  interlaced_ = header[28] == 1;
  if (width_ > kMaxRowPixels) return CodecError::kTooLarge;
  if (interlaced_ && uint64_t{width_} * height_ > limits_.framePixels) return CodecError::kTooLarge;
  info_.width = width_;
  info_.height = height_;

  uint32_t channels = colorType_ == kRgb ? 3 : colorType_ == kGrayAlpha ? 2 : colorType_ == kRgba ? 4 : 1;
  bytesPerPixel_ = depth_ < 8 ? 1 : channels * depth_ / 8;
  for (int p = 0; p < (interlaced_ ? 7 : 1); ++p) {
    Pass& pass = passes_[p];
    uint32_t xStart = interlaced_ ? kAdam7XStart[p] : 0, yStart = interlaced_ ? kAdam7YStart[p] : 0;
    uint32_t xStep = interlaced_ ? kAdam7XStep[p] : 1, yStep = interlaced_ ? kAdam7YStep[p] : 1;
    if (width_ <= xStart || height_ <= yStart) continue;
    pass.width = (width_ - xStart + xStep - 1) / xStep;
    pass.height = (height_ - yStart + yStep - 1) / yStep;
    pass.bytes = static_cast<size_t>((uint64_t{pass.width} * channels * depth_ + 7) / 8);
    imageDataBytes_ += (pass.bytes + 1) * uint64_t{pass.height};
    lastPass_ = p;
  }
  return CodecError::kNone;
}

CodecError PngDecoder::AddCacheUsage(size_t bytes, bool newChunk) {
  if (newChunk && ++chunkCount_ > kChunkCountLimit) return CodecError::kTooLarge;
  if (bytes > kChunkCacheLimit - cacheUsage_) return CodecError::kTooLarge;
  cacheUsage_ += bytes;
  return CodecError::kNone;
}

// What an ancillary chunk's zlib stream may inflate to, beside `extra` bytes of its record.
size_t PngDecoder::InflateLimit(size_t extra) const {
  size_t limit = std::min(kChunkCacheLimit - cacheUsage_, kChunkSizeLimit);
  return extra > limit ? 0 : limit - extra;
}

// Reads chunks up to the first image data chunk or, after the image data, up to the end chunk. An ancillary
// chunk that breaks a rule, or whose checksum is wrong, is dropped as if it were not there; any other fault
// is the file's.
CodecError PngDecoder::ReadChunks() {
  for (;;) {
    bool crcMatches = true;
    if (CodecError error = chunks_.NextChunk(crcMatches); error != CodecError::kNone) return error;
    if (!crcMatches) {
      stored_ = storedBefore_;
      cacheUsage_ -= std::min(cacheUsage_, undo_.cache);
      if (undo_.palette) paletteNames_.pop_back();
    }
    storedBefore_ = stored_;
    undo_ = Undo{};
    bool drop = false, done = false;
    if (CodecError error = ReadChunk(drop, done); error != CodecError::kNone) return error;
    if (done) return CodecError::kNone;
    if (drop) {
      if (CodecError error = chunks_.SkipData(chunks_.left()); error != CodecError::kNone) return error;
      stored_ = storedBefore_;
      cacheUsage_ -= std::min(cacheUsage_, undo_.cache);
      if (undo_.palette) paletteNames_.pop_back();
      undo_ = Undo{};
    }
  }
}

CodecError PngDecoder::ReadChunk(bool& drop, bool& done) {
  uint32_t length = chunks_.length();
  if (chunks_.Is("IDAT")) {
    if (!afterImage_) {
      if (colorType_ == kIndexed && !stored_.plte) return CodecError::kCorrupt;
      firstDataChunk_ = chunks_.chunkOffset();
      firstDataLength_ = length;
      done = true;
      return CodecError::kNone;
    }
    // Data chunks straight after the image's own are passed over.
    if (previousWasImageData_) return chunks_.SkipData(length);
    return CodecError::kCorrupt;
  }
  previousWasImageData_ = false;

  static constexpr ChunkType kSmall[] = {Type("PLTE"), Type("cHRM"), Type("gAMA"), Type("sBIT"),
                                         Type("sRGB"), Type("bKGD"), Type("tRNS"), Type("hIST"),
                                         Type("pHYs"), Type("tIME"), Type("oFFs")};
  bool critical = IsCritical(chunks_.type());
  uint8_t data[kSmallChunkRead];
  bool small = std::find(std::begin(kSmall), std::end(kSmall), chunks_.type()) != std::end(kSmall);
  if (small) {
    if (length == 0) {
      drop = true;
      return critical ? CodecError::kCorrupt : CodecError::kNone;
    }
    uint32_t read = std::min<uint32_t>(length, kSmallChunkRead);
    if (CodecError error = chunks_.ReadData(data, read); error != CodecError::kNone) return error;
  }
  if (!critical) return small ? ReadSmallAncillary(data, length, drop) : ReadLargeAncillary(drop);

  if (chunks_.Is("PLTE")) {
    if (file_.trns || file_.hist || file_.bkgd || length % 3 != 0) return CodecError::kCorrupt;
    uint32_t count = length / 3;
    if (count > 256 || (colorType_ == kIndexed && count > (1u << depth_))) return CodecError::kCorrupt;
    paletteCount_ = count;
    for (uint32_t i = 0; i < count; ++i) std::memcpy(plte_[i].data(), data + 3 * i, 3);
    file_.plte = stored_.plte = true;
    return CodecError::kNone;
  }
  if (chunks_.Is("IEND") && afterImage_) {
    if (length != 0) return CodecError::kCorrupt;
    bool crcMatches;
    done = true;
    return chunks_.CheckCrc(crcMatches);
  }
  return chunks_.Is("IEND") || chunks_.Is("IHDR") ? CodecError::kCorrupt : CodecError::kUnsupported;
}

CodecError PngDecoder::ReadSmallAncillary(const uint8_t* data, uint32_t length, bool& drop) {
  auto is = [&](const char(&name)[5]) { return chunks_.Is(name); };
  // Colour chunks belong before the palette and the image data; each chunk comes once.
  bool colourChunk = is("cHRM") || is("gAMA") || is("sBIT") || is("sRGB");
  if (colourChunk && file_.plte) return drop = true, CodecError::kNone;
  if (afterImage_ && !is("tIME") && !is("hIST")) return drop = true, CodecError::kNone;
  uint8_t color = colorType_;
  if (is("cHRM")) {
    if (file_.chrm || length != 32) return drop = true, CodecError::kNone;
    std::array<uint32_t, 8> values;
    for (int i = 0; i < 8; ++i) values[i] = Be32(data + 4 * i);
    for (uint32_t value : values) {
      if (value > kMaxChunkLength) return drop = true, CodecError::kNone;
    }
    chrm_ = values;
    file_.chrm = stored_.chrm = true;
  } else if (is("gAMA")) {
    if (file_.gama || length != 4) return drop = true, CodecError::kNone;
    uint32_t value = Be32(data);
    if (value == 0 || value > kMaxChunkLength) return drop = true, CodecError::kNone;
    gama_ = value;
    file_.gama = stored_.gama = true;
  } else if (is("sBIT")) {
    if (file_.sbit) return drop = true, CodecError::kNone;
    uint32_t want = color == kGray ? 1 : color == kGrayAlpha ? 2 : color == kRgba ? 4 : 3;
    if (length != want) return drop = true, CodecError::kNone;
    uint32_t most = color == kIndexed ? 8 : depth_;
    for (uint32_t i = 0; i < want; ++i) {
      if (data[i] == 0 || data[i] > most) return drop = true, CodecError::kNone;
    }
    file_.sbit = stored_.sbit = true;
  } else if (is("sRGB")) {
    if (file_.srgb || length != 1 || data[0] > 3) return drop = true, CodecError::kNone;
    file_.srgb = stored_.srgb = true;
  } else if (is("bKGD")) {
    if (file_.bkgd) return drop = true, CodecError::kNone;
    uint32_t want = color == kGray || color == kGrayAlpha ? 2 : color == kIndexed ? 1 : 6;
    if (length != want) return drop = true, CodecError::kNone;
    if (color == kIndexed && (!file_.plte || data[0] >= paletteCount_)) return drop = true, CodecError::kNone;
    file_.bkgd = true;
  } else if (is("tRNS")) {
    if (file_.trns) return drop = true, CodecError::kNone;
    if (color == kGray) {
      if (length != 2) return drop = true, CodecError::kNone;
      keyGray_ = Be16(data);
    } else if (color == kRgb) {
      if (length != 6) return drop = true, CodecError::kNone;
      keyRed_ = Be16(data);
      keyGreen_ = Be16(data + 2);
      keyBlue_ = Be16(data + 4);
    } else if (color == kIndexed) {
      if (length > paletteCount_ || !file_.plte) return drop = true, CodecError::kNone;
      std::memcpy(alphas_.data(), data, length);
      alphaCount_ = length;
    } else {
      return drop = true, CodecError::kNone;
    }
    file_.trns = stored_.trns = true;
  } else if (is("hIST")) {
    if (!file_.plte || afterImage_ || file_.hist || length / 2 != paletteCount_)
      return drop = true, CodecError::kNone;
    file_.hist = true;
  } else if (is("pHYs")) {
    if (file_.phys || length != 9 || data[8] > 1 || Be32(data) > kMaxChunkLength ||
        Be32(data + 4) > kMaxChunkLength)
      return drop = true, CodecError::kNone;
    file_.phys = true;
  } else if (is("tIME")) {
    if (file_.time || length != 7) return drop = true, CodecError::kNone;
    if (data[2] == 0 || data[2] > 12 || data[3] == 0 || data[3] > 31 || data[4] > 23 || data[5] > 59 ||
        data[6] > 60)
      return drop = true, CodecError::kNone;
    file_.time = true;
  } else if (is("oFFs")) {
    if (file_.offs || length != 9 || data[8] > 1) return drop = true, CodecError::kNone;
    file_.offs = true;
  }
  return CodecError::kNone;
}

CodecError PngDecoder::ReadLargeAncillary(bool& drop) {
  if (chunks_.Is("eXIf")) return ReadExif(drop);
  if (chunks_.Is("iCCP")) return ReadProfile(drop);
  if (chunks_.Is("tEXt") || chunks_.Is("zTXt") || chunks_.Is("iTXt")) return ReadText(drop);
  if (chunks_.Is("sPLT")) return ReadSuggestedPalette(drop);
  return chunks_.SkipData(chunks_.left());
}

// The rest of the current chunk's data, into `data`.
CodecError PngDecoder::ReadRestOfChunk(std::vector<uint8_t>& data) {
  try {
    data.resize(chunks_.left());
  } catch (const std::bad_alloc&) {
    return CodecError::kOutOfMemory;
  }
  return chunks_.ReadData(data.data(), data.size());
}

CodecError PngDecoder::ReadExif(bool& drop) {
  uint32_t length = chunks_.length();
  if (file_.exif) return drop = true, CodecError::kNone;
  file_.exif = true;
  if (CodecError error = AddCacheUsage(length, true); error != CodecError::kNone) return error;
  // An empty block is an error of the reader's own that ends the file.
  if (length == 0) return CodecError::kCorrupt;
  std::vector<uint8_t> exif;
  if (CodecError error = ReadRestOfChunk(exif); error != CodecError::kNone) return error;
  static constexpr uint8_t kLittle[4] = {'I', 'I', 42, 0}, kBig[4] = {'M', 'M', 0, 42};
  if (length < 4 || (std::memcmp(exif.data(), kLittle, 4) != 0 && std::memcmp(exif.data(), kBig, 4) != 0))
    return drop = true, CodecError::kNone;
  if (!afterImage_) exif_ = std::move(exif);
  stored_.exif = true;
  return CodecError::kNone;
}

CodecError PngDecoder::ReadProfile(bool& drop) {
  uint32_t length = chunks_.length();
  if (file_.plte || afterImage_ || file_.iccp || length == 0) return drop = true, CodecError::kNone;
  file_.iccp = true;
  uint8_t head[81];
  uint32_t peek = std::min<uint32_t>(length, sizeof head);
  if (CodecError error = chunks_.ReadData(head, peek); error != CodecError::kNone) return error;
  const uint8_t* nul = static_cast<const uint8_t*>(std::memchr(head, 0, peek));
  if (!nul) return drop = true, CodecError::kNone;
  uint32_t nameLength = static_cast<uint32_t>(nul - head);
  if (nameLength > 79 || !KeywordIsValid(head, nameLength) || length < nameLength + 2 ||
      head[nameLength + 1] != 0)
    return drop = true, CodecError::kNone;
  std::vector<uint8_t> profile;
  size_t produced = 0;
  CodecError error = InflateChunkStream(chunks_, head + nameLength + 2, peek - nameLength - 2,
                                        InflateLimit(0), &profile, produced);
  if (error == CodecError::kCorrupt) return drop = true, CodecError::kNone;
  if (error != CodecError::kNone) return error;
  AddCacheUsage(produced, false);
  profile_ = std::move(profile);
  stored_.iccp = true;
  return chunks_.SkipData(chunks_.left());
}

CodecError PngDecoder::ReadText(bool& drop) {
  uint32_t length = chunks_.length();
  if (length == 0) return drop = true, CodecError::kNone;
  if (CodecError error = AddCacheUsage(kTextRecordSize, true); error != CodecError::kNone) return error;
  undo_.cache = kTextRecordSize;
  uint8_t head[256];
  uint32_t peek = std::min<uint32_t>(length, sizeof head);
  if (CodecError error = chunks_.ReadData(head, peek); error != CodecError::kNone) return error;
  const uint8_t* nul = static_cast<const uint8_t*>(std::memchr(head, 0, std::min<uint32_t>(length, 80)));
  if (!nul) return drop = true, CodecError::kNone;
  uint32_t keywordLength = static_cast<uint32_t>(nul - head);
  uint32_t textOffset = 0;
  bool compressed = false;
  if (chunks_.Is("zTXt")) {
    if (peek - keywordLength <= 2 || nul[1] != 0) return drop = true, CodecError::kNone;
    compressed = true;
    textOffset = keywordLength + 2;
  } else if (chunks_.Is("iTXt")) {
    if (peek - keywordLength < 5 || nul[1] > 1 || nul[2] != 0) return drop = true, CodecError::kNone;
    compressed = nul[1] == 1;
    uint32_t languageOffset = keywordLength + 3;
    auto* languageEnd =
        static_cast<const uint8_t*>(std::memchr(head + languageOffset, 0, peek - languageOffset));
    if (!languageEnd || head + peek - languageEnd < 2) return drop = true, CodecError::kNone;
    uint32_t translatedOffset = static_cast<uint32_t>(languageEnd - head) + 1;
    auto* translatedEnd =
        static_cast<const uint8_t*>(std::memchr(head + translatedOffset, 0, peek - translatedOffset));
    if (!translatedEnd) return drop = true, CodecError::kNone;
    textOffset = static_cast<uint32_t>(translatedEnd - head) + 1;
  }
  if (compressed) {
    if (CodecError error = AddCacheUsage(peek, false); error != CodecError::kNone) return error;
    size_t produced = 0;
    CodecError error =
        InflateChunkStream(chunks_, head + textOffset, peek - textOffset, InflateLimit(1), nullptr, produced);
    if (error == CodecError::kCorrupt) return drop = true, CodecError::kNone;
    if (error != CodecError::kNone) return error;
    AddCacheUsage(produced + 1, false);
    undo_.cache += produced + 1 + peek;
  } else {
    if (CodecError error = AddCacheUsage(size_t{length} + 1, false); error != CodecError::kNone) return error;
    undo_.cache += size_t{length} + 1;
  }
  if (!KeywordIsValid(head, keywordLength)) return drop = true, CodecError::kNone;
  return chunks_.SkipData(chunks_.left());
}

CodecError PngDecoder::ReadSuggestedPalette(bool& drop) {
  uint32_t length = chunks_.length();
  if (afterImage_ || length == 0) return drop = true, CodecError::kNone;
  if (CodecError error = AddCacheUsage(length + kPaletteRecordSize, true); error != CodecError::kNone)
    return error;
  undo_.cache = kPaletteRecordSize;
  std::vector<uint8_t> data;
  if (CodecError error = ReadRestOfChunk(data); error != CodecError::kNone) return error;
  const uint8_t* nul =
      static_cast<const uint8_t*>(std::memchr(data.data(), 0, std::min<uint32_t>(length, 80)));
  if (!nul) return drop = true, CodecError::kNone;
  uint32_t nameLength = static_cast<uint32_t>(nul - data.data());
  std::string name(data.begin(), data.begin() + nameLength);
  if (!KeywordIsValid(data.data(), nameLength) ||
      std::find(paletteNames_.begin(), paletteNames_.end(), name) != paletteNames_.end() ||
      length - nameLength <= 2)
    return drop = true, CodecError::kNone;
  uint8_t sampleDepth = data[nameLength + 1];
  uint32_t entriesLength = length - nameLength - 2;
  uint32_t entrySize = sampleDepth == 16 ? 10 : sampleDepth == 8 ? 6 : 0;
  if (entrySize == 0 || entriesLength % entrySize != 0) return drop = true, CodecError::kNone;
  size_t entries = entriesLength / entrySize;
  if (CodecError error = AddCacheUsage(entries * kPaletteEntrySize, false); error != CodecError::kNone)
    return error;
  undo_.cache += entries * kPaletteEntrySize;
  cacheUsage_ -= std::min<size_t>(cacheUsage_, length);
  paletteNames_.push_back(name);
  undo_.palette = true;
  return CodecError::kNone;
}

void PngDecoder::ChooseFormat() {
  hasKey_ = stored_.trns && colorType_ != kIndexed;
  bool gray = false, alpha = false;
  switch (colorType_) {
    case kGray:
      gray = true;
      alpha = hasKey_;
      for (uint32_t v = 0; depth_ < 8 && v < (1u << depth_); ++v)
        smallScale_[v] = static_cast<uint8_t>(v * 255 / ((1u << depth_) - 1));
      break;
    case kRgb: alpha = hasKey_; break;
    case kIndexed:
      for (auto& entry : palette_) entry = {0, 0, 0, 255};
      for (uint32_t i = 0; i < paletteCount_; ++i) palette_[i] = {plte_[i][0], plte_[i][1], plte_[i][2], 255};
      for (uint32_t i = 0; stored_.trns && i < alphaCount_; ++i) palette_[i][3] = alphas_[i];
      gray = std::all_of(palette_.begin(), palette_.end(),
                         [](const auto& e) { return e[0] == e[1] && e[1] == e[2]; });
      alpha = std::any_of(palette_.begin(), palette_.end(), [](const auto& e) { return e[3] != 255; });
      break;
    case kGrayAlpha: gray = alpha = true; break;
    default: alpha = true; break;
  }
  info_.format = gray ? (alpha ? PixelFormat::kGrayAlpha8 : PixelFormat::kGray8)
                      : (alpha ? PixelFormat::kRgba8 : PixelFormat::kRgb8);
}

// The colour the samples mean when the file states it in numbers, as the chunks kept state it: a profile
// comes first, then an sRGB chunk (the samples as stored), then gamma and chromaticities, each read as it
// stands (a cHRM without gAMA keeps sRGB's curve). The colour unit judges which of them need converting.
void PngDecoder::DescribeColour() {
  if ((stored_.iccp && !profile_.empty()) || stored_.srgb) return;
  ColourDescription& colour = metadata_.colour;
  if (stored_.gama) {
    colour.transfer = ColourDescription::Transfer::kPower;
    for (double& exponent : colour.gamma) exponent = 1 / (gama_ / 100000.0);
  }
  if (stored_.chrm) {
    auto at = [&](int i) { return Chromaticity{chrm_[2 * i] / 100000.0, chrm_[2 * i + 1] / 100000.0}; };
    colour.hasPrimaries = true;
    colour.white = at(0);
    colour.red = at(1);
    colour.green = at(2);
    colour.blue = at(3);
  }
}

CodecError PngDecoder::StartImageData() {
  inflate_ = NewInflater(ISAL_ZLIB_NO_HDR);
  if (!inflate_) return CodecError::kOutOfMemory;
  zlibHeaderHave_ = 0;
  streamOffset_ = 0;
  chunkStart_ = previousChunkStart_ = 0;
  chunkData_ = previousChunkData_ = chunks_.chunkOffset() + 8;
  chunkLength_ = previousChunkLength_ = chunks_.length();
  imageDataLeft_ = imageDataBytes_;
  streamEnded_ = false;
  streamFault_ = 0;
  check_.Close();
  checkState_ = check_.Open() ? Check::kRunning : Check::kRetired;
  checkFault_ = UINT64_MAX;
  faultNeedsRoom_ = false;
  taken_ = 0;
  checkOutput_.resize(kZlibCheckBytes);
  inflatedBegin_ = inflatedEnd_ = 0;
  inflateError_ = CodecError::kNone;
  nextRow_ = 0;
  const uint8_t* filter;
  if (CodecError error = TakeImageData(1, filter); error != CodecError::kNone) return error;
  filter_ = *filter;
  return filter_ > 4 ? CodecError::kCorrupt : CodecError::kNone;
}

// Moves on to the next data chunk with bytes in it; the image data ends too soon when another chunk comes.
CodecError PngDecoder::NextImageChunk() {
  while (chunks_.left() == 0) {
    bool crcMatches;
    if (CodecError error = chunks_.NextChunk(crcMatches); error != CodecError::kNone) return error;
    if (!chunks_.Is("IDAT")) return CodecError::kTruncated;
    if (chunks_.length() == 0) continue;
    // The last two chunks that held data, for the pieces the inflater may still hold bytes of.
    previousChunkStart_ = chunkStart_;
    previousChunkLength_ = chunkLength_;
    previousChunkData_ = chunkData_;
    chunkStart_ = streamOffset_;
    chunkLength_ = chunks_.length();
    chunkData_ = chunks_.chunkOffset() + 8;
  }
  return CodecError::kNone;
}

// The next `count` bytes of inflated image data, inflating ahead in large pieces but never past the image's
// own bytes.
CodecError PngDecoder::TakeImageData(size_t count, const uint8_t*& data) {
  if (inflatedEnd_ - inflatedBegin_ < count) {
    std::memmove(inflated_.data(), inflated_.data() + inflatedBegin_, inflatedEnd_ - inflatedBegin_);
    inflatedEnd_ -= inflatedBegin_;
    inflatedBegin_ = 0;
    while (inflatedEnd_ < count && inflateError_ == CodecError::kNone) {
      size_t want = std::min(inflated_.size() - inflatedEnd_, std::max(count - inflatedEnd_, kInflateAhead));
      want = static_cast<size_t>(std::min<uint64_t>(want, imageDataLeft_));
      if (want == 0) return CodecError::kCorrupt;
      size_t produced = 0;
      inflateError_ = Inflate(inflated_.data() + inflatedEnd_, want, produced);
      inflatedEnd_ += produced;
    }
    if (inflatedEnd_ < count) return inflateError_;
  }
  // zlib met a fault right after the bytes asked for while still at the call that made them.
  if (taken_ + count > checkFault_ || (taken_ + count == checkFault_ && !faultNeedsRoom_))
    return CodecError::kCorrupt;
  data = inflated_.data() + inflatedBegin_;
  inflatedBegin_ += count;
  taken_ += count;
  return CodecError::kNone;
}

// Inflates the next `count` bytes of the image data into `out`, or as many as come before an error;
// `produced` counts them. The inflater is given what the current chunk holds; the next chunk is read only
// once it can go no further without it.
CodecError PngDecoder::Inflate(uint8_t* out, size_t count, size_t& produced) {
  inflate_state& state = *inflate_;
  produced = 0;
  if (streamFault_ != 0) return TakeBeforeFault(out, count, produced);
  while (count > 0) {
    if (streamEnded_) return CodecError::kTruncated;
    const uint8_t* input = nullptr;
    size_t have = chunks_.left() > 0 ? chunks_.View(UsablePiece(), input) : 0;
    if (zlibHeaderHave_ < 2) {
      if (have == 0) {
        if (chunks_.left() > 0) return chunks_.ShortReadError();
        if (CodecError error = NextImageChunk(); error != CodecError::kNone) return error;
        continue;
      }
      zlibHeader_[zlibHeaderHave_++] = input[0];
      CheckWithZlib(input, 1);
      chunks_.Consume(1);
      ++streamOffset_;
      if (zlibHeaderHave_ == 2 && !ZlibHeaderIsValid(zlibHeader_[0], zlibHeader_[1]))
        return CodecError::kCorrupt;
      continue;
    }
    size_t room = std::min<size_t>(count, UINT32_MAX);
    state.next_in = const_cast<uint8_t*>(input);
    state.avail_in = static_cast<uint32_t>(have);
    state.next_out = out;
    state.avail_out = static_cast<uint32_t>(room);
    int rc = isal_inflate(&state);
    size_t consumed = AccountInput(have);
    CheckWithZlib(input, consumed);
    size_t made = room - state.avail_out;
    out += made;
    count -= made;
    produced += made;
    imageDataLeft_ -= made;
    if (rc < 0) {
      streamFault_ = rc;
      return TakeBeforeFault(out, count, produced);
    }
    if (state.block_state == ISAL_BLOCK_FINISH) streamEnded_ = true;
    if (consumed != 0 || made != 0 || streamEnded_) continue;
    if (have != 0) return CodecError::kCorrupt;
    if (chunks_.left() > 0) return chunks_.ShortReadError();
    if (CodecError error = NextImageChunk(); error != CodecError::kNone) return error;
  }
  return CodecError::kNone;
}

// How much of the current data chunk can be read on from here. The libspng-based decoder read image data in
// 8 KiB pieces and could use none of a piece that the file ends inside, so neither can this one: a cut
// file fails at the same row.
size_t PngDecoder::UsablePiece() const {
  uint64_t done = chunks_.length() - chunks_.left();
  uint64_t pieceEnd = std::min<uint64_t>(chunks_.length(), (done / kPieceSize + 1) * kPieceSize);
  if (fileSize_ >= 0 && chunks_.chunkOffset() + 8 + pieceEnd > static_cast<uint64_t>(fileSize_)) return 0;
  return static_cast<size_t>(pieceEnd - done);
}

// Moves the chunk reader past what the inflater took of the `given` bytes and returns the count. At the
// stream's end ISA-L gives back whole bytes it held from earlier input, which then lie before the reader.
size_t PngDecoder::AccountInput(size_t given) {
  inflate_state& state = *inflate_;
  if (state.avail_in > given) {
    streamOffset_ -= state.avail_in - given;
    state.avail_in = 0;
    return 0;
  }
  size_t consumed = given - state.avail_in;
  chunks_.Consume(consumed);
  streamOffset_ += consumed;
  return consumed;
}

// Hands zlib the stream bytes ISA-L took, while zlib checks. It may make no more of the image data than
// there is, so it stops where the libspng decoder's zlib stopped.
void PngDecoder::CheckWithZlib(const uint8_t* data, size_t count) {
  if (checkState_ != Check::kRunning || count == 0) return;
  z_stream& zlib = *check_;
  zlib.next_in = const_cast<uint8_t*>(data);
  zlib.avail_in = static_cast<uInt>(count);
  for (;;) {
    uint64_t room = std::min<uint64_t>(checkOutput_.size(), imageDataBytes_ - zlib.total_out);
    zlib.next_out = checkOutput_.data();
    zlib.avail_out = static_cast<uInt>(room);
    int rc = inflate(&zlib, Z_NO_FLUSH);
    if (rc == Z_STREAM_END) {
      checkState_ = Check::kEnded;
    } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
      checkState_ = Check::kFault;
      checkFault_ = zlib.total_out;
      faultNeedsRoom_ = zlib.msg && std::strcmp(zlib.msg, "invalid distance too far back") == 0;
    } else if (zlib.total_out >= kZlibCheckBytes && zlib.total_out < imageDataBytes_) {
      checkState_ = Check::kRetired;
    } else if (rc == Z_OK && zlib.avail_in > 0) {
      continue;
    }
    break;
  }
  if (checkState_ != Check::kRunning) check_.Close();
}

// After a fault in the stream, the bytes ISA-L decoded before it: it decodes ahead into a buffer of its own
// and reports the fault at once. kCorrupt once they are all taken.
CodecError PngDecoder::TakeBeforeFault(uint8_t* out, size_t count, size_t& produced) {
  inflate_state& state = *inflate_;
  size_t pending = static_cast<size_t>(std::max(0, state.tmp_out_valid - state.tmp_out_processed));
  size_t take = std::min(pending, count);
  std::memcpy(out, state.tmp_out_buffer + state.tmp_out_processed, take);
  state.tmp_out_processed += static_cast<int32_t>(take);
  produced += take;
  imageDataLeft_ -= take;
  return take == count ? CodecError::kNone : CodecError::kCorrupt;
}

// The end of the 8 KiB piece that holds the byte at `streamPosition`, within its chunk.
uint64_t PngDecoder::PieceEnd(uint64_t streamPosition) const {
  uint64_t start = chunkStart_, length = chunkLength_;
  if (streamPosition < chunkStart_) {
    start = previousChunkStart_;
    length = previousChunkLength_;
  }
  uint64_t piece = (streamPosition - start) / kPieceSize;
  return start + std::min(length, (piece + 1) * kPieceSize);
}

// After the last row: the stream's checksum is checked where it follows the image data closely enough to lie
// in the same 8 KiB piece, as the libspng-based decoder met it; data beyond the image is passed over unread.
CodecError PngDecoder::FinishImageData() {
  if (checkState_ == Check::kRunning) {
    // zlib met the image's end in the piece it was reading, which it had whole.
    uint32_t done = chunks_.length() - chunks_.left();
    if (chunks_.left() > 0 && done % kPieceSize != 0) {
      size_t rest = std::min<size_t>(chunks_.left(), kPieceSize - done % kPieceSize);
      while (rest > 0 && checkState_ == Check::kRunning) {
        const uint8_t* data;
        size_t got = chunks_.View(rest, data);
        if (got == 0) return chunks_.ShortReadError();
        CheckWithZlib(data, got);
        chunks_.Consume(got);
        rest -= got;
      }
    }
  }
  if (checkState_ == Check::kFault) return CodecError::kCorrupt;
  if (checkState_ != Check::kRetired) return chunks_.SkipData(chunks_.left());
  inflate_state& state = *inflate_;
  uint64_t position = streamOffset_ - state.read_in_length / 8;
  uint64_t pieceEnd = PieceEnd(position == 0 ? 0 : position - 1);
  // Only what the piece holds counts: the stream's end, or more data than the image needs. The oracle met
  // no fault after a byte more than the image needed, nor a copy from too far back, having no room to copy.
  auto passOver = [&] { return chunks_.SkipData(chunks_.left()); };
  uint8_t spare;
  while (!streamEnded_) {
    if (streamFault_ != 0) {
      bool more = state.tmp_out_valid > state.tmp_out_processed;
      return more || streamFault_ == ISAL_INVALID_LOOKBACK ? passOver() : CodecError::kCorrupt;
    }
    uint64_t allowed = pieceEnd > streamOffset_ ? pieceEnd - streamOffset_ : 0;
    const uint8_t* input = nullptr;
    size_t have = 0;
    if (allowed > 0 && chunks_.left() > 0)
      have = chunks_.View(std::min<uint64_t>(allowed, chunks_.left()), input);
    state.next_in = const_cast<uint8_t*>(input);
    state.avail_in = static_cast<uint32_t>(have);
    state.next_out = &spare;
    state.avail_out = 1;
    int rc = isal_inflate(&state);
    size_t consumed = AccountInput(have);
    CheckWithZlib(input, consumed);
    if (state.avail_out == 0) return passOver();
    if (rc < 0) {
      streamFault_ = rc;
      continue;
    }
    if (state.block_state == ISAL_BLOCK_FINISH) break;
    if (consumed == 0) return passOver();
  }
  // The stream ended: its checksum counts when all of it lies in the piece.
  uint64_t end = streamOffset_ - state.read_in_length / 8;
  if (end + 4 <= pieceEnd) {
    uint64_t at = end >= chunkStart_ ? chunkData_ + (end - chunkStart_)
                                     : previousChunkData_ + (end - previousChunkStart_);
    uint8_t stored[4];
    int64_t got = source_.ReadAt(at, stored, sizeof stored);
    if (got != sizeof stored) return got < 0 ? CodecError::kIo : CodecError::kTruncated;
    if (Be32(stored) != state.crc) return CodecError::kCorrupt;
  }
  return chunks_.SkipData(chunks_.left());
}

// The chunks after the image data, up to the end chunk.
CodecError PngDecoder::FinishFile() {
  afterImage_ = true;
  previousWasImageData_ = true;
  return ReadChunks();
}

// Inflates and unfilters scanline `index` of `pass` into scanline_, with the next scanline's filter byte
// (checked) unless it is the last of the image.
CodecError PngDecoder::ReadScanline(const Pass& pass, uint32_t index, bool last) {
  const uint8_t* data;
  if (CodecError error = TakeImageData(pass.bytes + (last ? 0 : 1), data); error != CodecError::kNone)
    return error;
  uint8_t next = last ? 0 : data[pass.bytes];
  if (next > 4) return CodecError::kCorrupt;
  if (!checkOnly_) {
    std::memcpy(scanline_.data(), data, pass.bytes);
    if (index == 0) {
      UnfilterFirstRow(filter_, scanline_.data(), pass.bytes, bytesPerPixel_);
    } else {
      Unfilter(filter_, scanline_.data(), previous_.data(), pass.bytes, bytesPerPixel_);
    }
  }
  filter_ = next;
  return CodecError::kNone;
}

void PngDecoder::ConvertRow(const uint8_t* in, uint32_t count, uint8_t* out) const {
  auto smallSample = [&](uint32_t x) {
    uint32_t bit = x * depth_;
    return (in[bit >> 3] >> (8 - depth_ - (bit & 7))) & ((1u << depth_) - 1);
  };
  switch (colorType_) {
    case kGray:
      if (!hasKey_) {
        if (depth_ == 16) return Round16Row(in, count, out);
        if (depth_ == 8) {
          std::memcpy(out, in, count);
          return;
        }
        for (uint32_t x = 0; x < count; ++x) out[x] = smallScale_[smallSample(x)];
        return;
      }
      for (uint32_t x = 0; x < count; ++x) {
        uint32_t sample = depth_ == 16 ? Be16(in + 2 * x) : depth_ == 8 ? in[x] : smallSample(x);
        out[2 * x] = depth_ == 16 ? Round16(in + 2 * x) : depth_ == 8 ? in[x] : smallScale_[sample];
        out[2 * x + 1] = sample == keyGray_ ? 0 : 255;
      }
      return;
    case kRgb:
      if (!hasKey_) {
        if (depth_ == 16) return Round16Row(in, size_t{count} * 3, out);
        std::memcpy(out, in, size_t{count} * 3);
        return;
      }
      for (uint32_t x = 0; x < count; ++x, out += 4) {
        bool key;
        if (depth_ == 16) {
          const uint8_t* p = in + 6 * x;
          key = Be16(p) == keyRed_ && Be16(p + 2) == keyGreen_ && Be16(p + 4) == keyBlue_;
          for (int c = 0; c < 3; ++c) out[c] = Round16(p + 2 * c);
        } else {
          const uint8_t* p = in + 3 * x;
          key = p[0] == keyRed_ && p[1] == keyGreen_ && p[2] == keyBlue_;
          std::memcpy(out, p, 3);
        }
        out[3] = key ? 0 : 255;
      }
      return;
    case kIndexed: {
      int channels = ChannelCount(info_.format);
      for (uint32_t x = 0; x < count; ++x) {
        const auto& entry = palette_[depth_ == 8 ? in[x] : smallSample(x)];
        switch (channels) {
          case 1: *out++ = entry[0]; break;
          case 2:
            *out++ = entry[0];
            *out++ = entry[3];
            break;
          default: out = std::copy_n(entry.begin(), channels, out); break;
        }
      }
      return;
    }
    default: {
      size_t samples = size_t{count} * (colorType_ == kGrayAlpha ? 2 : 4);
      if (depth_ == 16) return Round16Row(in, samples, out);
      std::memcpy(out, in, samples);
      return;
    }
  }
}

// Decodes the whole interlaced frame. A frame the file's size cannot hold is refused at once; a large one is
// taken only once its data has been read through and found whole.
CodecError PngDecoder::DecodeFrame() {
  int64_t fileSize = fileSize_;
  uint64_t dataStart = firstDataChunk_ + 8;
  if (fileSize >= 0 &&
      (static_cast<uint64_t>(std::max<int64_t>(fileSize, dataStart)) - dataStart) * kMostDeflateRatio <
          imageDataBytes_)
    return CodecError::kTruncated;
  size_t frameBytes = size_t{width_} * height_ * ChannelCount(info_.format);
  bool checked = frameBytes > kCheckFirstFrameBytes;
  if (checked) {
    checkOnly_ = true;
    if (CodecError error = DecodePasses(nullptr); error != CodecError::kNone) return error;
    if (CodecError error = FinishImageData(); error != CodecError::kNone) return error;
    if (CodecError error = FinishFile(); error != CodecError::kNone) return error;
    checkOnly_ = false;
    chunks_.Rewind(firstDataChunk_, firstDataLength_, Type("IDAT"));
  }
  if (CodecError error = frame_.Allocate(frameBytes); error != CodecError::kNone) return error;
  if (CodecError error = DecodePasses(frame_.data()); error != CodecError::kNone) return error;
  if (checked) return CodecError::kNone;
  if (CodecError error = FinishImageData(); error != CodecError::kNone) return error;
  return FinishFile();
}

// Every pass's scanlines, each row placed into `frame` unless only checking.
CodecError PngDecoder::DecodePasses(uint8_t* frame) {
  if (CodecError error = StartImageData(); error != CodecError::kNone) return error;
  size_t channels = ChannelCount(info_.format);
  for (int p = 0; p <= lastPass_; ++p) {
    const Pass& pass = passes_[p];
    for (uint32_t i = 0; i < pass.height; ++i) {
      bool last = p == lastPass_ && i + 1 == pass.height;
      if (CodecError error = ReadScanline(pass, i, last); error != CodecError::kNone) return error;
      if (checkOnly_) continue;
      ConvertRow(scanline_.data(), pass.width, converted_.data());
      uint8_t* row = frame + (size_t{kAdam7YStart[p]} + size_t{i} * kAdam7YStep[p]) * width_ * channels;
      uint8_t* first = row + size_t{kAdam7XStart[p]} * channels;
      size_t step = size_t{kAdam7XStep[p]} * channels;
      switch (channels) {
        case 1: Scatter<1>(converted_.data(), pass.width, first, step); break;
        case 2: Scatter<2>(converted_.data(), pass.width, first, step); break;
        case 3: Scatter<3>(converted_.data(), pass.width, first, step); break;
        default: Scatter<4>(converted_.data(), pass.width, first, step); break;
      }
      std::swap(scanline_, previous_);
    }
  }
  return CodecError::kNone;
}

CodecError PngDecoder::ReadRows(uint8_t* rows, uint32_t rowCount) {
  if (failure_ != CodecError::kNone) return failure_;
  if (rowCount > height_ - nextRow_) return failure_ = CodecError::kCorrupt;
  size_t outBytes = size_t{width_} * ChannelCount(info_.format);
  if (interlaced_) {
    if (!frameDecoded_) {
      uint32_t start = nextRow_;
      if (CodecError error = DecodeFrame(); error != CodecError::kNone) return failure_ = error;
      frameDecoded_ = true;
      nextRow_ = start;
    }
    std::memcpy(rows, frame_.data() + outBytes * nextRow_, outBytes * rowCount);
    nextRow_ += rowCount;
    return CodecError::kNone;
  }
  for (uint32_t i = 0; i < rowCount; ++i, ++nextRow_) {
    bool last = nextRow_ + 1 == height_;
    if (CodecError error = ReadScanline(passes_[0], nextRow_, last); error != CodecError::kNone)
      return failure_ = error;
    ConvertRow(scanline_.data(), width_, rows + outBytes * i);
    std::swap(scanline_, previous_);
  }
  if (nextRow_ == height_) {
    if (CodecError error = FinishImageData(); error != CodecError::kNone) return failure_ = error;
    if (CodecError error = FinishFile(); error != CodecError::kNone) return failure_ = error;
  }
  return CodecError::kNone;
}

}  // namespace

CodecError OpenPng(const Source& source, const DecoderOptions& options,
                   std::unique_ptr<ImageDecoder>& decoder) {
  return OpenAs<PngDecoder>(decoder, source, options.limits);
}

}  // namespace codecs
