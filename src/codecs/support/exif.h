// Reading and rewriting the Orientation tag of an EXIF block held as a TIFF structure.
#pragma once

#include <cstdint>
#include <span>

namespace codecs {

inline constexpr uint16_t kExifOrientationTag = 0x0112;

// What stands before the TIFF structure in a JPEG's APP1 marker, and in some other containers' EXIF chunks.
inline constexpr uint8_t kExifMarkerPrefix[] = {'E', 'x', 'i', 'f', 0, 0};

// True when `block` opens with a TIFF header in either byte order.
bool IsExifTiff(std::span<const uint8_t> block);

// The Orientation value in the first IFD, or 0 when the tag is absent or the block is malformed.
uint16_t ExifOrientation(std::span<const uint8_t> block);

// Rewrites the Orientation value in the first IFD in place. Returns false, leaving the block unchanged, when
// the tag is absent or any offset it needs lies outside the block.
bool SetExifOrientation(std::span<uint8_t> block, uint16_t orientation);

}  // namespace codecs
