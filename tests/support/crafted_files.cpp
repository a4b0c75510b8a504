#include "crafted_files.h"

// clang-format off
#include <stdio.h>  // libjpeg's header needs FILE declared first
#include <jpeglib.h>
// clang-format on
#include <zlib.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <functional>
#include <stdexcept>

namespace crafted {

namespace {

void PutBe16(Bytes& out, uint32_t value) {
  out.push_back(uint8_t(value >> 8));
  out.push_back(uint8_t(value));
}
void PutBe32(Bytes& out, uint32_t value) {
  PutBe16(out, value >> 16);
  PutBe16(out, value & 0xFFFF);
}
void PutLe16(Bytes& out, uint32_t value) {
  out.push_back(uint8_t(value));
  out.push_back(uint8_t(value >> 8));
}
void PutLe24(Bytes& out, uint32_t value) {
  PutLe16(out, value & 0xFFFF);
  out.push_back(uint8_t(value >> 16));
}
void PutLe32(Bytes& out, uint32_t value) {
  PutLe16(out, value & 0xFFFF);
  PutLe16(out, value >> 16);
}
void PutText(Bytes& out, const char* text) { out.insert(out.end(), text, text + std::strlen(text)); }

// Bits most significant first, as JPEG's entropy-coded data takes them, each 0xFF byte followed by a
// stuffed 0x00.
class JpegBits {
 public:
  explicit JpegBits(Bytes& out) : out_(out) {}
  void Put(uint32_t value, int count) {
    for (int i = count - 1; i >= 0; --i) {
      byte_ = uint8_t(byte_ << 1 | ((value >> i) & 1));
      if (++filled_ == 8) Flush();
    }
  }
  // Pads the last byte with ones, as the format asks.
  void Finish() {
    while (filled_ != 0) Put(1, 1);
  }

 private:
  void Flush() {
    out_.push_back(byte_);
    if (byte_ == 0xFF) out_.push_back(0);
    byte_ = 0;
    filled_ = 0;
  }
  Bytes& out_;
  uint8_t byte_ = 0;
  int filled_ = 0;
};

// Bits least significant first, as WebP's lossless bitstream takes them.
class LsbBits {
 public:
  void Put(uint32_t value, int count) {
    for (int i = 0; i < count; ++i) {
      if (filled_ == 0) bytes_.push_back(0);
      bytes_.back() = uint8_t(bytes_.back() | ((value >> i) & 1) << filled_);
      filled_ = (filled_ + 1) % 8;
    }
  }
  const Bytes& bytes() const { return bytes_; }

 private:
  Bytes bytes_;
  int filled_ = 0;
};

void JpegSegment(Bytes& out, uint8_t marker, const Bytes& payload) {
  out.push_back(0xFF);
  out.push_back(marker);
  PutBe16(out, uint32_t(payload.size() + 2));
  out.insert(out.end(), payload.begin(), payload.end());
}

uint32_t CeilDiv(uint64_t a, uint64_t b) { return uint32_t((a + b - 1) / b); }

// Feeds `rows` rows, each made by `row`, through one zlib stream, so that a picture of gigabytes is
// compressed without being held.
Bytes DeflateRows(uint64_t rows, const std::function<void(uint64_t, Bytes&)>& row) {
  z_stream zlib{};
  if (deflateInit(&zlib, 9) != Z_OK) throw std::runtime_error("deflateInit");
  Bytes out, line, piece(1 << 16);
  for (uint64_t y = 0; y <= rows; ++y) {
    bool last = y == rows;
    if (!last) row(y, line);
    zlib.next_in = line.data();
    zlib.avail_in = last ? 0 : uInt(line.size());
    do {
      zlib.next_out = piece.data();
      zlib.avail_out = uInt(piece.size());
      deflate(&zlib, last ? Z_FINISH : Z_NO_FLUSH);
      out.insert(out.end(), piece.data(), piece.data() + (piece.size() - zlib.avail_out));
    } while (zlib.avail_out == 0);
  }
  deflateEnd(&zlib);
  return out;
}

Bytes PngChunk(const char* type, const Bytes& data) {
  Bytes chunk;
  chunk.reserve(12 + data.size());
  PutBe32(chunk, uint32_t(data.size()));
  PutText(chunk, type);
  chunk.insert(chunk.end(), data.begin(), data.end());
  PutBe32(chunk, uint32_t(crc32(0, chunk.data() + 4, uInt(chunk.size() - 4))));
  return chunk;
}

// The bytes libjpeg writes for a flat 16x16 picture with arithmetic coding.
Bytes SmallArithmeticJpeg(int components, bool progressive) {
  jpeg_compress_struct compress{};
  jpeg_error_mgr errors{};
  compress.err = jpeg_std_error(&errors);
  jpeg_create_compress(&compress);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&compress, &buffer, &size);
  compress.image_width = 16;
  compress.image_height = 16;
  compress.input_components = components;
  compress.in_color_space = components == 1 ? JCS_GRAYSCALE : JCS_YCbCr;
  jpeg_set_defaults(&compress);
  for (int c = 0; c < components; ++c)
    compress.comp_info[c].h_samp_factor = compress.comp_info[c].v_samp_factor = 1;
  compress.arith_code = TRUE;
  if (progressive) jpeg_simple_progression(&compress);
  jpeg_start_compress(&compress, TRUE);
  std::vector<uint8_t> row(16 * size_t(components), 128);
  while (compress.next_scanline < 16) {
    JSAMPROW rows[1] = {row.data()};
    jpeg_write_scanlines(&compress, rows, 1);
  }
  jpeg_finish_compress(&compress);
  jpeg_destroy_compress(&compress);
  Bytes bytes(buffer, buffer + size);
  std::free(buffer);
  return bytes;
}

// Where each segment and scan of `jpeg` starts: the offsets of its markers after SOI.
std::vector<size_t> JpegMarkers(const Bytes& jpeg) {
  std::vector<size_t> markers;
  size_t at = 2;
  while (at + 4 <= jpeg.size()) {
    markers.push_back(at);
    uint8_t marker = jpeg[at + 1];
    if (marker == 0xD9) break;
    at += 2 + (size_t(jpeg[at + 2]) << 8 | jpeg[at + 3]);
    if (marker != 0xDA) continue;
    // The entropy-coded data runs to the next marker that is neither a stuffed byte nor a restart.
    while (at + 1 < jpeg.size() && !(jpeg[at] == 0xFF && jpeg[at + 1] != 0 && (jpeg[at + 1] & 0xF8) != 0xD0))
      ++at;
  }
  return markers;
}

Bytes PatchedArithmeticJpeg(Bytes jpeg, uint16_t width, uint16_t height, int scansKept, bool cutAfterKept) {
  std::vector<size_t> markers = JpegMarkers(jpeg);
  int scans = 0;
  for (size_t at : markers) {
    uint8_t marker = jpeg[at + 1];
    if (marker == 0xC9 || marker == 0xCA) {
      jpeg[at + 5] = uint8_t(height >> 8), jpeg[at + 6] = uint8_t(height);
      jpeg[at + 7] = uint8_t(width >> 8), jpeg[at + 8] = uint8_t(width);
    }
    if (marker == 0xD9 || (marker == 0xDA && scans++ == scansKept)) {
      size_t keep = at;
      if (cutAfterKept && marker == 0xDA) keep = at + 2 + (size_t(jpeg[at + 2]) << 8 | jpeg[at + 3]) + 4;
      jpeg.resize(std::min(keep, jpeg.size()));
      if (!cutAfterKept) jpeg.insert(jpeg.end(), {0xFF, 0xD9});
      return jpeg;
    }
  }
  return jpeg;
}

}  // namespace

std::vector<JpegScanPlan> DcThenAcScans(int components) {
  std::vector<JpegScanPlan> scans(1);
  for (int c = 0; c < components; ++c) scans[0].components.push_back(c);
  for (int c = 0; c < components; ++c) scans.push_back({{c}, 1, 63, 0, 0});
  return scans;
}

Bytes HuffmanJpeg(const HuffmanJpegPlan& plan) {
  Bytes out{0xFF, 0xD8};
  Bytes quant{0};
  quant.resize(65, 1);
  JpegSegment(out, 0xDB, quant);
  int hMax = 1, vMax = 1;
  for (const JpegComponentPlan& c : plan.components) hMax = std::max(hMax, c.h), vMax = std::max(vMax, c.v);
  Bytes frame{8};
  PutBe16(frame, plan.height);
  PutBe16(frame, plan.width);
  frame.push_back(uint8_t(plan.components.size()));
  for (size_t i = 0; i < plan.components.size(); ++i)
    frame.insert(frame.end(), {uint8_t(i + 1), uint8_t(plan.components[i].h << 4 | plan.components[i].v), 0});
  JpegSegment(out, plan.progressive ? 0xC2 : 0xC1, frame);
  // One DC code of one bit (a difference of 0). A progressive frame's AC codes are fifteen of four bits,
  // EOB0 to EOB14 in order (symbol n << 4 has the code n); a sequential one's a single one-bit EOB.
  Bytes dc(18, 0), ac(plan.progressive ? 32 : 18, 0);
  dc[1] = 1;
  ac[0] = 0x10;
  if (plan.progressive) {
    ac[4] = 15;
    for (int n = 0; n < 15; ++n) ac[size_t(17 + n)] = uint8_t(n << 4);
  } else {
    ac[1] = 1;
  }
  JpegSegment(out, 0xC4, dc);
  JpegSegment(out, 0xC4, ac);

  const uint32_t mcuColumns = CeilDiv(plan.width, 8 * hMax), mcuRows = CeilDiv(plan.height, 8 * vMax);
  auto blocks = [&](int c) {
    const JpegComponentPlan& component = plan.components[size_t(c)];
    return uint64_t{CeilDiv(CeilDiv(uint64_t{plan.width} * component.h, hMax), 8)} *
           CeilDiv(CeilDiv(uint64_t{plan.height} * component.v, vMax), 8);
  };
  for (size_t s = 0; s < plan.scans.size(); ++s) {
    const JpegScanPlan& scan = plan.scans[s];
    Bytes header{uint8_t(scan.components.size())};
    for (int c : scan.components) header.insert(header.end(), {uint8_t(c + 1), 0x00});
    header.insert(header.end(), {uint8_t(scan.ss), uint8_t(scan.se), uint8_t(scan.ah << 4 | scan.al)});
    JpegSegment(out, 0xDA, header);
    Bytes data;
    JpegBits bits(data);
    uint64_t count = 0;
    if (scan.components.size() == 1) {
      count = blocks(scan.components[0]);
    } else {
      for (int c : scan.components)
        count += uint64_t{mcuColumns} * mcuRows * plan.components[size_t(c)].h * plan.components[size_t(c)].v;
    }
    if (!plan.progressive) {
      for (uint64_t b = 0; b < count; ++b) bits.Put(0, 2);  // DC 0, then EOB
    } else if (scan.ss == 0) {
      for (uint64_t b = 0; b < count; ++b) bits.Put(0, 1);
    } else {
      for (uint64_t left = count; left > 0;) {
        uint32_t run = uint32_t(std::min<uint64_t>(left, 32767));
        int n = std::bit_width(run) - 1;
        bits.Put(uint32_t(n), 4);
        bits.Put(run - (1u << n), n);
        left -= run;
      }
    }
    bits.Finish();
    if (int(s) == plan.cutInScan) {
      out.insert(out.end(), data.begin(), data.begin() + std::ptrdiff_t(data.size() / 2));
      return out;
    }
    out.insert(out.end(), data.begin(), data.end());
  }
  out.insert(out.end(), {0xFF, 0xD9});
  return out;
}

Bytes ArithmeticProgressiveJpeg(uint16_t width, uint16_t height, int scansKept, bool cutAfterKept) {
  return PatchedArithmeticJpeg(SmallArithmeticJpeg(3, true), width, height, scansKept, cutAfterKept);
}

Bytes FlatGif(uint16_t width, uint16_t height, int keptPercent) {
  constexpr int kMinimumCodeSize = 2;
  constexpr uint32_t kClear = 1u << kMinimumCodeSize, kFirstFree = kClear + 2;
  // The codes, least significant bit first, each as wide as a decoder counting them would read it.
  Bytes codes;
  uint32_t pending = 0;
  int pendingBits = 0, codeWidth = kMinimumCodeSize + 1;
  uint32_t counted = kFirstFree;
  auto put = [&](uint32_t code) {
    pending |= code << pendingBits;
    pendingBits += codeWidth;
    while (pendingBits >= 8) codes.push_back(uint8_t(pending)), pending >>= 8, pendingBits -= 8;
    if (counted < 4097 && ++counted > (1u << codeWidth) && codeWidth < 12) ++codeWidth;
  };
  put(kClear);
  counted = kFirstFree, codeWidth = kMinimumCodeSize + 1;
  // Runs of colour 0 are the only strings: the one of length n > 1 has the code kFirstFree + n - 2.
  uint64_t left = uint64_t{width} * height, longest = 1;
  while (left > 0) {
    uint64_t length = std::min(longest, left);
    put(length == 1 ? 0 : uint32_t(kFirstFree + length - 2));
    left -= length;
    if (left > 0 && kFirstFree + longest - 1 < 4096 && length == longest) ++longest;
  }
  put(kClear + 1);
  if (pendingBits > 0) codes.push_back(uint8_t(pending));
  if (keptPercent < 100) codes.resize(codes.size() * size_t(keptPercent) / 100);

  Bytes bytes;
  PutText(bytes, "GIF89a");
  PutLe16(bytes, width);
  PutLe16(bytes, height);
  bytes.insert(bytes.end(), {0x80, 0, 0, 0, 0, 0, 255, 255, 255, ','});
  PutLe32(bytes, 0);
  PutLe16(bytes, width);
  PutLe16(bytes, height);
  bytes.insert(bytes.end(), {0, uint8_t(kMinimumCodeSize)});
  for (size_t at = 0; at < codes.size(); at += 255) {
    size_t length = std::min<size_t>(255, codes.size() - at);
    bytes.push_back(uint8_t(length));
    bytes.insert(bytes.end(), codes.begin() + std::ptrdiff_t(at),
                 codes.begin() + std::ptrdiff_t(at + length));
  }
  if (keptPercent >= 100) bytes.insert(bytes.end(), {0, ';'});
  return bytes;
}

Bytes RleBmp(int32_t width, int32_t height, uint32_t cutRows) {
  Bytes rle;
  for (int32_t y = 0; y < height - int32_t(cutRows); ++y) {
    for (int32_t x = 0; x < width; x += 255) rle.insert(rle.end(), {uint8_t(std::min(255, width - x)), 1});
    rle.insert(rle.end(), {0, 0});
  }
  if (cutRows == 0) rle.insert(rle.end(), {0, 1});
  // The header states the whole stream, as a file cut short still does.
  uint32_t dataBytes = uint32_t(rle.size()) + cutRows * (uint32_t(CeilDiv(uint32_t(width), 255)) * 2 + 2);
  constexpr uint32_t kDataStart = 14 + 40 + 8;
  Bytes bytes{'B', 'M'};
  PutLe32(bytes, kDataStart + dataBytes);
  PutLe32(bytes, 0);
  PutLe32(bytes, kDataStart);
  PutLe32(bytes, 40);
  PutLe32(bytes, uint32_t(width));
  PutLe32(bytes, uint32_t(height));
  PutLe16(bytes, 1);
  PutLe16(bytes, 8);
  PutLe32(bytes, 1);  // RLE8
  PutLe32(bytes, dataBytes);
  PutLe32(bytes, 2835);
  PutLe32(bytes, 2835);
  PutLe32(bytes, 2);
  PutLe32(bytes, 0);
  bytes.insert(bytes.end(), {0, 0, 0, 0, 255, 255, 255, 0});
  bytes.insert(bytes.end(), rle.begin(), rle.end());
  return bytes;
}

namespace {

struct TiffEntry {
  uint16_t tag, type;  // type 1: BYTE, 3: SHORT, 4: LONG
  std::vector<uint32_t> values;
};

// A little-endian TIFF of one IFD with `entries` (sorted by tag), the strips' data after it, or the tiles'
// when `tiled`.
Bytes Tiff(std::vector<TiffEntry> entries, const std::vector<Bytes>& strips, bool tiled = false) {
  const uint16_t offsetsTag = tiled ? 324 : 273, countsTag = tiled ? 325 : 279;
  entries.push_back({offsetsTag, 4, {}});
  entries.push_back({countsTag, 4, {}});
  for (const Bytes& strip : strips) entries.back().values.push_back(uint32_t(strip.size()));
  std::sort(entries.begin(), entries.end(),
            [](const TiffEntry& a, const TiffEntry& b) { return a.tag < b.tag; });
  const uint32_t ifdBytes = 2 + 12 * uint32_t(entries.size()) + 4;
  // Values that do not fit in an entry follow the IFD, then the strips.
  uint32_t extra = 8 + ifdBytes;
  std::vector<uint32_t> valueAt(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    const uint16_t type = entries[i].type;
    uint32_t size = uint32_t(entries[i].values.size()) * (type == 1 ? 1 : type == 3 ? 2 : 4);
    if (entries[i].tag == offsetsTag) size = 4 * uint32_t(strips.size());
    if (size > 4) valueAt[i] = extra, extra += size;
  }
  std::vector<uint32_t> stripAt;
  for (const Bytes& strip : strips) stripAt.push_back(extra), extra += uint32_t(strip.size());
  for (TiffEntry& entry : entries)
    if (entry.tag == offsetsTag) entry.values = stripAt;

  Bytes out{'I', 'I', 42, 0};
  PutLe32(out, 8);
  PutLe16(out, uint32_t(entries.size()));
  for (size_t i = 0; i < entries.size(); ++i) {
    const TiffEntry& entry = entries[i];
    PutLe16(out, entry.tag);
    PutLe16(out, entry.type);
    PutLe32(out, uint32_t(entry.values.size()));
    if (valueAt[i] != 0) {
      PutLe32(out, valueAt[i]);
    } else if (entry.type == 1) {
      for (size_t k = 0; k < 4; ++k) out.push_back(uint8_t(k < entry.values.size() ? entry.values[k] : 0));
    } else if (entry.type == 3) {
      PutLe16(out, entry.values.size() > 0 ? entry.values[0] : 0);
      PutLe16(out, entry.values.size() > 1 ? entry.values[1] : 0);
    } else {
      PutLe32(out, entry.values[0]);
    }
  }
  PutLe32(out, 0);
  for (size_t i = 0; i < entries.size(); ++i) {
    if (valueAt[i] == 0) continue;
    for (uint32_t value : entries[i].values) {
      if (entries[i].type == 1) {
        out.push_back(uint8_t(value));
      } else {
        entries[i].type == 3 ? PutLe16(out, value) : PutLe32(out, value);
      }
    }
  }
  for (const Bytes& strip : strips) out.insert(out.end(), strip.begin(), strip.end());
  return out;
}

}  // namespace

Bytes DeflateTiff(uint32_t width, uint32_t height, uint32_t rowsPerStrip, uint16_t orientation,
                  bool damageLastStrip) {
  std::vector<Bytes> strips;
  Bytes strip;
  for (uint32_t top = 0; top < height; top += rowsPerStrip) {
    uint32_t rows = std::min(rowsPerStrip, height - top);
    if (rows != rowsPerStrip || strip.empty())
      strip = DeflateRows(rows, [&](uint64_t, Bytes& row) { row.assign(size_t(width) * 3, 0x80); });
    strips.push_back(strip);
  }
  if (damageLastStrip) std::fill(strips.back().begin(), strips.back().end(), 0x55);
  return Tiff({{256, 4, {width}},
               {257, 4, {height}},
               {258, 3, {8, 8, 8}},
               {259, 3, {8}},
               {262, 3, {2}},
               {274, 3, {orientation}},
               {277, 3, {3}},
               {278, 4, {rowsPerStrip}},
               {284, 3, {1}}},
              strips);
}

Bytes BilevelTiff(uint32_t width, uint32_t height) {
  Bytes strip = DeflateRows(height, [&](uint64_t, Bytes& row) { row.assign(CeilDiv(width, 8), 0); });
  return Tiff({{256, 4, {width}},
               {257, 4, {height}},
               {258, 3, {1}},
               {259, 3, {8}},
               {262, 3, {0}},
               {277, 3, {1}},
               {278, 4, {height}}},
              {strip});
}

Bytes TallTileTiff(uint32_t width, uint32_t height, uint32_t tileLength) {
  constexpr uint32_t kTileWidth = 16;
  Bytes tile = DeflateRows(tileLength, [&](uint64_t, Bytes& row) { row.assign(kTileWidth, 0x80); });
  return Tiff({{256, 4, {width}},
               {257, 4, {height}},
               {258, 3, {8}},
               {259, 3, {8}},
               {262, 3, {1}},
               {277, 3, {1}},
               {322, 4, {kTileWidth}},
               {323, 4, {tileLength}}},
              std::vector<Bytes>(CeilDiv(width, kTileWidth), tile), true);
}

Bytes LossyDng(uint32_t width, uint32_t height) {
  constexpr uint32_t kTile = 512;
  Bytes tile = HuffmanJpeg({kTile, kTile, false, {{1, 1}, {1, 1}, {1, 1}}, {{{0, 1, 2}, 0, 63, 0, 0}}});
  const size_t tiles = size_t(CeilDiv(width, kTile)) * CeilDiv(height, kTile);
  return Tiff({{254, 4, {0}},
               {256, 4, {width}},
               {257, 4, {height}},
               {258, 3, {8, 8, 8}},
               {259, 3, {34892}},
               {262, 3, {34892}},
               {277, 3, {3}},
               {284, 3, {1}},
               {322, 4, {kTile}},
               {323, 4, {kTile}},
               {50706, 1, {1, 4, 0, 0}}},
              std::vector<Bytes>(tiles, tile), true);
}

Bytes FlatPng(uint32_t width, uint32_t height, int depth, bool rgba, bool interlaced) {
  const int channels = rgba ? 4 : 1;
  // Adam7's passes, each its own run of scanlines; one pass when not interlaced.
  struct Pass {
    uint32_t x, y, dx, dy;
  };
  const std::vector<Pass> passes =
      interlaced ? std::vector<Pass>{{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                                     {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}}
                 : std::vector<Pass>{{0, 0, 1, 1}};
  std::vector<std::pair<uint64_t, size_t>> rows;  // scanlines and their bytes, pass by pass
  for (const Pass& pass : passes) {
    if (width <= pass.x || height <= pass.y) continue;
    uint64_t passWidth = (width - pass.x + pass.dx - 1) / pass.dx,
             passRows = (height - pass.y + pass.dy - 1) / pass.dy;
    rows.push_back({passRows, 1 + size_t((passWidth * uint64_t(channels * depth) + 7) / 8)});
  }
  uint64_t total = 0;
  for (auto [count, bytes] : rows) total += count;
  Bytes data = DeflateRows(total, [&](uint64_t y, Bytes& row) {
    for (auto [count, bytes] : rows) {
      if (y < count) return row.assign(bytes, 0);
      y -= count;
    }
  });
  Bytes header;
  PutBe32(header, width);
  PutBe32(header, height);
  header.insert(header.end(), {uint8_t(depth), uint8_t(rgba ? 6 : 0), 0, 0, uint8_t(interlaced ? 1 : 0)});
  Bytes png{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  for (const Bytes& chunk : {PngChunk("IHDR", header), PngChunk("IDAT", data), PngChunk("IEND", {})})
    png.insert(png.end(), chunk.begin(), chunk.end());
  return png;
}

Bytes NoBitsLosslessWebp(uint32_t width, uint32_t height) {
  LsbBits bits;
  bits.Put(0x2F, 8);
  bits.Put(width - 1, 14);
  bits.Put(height - 1, 14);
  bits.Put(0, 1);  // no alpha
  bits.Put(0, 3);  // version
  bits.Put(0, 1);  // no transform
  bits.Put(0, 1);  // no colour cache
  bits.Put(0, 1);  // one group of prefix codes
  // Green, red, blue, alpha and distance: each a simple code of one symbol, 0 but for an opaque alpha.
  for (uint32_t symbol : {0u, 0u, 0u, 255u, 0u}) {
    bits.Put(1, 1);  // simple
    bits.Put(0, 1);  // one symbol
    bits.Put(symbol > 1 ? 1 : 0, 1);
    bits.Put(symbol, symbol > 1 ? 8 : 1);
  }
  Bytes stream = bits.bytes();
  if (stream.size() % 2 != 0) stream.push_back(0);
  Bytes out;
  PutText(out, "RIFF");
  PutLe32(out, uint32_t(4 + 8 + stream.size()));
  PutText(out, "WEBPVP8L");
  PutLe32(out, uint32_t(bits.bytes().size()));
  out.insert(out.end(), stream.begin(), stream.end());
  return out;
}

size_t Find(const Bytes& bytes, const char* fourcc) {
  auto at = std::search(bytes.begin(), bytes.end(), fourcc, fourcc + 4);
  return at == bytes.end() ? std::string::npos : size_t(at - bytes.begin());
}

Bytes AnimationOfStill(const Bytes& still, uint32_t width, uint32_t height) {
  size_t at = Find(still, "VP8 ");
  if (at == std::string::npos) at = Find(still, "VP8L");
  if (at == std::string::npos || at + 8 > still.size()) throw std::runtime_error("no image chunk");
  uint32_t length = still[at + 4] | uint32_t{still[at + 5]} << 8 | uint32_t{still[at + 6]} << 16 |
                    uint32_t{still[at + 7]} << 24;
  Bytes image(still.begin() + std::ptrdiff_t(at),
              still.begin() + std::ptrdiff_t(std::min(still.size(), at + 8 + length + (length & 1))));
  Bytes chunks;
  PutText(chunks, "VP8X");
  PutLe32(chunks, 10);
  chunks.insert(chunks.end(), {0x02, 0, 0, 0});
  PutLe24(chunks, width - 1);
  PutLe24(chunks, height - 1);
  PutText(chunks, "ANIM");
  PutLe32(chunks, 6);
  chunks.insert(chunks.end(), {255, 255, 255, 255, 0, 0});
  PutText(chunks, "ANMF");
  PutLe32(chunks, uint32_t(16 + image.size()));
  PutLe24(chunks, 0);
  PutLe24(chunks, 0);
  PutLe24(chunks, width - 1);
  PutLe24(chunks, height - 1);
  PutLe24(chunks, 100);
  chunks.push_back(0);
  chunks.insert(chunks.end(), image.begin(), image.end());
  Bytes out;
  PutText(out, "RIFF");
  PutLe32(out, uint32_t(4 + chunks.size()));
  PutText(out, "WEBP");
  out.insert(out.end(), chunks.begin(), chunks.end());
  return out;
}

}  // namespace crafted
