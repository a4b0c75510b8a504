// The palette and the ancillary chunks of a PNG, as the picture uses them.
#include "ancillary_chunks.h"

#include <algorithm>
#include <cstring>

#include "zlib_stream.h"

namespace codecs::png {

namespace {

// The small chunks are read whole, up to this much (a palette's 768 bytes).
constexpr size_t kSmallChunkRead = 768;

bool KeywordIsValid(const uint8_t* text, size_t length) {
  if (length == 0 || text[0] == ' ' || text[length - 1] == ' ') return false;
  for (size_t i = 0; i < length; ++i) {
    uint8_t c = text[i];
    if (!((c >= 32 && c <= 126) || c >= 161)) return false;
    if (c == ' ' && i + 1 < length && text[i + 1] == ' ') return false;
  }
  return true;
}

// Inflates a whole zlib stream held in an ancillary chunk (a profile) into `out`, `start` being the part
// already read, with zlib itself: these streams are small, and so judged exactly as before. kCorrupt for a
// broken stream, a wrong checksum, an empty stream or one the chunk ends before; kTooLarge past `limit`.
CodecError InflateChunkStream(ChunkReader& chunks, const uint8_t* start, size_t startLength, uint64_t limit,
                              std::vector<uint8_t>& out) {
  ZlibStream zlib;
  if (!zlib.Open()) return CodecError::kOutOfMemory;
  std::vector<uint8_t> input(start, start + startLength);
  size_t produced = 0;
  // The buffer grows a piece at a time, up to a byte past the limit, which shows that the stream goes on.
  const size_t most = size_t(std::min<uint64_t>(limit, SIZE_MAX - 1)) + 1;
  zlib->next_in = input.data();
  zlib->avail_in = static_cast<uInt>(input.size());
  for (;;) {
    out.resize(produced + std::min<size_t>(most - produced, 1 << 20));
    size_t room = out.size() - produced;
    zlib->next_out = out.data() + produced;
    zlib->avail_out = static_cast<uInt>(room);
    int rc = inflate(&*zlib, Z_NO_FLUSH);
    produced += room - zlib->avail_out;
    if (produced > limit) return CodecError::kTooLarge;
    if (rc == Z_STREAM_END) break;
    if (rc != Z_OK && rc != Z_BUF_ERROR) return CodecError::kCorrupt;
    if (zlib->avail_in == 0 && zlib->avail_out != 0) {
      if (chunks.left() == 0) return CodecError::kCorrupt;
      size_t piece = std::min<size_t>(chunks.left(), kPieceSize);
      input.resize(piece);
      if (CodecError error = chunks.ReadData(input.data(), piece); error != CodecError::kNone) return error;
      zlib->next_in = input.data();
      zlib->avail_in = static_cast<uInt>(piece);
    }
  }
  out.resize(produced);
  return produced == 0 ? CodecError::kCorrupt : CodecError::kNone;
}

}  // namespace

CodecError AncillaryChunks::ReadBeforeImage(const Header& header) {
  header_ = header;
  CodecError error = ReadChunks();
  pixels_.transparency = stored_.trns;
  return error;
}

CodecError AncillaryChunks::ReadAfterImage() {
  afterImage_ = true;
  previousWasImageData_ = true;
  return ReadChunks();
}

// Reads chunks up to the first image data chunk or, after the image data, up to the end chunk. An ancillary
// chunk that breaks a rule, or whose checksum is wrong, is dropped as if it were not there; any other fault
// is the file's.
CodecError AncillaryChunks::ReadChunks() {
  for (;;) {
    bool crcMatches = true;
    if (CodecError error = chunks_.NextChunk(crcMatches); error != CodecError::kNone) return error;
    // The chunk just read had a wrong checksum after all: what it changed is undone.
    if (!crcMatches) stored_ = storedBefore_;
    storedBefore_ = stored_;
    bool drop = false, done = false;
    if (CodecError error = ReadChunk(drop, done); error != CodecError::kNone) return error;
    if (done) return CodecError::kNone;
    if (drop) {
      if (CodecError error = chunks_.SkipData(chunks_.left()); error != CodecError::kNone) return error;
      stored_ = storedBefore_;
    }
  }
}

CodecError AncillaryChunks::ReadChunk(bool& drop, bool& done) {
  uint32_t length = chunks_.length();
  if (chunks_.Is("IDAT")) {
    if (!afterImage_) {
      if (header_.colorType == kIndexed && !stored_.plte) return CodecError::kCorrupt;
      firstDataChunk_ = chunks_.chunkOffset();
      firstDataLength_ = length;
      done = true;
      return CodecError::kNone;
    }
    // Data chunks straight after the image's own are passed over.
    if (previousWasImageData_) return chunks_.SkipData(length);
    return CodecError::kCorrupt;
  }
  previousWasImageData_ = false;

  static constexpr ChunkType kSmall[] = {Type("PLTE"), Type("cHRM"), Type("gAMA"), Type("sBIT"),
                                         Type("sRGB"), Type("bKGD"), Type("tRNS"), Type("hIST"),
                                         Type("pHYs"), Type("tIME"), Type("oFFs")};
  bool critical = IsCritical(chunks_.type());
  uint8_t data[kSmallChunkRead];
  bool small = std::find(std::begin(kSmall), std::end(kSmall), chunks_.type()) != std::end(kSmall);
  if (small) {
    if (length == 0) {
      drop = true;
      return critical ? CodecError::kCorrupt : CodecError::kNone;
    }
    uint32_t read = std::min<uint32_t>(length, kSmallChunkRead);
    if (CodecError error = chunks_.ReadData(data, read); error != CodecError::kNone) return error;
  }
  if (!critical) return small ? ReadSmall(data, length, drop) : ReadLarge(drop);

  if (chunks_.Is("PLTE")) {
    if (file_.trns || file_.hist || file_.bkgd || length % 3 != 0) return CodecError::kCorrupt;
    uint32_t count = length / 3;
    if (count > 256 || (header_.colorType == kIndexed && count > (1u << header_.depth)))
      return CodecError::kCorrupt;
    pixels_.paletteCount = count;
    for (uint32_t i = 0; i < count; ++i) std::memcpy(pixels_.palette[i].data(), data + 3 * i, 3);
    file_.plte = stored_.plte = true;
    return CodecError::kNone;
  }
  if (chunks_.Is("IEND") && afterImage_) {
    if (length != 0) return CodecError::kCorrupt;
    bool crcMatches;
    done = true;
    return chunks_.CheckCrc(crcMatches);
  }
  return chunks_.Is("IEND") || chunks_.Is("IHDR") ? CodecError::kCorrupt : CodecError::kUnsupported;
}

CodecError AncillaryChunks::ReadSmall(const uint8_t* data, uint32_t length, bool& drop) {
  auto is = [&](const char(&name)[5]) { return chunks_.Is(name); };
  // Colour chunks belong before the palette and the image data; each chunk comes once.
  bool colourChunk = is("cHRM") || is("gAMA") || is("sBIT") || is("sRGB");
  if (colourChunk && file_.plte) return drop = true, CodecError::kNone;
  if (afterImage_ && !is("tIME") && !is("hIST")) return drop = true, CodecError::kNone;
  uint8_t color = header_.colorType;
  if (is("cHRM")) {
    if (file_.chrm || length != 32) return drop = true, CodecError::kNone;
    std::array<uint32_t, 8> values;
    for (int i = 0; i < 8; ++i) values[i] = Be32(data + 4 * i);
    for (uint32_t value : values) {
      if (value > kMaxChunkLength) return drop = true, CodecError::kNone;
    }
    chrm_ = values;
    file_.chrm = stored_.chrm = true;
  } else if (is("gAMA")) {
    if (file_.gama || length != 4) return drop = true, CodecError::kNone;
    uint32_t value = Be32(data);
    if (value == 0 || value > kMaxChunkLength) return drop = true, CodecError::kNone;
    gama_ = value;
    file_.gama = stored_.gama = true;
  } else if (is("sBIT")) {
    if (file_.sbit) return drop = true, CodecError::kNone;
    uint32_t want = color == kGray ? 1 : color == kGrayAlpha ? 2 : color == kRgba ? 4 : 3;
    if (length != want) return drop = true, CodecError::kNone;
    uint32_t most = color == kIndexed ? 8 : header_.depth;
    for (uint32_t i = 0; i < want; ++i) {
      if (data[i] == 0 || data[i] > most) return drop = true, CodecError::kNone;
    }
    file_.sbit = stored_.sbit = true;
  } else if (is("sRGB")) {
    if (file_.srgb || length != 1 || data[0] > 3) return drop = true, CodecError::kNone;
    file_.srgb = stored_.srgb = true;
  } else if (is("bKGD")) {
    if (file_.bkgd) return drop = true, CodecError::kNone;
    uint32_t want = color == kGray || color == kGrayAlpha ? 2 : color == kIndexed ? 1 : 6;
    if (length != want) return drop = true, CodecError::kNone;
    if (color == kIndexed && (!file_.plte || data[0] >= pixels_.paletteCount))
      return drop = true, CodecError::kNone;
    file_.bkgd = true;
  } else if (is("tRNS")) {
    if (file_.trns) return drop = true, CodecError::kNone;
    if (color == kGray) {
      if (length != 2) return drop = true, CodecError::kNone;
      pixels_.keyGray = Be16(data);
    } else if (color == kRgb) {
      if (length != 6) return drop = true, CodecError::kNone;
      pixels_.keyRed = Be16(data);
      pixels_.keyGreen = Be16(data + 2);
      pixels_.keyBlue = Be16(data + 4);
    } else if (color == kIndexed) {
      if (length > pixels_.paletteCount || !file_.plte) return drop = true, CodecError::kNone;
      std::memcpy(pixels_.alphas.data(), data, length);
      pixels_.alphaCount = length;
    } else {
      return drop = true, CodecError::kNone;
    }
    file_.trns = stored_.trns = true;
  } else if (is("hIST")) {
    if (!file_.plte || afterImage_ || file_.hist || length / 2 != pixels_.paletteCount)
      return drop = true, CodecError::kNone;
    file_.hist = true;
  } else if (is("pHYs")) {
    if (file_.phys || length != 9 || data[8] > 1 || Be32(data) > kMaxChunkLength ||
        Be32(data + 4) > kMaxChunkLength)
      return drop = true, CodecError::kNone;
    file_.phys = true;
  } else if (is("tIME")) {
    if (file_.time || length != 7) return drop = true, CodecError::kNone;
    if (data[2] == 0 || data[2] > 12 || data[3] == 0 || data[3] > 31 || data[4] > 23 || data[5] > 59 ||
        data[6] > 60)
      return drop = true, CodecError::kNone;
    file_.time = true;
  } else if (is("oFFs")) {
    if (file_.offs || length != 9 || data[8] > 1) return drop = true, CodecError::kNone;
    file_.offs = true;
  }
  return CodecError::kNone;
}

// Of the larger ancillary chunks only the profile and the EXIF block are kept; the rest (text, suggested
// palettes, ...) are passed over unread.
CodecError AncillaryChunks::ReadLarge(bool& drop) {
  if (chunks_.Is("eXIf")) return ReadExif(drop);
  if (chunks_.Is("iCCP")) return ReadProfile(drop);
  return chunks_.SkipData(chunks_.left());
}

// The first EXIF block, when the limits let it be kept; an empty or malformed one is dropped.
CodecError AncillaryChunks::ReadExif(bool& drop) {
  uint32_t length = chunks_.length();
  if (file_.exif) return drop = true, CodecError::kNone;
  file_.exif = true;
  if (length < 4 || length > limits_.metadataBytes) return drop = true, CodecError::kNone;
  std::vector<uint8_t> exif;
  exif.resize(length);
  if (CodecError error = chunks_.ReadData(exif.data(), exif.size()); error != CodecError::kNone) return error;
  static constexpr uint8_t kLittle[4] = {'I', 'I', 42, 0}, kBig[4] = {'M', 'M', 0, 42};
  if (std::memcmp(exif.data(), kLittle, 4) != 0 && std::memcmp(exif.data(), kBig, 4) != 0)
    return drop = true, CodecError::kNone;
  if (!afterImage_) exif_ = std::move(exif);
  stored_.exif = true;
  return CodecError::kNone;
}

// The profile, inflated with zlib; a broken stream, or one that inflates past the limits, is dropped.
CodecError AncillaryChunks::ReadProfile(bool& drop) {
  uint32_t length = chunks_.length();
  if (file_.plte || afterImage_ || file_.iccp || length == 0) return drop = true, CodecError::kNone;
  file_.iccp = true;
  uint8_t head[81];
  uint32_t peek = std::min<uint32_t>(length, sizeof head);
  if (CodecError error = chunks_.ReadData(head, peek); error != CodecError::kNone) return error;
  const uint8_t* nul = static_cast<const uint8_t*>(std::memchr(head, 0, peek));
  if (!nul) return drop = true, CodecError::kNone;
  uint32_t nameLength = static_cast<uint32_t>(nul - head);
  if (nameLength > 79 || !KeywordIsValid(head, nameLength) || length < nameLength + 2 ||
      head[nameLength + 1] != 0)
    return drop = true, CodecError::kNone;
  std::vector<uint8_t> profile;
  CodecError error = InflateChunkStream(chunks_, head + nameLength + 2, peek - nameLength - 2,
                                        limits_.metadataBytes, profile);
  if (error == CodecError::kCorrupt || error == CodecError::kTooLarge) return drop = true, CodecError::kNone;
  if (error != CodecError::kNone) return error;
  profile_ = std::move(profile);
  stored_.iccp = true;
  return chunks_.SkipData(chunks_.left());
}

// The colour the samples mean when the file states it in numbers, as the chunks kept state it: a profile
// comes first, then an sRGB chunk (the samples as stored), then gamma and chromaticities, each read as it
// stands (a cHRM without gAMA keeps sRGB's curve). The colour unit judges which of them need converting.
void AncillaryChunks::TakeMetadata(Metadata& metadata) {
  if (stored_.iccp) metadata.icc = std::move(profile_);
  if (stored_.exif) metadata.exif = std::move(exif_);
  if (!metadata.icc.empty() || stored_.srgb) return;
  ColourDescription& colour = metadata.colour;
  if (stored_.gama) {
    colour.transfer = ColourDescription::Transfer::kPower;
    for (double& exponent : colour.gamma) exponent = 1 / (gama_ / 100000.0);
  }
  if (stored_.chrm) {
    auto at = [&](int i) { return Chromaticity{chrm_[2 * i] / 100000.0, chrm_[2 * i + 1] / 100000.0}; };
    colour.hasPrimaries = true;
    colour.white = at(0);
    colour.red = at(1);
    colour.green = at(2);
    colour.blue = at(3);
  }
}

}  // namespace codecs::png
