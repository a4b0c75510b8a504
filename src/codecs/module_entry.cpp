// The one symbol a decoder module exports: the table entry of the decoder linked into it, which the build
// names with TOJPEG_MODULE_FORMAT.
#include "decoder_module.h"
#include "decoders.h"

#define TOJPEG_JOIN_NAMES(a, b) a##b
#define TOJPEG_MODULE_FUNCTION(prefix, format) TOJPEG_JOIN_NAMES(prefix, format)

extern "C" __attribute__((visibility("default"))) const codecs::DecoderModule* TojpegDecoderModule() {
  static const codecs::DecoderModule module{
      TOJPEG_DECODER_CONTRACT,
      {TOJPEG_MODULE_NAME, codecs::TOJPEG_MODULE_FUNCTION(Sniff, TOJPEG_MODULE_FORMAT),
       codecs::TOJPEG_MODULE_FUNCTION(Open, TOJPEG_MODULE_FORMAT)}};
  return &module;
}
