// The JPEG decoder as other formats reach it, for a JPEG they carry inside.
#pragma once

#include <memory>

#include "codec.h"

namespace codecs {

// Opens a JPEG that is held in memory anyway (one reconstructed from another format): laid out as the
// output will be, it is copied from its coefficients whether it has one scan or several, since its rows
// would save no memory and the copy is the same picture exactly.
CodecError OpenJpegHeldInMemory(const Source& source, const DecoderOptions& options,
                                std::unique_ptr<ImageDecoder>& decoder);

}  // namespace codecs
