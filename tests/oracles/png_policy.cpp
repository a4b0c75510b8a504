// The listed differences of policy between our PNG decoder and the oracle, each judged from the file.
#include "png_policy.h"

#include <zlib.h>

#include <cstring>
#include <string>
#include <vector>

namespace codecs {

namespace {

struct Chunk {
  std::string type;
  std::span<const uint8_t> data;  // cut short where the file is
};

std::vector<Chunk> Chunks(std::span<const uint8_t> png) {
  std::vector<Chunk> chunks;
  for (size_t at = 8; at + 8 <= png.size();) {
    uint64_t length = uint64_t{png[at]} << 24 | png[at + 1] << 16 | png[at + 2] << 8 | png[at + 3];
    size_t available = std::min<uint64_t>(length, png.size() - at - 8);
    chunks.push_back(
        {std::string(reinterpret_cast<const char*>(&png[at + 4]), 4), png.subspan(at + 8, available)});
    if (chunks.back().type == "IEND") break;
    at += 12 + length;
  }
  return chunks;
}

// ISA-L decodes Huffman code tables that zlib refuses: the stream then parts from the oracle's, a fault its
// checksum shows wherever it is checked. Whether zlib finds such a table among the first `limit` bytes the
// image data gives.
bool BrokenCodeTable(std::span<const uint8_t> png, const PngVerdict& ours, const PngVerdict& oracle,
                     const DecodeLimits&) {
  if (ours.ok == oracle.ok) return false;
  std::vector<uint8_t> stream;
  for (const Chunk& chunk : Chunks(png)) {
    if (chunk.type == "IDAT") stream.insert(stream.end(), chunk.data.begin(), chunk.data.end());
  }
  const uint64_t limit = uint64_t{ours.info.width} * ours.info.height * 8 + ours.info.height;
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

// The oracle keeps every ancillary chunk it reads, and refuses a file whose text, suggested palettes, EXIF
// and profile pass its limits on their count and size; ours keeps only the profile and the EXIF block, each
// within its own limit, and passes the rest over unread.
bool OracleChunkLimits(std::span<const uint8_t> png, const PngVerdict& ours, const PngVerdict& oracle,
                       const DecodeLimits&) {
  if (!ours.ok || oracle.ok || oracle.error != CodecError::kTooLarge) return false;
  for (const Chunk& chunk : Chunks(png)) {
    for (const char* kept : {"tEXt", "zTXt", "iTXt", "sPLT", "eXIf", "iCCP"}) {
      if (chunk.type == kept) return true;
    }
  }
  return false;
}

// An empty EXIF chunk ends the oracle's reading; ours drops it as any broken ancillary chunk.
bool EmptyExif(std::span<const uint8_t> png, const PngVerdict& ours, const PngVerdict& oracle,
               const DecodeLimits&) {
  if (!ours.ok || oracle.ok) return false;
  for (const Chunk& chunk : Chunks(png)) {
    if (chunk.type == "IDAT") break;
    if (chunk.type == "eXIf" && chunk.data.empty()) return true;
  }
  return false;
}

// Ours leaves out a profile or an EXIF block larger than its limit, which the oracle keeps up to its own.
bool MetadataPastOurLimit(std::span<const uint8_t>, const PngVerdict& ours, const PngVerdict& oracle,
                          const DecodeLimits& limits) {
  if (!ours.opened || !oracle.opened || ours.ok != oracle.ok) return false;
  bool icc = ours.metadata.icc == oracle.metadata.icc ||
             (ours.metadata.icc.empty() && oracle.metadata.icc.size() > limits.metadataBytes);
  bool exif = ours.metadata.exif == oracle.metadata.exif ||
              (ours.metadata.exif.empty() && oracle.metadata.exif.size() > limits.metadataBytes);
  return icc && exif;
}

constexpr PngPolicyDifference kDifferences[] = {
    {"a Huffman code table that zlib refuses and ISA-L decodes", BrokenCodeTable},
    {"chunks ours passes over, or keeps within its own limits, past the oracle's limits", OracleChunkLimits},
    {"an empty EXIF chunk, which ours drops", EmptyExif},
    {"a profile or EXIF block past our limit, which ours leaves out", MetadataPastOurLimit},
};

}  // namespace

std::span<const PngPolicyDifference> PngPolicyDifferences() { return kDifferences; }

const char* ExplainPngDifference(std::span<const uint8_t> png, const PngVerdict& ours,
                                 const PngVerdict& oracle, const DecodeLimits& limits) {
  bool metadataParts =
      ours.opened && oracle.opened &&
      (ours.metadata.icc != oracle.metadata.icc || ours.metadata.exif != oracle.metadata.exif);
  if (ours.ok == oracle.ok && !metadataParts) return nullptr;
  for (const PngPolicyDifference& difference : kDifferences) {
    if (difference.accounts(png, ours, oracle, limits)) return difference.name;
  }
  return nullptr;
}

}  // namespace codecs
