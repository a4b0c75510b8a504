// ICO and CUR files: the directory, the choice of the entry a user would want, and its bitmap or PNG.
//
// The entry chosen is the largest picture, then the deepest, then the first listed. Sizes and depths come
// from each entry's own header (a PNG's IHDR, a bitmap's header), since directories often say 0 or worse.
// Entries whose header cannot be read are passed over; the chosen entry must lie wholly inside the file.
#include <array>
#include <cstring>
#include <new>
#include <vector>

#include "bmp/icon_dib.h"
#include "byte_order.h"
#include "decoders.h"

namespace codecs {

namespace {

constexpr size_t kHeaderSize = 6;
constexpr size_t kEntrySize = 16;
constexpr std::array<uint8_t, 8> kPngSignature = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

// Any count of entries the field holds is read, as other readers read them: each costs a look at its
// picture's header, so even 65535 of them cost a fraction of a second.
bool HeaderLooksRight(const uint8_t* header) {
  uint16_t type = Le16(header + 2), count = Le16(header + 4);
  return Le16(header) == 0 && (type == 1 || type == 2) && count >= 1;
}

struct Entry {
  uint64_t offset = 0;
  uint64_t length = 0;
  bool png = false;
  uint64_t area = 0;
  int bitsPerPixel = 0;
};

// Reads the size and depth of the picture in `window`, a PNG stream or an icon bitmap.
CodecError Probe(const Source& window, const DecodeLimits& limits, Entry& entry) {
  uint8_t head[26] = {};
  int64_t got = window.ReadAt(0, head, sizeof head);
  if (got < 0) return CodecError::kIo;
  if (got >= 8 && std::memcmp(head, kPngSignature.data(), kPngSignature.size()) == 0) {
    if (got < 26) return CodecError::kTruncated;
    if (std::memcmp(head + 12, "IHDR", 4) != 0) return CodecError::kCorrupt;
    int samples = 0;
    switch (head[25]) {
      case 0: samples = 1; break;  // grey
      case 2: samples = 3; break;  // RGB
      case 3: samples = 1; break;  // palette indices
      case 4: samples = 2; break;  // grey and alpha
      case 6: samples = 4; break;  // RGBA
      default: return CodecError::kCorrupt;
    }
    entry.png = true;
    entry.area = uint64_t{Be32(head + 16)} * Be32(head + 20);
    entry.bitsPerPixel = samples * head[24];
    return CodecError::kNone;
  }
  IconDibFacts facts;
  CodecError error = ProbeIconDib(window, limits, facts);
  if (error != CodecError::kNone) return error;
  entry.area = uint64_t{facts.width} * facts.height;
  entry.bitsPerPixel = facts.bitCount;
  return CodecError::kNone;
}

// A PNG entry's decoder, which owns the window of the file that the PNG decoder reads.
class EmbeddedPngDecoder final : public ImageDecoder {
 public:
  EmbeddedPngDecoder(const Source& window, const DecoderOptions& options)
      : window_(window), options_(options) {}
  CodecError Open() {
    CodecError error = OpenPng(window_, options_, inner_);
    if (error != CodecError::kNone) return error;
    info_ = inner_->info();
    metadata_ = inner_->metadata();
    return CodecError::kNone;
  }
  CodecError ReadRows(uint8_t* rows, uint32_t rowCount) override { return inner_->ReadRows(rows, rowCount); }

 private:
  Source window_;
  DecoderOptions options_;
  std::unique_ptr<ImageDecoder> inner_;
};

}  // namespace

bool SniffIco(std::span<const uint8_t> head) {
  if (head.size() < kHeaderSize + kEntrySize || !HeaderLooksRight(head.data())) return false;
  const uint8_t* entry = head.data() + kHeaderSize;
  uint16_t type = Le16(head.data() + 2), count = Le16(head.data() + 4);
  // The reserved byte is 0 (some writers put 255); an icon's colour-plane count is 0 or 1 (a cursor keeps its
  // hot spot there); the first picture lies past the directory.
  if (entry[3] != 0 && entry[3] != 255) return false;
  if (type == 1 && Le16(entry + 4) > 1) return false;
  return Le32(entry + 8) > 0 && Le32(entry + 12) >= kHeaderSize + kEntrySize * count;
}

CodecError OpenIco(const Source& source, const DecoderOptions& options,
                   std::unique_ptr<ImageDecoder>& decoder) {
  decoder.reset();
  int64_t size = source.Size();
  if (size < 0) return CodecError::kIo;
  uint8_t header[kHeaderSize];
  int64_t got = source.ReadAt(0, header, sizeof header);
  if (got < 0) return CodecError::kIo;
  if (got < static_cast<int64_t>(kHeaderSize)) return CodecError::kTruncated;
  if (!HeaderLooksRight(header)) return CodecError::kUnknownFormat;
  uint16_t count = Le16(header + 4);
  size_t directorySize = kEntrySize * count;
  std::vector<uint8_t> directory;
  try {
    directory.resize(directorySize);
  } catch (const std::bad_alloc&) {
    return CodecError::kOutOfMemory;
  }
  got = source.ReadAt(kHeaderSize, directory.data(), directorySize);
  if (got < 0) return CodecError::kIo;
  if (static_cast<size_t>(got) < directorySize) return CodecError::kTruncated;

  uint64_t fileSize = static_cast<uint64_t>(size);
  uint64_t directoryEnd = kHeaderSize + directorySize;
  Entry best;
  bool found = false;
  CodecError firstError = CodecError::kNone;
  for (uint16_t i = 0; i < count; ++i) {
    const uint8_t* fields = directory.data() + kEntrySize * i;
    Entry entry;
    entry.length = Le32(fields + 8);
    entry.offset = Le32(fields + 12);
    CodecError error = CodecError::kNone;
    if (entry.offset < directoryEnd || entry.length == 0) {
      error = CodecError::kCorrupt;
    } else if (entry.offset >= fileSize) {
      error = CodecError::kTruncated;
    } else {
      error = Probe(source.Window(entry.offset, entry.length), options.limits, entry);
    }
    if (error != CodecError::kNone) {
      if (firstError == CodecError::kNone) firstError = error;
      continue;
    }
    if (!found || entry.area > best.area ||
        (entry.area == best.area && entry.bitsPerPixel > best.bitsPerPixel)) {
      best = entry;
      found = true;
    }
  }
  if (!found) return firstError;
  if (best.length > fileSize - best.offset) return CodecError::kTruncated;

  Source window = source.Window(best.offset, best.length);
  if (!best.png) return OpenIconDib(window, options, decoder);
  return OpenAs<EmbeddedPngDecoder>(decoder, window, options);
}

}  // namespace codecs
