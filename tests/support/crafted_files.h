// Files made by hand for the bomb tests: each claims, or describes from a few bytes, a far larger picture
// than a file of its size should cost, in the layout of one format. Made at test time, byte by byte or from
// a small picture the codec libraries encode, so that none needs storing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace crafted {

using Bytes = std::vector<uint8_t>;

// ---------------------------------------------------------------------------------------------------------
// JPEG, Huffman-coded, written bit by bit: a frame whose DC scan gives every block the same value and whose
// AC scans are runs of empty blocks, the cheapest a JPEG of its size can be per byte.

struct JpegComponentPlan {
  int h = 1, v = 1;  // sampling factors
};

struct JpegScanPlan {
  std::vector<int> components;  // indices into the frame's components
  int ss = 0, se = 0, ah = 0, al = 0;
};

struct HuffmanJpegPlan {
  uint32_t width = 0, height = 0;
  bool progressive = true;
  std::vector<JpegComponentPlan> components;
  std::vector<JpegScanPlan> scans;
  // Where the file stops: when `cutInScan` is not negative, halfway through that scan's data, with no end
  // marker after it; else the end marker follows the last scan.
  int cutInScan = -1;
};

Bytes HuffmanJpeg(const HuffmanJpegPlan& plan);

// The DC scan of all components, then one AC scan a component, as a plain progressive encoder orders them.
std::vector<JpegScanPlan> DcThenAcScans(int components);

// An arithmetic-coded progressive JPEG of a flat picture, 4:4:4, encoded by libjpeg at 16x16 and then told
// to be `width` x `height`: its arithmetic-coded scans decode the rest from nothing. `scansKept` scans stay
// (the first is the DC scan); with `cutAfterKept` the next scan's header and a few of its bytes follow and
// the file stops there, else the end marker follows.
Bytes ArithmeticProgressiveJpeg(uint16_t width, uint16_t height, int scansKept, bool cutAfterKept);

// ---------------------------------------------------------------------------------------------------------
// Other formats.

// A GIF of one frame, `width` x `height` of colour 0 over a two-colour table, its LZW codes as long as LZW
// allows (no clear code, the longest string again and again once the table is full). With `keptPercent`
// below 100 only that share of the codes is there and the file stops inside the frame.
Bytes FlatGif(uint16_t width, uint16_t height, int keptPercent);

// A bottom-up RLE8 BMP, every row runs of 255 pixels and an end of line; with `cutRows` that many rows from
// the top are missing and the file stops without its end of bitmap.
Bytes RleBmp(int32_t width, int32_t height, uint32_t cutRows);

// An RGB TIFF, Deflate-compressed in strips of `rowsPerStrip` rows of one grey, with the Orientation tag
// given. With `damageLastStrip` the last strip's data is garbage.
Bytes DeflateTiff(uint32_t width, uint32_t height, uint32_t rowsPerStrip, uint16_t orientation,
                  bool damageLastStrip);

// A bilevel TIFF, one Deflate strip of white rows.
Bytes BilevelTiff(uint32_t width, uint32_t height);

// A grey TIFF one row of Deflate tiles high, 16 pixels wide and `tileLength` rows tall each, far taller than
// the page's `height` rows.
Bytes TallTileTiff(uint32_t width, uint32_t height, uint32_t tileLength);

// A lossy DNG of linear (demosaiced) samples, `width` x `height`, in 512x512 tiles of one flat baseline JPEG
// each, the sparsest coding camera raw files have.
Bytes LossyDng(uint32_t width, uint32_t height);

// A PNG of `depth`-bit grey, or 8-bit RGBA when `rgba`, every row zero, Adam7-interlaced when `interlaced`.
Bytes FlatPng(uint32_t width, uint32_t height, int depth, bool rgba, bool interlaced);

// A lossless WebP whose five prefix codes each hold one symbol, so that every pixel takes no bits at all.
Bytes NoBitsLosslessWebp(uint32_t width, uint32_t height);

// The image bitstream of a still WebP file (its VP8 or VP8L chunk, header included) as the first frame of
// an animation on a canvas of its size.
Bytes AnimationOfStill(const Bytes& still, uint32_t width, uint32_t height);

// Where `fourcc` first starts in a RIFF or ISO box file (its type field), or npos.
size_t Find(const Bytes& bytes, const char* fourcc);

}  // namespace crafted
