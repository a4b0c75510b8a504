// Differential fuzz target: the same bytes through our PNG decoder and the libspng-based one it replaced.
// Both must accept or refuse alike, agree on size, format and metadata, and hand out the same rows, but where
// a listed difference of policy accounts for their parting (tests/oracles/png_policy.h).
#include <isa-l/crc.h>
#include <sys/mman.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "decoders.h"
#include "png_policy.h"
#include "png_spng.h"
#include "read_in_bands.h"

namespace {

struct Outcome {
  codecs::PngVerdict verdict;
  std::vector<uint8_t> pixels;  // the rows read before any failure
};

Outcome Decode(const codecs::Source& source, codecs::DecoderOpen open) {
  Outcome outcome;
  codecs::PngVerdict& verdict = outcome.verdict;
  std::unique_ptr<codecs::ImageDecoder> decoder;
  verdict.error = open(source, {}, decoder);
  if (verdict.error != codecs::CodecError::kNone) return outcome;
  verdict.opened = true;
  verdict.info = decoder->info();
  verdict.metadata = decoder->metadata();
  verdict.error = fuzzing::ReadInBands(*decoder, outcome.pixels);
  verdict.ok = verdict.error == codecs::CodecError::kNone;
  return outcome;
}

// Mutations rarely keep chunk checksums right, and a wrong one ends the file at once in both decoders; so
// inputs whose last byte is even have their checksums made right first, letting the mutations reach the
// image data's stream and the chunks' contents.
std::vector<uint8_t> WithChunkChecksumsRight(const uint8_t* data, size_t size) {
  std::vector<uint8_t> bytes(data, data + size);
  for (size_t at = 8; at + 12 <= size;) {
    uint64_t length = uint64_t{bytes[at]} << 24 | bytes[at + 1] << 16 | bytes[at + 2] << 8 | bytes[at + 3];
    if (at + 12 + length > size) break;
    uint32_t crc = crc32_gzip_refl(0, bytes.data() + at + 4, length + 4);
    for (int i = 0; i < 4; ++i) bytes[at + 8 + length + i] = static_cast<uint8_t>(crc >> (24 - 8 * i));
    at += 12 + length;
  }
  return bytes;
}

bool SameColour(const codecs::ColourDescription& a, const codecs::ColourDescription& b) {
  auto same = [](const codecs::Chromaticity& p, const codecs::Chromaticity& q) {
    return p.x == q.x && p.y == q.y;
  };
  return a.transfer == b.transfer &&
         std::equal(std::begin(a.gamma), std::end(a.gamma), std::begin(b.gamma)) &&
         a.hasPrimaries == b.hasPrimaries && same(a.white, b.white) && same(a.red, b.red) &&
         same(a.green, b.green) && same(a.blue, b.blue);
}

[[noreturn]] void Differ(const char* what) {
  std::fprintf(stderr, "our PNG decoder and the oracle differ: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!codecs::SniffPng(std::span(data, std::min(size, codecs::kSniffLength)))) return 0;
  if (fuzzing::ClaimsWidePngRows(data, size)) return 0;
  std::vector<uint8_t> bytes =
      data[size - 1] % 2 == 0 ? WithChunkChecksumsRight(data, size) : std::vector<uint8_t>(data, data + size);
  int fd = memfd_create("fuzz_png", MFD_CLOEXEC);
  if (fd < 0) return 0;
  bool written = write(fd, bytes.data(), size) == static_cast<ssize_t>(size);
  codecs::Source source(fd);
  Outcome ours, oracle;
  if (written) {
    ours = Decode(source, codecs::OpenPng);
    oracle = Decode(source, codecs::OpenPngWithSpng);
  }
  close(fd);
  if (!written) return 0;

  const codecs::PngVerdict &a = ours.verdict, &b = oracle.verdict;
  // Where the verdicts or the metadata part, only a listed difference of policy may account for it; the
  // rows both handed out are the same either way.
  bool explained = codecs::ExplainPngDifference(bytes, a, b) != nullptr;
  if (!explained && a.ok != b.ok) Differ(a.ok ? "only ours accepts" : "only the oracle accepts");
  if (!explained && a.opened && b.opened) {
    if (a.info.width != b.info.width || a.info.height != b.info.height || a.info.format != b.info.format)
      Differ("size or format");
    if (a.metadata.icc != b.metadata.icc) Differ("ICC profile");
    if (a.metadata.exif != b.metadata.exif) Differ("EXIF");
    if (!SameColour(a.metadata.colour, b.metadata.colour)) Differ("colour description");
  }
  size_t common = std::min(ours.pixels.size(), oracle.pixels.size());
  if (!std::equal(ours.pixels.begin(), ours.pixels.begin() + common, oracle.pixels.begin())) Differ("rows");
  if (a.ok && b.ok && ours.pixels.size() != oracle.pixels.size()) Differ("row count");
  return 0;
}
