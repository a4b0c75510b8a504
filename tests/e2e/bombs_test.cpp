// Files that claim far larger pictures than they hold: a refused one may cost at most 64 MiB and 1 s of CPU,
// whatever its header says, and one that converts costs memory by what it holds, not by what it claims.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "crafted_files.h"
#include "e2e_support.h"
#include "fixture_makers.h"
#include "heif_boxes.h"

namespace {

using Bytes = std::vector<uint8_t>;
using testing_support::TempDir;

constexpr uint64_t kMaxPeakKiB = 64 * 1024;
constexpr double kMaxCpuSeconds = 1.0;

void Put16(Bytes& bytes, uint32_t value) {
  bytes.push_back(static_cast<uint8_t>(value));
  bytes.push_back(static_cast<uint8_t>(value >> 8));
}
void Put32(Bytes& bytes, uint32_t value) {
  Put16(bytes, value & 0xFFFF);
  Put16(bytes, value >> 16);
}

// LZW data for a GIF frame with 2-bit colours (3-bit codes): `blocks` full sub-blocks in which every literal
// follows a clear code, so each pair of codes gives one pixel, and no end: the file stops inside the frame.
Bytes ClearAndLiteralCodes(int blocks) {
  Bytes data{2};
  for (int block = 0; block < blocks; ++block) {
    data.push_back(255);
    // Eight codes (clear 4, literal 0, ...) take three bytes: 0x104104 low byte first.
    for (int i = 0; i < 85; ++i) data.insert(data.end(), {0x04, 0x41, 0x10});
  }
  return data;
}

// A GIF with a two-colour table, one frame at the top left, `lzw` as its data and the trailer when `whole`.
Bytes Gif(uint16_t screenWidth, uint16_t screenHeight, uint16_t frameWidth, uint16_t frameHeight,
          bool interlaced, const Bytes& lzw, bool whole) {
  Bytes bytes{'G', 'I', 'F', '8', '9', 'a'};
  Put16(bytes, screenWidth);
  Put16(bytes, screenHeight);
  bytes.insert(bytes.end(), {0x80, 0, 0, 0, 0, 0, 255, 255, 255, ','});
  Put32(bytes, 0);  // left, top
  Put16(bytes, frameWidth);
  Put16(bytes, frameHeight);
  bytes.push_back(interlaced ? 0x40 : 0);
  bytes.insert(bytes.end(), lzw.begin(), lzw.end());
  if (whole) bytes.insert(bytes.end(), {0, ';'});
  return bytes;
}

// A bottom-up BMP of `bits` (4 or 8) with RLE compression, two palette entries and `rle` as its data.
Bytes RleBmp(int32_t width, int32_t height, int bits, const Bytes& rle) {
  constexpr uint32_t kDataStart = 14 + 40 + 8;
  Bytes bytes{'B', 'M'};
  Put32(bytes, kDataStart + static_cast<uint32_t>(rle.size()));
  Put32(bytes, 0);
  Put32(bytes, kDataStart);
  Put32(bytes, 40);
  Put32(bytes, static_cast<uint32_t>(width));
  Put32(bytes, static_cast<uint32_t>(height));
  Put16(bytes, 1);
  Put16(bytes, static_cast<uint32_t>(bits));
  Put32(bytes, bits == 8 ? 1 : 2);
  Put32(bytes, static_cast<uint32_t>(rle.size()));
  Put32(bytes, 2835);
  Put32(bytes, 2835);
  Put32(bytes, 2);
  Put32(bytes, 0);
  bytes.insert(bytes.end(), {0, 0, 0, 0, 255, 255, 255, 0});
  bytes.insert(bytes.end(), rle.begin(), rle.end());
  return bytes;
}

// `count` runs of 255 pixels of colour 1, and no end: the stream stops early.
Bytes RleRuns(int count) {
  Bytes rle;
  for (int i = 0; i < count; ++i) rle.insert(rle.end(), {255, 0x11});
  return rle;
}

// An icon whose `entries` directory entries all name one 32-bit bitmap that claims `side` x `side` pixels
// and holds `dataBytes` bytes of them.
Bytes Icon(int entries, int32_t side, size_t dataBytes) {
  Bytes bitmap;
  Put32(bitmap, 40);
  Put32(bitmap, static_cast<uint32_t>(side));
  Put32(bitmap, static_cast<uint32_t>(side) * 2);
  Put16(bitmap, 1);
  Put16(bitmap, 32);
  for (int i = 0; i < 6; ++i) Put32(bitmap, 0);
  bitmap.resize(bitmap.size() + dataBytes, 0x80);
  Bytes bytes;
  Put16(bytes, 0);
  Put16(bytes, 1);
  Put16(bytes, static_cast<uint32_t>(entries));
  uint32_t offset = 6 + 16 * static_cast<uint32_t>(entries);
  for (int i = 0; i < entries; ++i) {
    bytes.insert(bytes.end(), {0, 0, 0, 0});
    Put16(bytes, 1);
    Put16(bytes, 32);
    Put32(bytes, static_cast<uint32_t>(bitmap.size()));
    Put32(bytes, offset);
  }
  bytes.insert(bytes.end(), bitmap.begin(), bitmap.end());
  return bytes;
}

// An uncompressed TIFF whose pixels claim `samples` samples of 16 bits each, holding 16 bytes of data.
Bytes ManySampleTiff(uint16_t width, uint16_t height, uint16_t samples) {
  struct Entry {
    uint16_t tag;
    uint32_t value;
  };
  constexpr uint32_t kEntries = 10, kDataStart = 8 + 2 + kEntries * 12 + 4;
  const Entry entries[kEntries] = {{256, width},      {257, height},  {258, 16},     {259, 1},  {262, 1},
                                   {273, kDataStart}, {277, samples}, {278, height}, {279, 16}, {284, 1}};
  Bytes bytes{'I', 'I', 42, 0};
  Put32(bytes, 8);
  Put16(bytes, kEntries);
  for (const Entry& entry : entries) {
    bool isLong = entry.tag == 273 || entry.tag == 279;
    Put16(bytes, entry.tag);
    Put16(bytes, isLong ? 4 : 3);
    Put32(bytes, 1);
    Put32(bytes, entry.value);
  }
  Put32(bytes, 0);
  bytes.resize(bytes.size() + 16, 0x80);
  return bytes;
}

// What a run may cost: a refused file at most 64 MiB and 1 s of CPU, whatever it claims; any file under 1
// MiB, converted or refused, at most 256 MiB and 2 s.
struct Budget {
  uint64_t peakMiB;
  double cpuSeconds;
};
constexpr Budget kRefusal{64, 1.0};
constexpr Budget kSmallFile{256, 2.0};

// A bare JPEG XL codestream of `width` x `height` pixels (each side over 8192), with default metadata and
// nothing after it: the signature, then the size header's fields, least significant bit first.
Bytes JxlClaiming(uint32_t width, uint32_t height) {
  Bytes bytes = {0xFF, 0x0A};
  uint32_t pending = 0;
  int count = 0;
  auto put = [&](uint32_t value, int bits) {
    for (int i = 0; i < bits; ++i) {
      pending |= ((value >> i) & 1u) << count;
      if (++count == 8) bytes.push_back(static_cast<uint8_t>(pending)), pending = 0, count = 0;
    }
  };
  // Not a multiple of 8; the height less one in 18 bits; no ratio; the width likewise; all metadata default.
  put(0, 1), put(2, 2), put(height - 1, 18), put(0, 3), put(2, 2), put(width - 1, 18), put(1, 1);
  if (count > 0) bytes.push_back(static_cast<uint8_t>(pending));
  return bytes;
}

// A JPEG XL container whose codestream box claims a gigabyte and holds 32 bytes.
Bytes JxlBoxPastTheEnd() {
  Bytes bytes = {0,   0,    0,   0x0C, 'J',  'X', 'L', ' ', 0x0D, 0x0A, 0x87, 0x0A, 0, 0,
                 0,   0x14, 'f', 't',  'y',  'p', 'j', 'x', 'l',  ' ',  0,    0,    0, 0,
                 'j', 'x',  'l', ' ',  0x40, 0,   0,   0,   'j',  'x',  'l',  'c'};
  Bytes head = JxlClaiming(11000, 9000);
  bytes.insert(bytes.end(), head.begin(), head.end());
  bytes.resize(bytes.size() + 24, 0);
  return bytes;
}

struct Bomb {
  const char* name;
  const char* file;
  Bytes (*make)(const std::filesystem::path& dir);
  int exitCode;  // 0: a valid picture that converts; 1: refused
  Budget budget;
};

// A flat picture the oracle encodes; the few formats whose encoders are too involved to write here.
Bytes OracleFlat(const std::filesystem::path& dir, const char* size, const char* coder) {
  std::filesystem::path path = dir / "flat.img";
  if (!e2e::MakeFixture({"-size", size, "xc:gray50", "-quality", "75"}, std::string(coder) + path.string()))
    return {};
  Bytes bytes = testing_support::ReadFileBytes(path);
  std::filesystem::remove(path);
  return bytes;
}

// A flat `width` x `height` picture, grey or colour, as cjxl encodes it lossy at its fastest.
Bytes CjxlFlat(const std::filesystem::path& dir, uint32_t width, uint32_t height, bool grey) {
  std::filesystem::path source = dir / (grey ? "flat.pgm" : "flat.ppm"), path = dir / "flat.jxl";
  const size_t channels = grey ? 1 : 3;
  std::string header =
      (grey ? "P5\n" : "P6\n") + std::to_string(width) + " " + std::to_string(height) + "\n255\n";
  Bytes picture(header.begin(), header.end());
  picture.resize(picture.size() + size_t(width) * height * channels, 0x80);
  testing_support::WriteFileBytes(source, picture);
  picture = Bytes();
  Bytes bytes;
  if (testing_support::MakeJxl(source, {"-d", "1", "-e", "3"}, path))
    bytes = testing_support::ReadFileBytes(path);
  std::filesystem::remove(source);
  std::filesystem::remove(path);
  return bytes;
}

// `bytes` with `count` bytes from `from` on turned to their complement.
Bytes Damaged(Bytes bytes, size_t from, size_t count) {
  for (size_t i = from; i < std::min(bytes.size(), from + count); ++i) bytes[i] = uint8_t(~bytes[i]);
  return bytes;
}

// One progressive grey frame of `side` x `side` whose one AC scan comes `times` times, the file cut in the
// last when `cut`.
Bytes RepeatedScans(uint32_t side, int times, bool cut) {
  crafted::HuffmanJpegPlan plan{side, side, true, {{1, 1}}, crafted::DcThenAcScans(1)};
  for (int i = 1; i < times; ++i) plan.scans.push_back(plan.scans[1]);
  if (cut) plan.cutInScan = int(plan.scans.size()) - 1;
  return crafted::HuffmanJpeg(plan);
}

// A small picture from the oracle, as `coder` encodes it.
Bytes OracleSmall(const std::filesystem::path& dir, const char* coder) {
  std::filesystem::path path = dir / "small.img";
  if (!e2e::MakeFixture(e2e::SmoothRgbArgs(), std::string(coder) + path.string())) return {};
  Bytes bytes = testing_support::ReadFileBytes(path);
  std::filesystem::remove(path);
  return bytes;
}

// `bytes` with `count` copies of `piece` put in at `at`.
Bytes WithCopies(Bytes bytes, size_t at, const Bytes& piece, size_t count) {
  Bytes copies;
  copies.reserve(piece.size() * count);
  for (size_t i = 0; i < count; ++i) copies.insert(copies.end(), piece.begin(), piece.end());
  bytes.insert(bytes.begin() + std::ptrdiff_t(at), copies.begin(), copies.end());
  return bytes;
}

// A HEIF file of `count` hidden items, each with its own place in the item table and the same property, and
// a primary item whose stream is nothing.
Bytes ManyItemHeif(uint16_t count) {
  using testing_support::Box;
  using testing_support::Put;
  using testing_support::PutType;
  Bytes hdlr, pitm, iinf, iloc, ipco, ipma;
  Put(hdlr, 0, 4), PutType(hdlr, "pict"), hdlr.insert(hdlr.end(), 13, 0);
  Put(pitm, 1, 2);
  Put(iinf, count, 2);
  iloc = {0x44, 0x00};
  Put(iloc, count, 2);
  Put(ipma, count, 4);
  for (uint32_t id = 1; id <= count; ++id) {
    Bytes infe;
    Put(infe, id, 2), Put(infe, 0, 2), PutType(infe, "hvc1"), infe.push_back(0);
    Bytes entry = Box("infe", infe, 2, id == 1 ? 0 : 1);
    iinf.insert(iinf.end(), entry.begin(), entry.end());
    Put(iloc, id, 2), Put(iloc, 0, 2), Put(iloc, 1, 2), Put(iloc, 0, 4), Put(iloc, 4, 4);
    Put(ipma, id, 2), ipma.push_back(1), ipma.push_back(0x81);
  }
  Bytes ispe;
  Put(ispe, 64, 4), Put(ispe, 64, 4);
  ipco = Box("ispe", ispe, 0);
  Bytes iprp = Box("ipco", ipco);
  Bytes association = Box("ipma", ipma, 0);
  iprp.insert(iprp.end(), association.begin(), association.end());
  Bytes meta = {0, 0, 0, 0};
  for (const Bytes& box : {Box("hdlr", hdlr, 0), Box("pitm", pitm, 0), Box("iinf", iinf, 0),
                           Box("iloc", iloc, 1), Box("iprp", iprp)})
    meta.insert(meta.end(), box.begin(), box.end());
  Bytes ftyp;
  PutType(ftyp, "heic"), Put(ftyp, 0, 4), PutType(ftyp, "mif1"), PutType(ftyp, "heic");
  Bytes file = Box("ftyp", ftyp);
  Bytes metaBox = Box("meta", meta);
  file.insert(file.end(), metaBox.begin(), metaBox.end());
  Bytes mdat = Box("mdat", {0, 0, 0, 0});
  file.insert(file.end(), mdat.begin(), mdat.end());
  return file;
}

const Bomb kBombs[] = {
    {"gif_frame_without_data", "a.gif",
     [](const std::filesystem::path&) {
       return Gif(16000, 8000, 16000, 8000, false, {2, 1, 0x4C}, true);
     },
     1, kRefusal},
    {"gif_frame_cut_after_a_row", "a.gif",
     [](const std::filesystem::path&) {
       return Gif(16384, 8192, 16384, 8192, false, ClearAndLiteralCodes(52), false);
     },
     1, kRefusal},
    {"gif_interlaced_frame_cut_after_a_row", "a.gif",
     [](const std::filesystem::path&) {
       return Gif(16384, 8192, 16384, 8192, true, ClearAndLiteralCodes(52), false);
     },
     1, kRefusal},
    {"gif_dot_on_a_vast_screen", "a.gif",
     [](const std::filesystem::path&) {
       return Gif(65000, 65000, 1, 1, false, {2, 2, 0x4C, 1}, true);
     },
     1, kRefusal},
    {"bmp_rle8_cut_short", "a.bmp",
     [](const std::filesystem::path&) { return RleBmp(16000, 8000, 8, RleRuns(100)); }, 1, kRefusal},
    {"bmp_rle4_cut_short", "a.bmp",
     [](const std::filesystem::path&) { return RleBmp(16000, 8000, 4, RleRuns(100)); }, 1, kRefusal},
    {"bmp_rle8_ending_at_once", "a.bmp",
     [](const std::filesystem::path&) {
       return RleBmp(8000, 8000, 8, {0, 1});
     },
     0, kRefusal},
    {"ico_bitmap_without_pixels", "a.ico", [](const std::filesystem::path&) { return Icon(1, 60000, 64); }, 1,
     kRefusal},
    {"ico_many_entries_one_bitmap", "a.ico",
     [](const std::filesystem::path&) { return Icon(512, 60000, 4096); }, 1, kRefusal},
    {"tiff_row_of_many_samples", "a.tif",
     [](const std::filesystem::path&) { return ManySampleTiff(32293, 23, 65535); }, 1, kRefusal},

    {"jxl_header_without_data", "a.jxl",
     [](const std::filesystem::path&) { return JxlClaiming(11000, 9000); }, 1, kRefusal},
    {"jxl_box_past_the_end", "a.jxl", [](const std::filesystem::path&) { return JxlBoxPastTheEnd(); }, 1,
     kRefusal},
    {"dng_mosaic_without_samples", "a.dng",
     [](const std::filesystem::path&) { return testing_support::DngClaiming(11000, 11000, 100); }, 1,
     kRefusal},
    {"dng_mosaic_cut_short", "a.dng",
     [](const std::filesystem::path&) { return testing_support::DngClaiming(8000, 6000, 2000000); }, 1,
     kRefusal},
    // Damaged or cut files whose data holds a large picture nearly to its end.
    {"jpeg_arithmetic_progressive_cut_after_dc", "a.jpeg",
     [](const std::filesystem::path&) { return crafted::ArithmeticProgressiveJpeg(11584, 11584, 1, true); },
     1, kRefusal},
    {"jpeg_arithmetic_progressive_dc_alone", "a.jpeg",
     [](const std::filesystem::path&) { return crafted::ArithmeticProgressiveJpeg(11584, 11584, 1, false); },
     1, kRefusal},
    {"jpeg_progressive_scan_repeated", "a.jpeg",
     [](const std::filesystem::path&) { return RepeatedScans(8192, 3000, false); }, 1, kRefusal},
    {"jpeg_progressive_scans_repeated_then_cut", "a.jpeg",
     [](const std::filesystem::path&) { return RepeatedScans(11584, 1000, true); }, 1, kRefusal},
    {"jpeg_progressive_cut_in_last_scan", "a.jpeg",
     [](const std::filesystem::path&) {
       crafted::HuffmanJpegPlan plan{11584, 11584, true, {{2, 2}, {1, 1}, {1, 1}}, crafted::DcThenAcScans(3)};
       plan.cutInScan = 3;
       return crafted::HuffmanJpeg(plan);
     },
     1, kRefusal},
    {"avif_damaged", "a.avif",
     [](const std::filesystem::path& dir) {
       Bytes avif = OracleFlat(dir, "8000x8000", "AVIF:");
       return Damaged(avif, avif.size() - 24, 3);
     },
     1, kRefusal},
    {"tiff_turned_half_way_last_strip_damaged", "a.tif",
     [](const std::filesystem::path&) { return crafted::DeflateTiff(8000, 8000, 64, 3, true); }, 1, kRefusal},
    {"webp_animation_first_frame_damaged", "a.webp",
     [](const std::filesystem::path& dir) {
       Bytes animation = crafted::AnimationOfStill(OracleFlat(dir, "8000x8000", "WEBP:"), 8000, 8000);
       return Damaged(animation, animation.size() - 2048, 16);
     },
     1, kRefusal},
    {"bmp_rle8_cut_in_last_rows", "a.bmp",
     [](const std::filesystem::path&) { return crafted::RleBmp(11000, 11000, 5); }, 1, kRefusal},
    {"gif_frame_ending_early", "a.gif",
     [](const std::filesystem::path&) { return crafted::FlatGif(11000, 11000, 99); }, 1, kRefusal},
    {"webp_lossy_damaged_near_its_end", "a.webp",
     [](const std::filesystem::path& dir) {
       Bytes webp = OracleFlat(dir, "8000x8000", "WEBP:");
       return Damaged(webp, webp.size() - 2048, 16);
     },
     1, kRefusal},

    // Valid files under 1 MiB that describe far more than a picture of their size holds.
    {"png_bilevel_at_the_largest_size", "a.png",
     [](const std::filesystem::path&) { return crafted::FlatPng(65500, 65500, 1, false, false); }, 1,
     kSmallFile},
    {"png_interlaced_rgba", "a.png",
     [](const std::filesystem::path&) { return crafted::FlatPng(11000, 11000, 8, true, true); }, 1,
     kSmallFile},
    {"webp_lossless_of_no_bits", "a.webp",
     [](const std::filesystem::path&) { return crafted::NoBitsLosslessWebp(11585, 11585); }, 1, kSmallFile},
    {"jpeg_baseline_grey_of_two_bits_a_block", "a.jpeg",
     [](const std::filesystem::path&) {
       return crafted::HuffmanJpeg({16000, 16000, false, {{1, 1}}, {{{0}, 0, 63, 0, 0}}});
     },
     0, kSmallFile},
    {"tiff_bilevel_at_the_frame_limit", "a.tif",
     [](const std::filesystem::path&) { return crafted::BilevelTiff(11585, 11585); }, 0, kSmallFile},
    {"jxl_flat_grey", "a.jxl",
     [](const std::filesystem::path& dir) { return CjxlFlat(dir, 6000, 4000, true); }, 1, kSmallFile},
    {"dng_lossy_flat", "a.dng", [](const std::filesystem::path&) { return crafted::LossyDng(8000, 8000); }, 1,
     kSmallFile},
    {"avif_flat", "a.avif",
     [](const std::filesystem::path& dir) { return OracleFlat(dir, "8000x8000", "AVIF:"); }, 1, kSmallFile},
    {"gif_flat_frame_at_the_frame_limit", "a.gif",
     [](const std::filesystem::path&) { return crafted::FlatGif(11585, 11585, 100); }, 0, kSmallFile},

    // Files under 1 MiB that hold as many of something as they can.
    {"ico_of_every_entry_it_can_list", "a.ico",
     [](const std::filesystem::path&) { return Icon(65535, 16, 1088); }, 0, kSmallFile},
    {"png_with_sixty_thousand_text_chunks", "a.png",
     [](const std::filesystem::path& dir) {
       Bytes png = OracleSmall(dir, "PNG:");
       return e2e::InsertBeforeIdat(png, WithCopies({}, 0, e2e::PngChunk("tEXt", {'a', 0, 'b'}), 60000));
     },
     0, kSmallFile},
    {"jpeg_with_eighty_thousand_markers", "a.jpeg",
     [](const std::filesystem::path& dir) {
       Bytes jpeg = OracleSmall(dir, "JPEG:");
       Bytes markers = WithCopies({}, 0, {0xFF, 0xFE, 0, 3, 'x', 0xFF, 0xE2, 0, 4, 'I', 'C'}, 80000);
       return WithCopies(jpeg, 2, markers, 1);
     },
     0, kSmallFile},
    {"gif_with_a_hundred_thousand_extensions", "a.gif",
     [](const std::filesystem::path& dir) {
       Bytes gif = OracleSmall(dir, "GIF:");
       // Comment extensions straight after the screen's colour table.
       size_t table = gif.size() > 10 && (gif[10] & 0x80) != 0 ? 3u << ((gif[10] & 7) + 1) : 0;
       return WithCopies(gif, 13 + table, {0x21, 0xFE, 1, 'x', 0}, 100000);
     },
     0, kSmallFile},
    {"webp_with_sixty_thousand_chunks", "a.webp",
     [](const std::filesystem::path& dir) {
       Bytes webp = OracleSmall(dir, "WEBP:");
       size_t at = std::min(crafted::Find(webp, "VP8 "), crafted::Find(webp, "VP8L"));
       Bytes extended = {'V', 'P', '8', 'X', 10, 0, 0, 0, 0, 0, 0, 0, 66, 0, 0, 44, 0, 0};
       extended = WithCopies(extended, extended.size(), {'z', 'z', 'z', 'z', 2, 0, 0, 0, 0, 0}, 60000);
       webp.insert(webp.begin() + std::ptrdiff_t(at), extended.begin(), extended.end());
       uint32_t riff = uint32_t(webp.size() - 8);
       for (int i = 0; i < 4; ++i) webp[size_t(4 + i)] = uint8_t(riff >> (8 * i));
       return webp;
     },
     0, kSmallFile},
    {"tiff_of_four_thousand_tags", "a.tif",
     [](const std::filesystem::path&) {
       Bytes tiff = ManySampleTiff(8, 1, 1);
       // Tags of no meaning after the image's own, each a SHORT of its own number: 4000, near the 4096
       // libtiff takes in one directory.
       uint16_t count = uint16_t(tiff[8] | tiff[9] << 8);
       size_t end = 10 + 12 * size_t(count);
       Bytes tags;
       for (uint32_t tag = 40000; tag < 44000; ++tag) {
         Bytes entry = {uint8_t(tag), uint8_t(tag >> 8), 3, 0, 1, 0, 0, 0,
                        uint8_t(tag), uint8_t(tag >> 8), 0, 0};
         tags.insert(tags.end(), entry.begin(), entry.end());
       }
       uint16_t total = uint16_t(count + tags.size() / 12);
       tiff[8] = uint8_t(total), tiff[9] = uint8_t(total >> 8);
       tiff.insert(tiff.begin() + std::ptrdiff_t(end), tags.begin(), tags.end());
       // The strip's offset moves with the tags.
       for (size_t at = 10; at < end; at += 12) {
         if ((tiff[at] | tiff[at + 1] << 8) != 273) continue;
         uint32_t offset =
             uint32_t(tiff[at + 8] | tiff[at + 9] << 8 | tiff[at + 10] << 16 | tiff[at + 11] << 24);
         offset += uint32_t(tags.size());
         for (int i = 0; i < 4; ++i) tiff[at + 8 + size_t(i)] = uint8_t(offset >> (8 * i));
       }
       return tiff;
     },
     0, kSmallFile},
    {"heif_of_twenty_thousand_items", "a.heic",
     [](const std::filesystem::path&) { return ManyItemHeif(20000); }, 1, kSmallFile},
};

void PrintTo(const Bomb& bomb, std::ostream* out) { *out << bomb.name; }

class BombTest : public testing::TestWithParam<Bomb> {};

TEST_P(BombTest, CostsLittle) {
  const Bomb& bomb = GetParam();
  TempDir dir;
  Bytes bytes = bomb.make(dir.path());
  ASSERT_FALSE(bytes.empty());
  testing_support::WriteFileBytes(dir / bomb.file, bytes);
  testing_support::RunResult run = e2e::RunTojpegMeasured({bomb.file}, dir.path());
  SCOPED_TRACE(std::to_string(bytes.size()) + " bytes: " + e2e::Describe(run));
  EXPECT_EQ(run.signal, 0);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.exitCode, bomb.exitCode);
  EXPECT_EQ(e2e::TakeSnapshot(dir.path()).size(), bomb.exitCode == 0 ? 2u : 1u);
  // Sanitizers inflate both memory and time, so only a plain build can be held to the figures.
  if (testing_support::kUnderAddressSanitizer) return;
  EXPECT_LE(run.peakKiB, bomb.budget.peakMiB * 1024);
  EXPECT_LE(run.cpuSeconds, bomb.budget.cpuSeconds);
}

INSTANTIATE_TEST_SUITE_P(Bombs, BombTest, testing::ValuesIn(kBombs),
                         [](const testing::TestParamInfo<Bomb>& info) { return info.param.name; });

// What the fuzzer found to take too much memory or time, with everything else it found: each converts or is
// refused within the same bounds.
TEST(FuzzerFindings, CostLittle) {
  if (testing_support::kUnderAddressSanitizer) GTEST_SKIP() << "the sanitizers inflate memory and time";
  int run = 0;
  for (const std::filesystem::directory_entry& entry :
       std::filesystem::directory_iterator(TOJPEG_CRASHERS_DIR)) {
    TempDir dir;
    std::string name = "finding" + entry.path().extension().string();
    std::filesystem::copy_file(entry.path(), dir / name);
    testing_support::RunResult result = e2e::RunTojpegMeasured({name}, dir.path());
    SCOPED_TRACE(entry.path().filename().string() + ": " + e2e::Describe(result));
    ++run;
    EXPECT_EQ(result.signal, 0);
    EXPECT_LE(result.peakKiB, kMaxPeakKiB);
    if (result.exitCode != 0) {
      EXPECT_LE(result.cpuSeconds, kMaxCpuSeconds);
    }
  }
  EXPECT_GT(run, 0) << "no findings in " << TOJPEG_CRASHERS_DIR;
}

// With too little address space for its frame, a valid picture is refused like any other failure, while a
// small one still converts under the same limit.
TEST(OutOfMemory, IsACleanRefusal) {
  if (testing_support::kUnderAddressSanitizer)
    GTEST_SKIP() << "AddressSanitizer needs an unlimited address space";
  constexpr testing_support::RunLimits kLimits{64};
  TempDir dir;
  testing_support::WriteFileBytes(dir / "small.bmp", RleBmp(8, 8, 8, {8, 1, 0, 1}));
  testing_support::RunResult small = e2e::RunTojpegMeasured({"small.bmp"}, dir.path(), kLimits);
  ASSERT_EQ(small.exitCode, 0) << "the limit leaves too little for any conversion: " << e2e::Describe(small);

  testing_support::WriteFileBytes(dir / "large.bmp", RleBmp(8000, 8000, 8, {0, 1}));
  testing_support::RunResult large = e2e::RunTojpegMeasured({"large.bmp"}, dir.path(), kLimits);
  SCOPED_TRACE(e2e::Describe(large));
  EXPECT_EQ(large.signal, 0);
  EXPECT_EQ(large.exitCode, 1);
  EXPECT_EQ(large.err, "");
  EXPECT_FALSE(std::filesystem::exists(dir / "large.jpg"));
}

// A small page of tiles far taller than itself takes room for its own rows, not for its tiles': it converts
// within the limit that refuses a large picture.
TEST(OutOfMemory, LeavesSmallPagesOfTallTilesConverting) {
  if (testing_support::kUnderAddressSanitizer)
    GTEST_SKIP() << "AddressSanitizer needs an unlimited address space";
  TempDir dir;
  testing_support::WriteFileBytes(dir / "a.tif", crafted::TallTileTiff(1024, 8, 65520));
  testing_support::RunResult run =
      e2e::RunTojpegMeasured({"a.tif"}, dir.path(), testing_support::RunLimits{64});
  SCOPED_TRACE(e2e::Describe(run));
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_TRUE(std::filesystem::exists(dir / "a.jpg"));
}

}  // namespace
