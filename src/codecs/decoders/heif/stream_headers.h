// The frame size a coded image item's stream declares, read from its parameter sets (HEVC's sequence
// parameter set, AV1's sequence header) before any decoder sees them. Decoders take memory for the frame a
// stream declares as soon as they read it, whatever size the item says it has.
#pragma once

#include <cstdint>
#include <span>

#include "codec.h"
#include "item_table.h"

namespace codecs::heif {

struct FrameSize {
  uint32_t width = 0, height = 0;
};

// The picture size of an HEVC sequence parameter set (a NAL unit, its two-byte header first); false when it
// is not one or is cut short.
bool HevcSpsSize(std::span<const uint8_t> nal, FrameSize& size);
// The largest frame an AV1 sequence header OBU's payload allows; false when it is cut short.
bool Av1SequenceSize(std::span<const uint8_t> payload, FrameSize& size);

// Refuses a file with an HEVC or AV1 image item whose stream declares a frame larger than the item's
// declared size (ispe) by more than a coding block's rounding, or that declares no size: a decoder would
// take memory for the stream's frame before anything could check it.
CodecError CheckStreams(const Source& source, const ItemTable& table, uint64_t fileSize);

}  // namespace codecs::heif
