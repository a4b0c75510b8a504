// The table of known formats, chosen by the file's first bytes.
#include <array>

#include "codec.h"
#include "colour.h"
#include "decoders.h"

namespace codecs {

namespace {

// ICO's signature is the weakest, so it is tried last.
constexpr std::array kDecoders = {
    DecoderEntry{"png", SniffPng, OpenPng},    DecoderEntry{"jpeg", SniffJpeg, OpenJpeg},
    DecoderEntry{"gif", SniffGif, OpenGif},    DecoderEntry{"webp", SniffWebp, OpenWebp},
    DecoderEntry{"tiff", SniffTiff, OpenTiff}, DecoderEntry{"heif", SniffHeif, OpenHeif},
    DecoderEntry{"bmp", SniffBmp, OpenBmp},    DecoderEntry{"ico", SniffIco, OpenIco},
};

}  // namespace

std::span<const DecoderEntry> DecoderTable() { return kDecoders; }

CodecError OpenDecoder(const Source& source, std::unique_ptr<ImageDecoder>& decoder) {
  decoder.reset();
  uint8_t head[kSniffLength] = {};
  int64_t got = source.ReadAt(0, head, sizeof head);
  if (got < 0) return CodecError::kIo;
  std::span<const uint8_t> headSpan(head, static_cast<size_t>(got));
  for (const DecoderEntry& entry : kDecoders) {
    if (!entry.sniff(headSpan)) continue;
    if (CodecError error = entry.open(source, decoder); error != CodecError::kNone) return error;
    return ConvertColourToSrgb(decoder);
  }
  return CodecError::kUnknownFormat;
}

}  // namespace codecs
