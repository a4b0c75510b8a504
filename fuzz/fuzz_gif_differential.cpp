// Differential fuzz target: the same bytes through our GIF decoder, which decodes the frame's LZW data
// itself, and through the same decoder with giflib decoding it. Both must accept or refuse alike, with the
// same error, and hand out the same rows.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "decoders.h"
#include "gif_giflib.h"

namespace {

// Rows are compared only for pictures up to this many decoded bytes, so each input stays fast.
constexpr uint64_t kMaxDecodedBytes = 64ull * 1024 * 1024;

// Band heights cycle through these, so both decoders are asked for single rows and for runs.
constexpr uint32_t kBandRows[] = {1, 7, 16, 3};

struct Outcome {
  codecs::CodecError error = codecs::CodecError::kNone;  // the first failure, at open or in the rows
  codecs::ImageInfo info;
  std::vector<uint8_t> pixels;  // the rows read before any failure
};

Outcome Decode(const codecs::Source& source,
               codecs::CodecError (*open)(const codecs::Source&, std::unique_ptr<codecs::ImageDecoder>&)) {
  Outcome outcome;
  std::unique_ptr<codecs::ImageDecoder> decoder;
  outcome.error = open(source, decoder);
  if (outcome.error != codecs::CodecError::kNone) return outcome;
  outcome.info = decoder->info();
  const codecs::ImageInfo& info = outcome.info;
  size_t rowBytes = size_t{info.width} * static_cast<size_t>(codecs::ChannelCount(info.format));
  if (uint64_t{rowBytes} * info.height > kMaxDecodedBytes) return outcome;
  size_t band = 0;
  for (uint32_t top = 0; top < info.height;) {
    uint32_t count = std::min(kBandRows[band++ % std::size(kBandRows)], info.height - top);
    outcome.pixels.resize(rowBytes * (top + count));
    outcome.error = decoder->ReadRows(outcome.pixels.data() + rowBytes * top, count);
    if (outcome.error != codecs::CodecError::kNone) {
      outcome.pixels.resize(rowBytes * top);
      return outcome;
    }
    top += count;
  }
  return outcome;
}

[[noreturn]] void Differ(const char* what) {
  std::fprintf(stderr, "our GIF LZW decoding and giflib's differ: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!codecs::SniffGif(std::span(data, std::min(size, codecs::kSniffLength)))) return 0;
  int fd = memfd_create("fuzz_gif", MFD_CLOEXEC);
  if (fd < 0) return 0;
  bool written = write(fd, data, size) == static_cast<ssize_t>(size);
  codecs::Source source(fd);
  Outcome ours, oracle;
  if (written) {
    ours = Decode(source, codecs::OpenGif);
    oracle = Decode(source, codecs::OpenGifWithGiflibLzw);
  }
  close(fd);
  if (!written) return 0;

  if (ours.error != oracle.error) Differ("outcome");
  if (ours.info.width != oracle.info.width || ours.info.height != oracle.info.height ||
      ours.info.format != oracle.info.format)
    Differ("size or format");
  if (ours.pixels != oracle.pixels) Differ("rows");
  return 0;
}
