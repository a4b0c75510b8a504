// Fuzz target: any bytes through the decoder registry, every row in bands, then the JPEG encoder.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

#include "codec.h"
#include "read_in_bands.h"

namespace {

// Rows are only read from pictures up to this many decoded bytes, so each input stays fast; the decoders'
// opening still sees every header, however large it claims the picture is.
constexpr uint64_t kMaxDecodedBytes = 1ull * 1024 * 1024;

// Band heights cycle through these, so decoders are asked for single rows as well as for runs.
constexpr uint32_t kBandRows[] = {1, 7, 16, 3};

class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

bool WriteAll(int fd, const uint8_t* data, size_t size) {
  while (size > 0) {
    ssize_t written = write(fd, data, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += written;
    size -= static_cast<size_t>(written);
  }
  return true;
}

uint64_t DecodedBytes(const codecs::ImageInfo& info) {
  return uint64_t{info.width} * info.height * static_cast<uint64_t>(codecs::ChannelCount(info.format));
}

// Decodes `rowCount` rows from `decoder` in bands whose heights cycle through kBandRows from `bandIndex`; a
// decoder that fails must keep failing rather than hand out rows from a broken state.
codecs::CodecError ReadInBands(codecs::ImageDecoder& decoder, uint8_t* rows, uint32_t rowCount,
                               size_t& bandIndex, std::vector<uint8_t>& spareRow) {
  const codecs::ImageInfo& info = decoder.info();
  size_t rowBytes = size_t{info.width} * static_cast<size_t>(codecs::ChannelCount(info.format));
  for (uint32_t done = 0; done < rowCount;) {
    uint32_t count = std::min(kBandRows[bandIndex++ % std::size(kBandRows)], rowCount - done);
    if (codecs::CodecError error = decoder.ReadRows(rows + rowBytes * done, count);
        error != codecs::CodecError::kNone) {
      spareRow.resize(std::max<size_t>(1, rowBytes));
      if (decoder.ReadRows(spareRow.data(), 1) == codecs::CodecError::kNone) std::abort();
      return error;
    }
    done += count;
  }
  return codecs::CodecError::kNone;
}

void ReadEveryRow(codecs::ImageDecoder& decoder) {
  const codecs::ImageInfo& info = decoder.info();
  size_t rowBytes = size_t{info.width} * static_cast<size_t>(codecs::ChannelCount(info.format));
  std::vector<uint8_t> band(rowBytes * *std::max_element(std::begin(kBandRows), std::end(kBandRows)));
  std::vector<uint8_t> spareRow;
  size_t bandIndex = 0;
  for (uint32_t top = 0; top < info.height;) {
    uint32_t rowCount = std::min(kBandRows[bandIndex % std::size(kBandRows)], info.height - top);
    if (ReadInBands(decoder, band.data(), rowCount, bandIndex, spareRow) != codecs::CodecError::kNone) return;
    top += rowCount;
  }
}

// The encoder's view of a decoder through its rows alone, asked for in kBandRows bands whatever the encoder
// asks for: one decoding pass checks the decoder's rows and feeds the encoder.
class BandedRows : public codecs::ImageDecoder {
 public:
  explicit BandedRows(codecs::ImageDecoder& decoder) : decoder_(decoder) {
    info_ = decoder.info();
    metadata_ = decoder.metadata();
  }
  codecs::CodecError ReadRows(uint8_t* rows, uint32_t rowCount) override {
    return ReadInBands(decoder_, rows, rowCount, bandIndex_, spareRow_);
  }

 private:
  codecs::ImageDecoder& decoder_;
  size_t bandIndex_ = 0;
  std::vector<uint8_t> spareRow_;
};

// The registry's choice for every format, or, in a target built for one format (TOJPEG_FUZZ_FORMAT names
// its registry entry), that format's decoder alone, so a campaign can give each decoder its own time.
codecs::CodecError Open(const codecs::Source& source, std::unique_ptr<codecs::ImageDecoder>& decoder) {
#ifdef TOJPEG_FUZZ_FORMAT
  static const codecs::DecoderEntry* const entry = [] {
    for (const codecs::DecoderEntry& candidate : codecs::DecoderTable()) {
      if (std::strcmp(candidate.name, TOJPEG_FUZZ_FORMAT) == 0) return &candidate;
    }
    std::abort();
  }();
  uint8_t head[codecs::kSniffLength] = {};
  int64_t got = source.ReadAt(0, head, sizeof head);
  if (got < 0 || !entry->sniff(std::span<const uint8_t>(head, static_cast<size_t>(got))))
    return codecs::CodecError::kUnknownFormat;
  return entry->open(source, {}, decoder);
#else
  return codecs::OpenDecoder(source, {}, decoder);
#endif
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (fuzzing::ClaimsWidePngRows(data, size)) return 0;
  Descriptor file(memfd_create("fuzz_decode", MFD_CLOEXEC));
  if (file.get() < 0 || !WriteAll(file.get(), data, size)) return 0;
  codecs::Source source(file.get());

  std::unique_ptr<codecs::ImageDecoder> decoder;
  if (Open(source, decoder) != codecs::CodecError::kNone) return 0;
  if (!decoder) std::abort();
  const codecs::ImageInfo info = decoder->info();
  bool small = DecodedBytes(info) <= kMaxDecodedBytes;
  // The encoder refuses sizes a JPEG cannot hold before asking for a row, so those go through at any size.
  bool refusedUnread = info.width == 0 || info.height == 0 || info.width > codecs::kMaxJpegDimension ||
                       info.height > codecs::kMaxJpegDimension;
  if (!small && !refusedUnread) return 0;
  Descriptor sink(open("/dev/null", O_WRONLY | O_CLOEXEC));
  if (sink.get() < 0) return 0;
  const codecs::JpegSettings settings;
  if (small && !refusedUnread) {
    BandedRows rows(*decoder);
    codecs::WriteJpeg(rows, sink.get(), settings);
  } else if (small) {
    ReadEveryRow(*decoder);
  }

  // A second pass takes the decoder's own road to the encoder, when it has one besides its rows (YCbCr
  // bands, a JPEG written directly), and meets the encoder's refusals of sizes a JPEG cannot hold.
  decoder.reset();
  if (Open(source, decoder) != codecs::CodecError::kNone) std::abort();
  if (refusedUnread || decoder->ProvidesYcbcr420()) {
    codecs::WriteJpeg(*decoder, sink.get(), settings);
  } else {
    decoder->WriteJpegDirectly(sink.get(), settings);
  }
  return 0;
}
