// The LZW decoding of a GIF frame's pixel data, done here rather than in giflib: giflib walks every code's
// string back to front through its table and hands the pixels out one at a time, which cost most of a GIF
// run. Here each string is copied whole from where it last came out in the frame.
#pragma once

#include <cstddef>
#include <cstdint>

namespace codecs {

// The decoder reads whole words from its input, so the bytes after the data must be readable.
constexpr size_t kGifLzwInputPadding = 8;
// The frame's indices go between these two margins: the one before holds the single-byte strings of the
// roots (up to 2048 of them, for a code size of 11), so that every code's string is copied alike, and the one
// after takes the words a copy runs on, and the rest of the last string, so that copies need no check against
// the frame's end.
constexpr size_t kGifLzwMarginBefore = 2048;
// The largest minimum code size decoded: its first codes are 12 bits, the widest a code may be.
constexpr int kGifLzwMostCodeSize = 11;
constexpr size_t kGifLzwMarginAfter = 4096 + 16;

enum class GifLzwResult {
  kDone,     // every pixel the frame holds was decoded
  kCorrupt,  // a code that stands for nothing, or the end code before the last pixel
  kRanOut,   // the data ended before the last pixel
};

// The code table, kept in the decoder so that a decode allocates nothing.
class GifLzw {
 public:
  // Decodes `pixelCount` palette indices into `frame` (with its margins writable around it) from the
  // `dataBytes` bytes of codes at `data` (the frame's sub-blocks joined, then kGifLzwInputPadding readable
  // bytes), the codes starting at `minimumCodeSize` + 1 bits (`minimumCodeSize` from 1 to
  // kGifLzwMostCodeSize). Damaged data is decoded as giflib decodes it, so files that decoded before still
  // do, the same, and what it refused is refused.
  GifLzwResult Decode(int minimumCodeSize, const uint8_t* data, size_t dataBytes, uint8_t* frame,
                      size_t pixelCount);
  // What Decode would say of the same data, storing nothing: a frame is taken only once this says kDone.
  GifLzwResult Check(int minimumCodeSize, const uint8_t* data, size_t dataBytes, size_t pixelCount);

 private:
  // A code's string is `length` bytes at `offset` from the start of the margin before the frame; length 0
  // when its string is not known yet, and `offset` then holds its last byte.
  struct Entry {
    uint32_t offset;
    uint16_t length;
    uint16_t prefix;
  };
  // The code read before, and where its string came out.
  struct LastString {
    uint32_t code;
    size_t at, length;
  };
  template <bool kStore>
  GifLzwResult Run(int minimumCodeSize, const uint8_t* data, size_t dataBytes, uint8_t* base,
                   size_t pixelCount);
  template <bool kStore>
  size_t Unusual(uint32_t code, uint32_t next, uint32_t clear, uint8_t* base, size_t at, LastString last,
                 uint32_t& defined, uint32_t& plain);

  Entry entries_[4096] = {};
};

}  // namespace codecs
