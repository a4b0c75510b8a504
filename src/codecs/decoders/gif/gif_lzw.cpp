#include "gif_lzw.h"

#include <bit>
#include <cstring>

namespace codecs {

namespace {

constexpr uint32_t kNoCode = 0xffff;
constexpr uint32_t kMaxCodeBits = 12;
// The count of codes read stops here, when the table is full: the width stays at 12 bits and no entry is
// added until the next clear code.
constexpr uint32_t kCountLimit = 4097;
// A code past the table's end stands for the string of the code before it and this byte: giflib's marker for
// a missing code, cut to a byte.
constexpr uint8_t kStrayByte = 2;
// A chain this long can only be a loop, which giflib refuses as it finds it.
constexpr uint32_t kWalkLimit = 4095;

uint32_t LoadLe32(const uint8_t* p) {
  uint32_t value;
  std::memcpy(&value, p, sizeof value);
  if constexpr (std::endian::native == std::endian::big) value = __builtin_bswap32(value);
  return value;
}

// Copies a string that came out earlier to `to`, in 16-byte words, running up to 15 bytes past its end. The
// string ends at or before `to`, so copying front to back is sound: bytes a word takes from past the
// string's end land past the copy's end, where later strings go.
inline void CopyString(const uint8_t* from, uint8_t* to, size_t length) {
  for (size_t i = 0; i < length; i += 16) {
    uint8_t word[16];
    std::memcpy(word, from + i, sizeof word);
    std::memcpy(to + i, word, sizeof word);
  }
}

}  // namespace

// The codes the plain way does not take, but for the clear and end codes: strings not known yet, the entry
// about to be made, codes past the table. Kept out of line, so that the plain way's loop keeps its state in
// registers. Returns the length of the code's string, written at `at`, or 0 when the code stands for nothing.
template <bool kStore>
[[gnu::noinline]] size_t GifLzw::Unusual(uint32_t code, uint32_t next, uint32_t clear, uint8_t* base,
                                         size_t at, LastString last, uint32_t& defined, uint32_t& plain) {
  const Entry entry = entries_[code];
  const bool lastStray = plain == 0;
  size_t length = 0;
  uint8_t first = 0;
  bool stray = false;
  if (code < defined && entry.length != 0) {
    length = entry.length;
    if constexpr (kStore) {
      first = base[entry.offset];
      CopyString(base + entry.offset, base + at, length);
    }
  } else if (code >= defined) {
    // The entry about to be made (the last string and its own first byte), or a code past the table.
    if (last.code == kNoCode || lastStray) return 0;
    stray = code != next;
    length = last.length + 1;
    if constexpr (kStore) {
      first = base[last.at];
      CopyString(base + last.at, base + at, last.length);
      base[at + last.length] = stray ? kStrayByte : first;
    }
  } else {
    uint32_t links = 0;
    for (uint32_t link = code; link > clear; link = entries_[link].prefix) {
      if (link >= defined || ++links >= kWalkLimit) return 0;
    }
    length = links + 1;
    uint32_t link = code;
    for (size_t p = at + links; link > clear; --p) {
      const Entry& step = entries_[link];
      if constexpr (kStore)
        base[p] = step.length != 0 ? base[step.offset + step.length - 1] : uint8_t(step.offset);
      link = step.prefix;
    }
    first = uint8_t(link);
    if constexpr (kStore) base[at] = first;
    entries_[code].offset = uint32_t(at);
    entries_[code].length = uint16_t(length);
  }
  if (next >= defined) {
    if (stray) {
      entries_[next] = {uint32_t(at), uint16_t(length), uint16_t(last.code)};
    } else if (lastStray) {
      entries_[next] = {first, 0, uint16_t(last.code)};
    } else {
      entries_[next] = {uint32_t(last.at), uint16_t(last.length + 1), uint16_t(last.code)};
    }
    defined = next + 1;
  }
  plain = stray ? 0 : defined;
  return length;
}

// An entry's string is where it first came out, copied from there whenever its code comes again. The one
// entry whose string has not come out is the one made after a code past the table: its prefix is that code,
// which may be defined later, or be the entry itself. Such an entry's string is found link by link as giflib
// finds it, and is remembered once it has come out.
GifLzwResult GifLzw::Decode(int minimumCodeSize, const uint8_t* data, size_t dataBytes, uint8_t* frame,
                            size_t pixelCount) {
  return Run<true>(minimumCodeSize, data, dataBytes, frame - kGifLzwMarginBefore, pixelCount);
}

GifLzwResult GifLzw::Check(int minimumCodeSize, const uint8_t* data, size_t dataBytes, size_t pixelCount) {
  return Run<false>(minimumCodeSize, data, dataBytes, nullptr, pixelCount);
}

// The decoding itself; without kStore it keeps only the strings' places and lengths, which alone decide the
// outcome, and writes nothing at `base`.
template <bool kStore>
GifLzwResult GifLzw::Run(int minimumCodeSize, const uint8_t* data, size_t dataBytes, uint8_t* base,
                         size_t pixelCount) {
  const uint32_t clear = 1u << minimumCodeSize, endCode = clear + 1, firstFree = clear + 2;
  // A root past a byte (a code size above 8) stands for its index cut to a byte, as other readers take it.
  for (uint32_t root = 0; root < clear; ++root) {
    if constexpr (kStore) base[root] = uint8_t(root);
    entries_[root] = {root, 1, 0};
  }
  entries_[clear] = entries_[endCode] = {0, 0, 0};
  const uint64_t bitCount = uint64_t{dataBytes} * 8;
  uint64_t bit = 0;
  uint32_t width = uint32_t(minimumCodeSize) + 1, widthLimit = 1u << width;
  uint32_t counted = firstFree;  // one more for every code read, the table's next entry being counted - 2
  uint32_t defined = firstFree;  // every code below this has an entry
  // Codes below this take the plain way: `defined`, or 0 for the code after one past the table, whose entry
  // is then made unknown.
  uint32_t plain = defined;
  uint32_t last = kNoCode;
  size_t lastAt = 0, lastLength = 0;
  size_t at = kGifLzwMarginBefore;
  const size_t end = kGifLzwMarginBefore + pixelCount;
  while (at < end) {
    if (bit + width > bitCount) return GifLzwResult::kRanOut;
    uint32_t code = (LoadLe32(data + (bit >> 3)) >> (bit & 7)) & ((1u << width) - 1);
    bit += width;
    if (counted < kCountLimit && ++counted > widthLimit && width < kMaxCodeBits) {
      widthLimit <<= 1;
      ++width;
    }
    const uint32_t next = counted - 2;
    const Entry entry = entries_[code];
    if (code < plain && entry.length != 0) [[likely]] {
      if constexpr (kStore) CopyString(base + entry.offset, base + at, entry.length);
      if (next >= defined) {
        entries_[next] = {uint32_t(lastAt), uint16_t(lastLength + 1), uint16_t(last)};
        plain = defined = next + 1;
      }
      last = code;
      lastAt = at;
      lastLength = entry.length;
      at += entry.length;
      continue;
    }
    if (code == clear) {
      width = uint32_t(minimumCodeSize) + 1;
      widthLimit = 1u << width;
      counted = defined = plain = firstFree;
      last = kNoCode;
      continue;
    }
    if (code == endCode) return GifLzwResult::kCorrupt;
    size_t length = Unusual<kStore>(code, next, clear, base, at, {last, lastAt, lastLength}, defined, plain);
    if (length == 0) return GifLzwResult::kCorrupt;
    last = code;
    lastAt = at;
    lastLength = length;
    at += length;
  }
  return GifLzwResult::kDone;
}

template GifLzwResult GifLzw::Run<true>(int, const uint8_t*, size_t, uint8_t*, size_t);
template GifLzwResult GifLzw::Run<false>(int, const uint8_t*, size_t, uint8_t*, size_t);

}  // namespace codecs
