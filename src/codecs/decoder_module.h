// What a decoder module and the program that loads it agree on: one exported function giving the format's
// table entry, stamped with the build of the decoder contract it was compiled against.
#pragma once

#include "codec.h"

namespace codecs {

struct DecoderModule {
  const char* contract;  // TOJPEG_DECODER_CONTRACT of the module's build
  DecoderEntry entry;
};

using DecoderModuleFunction = const DecoderModule* (*)();
inline constexpr char kDecoderModuleSymbol[] = "TojpegDecoderModule";

}  // namespace codecs
