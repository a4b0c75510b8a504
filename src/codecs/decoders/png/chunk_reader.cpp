// The PNG signature and header chunk.
#include "chunk_reader.h"

#include <span>

#include "decoders.h"

namespace codecs::png {

CodecError ChunkReader::ReadHeader(Header& header) {
  // Signature (8), length (4), type (4) and data (13) make 29; the stored checksum stays unread
  // for NextChunk or CheckCrc.
  uint8_t bytes[29];
  if (CodecError error = ReadRaw(bytes, sizeof bytes); error != CodecError::kNone) return error;
  // The checksum covers type and data, 4 + 13 = 17 bytes, but not the length.
  crc_ = crc32_gzip_refl(0, bytes + 12, 17);
  // An uppercase first letter makes the type critical, so CheckCrc returns kCorrupt on a mismatch.
  type_ = Type("IHDR");
  if (!SniffPng(std::span<const uint8_t>(bytes, 8))) return CodecError::kCorrupt;
  if (Be32(bytes + 8) != 13 || std::memcmp(bytes + 12, "IHDR", 4) != 0) return CodecError::kCorrupt;
  header.width = Be32(bytes + 16);
  header.height = Be32(bytes + 20);
  header.depth = bytes[24];
  header.colorType = bytes[25];
  if (header.width == 0 || header.width > kMaxChunkLength || header.height == 0 ||
      header.height > kMaxChunkLength)
    return CodecError::kCorrupt;
  const uint8_t depth = header.depth;
  bool depthOk = false;
  // Depth depends on colour type: 16 passes for kGray but not for kIndexed.
  switch (header.colorType) {
    case kGray: depthOk = depth == 1 || depth == 2 || depth == 4 || depth == 8 || depth == 16; break;
    case kIndexed: depthOk = depth == 1 || depth == 2 || depth == 4 || depth == 8; break;
    case kRgb:
    case kGrayAlpha:
    case kRgba: depthOk = depth == 8 || depth == 16; break;
    default: return CodecError::kCorrupt;
  }
  // Compression and filter methods must be 0; interlace is 0 or 1.
  if (!depthOk || bytes[26] != 0 || bytes[27] != 0 || bytes[28] > 1) return CodecError::kCorrupt;
  header.interlaced = bytes[28] == 1;
  return CodecError::kNone;
}

}  // namespace codecs::png
