// A JPEG's EXIF block and ICC profile, kept from its APP1 and APP2 segments as libjpeg reads past them.
// libjpeg's own keeping of segments adds each to the end of a list it walks from the start, so a file of
// tens of thousands of them took seconds; these keep what they find in order, each segment at once.
#pragma once

#include <cstdint>
#include <vector>

#include "libjpeg_support.h"

namespace codecs {

struct KeptMarkers {
  uint64_t mostBytes = 0;          // of an EXIF block or the profile's chunks together; more are passed over
  bool exifSeen = false;           // an APP1 segment holding an EXIF block came: the first is the one kept
  std::vector<uint8_t> exif;       // its payload after "Exif\0\0"
  std::vector<uint8_t> iccChunks;  // each APP2 "ICC_PROFILE" segment's payload after its name, in file order
  std::vector<size_t> iccStarts;   // where each of those begins in iccChunks
  bool iccTooLarge = false;        // the chunks came to more than mostBytes, and the profile is left out
  bool outOfMemory = false;
};

// Has libjpeg hand APP1 and APP2 segments to `kept`, which must outlive the decompression, through its
// client data.
void KeepMetadataMarkers(j_decompress_ptr info, KeptMarkers& kept);

// The profile from the kept chunks, joined in their sequence numbers' order, as libjpeg's
// jpeg_read_icc_profile joins them; empty when there is none, or when the chunks do not make a whole one.
std::vector<uint8_t> JoinIccProfile(const KeptMarkers& kept);

}  // namespace codecs
