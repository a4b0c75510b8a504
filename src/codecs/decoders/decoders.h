// What every format's decoder builds on: its entry points, and the way each one opens.
#pragma once

#include <memory>
#include <span>
#include <utility>

#include "codec.h"
#include "decoder_list.h"
#include "guarded.h"

namespace codecs {

// Each format's sniff and open, as the registry lists them (decoder_list.h, which
// decoders/CMakeLists.txt makes).
#define TOJPEG_DECLARE_DECODER(Name, name)                                   \
  bool Sniff##Name(std::span<const uint8_t> head);                           \
  CodecError Open##Name(const Source& source, const DecoderOptions& options, \
                        std::unique_ptr<ImageDecoder>& decoder);
TOJPEG_DECODERS(TOJPEG_DECLARE_DECODER)
#undef TOJPEG_DECLARE_DECODER

// Every format's open: makes a `Decoder` from `arguments` and reads its header with its Open(); only a
// decoder that opened is handed out. Whatever is thrown on the way is an error (GuardedDecode), never an
// exception.
template <typename Decoder, typename... Arguments>
CodecError OpenAs(std::unique_ptr<ImageDecoder>& decoder, Arguments&&... arguments) {
  decoder.reset();
  return GuardedDecode([&] {
    auto opened = std::make_unique<Decoder>(std::forward<Arguments>(arguments)...);
    CodecError error = opened->Open();
    if (error == CodecError::kNone) decoder = std::move(opened);
    return error;
  });
}

}  // namespace codecs
