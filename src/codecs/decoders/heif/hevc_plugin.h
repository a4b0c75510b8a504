// HEVC decoding by libde265, fed NAL units each after a four-byte length, the way libheif hands a decoder
// plugin its stream (parameter sets first): both libheif's HEVC decoder, through a plugin of our own that is
// registered on each context, and the direct road's.
//
// The plugin stands in for the one built into libheif, which gives libde265 one worker thread only and does
// not notice when even that cannot be started (libde265 then waits for it for ever).
#pragma once

#include <libde265/de265.h>
#include <libheif/heif.h>
#include <libheif/heif_plugin.h>

#include <cstddef>

namespace codecs::heif {

// One stream's decoder; the picture it gives stays with it until it goes.
class HevcStream {
 public:
  HevcStream() = default;
  ~HevcStream();
  HevcStream(const HevcStream&) = delete;
  HevcStream& operator=(const HevcStream&) = delete;

  // False when libde265 cannot make a decoder.
  bool Open();
  // Hands libde265 `size` bytes of length-prefixed NAL units.
  heif_error Push(const void* data, size_t size);
  // Decodes what was pushed, a large stream on as many threads as the process's budget grants and the
  // system starts unless `oneThread` (a grid's tile, decoded beside others); null when no picture came.
  const de265_image* Decode(bool oneThread = false);

 private:
  de265_decoder_context* context_ = nullptr;
  size_t bytes_ = 0;
};

// The plugin libheif is given for HEVC, ranked above its own.
extern const heif_decoder_plugin kHevcPlugin;

}  // namespace codecs::heif
