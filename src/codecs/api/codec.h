// The codecs' contract: what the platform layer asks of them (a decoder for a file, a JPEG of a decoder) and
// what it lends them. Plain C++ over the codec libraries, with no platform types.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace codecs {

enum class CodecError {
  kNone = 0,
  kUnknownFormat,  // no decoder recognises the file's first bytes
  kTruncated,      // the file ends before the image does
  kCorrupt,        // the data breaks the format's rules
  kUnsupported,    // a valid variant that this build does not decode
  kTooLarge,       // dimensions beyond what can be decoded or written
  kOutOfMemory,
  kIo,  // reading or writing a file failed
};

// Pixels a decoder hands out: 8 bits a sample, rows packed, top row first. The blue-first orders are the
// ones BMP stores, so they reach the encoder without being reordered; kBgrx8's fourth byte means nothing.
enum class PixelFormat { kGray8, kGrayAlpha8, kRgb8, kRgba8, kBgr8, kBgrx8, kBgra8 };

// The bytes one pixel takes.
constexpr int ChannelCount(PixelFormat format) {
  switch (format) {
    case PixelFormat::kGray8: return 1;
    case PixelFormat::kGrayAlpha8: return 2;
    case PixelFormat::kRgb8:
    case PixelFormat::kBgr8: return 3;
    case PixelFormat::kRgba8:
    case PixelFormat::kBgrx8:
    case PixelFormat::kBgra8: return 4;
  }
  return 0;
}

constexpr bool IsGrayFormat(PixelFormat format) {
  return format == PixelFormat::kGray8 || format == PixelFormat::kGrayAlpha8;
}

// True when the pixel's last byte is its opacity.
constexpr bool HasAlpha(PixelFormat format) {
  return format == PixelFormat::kGrayAlpha8 || format == PixelFormat::kRgba8 || format == PixelFormat::kBgra8;
}

constexpr bool IsBlueFirst(PixelFormat format) {
  return format == PixelFormat::kBgr8 || format == PixelFormat::kBgrx8 || format == PixelFormat::kBgra8;
}

// A decoder that must hold a whole frame refuses frames above this many pixels before allocating, unless
// told a lower limit (DecodeLimits).
constexpr uint64_t kMaxFramePixels = 128ull * 1024 * 1024;

// The largest width or height a JPEG file can record.
constexpr uint32_t kMaxJpegDimension = 65500;

struct ImageInfo {
  uint32_t width = 0;
  uint32_t height = 0;
  PixelFormat format = PixelFormat::kRgb8;
};

// A colour in CIE 1931 xy coordinates.
struct Chromaticity {
  double x = 0;
  double y = 0;
};

// The samples' colour as the file states it in numbers instead of an ICC profile. The default says sRGB,
// which is kept as stored; a decoder fills it in only when the file says otherwise and carries no profile.
struct ColourDescription {
  // From an encoded sample (0 to 1) to linear light.
  enum class Transfer {
    kSrgb,    // the sRGB curve
    kPower,   // linear = sample ^ gamma[channel]; a gamma of 1 is linear
    kRec709,  // the BT.709 camera curve (also BT.601 and BT.2020)
    kPq,      // SMPTE ST 2084, HDR
    kHlg,     // hybrid log-gamma, HDR
  };
  Transfer transfer = Transfer::kSrgb;
  double gamma[3] = {1, 1, 1};  // for kPower: red, green, blue
  bool hasPrimaries = false;    // false: sRGB's primaries and D65 white
  Chromaticity white, red, green, blue;
};

// What the picture carries besides its pixels. EXIF and ICC are copied into the JPEG as found.
struct Metadata {
  std::vector<uint8_t> exif;  // a TIFF structure ("II*\0" or "MM\0*" onwards), without the "Exif\0\0" prefix
  std::vector<uint8_t> icc;   // a whole ICC profile
  ColourDescription colour;   // consulted only when there is no ICC profile
};

// Read-only access to an open file, or to a window of it, by offset. It never moves a shared file position,
// so several readers may share one file. It does not own the descriptor.
class Source {
 public:
  explicit Source(int fd) : fd_(fd) {}
  // The `length` bytes of `fd` from `base` on, as a source of their own (an image embedded in another file).
  Source(int fd, uint64_t base, uint64_t length) : fd_(fd), base_(base), length_(length), windowed_(true) {}
  // The part of this source from `offset` on, at most `length` bytes.
  Source Window(uint64_t offset, uint64_t length) const;
  int fd() const { return fd_; }
  // The size in bytes, or -1 when it cannot be had.
  int64_t Size() const;
  // Reads up to `length` bytes at `offset`; returns the count read (short only at the end) or -1 on error.
  int64_t ReadAt(uint64_t offset, void* buffer, size_t length) const;

 private:
  int fd_;
  uint64_t base_ = 0;
  uint64_t length_ = 0;
  bool windowed_ = false;
};

// A sequential cursor over a Source, for libraries that read through callbacks. It keeps its own copy of the
// source, and the source's size as it was when the cursor was made.
class SourceReader {
 public:
  explicit SourceReader(const Source& source, uint64_t start = 0)
      : source_(source), size_(source.Size()), position_(start) {}
  // Returns the count read; a short count means the end of the file or an error (see failed() and ranOut()).
  size_t Read(void* buffer, size_t length);
  void Seek(uint64_t position) { position_ = position; }
  uint64_t position() const { return position_; }
  // The size in bytes, or -1 when it could not be had.
  int64_t size() const { return size_; }
  // A read failed.
  bool failed() const { return failed_; }
  // A read wanted bytes past the end of the source.
  bool ranOut() const { return ranOut_; }
  const Source& source() const { return source_; }

 private:
  Source source_;
  int64_t size_;
  uint64_t position_;
  bool failed_ = false;
  bool ranOut_ = false;
};

// Reads the whole of a source into memory; refuses sources larger than `limit` bytes with kTooLarge.
CodecError ReadWholeSource(const Source& source, uint64_t limit, std::vector<uint8_t>& bytes);

// The JPEG encoder's settings. The defaults are the encoder's defaults: quality 75, 4:2:0, baseline, JFIF,
// Huffman tables fitted to the picture.
struct JpegSettings {
  int quality = 75;
  // The encoder holds the picture's Huffman symbols until its tables can be fitted; past this many bytes
  // of them it writes the standard tables instead, and holds nothing more.
  uint64_t heldSymbolBytes = uint64_t{64} << 20;
};

// One band of a picture as a 4:2:0 JPEG stores it: full-range YCbCr with the BT.601 matrix, chroma halved
// both ways. `y` holds the band's rows, `width` samples each; `cb` and `cr` hold half as many rows (rounded
// up) of half as many samples (rounded up).
struct Ycbcr420Band {
  uint8_t* y;
  uint8_t* cb;
  uint8_t* cr;
  size_t yStride;
  size_t chromaStride;
};

// One decoding pass over an image. The constructor-side open reads the header only; rows come on demand.
class ImageDecoder {
 public:
  virtual ~ImageDecoder() = default;
  ImageDecoder(const ImageDecoder&) = delete;
  ImageDecoder& operator=(const ImageDecoder&) = delete;

  const ImageInfo& info() const { return info_; }
  const Metadata& metadata() const { return metadata_; }

  // Decodes the next `rowCount` rows into `rows`, which holds rowCount * width * ChannelCount(format) bytes.
  // After an error the decoder gives no more rows.
  virtual CodecError ReadRows(uint8_t* rows, uint32_t rowCount) = 0;

  // The two faster roads below are optional; a pass takes one road only, rows or one of these.

  // True when the picture can be had as 4:2:0 YCbCr bands (ReadYcbcr420) without going through RGB.
  virtual bool ProvidesYcbcr420() const { return false; }
  // Decodes the next `rowCount` rows as YCbCr into `band`; rowCount is even except for the last band.
  virtual CodecError ReadYcbcr420(const Ycbcr420Band& band, uint32_t rowCount) {
    (void)band;
    (void)rowCount;
    return CodecError::kUnsupported;
  }

  // Writes the whole JPEG to `fd` itself when it has a road that gives the same picture faster than rows (a
  // JPEG source already laid out as the output will be). kUnsupported, with nothing written, when it has
  // none.
  virtual CodecError WriteJpegDirectly(int fd, const JpegSettings& settings) {
    (void)fd;
    (void)settings;
    return CodecError::kUnsupported;
  }

 protected:
  ImageDecoder() = default;
  ImageInfo info_;
  Metadata metadata_;
};

// What a decoder may spend on one file: one record for every decoder, each taking the limits that concern
// it. The defaults are the program's; a test lowers one to reach it with a small fixture.
struct DecodeLimits {
  // Pixels of a frame held whole in memory (an interlaced PNG, a GIF's screen, WebP, HEIF, a turned TIFF
  // page, an RLE bitmap, a JPEG of several scans); a larger frame is refused before anything is allocated.
  uint64_t framePixels = kMaxFramePixels;
  // Bytes of one ICC profile or EXIF block taken from a file, counted inflated where the file compresses it;
  // a larger block is left out. A JPEG carries at most about 16 MB of profile and 64 KB of EXIF.
  uint64_t metadataBytes = 16ull << 20;
  // Bytes of a file read whole into memory, for a library that decodes from memory (libwebp); a larger file
  // is refused.
  uint64_t wholeFileBytes = 256ull << 20;
  // Bytes a library may allocate at once for one strip, tile or row (libtiff); a page that needs more is
  // refused before the library tries.
  uint64_t libraryAllocationBytes = 64ull << 20;
  // Bytes a decoder may hold for a picture (a frame, libjpeg's coefficients, libwebp's, libjxl's, LibRaw's or
  // a video decoder's own picture) on the file's word alone. Beyond them the file must first be found to hold
  // the data, where a look that keeps nothing can tell (interlaced PNG, GIF, RLE BMP, a turned TIFF page, a
  // JPEG's scans), and must be at least one byte per heldBytesPerFileByte of what is held; so a refusal costs
  // at most this much.
  uint64_t freeHeldBytes = 64ull << 20;
  // Beyond freeHeldBytes, bytes held per byte of the file: above what real pictures past freeHeldBytes
  // need (at most 171, an illustration as a lossless WebP; the README has the survey), low enough that a
  // file under 1 MiB holds at most 224 MiB.
  uint64_t heldBytesPerFileByte = 224;
  // Pixels a picture may have whatever the size of its file; a larger one needs a byte of file per
  // pixelsPerFileByte of its pixels, so that no small file costs the time of a vast picture.
  uint64_t freePixels = 128ull << 20;
  uint64_t pixelsPerFileByte = 256;
  // Scans of a JPEG: far more than any encoder writes (libjpeg's own scripts write at most 60, for ten
  // components; 10 for a colour picture). Each scan is a pass over the coefficients, which a file could
  // otherwise repeat for almost nothing a pass.
  uint64_t jpegScans = 128;
};

// Runs work with descriptor 2 pointed away from wherever it leads, for libraries that print to it with no way
// to be stopped (libde265, libdav1d). The descriptor is the whole process's, so the process lends this to the
// decoders (the platform layer does); without one they run as they are.
class StderrSilencer {
 public:
  // Calls `work(context)`, which throws nothing, with descriptor 2 silenced.
  virtual void RunSilenced(void (*work)(void* context), void* context) const noexcept = 0;

 protected:
  ~StderrSilencer() = default;
};

// A count of threads that may be kept busy at once beside the ones that take from it. The codecs take their
// threads from one such budget for the whole process (support/threads.h); this is the record itself, so
// that a decoder module can share the program's.
class ThreadBudget {
 public:
  explicit ThreadBudget(unsigned threads) noexcept : left_(threads) {}
  ThreadBudget(const ThreadBudget&) = delete;
  ThreadBudget& operator=(const ThreadBudget&) = delete;

  // Takes up to `wanted` threads, as many as are left (perhaps none); each is to be given back.
  unsigned Take(unsigned wanted) noexcept {
    unsigned left = left_.load(std::memory_order_relaxed);
    unsigned taken = 0;
    do {
      taken = std::min(left, wanted);
    } while (!left_.compare_exchange_weak(left, left - taken, std::memory_order_acq_rel));
    return taken;
  }
  void GiveBack(unsigned count) noexcept { left_.fetch_add(count, std::memory_order_acq_rel); }

 private:
  std::atomic<unsigned> left_;
};

// What a decoder is given besides the file. A decoder keeps a copy; what it points to must outlive it.
struct DecoderOptions {
  DecodeLimits limits;
  const StderrSilencer* stderrSilencer = nullptr;
  // The process's thread budget, lent to a decoder built as a module, whose copy of the codecs would
  // otherwise count threads of its own; null elsewhere.
  ThreadBudget* threads = nullptr;
};

// A format's open: reads the header and, on kNone, leaves a decoder ready for the first row.
using DecoderOpen = CodecError (*)(const Source& source, const DecoderOptions& options,
                                   std::unique_ptr<ImageDecoder>& decoder);

// A format the registry knows: `sniff` looks at the file's first bytes (up to kSniffLength, fewer for a short
// file).
inline constexpr size_t kSniffLength = 32;
struct DecoderEntry {
  const char* name;
  bool (*sniff)(std::span<const uint8_t> head);
  DecoderOpen open;
};

// The known formats, in the order they are tried.
std::span<const DecoderEntry> DecoderTable();

// Opens a decoder for the format that the file's first bytes name, whatever the file is called. Where the
// file states its colour in numbers that differ from sRGB, the decoder hands out its rows converted to sRGB
// (colour.h).
CodecError OpenDecoder(const Source& source, const DecoderOptions& options,
                       std::unique_ptr<ImageDecoder>& decoder);

// Streams every row of `decoder` into a JPEG written to `fd`, carrying its metadata. Alpha is composited over
// white; a grey source gives a grey JPEG. Memory stays within a few rows of the image.
CodecError WriteJpeg(ImageDecoder& decoder, int fd, const JpegSettings& settings);

}  // namespace codecs
