// Differential fuzz target: the same bytes through our PNG decoder and the libspng-based one it replaced.
// Both must accept or refuse alike, agree on size, format and metadata, and hand out the same rows.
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
#include "png_spng.h"
#include "read_in_bands.h"

namespace {

struct Outcome {
  bool opened = false;
  bool ok = false;  // opened and every row read
  codecs::ImageInfo info;
  codecs::Metadata metadata;
  std::vector<uint8_t> pixels;  // the rows read before any failure
};

Outcome Decode(const codecs::Source& source, codecs::DecoderOpen open) {
  Outcome outcome;
  std::unique_ptr<codecs::ImageDecoder> decoder;
  if (open(source, {}, decoder) != codecs::CodecError::kNone) return outcome;
  outcome.opened = true;
  outcome.info = decoder->info();
  outcome.metadata = decoder->metadata();
  outcome.ok = fuzzing::ReadInBands(*decoder, outcome.pixels) == codecs::CodecError::kNone;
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

// Whether zlib finds a broken Huffman code table in the image data's stream, among the first `limit` bytes it
// gives. ISA-L decodes such tables where zlib refuses them: the one way the two decoders may part, and a
// fault the stream's checksum shows wherever it is checked.
bool HasBrokenCodeTable(const std::vector<uint8_t>& png, uint64_t limit) {
  std::vector<uint8_t> stream;
  for (size_t at = 8; at + 12 <= png.size();) {
    uint64_t length = uint64_t{png[at]} << 24 | png[at + 1] << 16 | png[at + 2] << 8 | png[at + 3];
    if (at + 12 + length > png.size()) length = png.size() - at - 12;
    if (std::memcmp(&png[at + 4], "IDAT", 4) == 0)
      stream.insert(stream.end(), &png[at + 8], &png[at + 8 + length]);
    at += 12 + length;
  }
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return false;
  std::vector<uint8_t> out(1 << 16);
  z.next_in = stream.data();
  z.avail_in = static_cast<uInt>(stream.size());
  int rc = Z_OK;
  for (uint64_t produced = 0; rc == Z_OK && produced <= limit;) {
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    rc = inflate(&z, Z_NO_FLUSH);
    produced += out.size() - z.avail_out;
  }
  bool broken = rc == Z_DATA_ERROR && z.msg &&
                (std::strstr(z.msg, " set") || std::strstr(z.msg, "repeat") ||
                 std::strstr(z.msg, "end-of-block") || std::strstr(z.msg, "too many length"));
  inflateEnd(&z);
  return broken;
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

  if (ours.ok != oracle.ok) {
    uint64_t imageBytes = uint64_t{ours.info.width} * ours.info.height * 8 + ours.info.height;
    if (HasBrokenCodeTable(bytes, imageBytes)) return 0;
    Differ(ours.ok ? "only ours accepts" : "only the oracle accepts");
  }
  if (ours.opened && oracle.opened) {
    if (ours.info.width != oracle.info.width || ours.info.height != oracle.info.height ||
        ours.info.format != oracle.info.format)
      Differ("size or format");
    if (ours.metadata.icc != oracle.metadata.icc) Differ("ICC profile");
    if (ours.metadata.exif != oracle.metadata.exif) Differ("EXIF");
    if (!SameColour(ours.metadata.colour, oracle.metadata.colour)) Differ("colour description");
  }
  size_t common = std::min(ours.pixels.size(), oracle.pixels.size());
  if (!std::equal(ours.pixels.begin(), ours.pixels.begin() + common, oracle.pixels.begin())) Differ("rows");
  if (ours.ok && ours.pixels.size() != oracle.pixels.size()) Differ("row count");
  return 0;
}
