// What a decoder module and the program that loads it agree on: one exported function giving the format's
// open, stamped with the build of the decoder contract it was compiled against. The format's sniff is the
// program's own: no module is loaded to see what a file is.
#pragma once

#include "codec.h"

namespace codecs {

struct DecoderModule {
  const char* contract;  // TOJPEG_DECODER_CONTRACT of the module's build
  const char* name;      // the format's name in the registry
  DecoderOpen open;
};

using DecoderModuleFunction = const DecoderModule* (*)();
inline constexpr char kDecoderModuleSymbol[] = "TojpegDecoderModule";

}  // namespace codecs
