// Camera raw files that are TIFF files too (DNG, CR2, NEF, ARW, PEF and the like): their first page is a
// small preview or mosaic samples, not the picture, so the TIFF decoder leaves them to the RAW decoder.
#pragma once

#include <tiffio.h>

namespace codecs {

// True when the open file, at its first directory, is a camera raw file: it names a DNG version, its first
// directory or one of that directory's sub-directories holds colour-filter-array or linear raw samples, or
// it carries Canon's raw signature. The first directory is current again afterwards.
bool HoldsCameraRaw(TIFF* tiff);

}  // namespace codecs
