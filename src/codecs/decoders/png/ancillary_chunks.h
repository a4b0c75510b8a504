// The chunks around a PNG's image data: the palette, and the ancillary chunks the picture uses (transparency,
// colour, the profile and EXIF), each judged as it is read. An ancillary chunk that breaks a rule, or whose
// checksum is wrong, is dropped as if it were not there, and those the picture has no use for (text,
// suggested palettes, ...) are passed over unread; any other fault is the file's.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "chunk_reader.h"
#include "codec.h"

namespace codecs::png {

// What the chunks kept say of the pixels: the palette, and a palette's transparency or a colour key.
struct PixelChunks {
  uint32_t paletteCount = 0;
  std::array<std::array<uint8_t, 3>, 256> palette{};
  bool transparency = false;  // a tRNS chunk is kept
  uint32_t alphaCount = 0;
  std::array<uint8_t, 256> alphas{};
  uint16_t keyGray = 0, keyRed = 0, keyGreen = 0, keyBlue = 0;
};

// Which chunks the file has had (broken ones too) or has kept.
struct ChunkSet {
  bool plte = false, trns = false, chrm = false, gama = false, iccp = false, sbit = false, srgb = false,
       bkgd = false, hist = false, phys = false, time = false, offs = false, exif = false;
};

class AncillaryChunks {
 public:
  // The chunks of a file read through `chunks`, kept within `limits`.
  AncillaryChunks(ChunkReader& chunks, const DecodeLimits& limits) : chunks_(chunks), limits_(limits) {}

  // Reads the chunks after the header chunk up to the first image data chunk, whose header is then the
  // current one.
  CodecError ReadBeforeImage(const Header& header);
  // Reads the chunks after the image data, up to the end chunk; the last data chunk is the current one.
  CodecError ReadAfterImage();

  const PixelChunks& pixels() const { return pixels_; }
  // Moves the profile and the EXIF block kept into `metadata`, and describes its colour as the chunks do.
  void TakeMetadata(Metadata& metadata);
  // Where the first image data chunk's header is, and its length.
  uint64_t firstDataChunk() const { return firstDataChunk_; }
  uint32_t firstDataLength() const { return firstDataLength_; }

 private:
  CodecError ReadChunks();
  CodecError ReadChunk(bool& drop, bool& done);
  CodecError ReadSmall(const uint8_t* data, uint32_t length, bool& drop);
  CodecError ReadLarge(bool& drop);
  CodecError ReadExif(bool& drop);
  CodecError ReadProfile(bool& drop);

  ChunkReader& chunks_;
  const DecodeLimits limits_;
  Header header_;
  ChunkSet file_, stored_, storedBefore_;
  bool afterImage_ = false;
  bool previousWasImageData_ = false;
  PixelChunks pixels_;
  uint32_t gama_ = 0;
  std::array<uint32_t, 8> chrm_{};
  std::vector<uint8_t> profile_;
  std::vector<uint8_t> exif_;
  uint64_t firstDataChunk_ = 0;
  uint32_t firstDataLength_ = 0;
};

}  // namespace codecs::png
