// Tests of the JPEG scan decoded on several threads, held to libjpeg: the coefficients against
// jpeg_read_coefficients, the planes against libjpeg's raw planes halved by the tests' own averages, and
// damaged files against what the decoder gives when libjpeg alone decodes them.
#include <gtest/gtest.h>
#include <sched.h>

#include <array>
#include <cmath>
#include <random>
#include <string>
#include <vector>

// clang-format off
#include <cstdio>
#include <jpeglib.h>
// clang-format on

#include "decoder_test_util.h"
#include "decoders.h"
#include "planes_reader.h"

namespace {

using namespace codec_testing;

struct Fixture {
  uint32_t width, height;
  int lumaH, lumaV;  // chroma is 1x1
  int quality;
  double grain;                  // noise on top of the smooth picture; more grain, longer blocks
  unsigned restartInterval = 0;  // MCUs
};

// A photo-like picture: smooth light, hard edges and grain.
Bytes Picture(const Fixture& f, unsigned seed) {
  std::mt19937 random(seed);
  std::normal_distribution<double> grain(0, f.grain);
  Bytes rgb;
  rgb.reserve(size_t{f.width} * f.height * 3);
  for (uint32_t y = 0; y < f.height; ++y) {
    for (uint32_t x = 0; x < f.width; ++x) {
      bool inside = (x / 29 + y / 41) % 3 == 0;
      for (int c = 0; c < 3; ++c) {
        double light = 120 + 70 * std::sin(x / 37.0 + c) * std::cos(y / 53.0 - c) + (inside ? 40 : 0);
        rgb.push_back(uint8_t(std::clamp(light + grain(random), 0.0, 255.0)));
      }
    }
  }
  return rgb;
}

Bytes Encode(const Fixture& f, unsigned seed = 1) {
  Bytes rgb = Picture(f, seed);
  jpeg_compress_struct compress{};
  jpeg_error_mgr error{};
  compress.err = jpeg_std_error(&error);
  jpeg_create_compress(&compress);
  unsigned char* out = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&compress, &out, &size);
  compress.image_width = f.width;
  compress.image_height = f.height;
  compress.input_components = 3;
  compress.in_color_space = JCS_RGB;
  jpeg_set_defaults(&compress);
  jpeg_set_quality(&compress, f.quality, TRUE);
  compress.comp_info[0].h_samp_factor = f.lumaH;
  compress.comp_info[0].v_samp_factor = f.lumaV;
  compress.restart_interval = f.restartInterval;
  jpeg_start_compress(&compress, TRUE);
  while (compress.next_scanline < f.height) {
    JSAMPROW row = rgb.data() + size_t{compress.next_scanline} * f.width * 3;
    jpeg_write_scanlines(&compress, &row, 1);
  }
  jpeg_finish_compress(&compress);
  jpeg_destroy_compress(&compress);
  Bytes jpeg(out, out + size);
  free(out);
  return jpeg;
}

// A libjpeg session over `jpeg` started for raw planes, having read nothing of the scan.
struct Started {
  explicit Started(const Bytes& jpeg) {
    decompress.err = jpeg_std_error(&error);
    jpeg_create_decompress(&decompress);
    jpeg_mem_src(&decompress, jpeg.data(), jpeg.size());
    jpeg_read_header(&decompress, TRUE);
    decompress.raw_data_out = TRUE;
    decompress.out_color_space = JCS_YCbCr;
    jpeg_start_decompress(&decompress);
    scanOffset = uint64_t(decompress.src->next_input_byte - jpeg.data());
  }
  ~Started() { jpeg_destroy_decompress(&decompress); }
  Started(const Started&) = delete;
  Started& operator=(const Started&) = delete;
  jpeg_decompress_struct decompress{};
  jpeg_error_mgr error{};
  uint64_t scanOffset = 0;
};

// libjpeg's coefficients, each component's blocks row by row.
std::array<std::vector<JCOEF>, 3> LibjpegCoefficients(const Bytes& jpeg) {
  jpeg_decompress_struct decompress{};
  jpeg_error_mgr error{};
  decompress.err = jpeg_std_error(&error);
  jpeg_create_decompress(&decompress);
  jpeg_mem_src(&decompress, jpeg.data(), jpeg.size());
  jpeg_read_header(&decompress, TRUE);
  jvirt_barray_ptr* arrays = jpeg_read_coefficients(&decompress);
  std::array<std::vector<JCOEF>, 3> out;
  for (int c = 0; c < 3; ++c) {
    const jpeg_component_info& info = decompress.comp_info[c];
    for (JDIMENSION row = 0; row < info.height_in_blocks; ++row) {
      JBLOCKARRAY blocks = decompress.mem->access_virt_barray(reinterpret_cast<j_common_ptr>(&decompress),
                                                              arrays[c], row, 1, FALSE);
      for (JDIMENSION column = 0; column < info.width_in_blocks; ++column)
        out[c].insert(out[c].end(), blocks[0][column], blocks[0][column] + DCTSIZE2);
    }
  }
  jpeg_finish_decompress(&decompress);
  jpeg_destroy_decompress(&decompress);
  return out;
}

struct ScanCase {
  const char* name;
  Fixture fixture;
  size_t chunkBytes;  // small, so that the scan is cut in many places
};

void PrintTo(const ScanCase& c, std::ostream* os) { *os << c.name; }

const ScanCase kScanCases[] = {
    {"Chroma420", {517, 389, 2, 2, 90, 8}, 1500},
    {"Chroma422", {640, 480, 2, 1, 95, 10}, 2000},
    {"Chroma444", {333, 251, 1, 1, 75, 6}, 900},
    {"Chroma422Smooth", {800, 600, 2, 1, 50, 0}, 600},
    {"Chroma420Grain", {400, 300, 2, 2, 98, 30}, 4096},
    {"OneMcuRow", {1500, 8, 2, 1, 92, 12}, 700},
    // Split at restart markers: intervals of a few MCUs, of an odd count across rows, and one MCU each.
    {"Chroma422Restarts", {640, 480, 2, 1, 95, 10, 7}, 2000},
    {"Chroma420RestartRows", {517, 389, 2, 2, 90, 8, 33}, 1500},
    {"Chroma444RestartEveryMcu", {333, 251, 1, 1, 75, 6, 1}, 900},
};

class JpegScanTest : public testing::TestWithParam<ScanCase> {};

// The coefficients the threads find are libjpeg's, block for block, on one worker and on several.
TEST_P(JpegScanTest, CoefficientsAreLibjpegs) {
  const ScanCase& c = GetParam();
  Bytes jpeg = Encode(c.fixture);
  std::array<std::vector<JCOEF>, 3> expected = LibjpegCoefficients(jpeg);
  MemoryFile file(jpeg);
  codecs::Source source(file.fd());
  for (unsigned workers : {1u, 3u}) {
    SCOPED_TRACE(workers);
    Started started(jpeg);
    std::array<std::vector<JCOEF>, 3> ours;
    uint32_t bands = 0;
    ASSERT_EQ(codecs::DecodeScanCoefficients(started.decompress, source, started.scanOffset, workers,
                                             c.chunkBytes, ours, bands),
              CodecError::kNone);
    EXPECT_EQ(bands, (c.fixture.height + 15) / 16);
    for (int component = 0; component < 3; ++component) {
      ASSERT_EQ(ours[component].size(), expected[component].size());
      size_t differing = 0;
      for (size_t i = 0; i < ours[component].size(); ++i)
        differing += ours[component][i] != expected[component][i];
      EXPECT_EQ(differing, 0u) << "component " << component;
    }
  }
}

// libjpeg's raw planes with the chroma halved as this program halves it, written out plainly here.
Ycbcr420 ReferencePlanes(const Bytes& jpeg) {
  Started started(jpeg);
  jpeg_decompress_struct& d = started.decompress;
  const uint32_t width = d.image_width, height = d.image_height;
  std::array<Raster, 3> full;
  for (int c = 0; c < 3; ++c) {
    full[c] = {d.comp_info[c].downsampled_width, d.comp_info[c].downsampled_height, 1, {}};
  }
  std::array<Bytes, 3> buffers;
  std::array<std::vector<JSAMPROW>, 3> rows;
  for (int c = 0; c < 3; ++c) {
    size_t stride = size_t{d.comp_info[c].width_in_blocks} * DCTSIZE;
    int count = d.comp_info[c].v_samp_factor * DCTSIZE;
    buffers[c].resize(stride * count);
    for (int i = 0; i < count; ++i) rows[c].push_back(buffers[c].data() + stride * i);
  }
  JSAMPARRAY planes[3] = {rows[0].data(), rows[1].data(), rows[2].data()};
  while (d.output_scanline < d.output_height) {
    jpeg_read_raw_data(&d, planes, d.max_v_samp_factor * DCTSIZE);
    for (int c = 0; c < 3; ++c) {
      for (JSAMPROW row : rows[c]) {
        if (full[c].pixels.size() < size_t{full[c].width} * full[c].height)
          full[c].pixels.insert(full[c].pixels.end(), row, row + full[c].width);
      }
    }
  }
  const uint32_t chromaWidth = (width + 1) / 2, chromaHeight = (height + 1) / 2;
  Ycbcr420 out{full[0], {chromaWidth, chromaHeight, 1, {}}, {chromaWidth, chromaHeight, 1, {}}};
  int h = d.comp_info[0].h_samp_factor, v = d.comp_info[0].v_samp_factor;
  for (int which = 0; which < 2; ++which) {
    const Raster& in = full[1 + which];
    Raster& halved = which == 0 ? out.cb : out.cr;
    auto at = [&](uint32_t x, uint32_t y) {
      return int(in.pixels[size_t{std::min(y, in.height - 1)} * in.width + std::min(x, in.width - 1)]);
    };
    for (uint32_t y = 0; y < chromaHeight; ++y) {
      for (uint32_t x = 0; x < chromaWidth; ++x) {
        int value;
        if (h == 2 && v == 2) {
          value = at(x, y);
        } else if (h == 2) {  // 4:2:2: down the rows only, rounding down at even columns and up at odd
          value = (at(x, 2 * y) + at(x, 2 * y + 1) + int(x % 2)) / 2;
        } else {  // 4:4:4: 2x2 squares, with libjpeg's bias of 1 and 2 in turn
          value = (at(2 * x, 2 * y) + at(2 * x + 1, 2 * y) + at(2 * x, 2 * y + 1) + at(2 * x + 1, 2 * y + 1) +
                   1 + int(x % 2)) /
                  4;
        }
        halved.pixels.push_back(uint8_t(value));
      }
    }
  }
  return out;
}

// What the process's thread budget had left while the reader read.
struct BudgetLeft {
  unsigned afterStart = 0, afterLastBand = 0;
};

unsigned ThreadsLeft() { return codecs::ThreadGrant(~0u).count(); }

// The planes the reader hands out, on the threads or from libjpeg alone.
codecs::CodecError ReadWithReader(const Bytes& jpeg, unsigned workers, size_t chunkBytes, Ycbcr420& out,
                                  bool& parallel, BudgetLeft* left = nullptr) {
  MemoryFile file(jpeg);
  codecs::Source source(file.fd());
  Started started(jpeg);
  jpeg_decompress_struct& d = started.decompress;
  codecs::PlanesReader reader(d, source, started.scanOffset, [&](JSAMPIMAGE planes, JDIMENSION rows) {
    return jpeg_read_raw_data(&d, planes, rows) == rows ? CodecError::kNone : CodecError::kCorrupt;
  });
  if (CodecError error = reader.Start(workers, chunkBytes); error != CodecError::kNone) return error;
  parallel = reader.Parallel();
  if (left) left->afterStart = ThreadsLeft();
  const uint32_t width = d.image_width, height = d.image_height, chromaWidth = (width + 1) / 2;
  out = {
      {width, height, 1, {}}, {chromaWidth, (height + 1) / 2, 1, {}}, {chromaWidth, (height + 1) / 2, 1, {}}};
  Bytes y(size_t{width} * 16), cb(size_t{chromaWidth} * 8), cr(cb.size());
  for (uint32_t top = 0; top < height; top += 16) {
    uint32_t count = std::min(16u, height - top);
    codecs::Ycbcr420Band band{y.data(), cb.data(), cr.data(), width, chromaWidth};
    if (CodecError error = reader.Read(band, count); error != CodecError::kNone) return error;
    out.y.pixels.insert(out.y.pixels.end(), y.begin(), y.begin() + long(size_t{width} * count));
    out.cb.pixels.insert(out.cb.pixels.end(), cb.begin(), cb.begin() + long(chromaWidth * ((count + 1) / 2)));
    out.cr.pixels.insert(out.cr.pixels.end(), cr.begin(), cr.begin() + long(chromaWidth * ((count + 1) / 2)));
  }
  if (left) left->afterLastBand = ThreadsLeft();
  return CodecError::kNone;
}

// The threads' planes and libjpeg's are the same, and both are libjpeg's raw planes halved as the tests
// halve them.
TEST_P(JpegScanTest, PlanesAreLibjpegsHalved) {
  const ScanCase& c = GetParam();
  Bytes jpeg = Encode(c.fixture, 7);
  Ycbcr420 expected = ReferencePlanes(jpeg);
  for (unsigned workers : {0u, 2u}) {
    SCOPED_TRACE(workers);
    Ycbcr420 ours;
    bool parallel = false;
    ASSERT_EQ(ReadWithReader(jpeg, workers, c.chunkBytes, ours, parallel), CodecError::kNone);
    EXPECT_EQ(parallel, workers > 0);
    EXPECT_TRUE(ours.y.pixels == expected.y.pixels);
    EXPECT_TRUE(ours.cb.pixels == expected.cb.pixels);
    EXPECT_TRUE(ours.cr.pixels == expected.cr.pixels);
  }
}

// The reader's threads come from the process's budget and go back to it once the last band is made, for the
// encoder. A budget with one thread left keeps it: libjpeg decodes, and the encoder may have the thread.
TEST_P(JpegScanTest, TakesItsThreadsFromTheBudgetAndGivesThemBack) {
  const ScanCase& c = GetParam();
  Bytes jpeg = Encode(c.fixture, 7);
  for (unsigned spare : {1u, 3u}) {
    SCOPED_TRACE(spare);
    codecs::ThreadGrant others(~0u);
    ASSERT_GE(others.count(), spare);
    others.Keep(others.count() - spare);
    Ycbcr420 planes;
    bool parallel = false;
    BudgetLeft left;
    ASSERT_EQ(ReadWithReader(jpeg, 4, c.chunkBytes, planes, parallel, &left), CodecError::kNone);
    EXPECT_EQ(parallel, spare > 1);
    EXPECT_EQ(left.afterStart, spare > 1 ? 0u : spare);
    EXPECT_EQ(left.afterLastBand, spare);
  }
}

INSTANTIATE_TEST_SUITE_P(Scans, JpegScanTest, testing::ValuesIn(kScanCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct Read {
  CodecError error;
  Ycbcr420 planes;
};

Read ReadPlanes(const Bytes& jpeg) {
  MemoryFile input(jpeg);
  std::unique_ptr<codecs::ImageDecoder> decoder;
  Read read{codecs::OpenJpeg(codecs::Source(input.fd()), {}, decoder), {}};
  if (read.error == CodecError::kNone) read.error = ReadYcbcrBands(*decoder, 16, read.planes);
  return read;
}

struct DamageCase {
  const char* name;
  Bytes (*damage)(Bytes jpeg, size_t scan);
};

void PrintTo(const DamageCase& c, std::ostream* os) { *os << c.name; }

size_t ScanStart(const Bytes& jpeg) {
  for (size_t i = 0; i + 1 < jpeg.size(); ++i) {
    if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xDA) return i + 2 + (size_t{jpeg[i + 2]} << 8 | jpeg[i + 3]);
  }
  return 0;
}

// Damage of every kind a file meets, at several places in the scan: where the threads still follow the
// scan, and where they must hand it to libjpeg.
const DamageCase kDamageCases[] = {
    {"CutEarly",
     [](Bytes j, size_t s) { return Bytes(j.begin(), j.begin() + long(s + (j.size() - s) / 5)); }},
    {"CutLate",
     [](Bytes j, size_t s) { return Bytes(j.begin(), j.begin() + long(s + (j.size() - s) * 9 / 10)); }},
    {"CutAtTheEnd", [](Bytes j, size_t) { return Bytes(j.begin(), j.end() - 2); }},
    {"MarkerInside",
     [](Bytes j, size_t s) {
       j.insert(j.begin() + long(s + (j.size() - s) / 2), {0xFF, 0xD9});
       return j;
     }},
    {"BitsFlipped",
     [](Bytes j, size_t s) {
       std::mt19937 random(5);
       for (int i = 0; i < 40; ++i) {
         size_t at = s + random() % (j.size() - s - 2);
         if (j[at] != 0xFF && j[at - 1] != 0xFF) j[at] = uint8_t(j[at] ^ (1u << (random() % 8)));
       }
       return j;
     }},
    {"BytesZeroed",
     [](Bytes j, size_t s) {
       std::fill(j.begin() + long(s + (j.size() - s) / 3), j.begin() + long(s + (j.size() - s) / 3 + 300), 0);
       return j;
     }},
    // 0xFF 0xFF 0x00 reads as one 0xFF, but libjpeg's fast path leaves behind what it made of it.
    {"FfRunInside",
     [](Bytes j, size_t s) {
       j.insert(j.begin() + long(s + (j.size() - s) / 2), {0xFF, 0xFF, 0x00});
       return j;
     }},
    {"JunkAfterTheEnd",
     [](Bytes j, size_t) {
       j.insert(j.end() - 2, 5000, 0x5A);
       return j;
     }},
};

// The n-th restart marker's place in the scan, when it has one.
size_t RestartMarker(const Bytes& jpeg, size_t scan, int n) {
  for (size_t i = scan; i + 1 < jpeg.size(); ++i) {
    if (jpeg[i] == 0xFF && jpeg[i + 1] >= 0xD0 && jpeg[i + 1] <= 0xD7 && n-- == 0) return i;
  }
  return 0;
}

const DamageCase kRestartDamageCases[] = {
    {"RestartRenumbered",
     [](Bytes j, size_t s) {
       size_t at = RestartMarker(j, s, 40);
       if (at) j[at + 1] = uint8_t(0xD0 + (j[at + 1] - 0xD0 + 3) % 8);
       return j;
     }},
    {"RestartDropped",
     [](Bytes j, size_t s) {
       size_t at = RestartMarker(j, s, 60);
       if (at) j.erase(j.begin() + long(at), j.begin() + long(at) + 2);
       return j;
     }},
    {"JunkBeforeARestart",
     [](Bytes j, size_t s) {
       size_t at = RestartMarker(j, s, 25);
       if (at) j.insert(j.begin() + long(at), {0x12, 0x34, 0x56});
       return j;
     }},
};

class JpegScanDamageTest : public testing::TestWithParam<std::tuple<DamageCase, bool>> {};

// A damaged file gives the same planes, the same rows before the same failure, with threads as without:
// whatever the threads cannot follow exactly, libjpeg decodes, as it does on one core.
TEST_P(JpegScanDamageTest, GivesWhatLibjpegAloneGives) {
  const auto& [damage, restarts] = GetParam();
  Fixture f{1280, 960, 2, 1, 95, 14, restarts ? 40u : 0u};
  Bytes whole = Encode(f, 3);
  ASSERT_GT(whole.size(), 600000u) << "too small for the threads";
  Bytes damaged = damage.damage(whole, ScanStart(whole));
  Read threaded = ReadPlanes(damaged);
  Read alone;
  {
    codecs::ThreadGrant everything(~0u);
    alone = ReadPlanes(damaged);
  }
  EXPECT_EQ(threaded.error, alone.error);
  EXPECT_TRUE(threaded.planes.y.pixels == alone.planes.y.pixels);
  EXPECT_TRUE(threaded.planes.cb.pixels == alone.planes.cb.pixels);
  EXPECT_TRUE(threaded.planes.cr.pixels == alone.planes.cr.pixels);
}

std::string DamageName(const testing::TestParamInfo<std::tuple<DamageCase, bool>>& info) {
  return std::string(std::get<0>(info.param).name) + (std::get<1>(info.param) ? "_restarts" : "");
}

INSTANTIATE_TEST_SUITE_P(Damage, JpegScanDamageTest,
                         testing::Combine(testing::ValuesIn(kDamageCases), testing::Bool()), DamageName);
INSTANTIATE_TEST_SUITE_P(RestartDamage, JpegScanDamageTest,
                         testing::Combine(testing::ValuesIn(kRestartDamageCases), testing::Values(true)),
                         DamageName);

}  // namespace
