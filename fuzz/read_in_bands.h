// How the differential fuzz targets read a decoder's rows, the same for both decoders they compare.
#pragma once

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <vector>

#include "codec.h"

namespace fuzzing {

// Rows are read only for pictures up to this many decoded bytes, so each input stays fast.
constexpr uint64_t kMaxDecodedBytes = 64ull * 1024 * 1024;

// A PNG's decoders take room for a few rows of the width its header claims as soon as they open it (both of
// them, 8 bytes a pixel at most); inputs claiming rows past this are passed over before either sees them, so
// that no such room counts against the fuzzer's memory as if it were a finding. The program refuses them
// anyway, as wider than a JPEG can be.
constexpr uint64_t kMostClaimedRowBytes = 16ull * 1024 * 1024;

// True for a PNG whose header claims rows of more than kMostClaimedRowBytes.
inline bool ClaimsWidePngRows(const uint8_t* data, size_t size) {
  if (size < 24 || data[12] != 'I' || data[13] != 'H' || data[14] != 'D' || data[15] != 'R') return false;
  uint64_t width = uint64_t{data[16]} << 24 | uint64_t{data[17]} << 16 | uint64_t{data[18]} << 8 | data[19];
  return width * 8 > kMostClaimedRowBytes;
}

// Band heights cycle through these, so decoders are asked for single rows and for runs.
constexpr uint32_t kBandRows[] = {1, 7, 16, 3};

// Reads every row of an opened decoder into `pixels` (none for a picture above kMaxDecodedBytes); on a
// failure `pixels` holds the rows read before it.
inline codecs::CodecError ReadInBands(codecs::ImageDecoder& decoder, std::vector<uint8_t>& pixels) {
  const codecs::ImageInfo& info = decoder.info();
  size_t rowBytes = size_t{info.width} * static_cast<size_t>(codecs::ChannelCount(info.format));
  pixels.clear();
  if (uint64_t{rowBytes} * info.height > kMaxDecodedBytes) return codecs::CodecError::kNone;
  size_t band = 0;
  for (uint32_t top = 0; top < info.height;) {
    uint32_t count = std::min(kBandRows[band++ % std::size(kBandRows)], info.height - top);
    pixels.resize(rowBytes * (top + count));
    codecs::CodecError error = decoder.ReadRows(pixels.data() + rowBytes * top, count);
    if (error != codecs::CodecError::kNone) {
      pixels.resize(rowBytes * top);
      return error;
    }
    top += count;
  }
  return codecs::CodecError::kNone;
}

}  // namespace fuzzing
