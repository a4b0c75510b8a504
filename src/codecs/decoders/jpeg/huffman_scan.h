// Huffman decoding of a baseline scan in pieces that can be decoded at once on several threads.
//
// The entropy-coded data is cut at chosen byte offsets into chunks. Each chunk is decoded from its first
// bit as though a block began there, which is usually wrong: but Huffman codes fall back into step within a
// few dozen symbols, and from the first block start that the true path and the chunk's own decoding share
// (the same bit, the same place in the MCU) the chunk's blocks are the true ones. The chunks are then taken
// in order: the true path, known up to the start of a chunk, is decoded further until it meets the chunk's
// own blocks; what lies before the meeting is decoded again along the true path, and the DC values after it,
// which the chunk counted from zero, are moved by what the true path's predictions were there (a running
// sum over the chunks). The result is block for block what one serial pass gives.
//
// Whatever this decoder cannot follow exactly (a code no table has, a run past the block's end, data that
// ends before the picture does) is reported with the block it happened at, for the caller to hand that
// part of the picture to libjpeg.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

// clang-format off
#include <cstdio>
#include <jpeglib.h>
// clang-format on

namespace codecs {

// One Huffman table made ready for decoding.
struct HuffmanLookup {
  static constexpr int kFastBits = 10;
  // For each kFastBits-bit prefix: the length of the code it starts with << 8 | its symbol; 0 when the code
  // is longer.
  std::array<uint16_t, 1 << kFastBits> fast{};
  std::array<int32_t, 18> maxCode{};  // the largest code of each length, -1 for none
  std::array<int32_t, 18> valueOffset{};
  std::array<uint8_t, 256> values{};
  // For an AC table, each kFastBits-bit prefix that holds a whole code with its extra bits: the coefficient
  // << 16 | the zeros before it << 8 | the bits both take; 0 for any other.
  std::array<uint32_t, 1 << kFastBits> coefficient{};
};
void BuildLookup(const JHUFF_TBL& table, bool ac, HuffmanLookup& lookup);

// The scan's layout as the decoder needs it.
struct ScanLayout {
  int blocksInMcu = 0;
  std::array<uint8_t, 10> componentOf{};  // each block's component within the MCU
  std::array<const HuffmanLookup*, 10> dc{}, ac{};
  int components = 0;
  uint64_t totalBlocks = 0;
};

// Entropy-coded bytes with the stuffing taken out, zeros after them.
struct CleanBytes {
  static constexpr size_t kPadding = 1024;  // zeros after the data: more than a block can read
  std::vector<uint8_t> bytes;
  uint64_t dataBits = 0;  // real bits, before the first marker or the end of the file
  uint64_t endBits = 0;   // where the chunk's own part ends (the next chunk's first bit)
  bool dataEnds = false;  // a marker or the end of the file is within these bytes
  // With restart intervals: each restart marker met, as where the data before it ends (the next interval's
  // begins there too, the marker taken out) and its number.
  std::vector<std::pair<uint64_t, int>> restarts;
};

// Removes the stuffing from `raw`, whose first `own` bytes are the chunk's own part, the rest a margin that
// the chunk's last block may reach into. `atFileEnd` says `raw` is all that the file still holds. 0xFF 0x00
// is one data byte; a run of 0xFF bytes before anything else ends the data, as a marker does. With
// `restarts`, restart markers are taken out and noted instead of ending the data.
void Unstuff(const uint8_t* raw, size_t size, size_t own, bool atFileEnd, bool restarts, CleanBytes& clean);

// Blocks in order: each one's words (its DC value, the count of AC coefficients, then each as its natural
// position | value << 8), where they start, and, while decoding, where each began and its place in the MCU.
// The vectors have room beyond what is used, and keep it when cleared, so that a chunk's lists grow only
// the first few times they are used.
struct BlockList {
  std::vector<uint32_t> words;
  std::vector<uint32_t> at;
  std::vector<uint32_t> startBit;
  std::vector<uint8_t> place;
  size_t count = 0, wordsUsed = 0;

  size_t size() const { return count; }
  void Clear() { count = 0, wordsUsed = 0; }
};

// Where decoding stands at a block start.
struct ScanCursor {
  uint64_t bit = 0;
  int place = 0;                        // the block's place in its MCU
  std::array<int32_t, 4> prediction{};  // each component's last DC value (libjpeg's int arithmetic)
};

enum class BlockFault { kNone, kBadCode, kRunPastEnd, kPastData };

// Decodes from `cursor` into `blocks` until a block would start at or after `endBits`, until `maxBlocks`
// blocks, or until a fault, a block reading past `dataBits` among them; returns the fault (kNone when it
// stopped at the end or the count).
BlockFault DecodeBlocks(const ScanLayout& layout, const CleanBytes& clean, ScanCursor& cursor,
                        BlockList& blocks, uint64_t maxBlocks, bool noteStarts, uint64_t endBits,
                        uint64_t dataBits);
inline BlockFault DecodeBlocks(const ScanLayout& layout, const CleanBytes& clean, ScanCursor& cursor,
                               BlockList& blocks, uint64_t maxBlocks, bool noteStarts) {
  return DecodeBlocks(layout, clean, cursor, blocks, maxBlocks, noteStarts, clean.endBits, clean.dataBits);
}

}  // namespace codecs
