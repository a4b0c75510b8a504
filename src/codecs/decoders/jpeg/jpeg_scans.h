// A first look at a JPEG of several scans, before libjpeg takes the memory to hold all of their
// coefficients: its markers only, from the start of the file to its end marker, with each scan's coded data
// passed over unread.
#pragma once

#include "codec.h"

namespace codecs {

// Walks the file's markers and scan headers. A scan that codes again what an earlier one coded (a
// coefficient's first bits twice, a refinement out of turn, a component of a sequential frame twice), a scan
// libjpeg would refuse on reading its header, and a marker libjpeg would refuse between scans, are kCorrupt;
// more scans than the limits' jpegScans are kTooLarge; and when `mustBeWhole`, a file that ends before its
// end marker is kTruncated. Anything before the first scan is left to libjpeg, which has read it already.
CodecError CheckJpegScans(const Source& source, const DecodeLimits& limits, bool mustBeWhole);

}  // namespace codecs
