// The table of known formats, chosen by the file's first bytes.
#include <algorithm>
#include <array>

#include "codec.h"
#include "colour.h"
#include "decoders.h"
#include "frame_buffer.h"

namespace codecs {

namespace {

#define TOJPEG_REGISTRY_ENTRY(Name, name) DecoderEntry{#name, Sniff##Name, Open##Name},
constexpr std::array kDecoders = {TOJPEG_DECODERS(TOJPEG_REGISTRY_ENTRY)};
#undef TOJPEG_REGISTRY_ENTRY

}  // namespace

std::span<const DecoderEntry> DecoderTable() { return kDecoders; }

CodecError OpenDecoder(const Source& source, const DecoderOptions& options,
                       std::unique_ptr<ImageDecoder>& decoder) {
  decoder.reset();
  uint8_t head[kSniffLength] = {};
  int64_t got = source.ReadAt(0, head, sizeof head);
  if (got < 0) return CodecError::kIo;
  std::span<const uint8_t> headSpan(head, static_cast<size_t>(got));
  // A format whose open finds the file is not its after all (a camera raw file that is a TIFF file too)
  // says kUnknownFormat, and the formats after it are asked.
  for (const DecoderEntry& entry : kDecoders) {
    if (!entry.sniff(headSpan)) continue;
    CodecError error = entry.open(source, options, decoder);
    if (error == CodecError::kUnknownFormat) continue;
    if (error != CodecError::kNone) return error;
    // Every format streams some pictures, so the time a file may cost is held to its size here, once.
    const ImageInfo& info = decoder->info();
    if (error = CheckPixelsForFile(uint64_t{info.width} * info.height,
                                   uint64_t(std::max<int64_t>(0, source.Size())), options.limits);
        error != CodecError::kNone) {
      decoder.reset();
      return error;
    }
    return ConvertColourToSrgb(decoder);
  }
  return CodecError::kUnknownFormat;
}

}  // namespace codecs
