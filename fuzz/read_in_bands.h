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
