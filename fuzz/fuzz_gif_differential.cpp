// Differential fuzz target: the same bytes through our GIF decoder, which decodes the frame's LZW data
// itself, and through the same decoder with giflib decoding it. Both must accept or refuse alike, with the
// same error, and hand out the same rows.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "decoders.h"
#include "gif_giflib_lzw.h"
#include "read_in_bands.h"

namespace {

struct Outcome {
  codecs::CodecError error = codecs::CodecError::kNone;  // the first failure, at open or in the rows
  codecs::ImageInfo info;
  std::vector<uint8_t> pixels;  // the rows read before any failure
};

Outcome Decode(const codecs::Source& source, codecs::DecoderOpen open) {
  Outcome outcome;
  std::unique_ptr<codecs::ImageDecoder> decoder;
  outcome.error = open(source, {}, decoder);
  if (outcome.error != codecs::CodecError::kNone) return outcome;
  outcome.info = decoder->info();
  outcome.error = fuzzing::ReadInBands(*decoder, outcome.pixels);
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
