// Camera raw decoder over LibRaw: the mosaic developed as a raw converter's default does, with the white
// balance the camera recorded, the camera's colour matrix into sRGB (with sRGB's curve), 8 bits a sample,
// turned as the file says; the EXIF block is made anew from the metadata LibRaw read (raw_exif.h).
//
// The picture is developed, not taken from the preview some files embed: a preview is often smaller than
// the picture or missing (DNGs from converters and phones), it is the camera's own rendering of the samples
// and a JPEG already, so a second generation of JPEG losses. LibRaw develops the whole picture at once, so
// it is developed when the file is opened, copied out, and LibRaw's memory freed before the first row goes.
#include <dlfcn.h>
#include <libraw/libraw.h>

// libjpeg's header wants stdio's declarations first; LibRaw's header brings them.
#include <jpeglib.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "decoders.h"
#include "frame_buffer.h"
#include "raw_exif.h"
#include "threads.h"

namespace codecs {

namespace {

// Every raw coding LibRaw reads spends at least two bits on each 8x8 block of samples (the sparest: a lossy
// DNG's JPEG tiles), so a file that has fewer bytes than its samples over this cannot hold them.
constexpr uint64_t kMostSamplesPerByte = 256;

// What LibRaw holds for a picture: the mosaic's samples at 2 bytes each (a colour per pixel, as a linear
// DNG stores them, 4 samples of 2), the developed picture at 4 of 2 a pixel, and the 8-bit picture copied
// out.
constexpr uint64_t kHeldBytesPerMosaicSample = 2, kHeldBytesPerFullColourSample = 8;
constexpr uint64_t kHeldBytesPerPixel = 8 + 3;

// The side of the square tiles LibRaw's demosaicing shares among its threads.
constexpr uint32_t kLibraryTile = 512;

// LibRaw develops in OpenMP loops, on as many threads as the machine has unless told; it is told through
// the OpenMP runtime it loaded, which this module does not link itself.
void SetLibraryThreads(int threads) {
  void* runtime = dlopen("libgomp.so.1", RTLD_NOW | RTLD_NOLOAD);
  if (runtime == nullptr) return;
  if (auto set = reinterpret_cast<void (*)(int)>(dlsym(runtime, "omp_set_num_threads"))) set(threads);
  dlclose(runtime);
}

// The file in memory as LibRaw reads it, with the C library's stream semantics at its edges: as with fseek, a
// seek past the end is allowed and tell() says where. LibRaw 0.20's own memory stream stops seeks at the end,
// for which its TIFF parser is not written: a damaged 253-byte TIFF crashed it there, and reads cleanly
// through its file stream and this one (found by fuzzing; fuzz/crashers).
class MemoryStream final : public LibRaw_abstract_datastream {
 public:
  explicit MemoryStream(std::span<const uint8_t> bytes) : bytes_(bytes) {}

  int valid() override { return 1; }
  // What a read cannot fill is zeroed: LibRaw does not check every read's count (a CFA pattern stored past
  // the end was read from stack bytes it never set, so a fuzzed file developed differently on each run), and
  // the same file must give the same picture or the same refusal every time.
  int read(void* buffer, size_t size, size_t count) override {
    if (size == 0 || count == 0) return 0;
    const size_t items = std::min<uint64_t>(count, Left() / size);
    std::memcpy(buffer, bytes_.data() + position_, items * size);
    std::memset(static_cast<uint8_t*>(buffer) + items * size, 0, (count - items) * size);
    position_ += items * size;
    return int(items);
  }
  int seek(INT64 offset, int whence) override {
    INT64 base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? INT64(position_) : INT64(bytes_.size());
    if (whence != SEEK_SET && whence != SEEK_CUR && whence != SEEK_END) return -1;
    if (offset < -base) return -1;
    // As fseek, past the end too: reads there give nothing, and tell() says where.
    position_ = uint64_t(base + offset);
    return 0;
  }
  INT64 tell() override { return INT64(position_); }
  INT64 size() override { return INT64(bytes_.size()); }
  int get_char() override { return position_ < bytes_.size() ? bytes_[position_++] : -1; }
  char* gets(char* line, int capacity) override {
    if (capacity <= 0 || position_ >= bytes_.size()) return nullptr;
    int length = 0;
    while (length + 1 < capacity && position_ < bytes_.size()) {
      char c = char(bytes_[position_++]);
      line[length++] = c;
      if (c == '\n') break;
    }
    line[length] = 0;
    return line;
  }
  // One number or word, as fscanf reads it: blanks skipped, then the next run of other characters.
  int scanf_one(const char* format, void* value) override {
    while (position_ < bytes_.size() && std::isspace(bytes_[position_])) ++position_;
    if (position_ >= bytes_.size()) return EOF;
    char token[64];
    size_t length = 0;
    while (length + 1 < sizeof token && position_ < bytes_.size() && !std::isspace(bytes_[position_]) &&
           bytes_[position_] != 0)
      token[length++] = char(bytes_[position_++]);
    token[length] = 0;
    return std::sscanf(token, format, value);
  }
  int eof() override { return position_ >= bytes_.size(); }
  void* make_jas_stream() override { return nullptr; }
  // Lossy DNG tiles and a few other formats are JPEG, which LibRaw hands to libjpeg from here on.
  int jpeg_src(void* decompress) override {
    if (Left() == 0) return -1;
    jpeg_mem_src(static_cast<j_decompress_ptr>(decompress), bytes_.data() + position_,
                 static_cast<unsigned long>(Left()));
    return 0;
  }

 private:
  uint64_t Left() const { return position_ < bytes_.size() ? bytes_.size() - position_ : 0; }

  std::span<const uint8_t> bytes_;
  uint64_t position_ = 0;
};

CodecError MapStatus(int status) {
  switch (status) {
    case LIBRAW_SUCCESS: return CodecError::kNone;
    case LIBRAW_FILE_UNSUPPORTED: return CodecError::kUnknownFormat;
    case LIBRAW_UNSUFFICIENT_MEMORY:
    case LIBRAW_MEMPOOL_OVERFLOW: return CodecError::kOutOfMemory;
    case LIBRAW_TOO_BIG: return CodecError::kTooLarge;
    case LIBRAW_IO_ERROR: return CodecError::kTruncated;
    case LIBRAW_NOT_IMPLEMENTED:
    case LIBRAW_REQUEST_FOR_NONEXISTENT_IMAGE: return CodecError::kUnsupported;
    default: return CodecError::kCorrupt;
  }
}

class RawDecoder final : public ImageDecoder {
 public:
  RawDecoder(const Source& source, const DecoderOptions& options) : source_(source), options_(options) {}

  CodecError Open() {
    // LibRaw reads from memory: the file is read whole, as LibRaw holds every sample whole anyway.
    if (CodecError error = ReadWholeSource(source_, options_.limits.wholeFileBytes, file_);
        error != CodecError::kNone)
      return error;
    // Without LibRaw's own error callbacks, which print.
    processor_.reset(new (std::nothrow)
                         LibRaw(LIBRAW_OPIONS_NO_MEMERR_CALLBACK | LIBRAW_OPIONS_NO_DATAERR_CALLBACK));
    if (!processor_) return CodecError::kOutOfMemory;
    libraw_output_params_t& params = processor_->imgdata.params;
    params.use_camera_wb = 1;
    params.output_color = 1;  // sRGB
    params.output_bps = 8;
    params.gamm[0] = 1 / 2.4;  // sRGB's curve: its power and its linear toe's slope
    params.gamm[1] = 12.92;
    stream_ = std::make_unique<MemoryStream>(file_);
    if (CodecError error = MapStatus(processor_->open_datastream(stream_.get())); error != CodecError::kNone)
      return error;
    const libraw_image_sizes_t& sizes = processor_->imgdata.sizes;
    const uint64_t samples = uint64_t(sizes.raw_width) * sizes.raw_height;
    if (CodecError error = CheckFrameSize(sizes.raw_width, sizes.raw_height, options_.limits);
        error != CodecError::kNone)
      return error;
    if (samples > uint64_t(file_.size()) * kMostSamplesPerByte) return CodecError::kTruncated;
    const uint64_t sampleBytes =
        processor_->imgdata.idata.filters != 0 ? kHeldBytesPerMosaicSample : kHeldBytesPerFullColourSample;
    const uint64_t held = samples * sampleBytes + uint64_t(sizes.width) * sizes.height * kHeldBytesPerPixel;
    if (CodecError error = CheckHeldBytes(held, uint64_t(file_.size()), options_.limits);
        error != CodecError::kNone)
      return error;
    if (CodecError error = Develop(); error != CodecError::kNone) return error;
    TakeExif();
    processor_.reset();
    return CodecError::kNone;
  }

  CodecError ReadRows(uint8_t* rows, uint32_t rowCount) override {
    if (rowCount > info_.height - nextRow_) return CodecError::kCorrupt;
    const size_t rowBytes = frame_.rowBytes();
    std::memcpy(rows, frame_.Row(nextRow_), rowBytes * rowCount);
    nextRow_ += rowCount;
    frame_.ReleaseBefore(rowBytes * nextRow_);
    return CodecError::kNone;
  }

 private:
  // Unpacks the samples, develops them on the threads the budget lends (LibRaw's OpenMP loops, this thread
  // one of them) and copies the picture out.
  CodecError Develop() {
    if (CodecError error = MapStatus(processor_->unpack()); error != CodecError::kNone) return error;
    // Samples lost to damaged or missing data are an error, as for every other format.
    if (processor_->error_count() > 0) return CodecError::kCorrupt;
    // The samples are LibRaw's now: the file goes before the picture is developed beside them.
    processor_->recycle_datastream();
    stream_.reset();
    file_ = std::vector<uint8_t>();
    // LibRaw's loops share the picture out in tiles of 512x512: a thread more than there are tiles only
    // spins (a 64x48 DNG took 0.45 s of CPU on 15 threads, 0.01 s on one).
    const libraw_image_sizes_t& sizes = processor_->imgdata.sizes;
    const uint64_t tiles = uint64_t(sizes.width / kLibraryTile + 1) * (sizes.height / kLibraryTile + 1);
    LibraryThreads threads = StartableThreads(unsigned(std::min<uint64_t>(UsableCpus(), tiles)));
    SetLibraryThreads(int(std::max(threads.count, 1u)));
    CodecError error = MapStatus(processor_->dcraw_process());
    threads.grant.Release();
    if (error != CodecError::kNone) return error;
    if (processor_->error_count() > 0) return CodecError::kCorrupt;
    int width = 0, height = 0, colours = 0, bits = 0;
    processor_->get_mem_image_format(&width, &height, &colours, &bits);
    if (width <= 0 || height <= 0 || bits != 8 || (colours != 1 && colours != 3))
      return CodecError::kUnsupported;
    if (CodecError error = CheckFrameSize(uint32_t(width), uint32_t(height), options_.limits);
        error != CodecError::kNone)
      return error;
    if (uint32_t(width) > kMaxJpegDimension || uint32_t(height) > kMaxJpegDimension)
      return CodecError::kTooLarge;
    info_.width = uint32_t(width);
    info_.height = uint32_t(height);
    info_.format = colours == 1 ? PixelFormat::kGray8 : PixelFormat::kRgb8;
    const size_t rowBytes = size_t(width) * size_t(colours);
    if (CodecError error = frame_.Allocate(rowBytes, info_.height); error != CodecError::kNone) return error;
    return MapStatus(processor_->copy_mem_image(frame_.data(), int(rowBytes), 0));
  }

  void TakeExif() {
    const libraw_data_t& data = processor_->imgdata;
    RawShotFacts facts;
    facts.make = data.idata.make;
    facts.model = data.idata.model;
    facts.lens = data.lens.Lens;
    facts.artist = data.other.artist;
    facts.description = data.other.desc;
    facts.taken = data.other.timestamp;
    facts.exposure = data.other.shutter;
    facts.aperture = data.other.aperture;
    facts.focalLength = data.other.focal_len;
    facts.iso = data.other.iso_speed;
    metadata_.exif = MakeRawExif(facts);
  }

  Source source_;
  DecoderOptions options_;
  std::vector<uint8_t> file_;
  std::unique_ptr<MemoryStream> stream_;  // over file_
  std::unique_ptr<LibRaw> processor_;     // reads stream_
  FrameBuffer frame_;                     // the developed picture
  uint32_t nextRow_ = 0;
};

}  // namespace

CodecError OpenRaw(const Source& source, const DecoderOptions& options,
                   std::unique_ptr<ImageDecoder>& decoder) {
  return OpenAs<RawDecoder>(decoder, source, options);
}

}  // namespace codecs
