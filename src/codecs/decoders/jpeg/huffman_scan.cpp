// The Huffman tables, the stuffing and the block decoding, as libjpeg reads them.
#include "huffman_scan.h"

#include <cstring>

#include "jpeg_order.h"

namespace codecs {

namespace {

// The symbol the bits in `window` start with and its code's length; length 0 for a code no table has.
inline uint32_t DecodeSymbol(const HuffmanLookup& table, uint64_t window, int& length) {
  uint32_t entry = table.fast[window >> (64 - HuffmanLookup::kFastBits)];
  if (entry != 0) {
    length = int(entry >> 8);
    return entry & 0xFF;
  }
  int l = HuffmanLookup::kFastBits + 1;
  int32_t code = int32_t(window >> (64 - l));
  while (l <= 16 && code > table.maxCode[l]) {
    ++l;
    code = int32_t(window >> (64 - l));
  }
  if (l > 16) {
    length = 0;
    return 0;
  }
  length = l;
  return table.values[(code + table.valueOffset[l]) & 0xFF];
}

// JPEG's sign extension of an `size`-bit field.
inline int32_t Extend(uint32_t bits, int size) {
  return bits < (1u << (size - 1)) ? int32_t(bits) - (1 << size) + 1 : int32_t(bits);
}

}  // namespace

void BuildLookup(const JHUFF_TBL& table, bool ac, HuffmanLookup& lookup) {
  lookup = HuffmanLookup{};
  int sizes[257] = {};
  uint32_t codes[257] = {};
  int count = 0;
  for (int length = 1; length <= 16; ++length) {
    for (int i = 0; i < table.bits[length] && count < 256; ++i) sizes[count++] = length;
  }
  uint32_t code = 0;
  for (int p = 0, length = sizes[0]; p < count;) {
    while (p < count && sizes[p] == length) codes[p++] = code++;
    code <<= 1;
    ++length;
  }
  int p = 0;
  for (int length = 1; length <= 16; ++length) {
    int n = table.bits[length];
    if (n > 0 && p + n <= count) {
      lookup.valueOffset[length] = p - int32_t(codes[p]);
      p += n;
      lookup.maxCode[length] = int32_t(codes[p - 1]);
    } else {
      lookup.maxCode[length] = -1;
    }
  }
  lookup.maxCode[17] = 0x7FFFFFFF;
  std::memcpy(lookup.values.data(), table.huffval, 256);
  for (int i = 0; i < count; ++i) {
    if (sizes[i] > HuffmanLookup::kFastBits) break;
    int spare = HuffmanLookup::kFastBits - sizes[i];
    uint32_t first = codes[i] << spare;
    for (uint32_t j = 0; j < (1u << spare); ++j) {
      lookup.fast[first + j] = uint16_t(sizes[i] << 8 | table.huffval[i]);
    }
  }
  if (!ac) return;
  constexpr int kFast = HuffmanLookup::kFastBits;
  for (uint32_t prefix = 0; prefix < (1u << kFast); ++prefix) {
    uint32_t entry = lookup.fast[prefix];
    if (entry == 0) continue;
    int length = int(entry >> 8), size = int(entry & 15), run = int((entry >> 4) & 15);
    if (size == 0 || length + size > kFast) continue;
    uint32_t bits = (prefix >> (kFast - length - size)) & ((1u << size) - 1);
    int32_t value = Extend(bits, size);
    lookup.coefficient[prefix] =
        uint32_t(uint16_t(int16_t(value))) << 16 | uint32_t(run) << 8 | uint32_t(length + size);
  }
}

void Unstuff(const uint8_t* raw, size_t size, size_t own, bool atFileEnd, bool restarts, CleanBytes& clean) {
  clean.bytes.resize(size + CleanBytes::kPadding);
  uint8_t* out = clean.bytes.data();
  size_t o = 0, i = 0;
  clean.dataEnds = false;
  clean.endBits = 0;
  clean.restarts.clear();
  bool endSet = false;
  while (i < size) {
    if (!endSet && i >= own) clean.endBits = uint64_t{o} * 8, endSet = true;
    const void* found = std::memchr(raw + i, 0xFF, (endSet ? size : own) - i);
    size_t next = found ? size_t(static_cast<const uint8_t*>(found) - raw) : (endSet ? size : own);
    std::memcpy(out + o, raw + i, next - i);
    o += next - i;
    i = next;
    if (!found) continue;
    size_t run = i;
    while (run < size && raw[run] == 0xFF) ++run;
    if (run == size) {
      // The bytes end inside a run of 0xFF: what follows decides, unless the file ends here.
      if (atFileEnd) clean.dataEnds = true;
      break;
    }
    if (restarts && raw[run] >= 0xD0 && raw[run] <= 0xD7) {
      clean.restarts.emplace_back(uint64_t{o} * 8, raw[run] - 0xD0);
      i = run + 1;
      continue;
    }
    // libjpeg reads 0xFF 0xFF ... 0x00 as one 0xFF byte, but its fast path takes the second 0xFF for a
    // marker and leaves what it decoded from the zeros after it in the MCU it then decodes again: valid data
    // never holds such a run, and the data is taken to end before it, for libjpeg to decode on from there.
    if (raw[run] != 0 || run - i > 1) {
      clean.dataEnds = true;
      break;
    }
    out[o++] = 0xFF;
    i = run + 1;
  }
  if (i >= size && atFileEnd) clean.dataEnds = true;
  if (!endSet) clean.endBits = uint64_t{o} * 8;
  clean.dataBits = uint64_t{o} * 8;
  if (clean.endBits > clean.dataBits) clean.endBits = clean.dataBits;
  std::memset(out + o, 0, clean.bytes.size() - o);
}

BlockFault DecodeBlocks(const ScanLayout& layout, const CleanBytes& clean, ScanCursor& cursor,
                        BlockList& blocks, uint64_t maxBlocks, bool noteStarts, uint64_t endBits,
                        uint64_t dataBits) {
  // The bits not yet taken are kept at the top of `buffer`, `held` of them, refilled from the bytes
  // whenever fewer than a symbol and its extra bits can take are left.
  const uint8_t* bytes = clean.bytes.data();
  const uint8_t* next = bytes + (cursor.bit >> 3);
  uint64_t buffer = 0;
  int held = 0;
  auto refill = [&] {
    uint64_t word;
    std::memcpy(&word, next, sizeof word);
    buffer |= __builtin_bswap64(word) >> held;
    next += (63 - held) >> 3;
    held |= 56;
  };
  auto take = [&](int bits) {
    buffer <<= bits;
    held -= bits;
  };
  refill();
  take(int(cursor.bit & 7));
  int place = cursor.place;
  for (uint64_t decoded = 0; decoded < maxBlocks; ++decoded) {
    const uint64_t start = uint64_t(next - bytes) * 8 - uint64_t(held);
    if (start >= endBits) break;
    // The first room is small, as a link holds a few dozen blocks and a small chunk a few hundred; a large
    // chunk's lists double to their size in a few steps.
    if (blocks.words.size() < blocks.wordsUsed + 2 + 64) blocks.words.resize(blocks.words.size() * 2 + 1024);
    if (blocks.at.size() <= blocks.count) {
      size_t room = blocks.at.size() * 2 + 128;
      blocks.at.resize(room);
      if (noteStarts) blocks.startBit.resize(room), blocks.place.resize(room);
    }
    uint32_t* entries = blocks.words.data() + blocks.wordsUsed + 2;
    const HuffmanLookup& dc = *layout.dc[place];
    const HuffmanLookup& ac = *layout.ac[place];
    if (held < 32) refill();
    int length;
    uint32_t size = DecodeSymbol(dc, buffer, length);
    if (length == 0) return BlockFault::kBadCode;
    int32_t difference = 0;
    if (size) difference = Extend(uint32_t((buffer << length) >> (64 - size)), int(size));
    take(length + int(size));
    int count = 0;
    for (int k = 1; k < 64; ++k) {
      if (held < 32) refill();
      // Most coefficients are short enough to be had, with their code, in one look.
      if (uint32_t known = ac.coefficient[buffer >> (64 - HuffmanLookup::kFastBits)]; known != 0) {
        k += int((known >> 8) & 15);
        if (k > 63) return BlockFault::kRunPastEnd;
        entries[count++] = uint32_t(kNaturalOrder[k]) | (known >> 16) << 8;
        take(int(known & 0xFF));
        continue;
      }
      uint32_t symbol = DecodeSymbol(ac, buffer, length);
      if (length == 0) return BlockFault::kBadCode;
      int run = int(symbol >> 4);
      int bits = int(symbol & 15);
      if (bits) {
        k += run;
        if (k > 63) return BlockFault::kRunPastEnd;
        int32_t value = Extend(uint32_t((buffer << length) >> (64 - bits)), bits);
        entries[count++] = uint32_t(kNaturalOrder[k]) | uint32_t(uint16_t(int16_t(value))) << 8;
        take(length + bits);
      } else {
        take(length);
        if (run != 15) break;
        k += 15;
        if (k > 63) return BlockFault::kRunPastEnd;
      }
    }
    const uint64_t bit = uint64_t(next - bytes) * 8 - uint64_t(held);
    if (bit > dataBits) return BlockFault::kPastData;
    int component = layout.componentOf[place];
    int32_t value = int32_t(uint32_t(cursor.prediction[component]) + uint32_t(difference));
    cursor.prediction[component] = value;
    uint32_t* words = entries - 2;
    words[0] = uint32_t(value);
    words[1] = uint32_t(count);
    blocks.at[blocks.count] = uint32_t(blocks.wordsUsed);
    if (noteStarts) {
      blocks.startBit[blocks.count] = uint32_t(start);
      blocks.place[blocks.count] = uint8_t(place);
    }
    ++blocks.count;
    blocks.wordsUsed += 2 + size_t(count);
    if (++place == layout.blocksInMcu) place = 0;
    cursor.bit = bit;
    cursor.place = place;
  }
  return BlockFault::kNone;
}

}  // namespace codecs
