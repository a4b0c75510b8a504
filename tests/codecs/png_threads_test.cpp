// The PNG decoder's fast roads held to the slow ones: the unfiltering against the format's own rule for
// every neighbourhood a pixel can have, and the scanlines inflated on a thread of their own against the
// same file read on one thread and against the libspng-based oracle, whole or damaged.
#include <gtest/gtest.h>
#include <zlib.h>

#include <array>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "decoder_test_util.h"
#include "decoders.h"
#include "png_policy.h"
#include "png_spng.h"
#include "rows.h"

namespace {

using namespace codec_testing;

// The format's rule, a byte at a time.
uint8_t PaethRule(int a, int b, int c) {
  int pa = std::abs(b - c), pb = std::abs(a - c), pc = std::abs(a + b - 2 * c);
  if (pa <= pb && pa <= pc) return uint8_t(a);
  return uint8_t(pb <= pc ? b : c);
}

uint8_t Predict(int filter, int a, int b, int c) {
  switch (filter) {
    case 1: return uint8_t(a);
    case 2: return uint8_t(b);
    case 3: return uint8_t((a + b) / 2);
    case 4: return PaethRule(a, b, c);
    default: return 0;
  }
}

// Filters the unfiltered row `wanted` (above it `previous`) by the rule, so that unfiltering must give it
// back. Both have eight bytes to spare after them, as the decoder's rows do.
Bytes FilterByRule(int filter, const Bytes& wanted, const Bytes& previous, size_t bytes, size_t pixel) {
  Bytes row(wanted.size());
  for (size_t i = 0; i < bytes; ++i) {
    int a = i >= pixel ? wanted[i - pixel] : 0, c = i >= pixel ? previous[i - pixel] : 0;
    row[i] = uint8_t(wanted[i] - Predict(filter, a, previous[i], c));
  }
  return row;
}

// Every (left, above, above-left) a byte can have, 2^24 of them, in each byte of a pixel of 3 or 4: each
// neighbourhood is set up by a pixel whose own value is the next one's left, and tried on the next.
TEST(PngUnfilter, PaethFollowsTheRuleInEveryNeighbourhood) {
  for (size_t pixel : {size_t{3}, size_t{4}}) {
    std::mt19937 random{uint32_t(pixel)};
    size_t mismatches = 0;
    for (int c = 0; c < 256; ++c) {
      // One row per value above-left: every (left, above) pair, `pixel` of them a pair of pixels.
      const size_t pairs = (65536 + pixel - 1) / pixel;
      const size_t bytes = pairs * 2 * pixel;
      Bytes previous(bytes + 8), wanted(bytes + 8);
      for (size_t k = 0; k < pairs; ++k) {
        for (size_t channel = 0; channel < pixel; ++channel) {
          size_t t = std::min<size_t>(k * pixel + channel, 65535);
          size_t setUp = 2 * k * pixel + channel, tried = setUp + pixel;
          previous[setUp] = uint8_t(c);
          previous[tried] = uint8_t(t >> 8);  // above
          wanted[setUp] = uint8_t(t);         // the tried pixel's left
          wanted[tried] = uint8_t(random());
        }
      }
      Bytes row = FilterByRule(4, wanted, previous, bytes, pixel);
      codecs::png::Unfilter(4, row.data(), previous.data(), bytes, pixel);
      for (size_t i = 0; i < bytes; ++i) mismatches += row[i] != wanted[i];
    }
    EXPECT_EQ(mismatches, 0u) << pixel << " bytes a pixel";
  }
}

// Every filter, for every pixel size the format has, on rows of random bytes and on the first row of a pass.
TEST(PngUnfilter, EveryFilterFollowsTheRule) {
  std::mt19937 random(3);
  for (size_t pixel : {1, 2, 3, 4, 6, 8}) {
    for (int filter = 0; filter <= 4; ++filter) {
      for (size_t bytes : {pixel, pixel * 5, pixel * 333}) {
        Bytes previous(bytes + 8), wanted(bytes + 8), zeros(bytes + 8);
        for (size_t i = 0; i < bytes; ++i) previous[i] = uint8_t(random()), wanted[i] = uint8_t(random());
        Bytes row = FilterByRule(filter, wanted, previous, bytes, pixel);
        codecs::png::Unfilter(uint8_t(filter), row.data(), previous.data(), bytes, pixel);
        EXPECT_TRUE(std::equal(wanted.begin(), wanted.begin() + bytes, row.begin()))
            << "filter " << filter << ", " << pixel << " bytes a pixel, " << bytes << " bytes";
        Bytes first = FilterByRule(filter, wanted, zeros, bytes, pixel);
        codecs::png::UnfilterFirstRow(uint8_t(filter), first.data(), bytes, pixel);
        EXPECT_TRUE(std::equal(wanted.begin(), wanted.begin() + bytes, first.begin()))
            << "first row, filter " << filter << ", " << pixel << " bytes a pixel";
      }
    }
  }
}

// A PNG made by hand from filtered scanlines, so that a test can put any filter byte anywhere.
struct Layout {
  const char* name;
  uint32_t width, height;
  uint8_t colorType, depth;
  bool interlaced;
};

constexpr Layout kLayouts[] = {
    {"Rgb8", 700, 520, 2, 8, false},       {"Rgba8", 600, 480, 6, 8, false},
    {"Rgb16", 400, 400, 2, 16, false},     {"Gray8", 1200, 1000, 0, 8, false},
    {"Palette4", 2400, 1000, 3, 4, false}, {"Rgb8Interlaced", 700, 520, 2, 8, true},
};

uint32_t Channels(uint8_t colorType) {
  return colorType == 2 ? 3 : colorType == 6 ? 4 : colorType == 4 ? 2 : 1;
}

Bytes Be32(uint32_t value) {
  return {uint8_t(value >> 24), uint8_t(value >> 16), uint8_t(value >> 8), uint8_t(value)};
}

void AppendChunk(Bytes& png, const char* type, const Bytes& data) {
  Bytes length = Be32(uint32_t(data.size()));
  png.insert(png.end(), length.begin(), length.end());
  size_t start = png.size();
  png.insert(png.end(), type, type + 4);
  png.insert(png.end(), data.begin(), data.end());
  Bytes crc = Be32(uint32_t(crc32(0, &png[start], uInt(png.size() - start))));
  png.insert(png.end(), crc.begin(), crc.end());
}

// The scanlines of every pass, each a filter byte and its bytes: smooth samples with some noise, every
// filter in turn, Paeth most.
Bytes Scanlines(const Layout& layout) {
  std::mt19937 random(layout.width);
  Bytes out;
  for (int p = 0; p < (layout.interlaced ? 7 : 1); ++p) {
    uint32_t xStart = layout.interlaced ? codecs::png::kAdam7XStart[p] : 0;
    uint32_t yStart = layout.interlaced ? codecs::png::kAdam7YStart[p] : 0;
    uint32_t xStep = layout.interlaced ? codecs::png::kAdam7XStep[p] : 1;
    uint32_t yStep = layout.interlaced ? codecs::png::kAdam7YStep[p] : 1;
    if (layout.width <= xStart || layout.height <= yStart) continue;
    uint32_t width = (layout.width - xStart + xStep - 1) / xStep;
    uint32_t height = (layout.height - yStart + yStep - 1) / yStep;
    size_t bytes = (size_t{width} * Channels(layout.colorType) * layout.depth + 7) / 8;
    for (uint32_t y = 0; y < height; ++y) {
      out.push_back(uint8_t(y % 7 < 4 ? 4 : y % 7 - 3));
      for (size_t i = 0; i < bytes; ++i) out.push_back(uint8_t((i * 7 + y * 3) / 16 + random() % 5));
    }
  }
  return out;
}

// The file: header, the zlib stream of `scanlines` in data chunks of 64 KiB, the end chunk.
Bytes MakePng(const Layout& layout, const Bytes& scanlines) {
  Bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  Bytes header = Be32(layout.width);
  Bytes height = Be32(layout.height);
  header.insert(header.end(), height.begin(), height.end());
  header.insert(header.end(), {layout.depth, layout.colorType, 0, 0, uint8_t(layout.interlaced ? 1 : 0)});
  AppendChunk(png, "IHDR", header);
  if (layout.colorType == 3) {
    Bytes palette;
    for (int i = 0; i < 16 * 3; ++i) palette.push_back(uint8_t(i * 5));
    AppendChunk(png, "PLTE", palette);
  }
  uLongf size = compressBound(uLong(scanlines.size()));
  Bytes stream(size);
  compress2(stream.data(), &size, scanlines.data(), uLong(scanlines.size()), 6);
  stream.resize(size);
  for (size_t at = 0; at < stream.size(); at += 65536) {
    AppendChunk(png, "IDAT",
                Bytes(stream.begin() + at, stream.begin() + std::min(stream.size(), at + 65536)));
  }
  AppendChunk(png, "IEND", {});
  return png;
}

// Decodes `png` as the program would: with the process's threads, or with none left to take.
Decoded Decode(const Bytes& png, bool threads) {
  codecs::ThreadGrant held(threads ? 0 : ~0u);
  return DecodeBytes(png, codecs::OpenPng, 16);
}

TEST(PngThreads, InflatesOnAThreadOfTheBudgetsAndGivesItBack) {
  Bytes png = MakePng(kLayouts[0], Scanlines(kLayouts[0]));
  MemoryFile file(png);
  std::unique_ptr<codecs::ImageDecoder> decoder;
  codecs::Source source(file.fd());
  ASSERT_EQ(codecs::OpenPng(source, {}, decoder), CodecError::kNone);
  const unsigned budget = codecs::ThreadGrant(~0u).count();
  ASSERT_GT(budget, 0u);
  Bytes rows(size_t{kLayouts[0].width} * 3 * 16);
  ASSERT_EQ(decoder->ReadRows(rows.data(), 16), CodecError::kNone);
  EXPECT_EQ(codecs::ThreadGrant(~0u).count(), budget - 1);
  for (uint32_t y = 16; y < kLayouts[0].height; y += 8) {
    ASSERT_EQ(decoder->ReadRows(rows.data(), std::min(8u, kLayouts[0].height - y)), CodecError::kNone);
  }
  EXPECT_EQ(codecs::ThreadGrant(~0u).count(), budget);
}

// What is done to a good file.
struct Damage {
  const char* name;
  void (*apply)(const Layout& layout, Bytes& scanlines, Bytes& png);
};

// The offset in `png` of the byte `share` of the way into its image data, past chunk headers.
size_t IntoImageData(const Bytes& png, double share) {
  size_t data = 0, at = 8;
  std::vector<std::pair<size_t, size_t>> chunks;  // data offset, length
  while (at + 12 <= png.size()) {
    uint32_t length = uint32_t(png[at]) << 24 | png[at + 1] << 16 | png[at + 2] << 8 | png[at + 3];
    if (std::equal(png.begin() + at + 4, png.begin() + at + 8, "IDAT")) {
      chunks.emplace_back(at + 8, length);
      data += length;
    }
    at += 12 + size_t{length};
  }
  size_t wanted = size_t(double(data) * share);
  for (auto [offset, length] : chunks) {
    if (wanted < length) return offset + wanted;
    wanted -= length;
  }
  return png.size();
}

const Damage kDamages[] = {
    {"Whole", [](const Layout&, Bytes&, Bytes&) {}},
    {"CutEarly", [](const Layout&, Bytes&, Bytes& png) { png.resize(IntoImageData(png, 0.2)); }},
    {"CutLate", [](const Layout&, Bytes&, Bytes& png) { png.resize(IntoImageData(png, 0.97)); }},
    {"NoEndChunk", [](const Layout&, Bytes&, Bytes& png) { png.resize(png.size() - 12); }},
    {"BadFilterMidway",
     [](const Layout& layout, Bytes& scanlines, Bytes& png) {
       size_t row = (size_t{layout.width} * Channels(layout.colorType) * layout.depth + 7) / 8 + 1;
       scanlines[scanlines.size() / row / 2 * row] = 5;
       png = MakePng(layout, scanlines);
     }},
    {"BadFilterLast",
     [](const Layout& layout, Bytes& scanlines, Bytes& png) {
       size_t row = (size_t{layout.width} * Channels(layout.colorType) * layout.depth + 7) / 8 + 1;
       if (!layout.interlaced) scanlines[scanlines.size() - row] = 9;
       png = MakePng(layout, scanlines);
     }},
    {"StreamBroken", [](const Layout&, Bytes&, Bytes& png) { png[IntoImageData(png, 0.5)] ^= 0x55; }},
    {"DataChecksumWrong", [](const Layout&, Bytes&, Bytes& png) { png[png.size() - 13] ^= 1; }},
    {"ScanlinesShort",
     [](const Layout& layout, Bytes& scanlines, Bytes& png) {
       scanlines.resize(scanlines.size() - 100);
       png = MakePng(layout, scanlines);
     }},
};

codecs::PngVerdict VerdictOf(const Decoded& decoded) {
  return {decoded.opened, decoded.ok(), decoded.error, decoded.info, decoded.metadata};
}

class PngThreadsTest : public testing::TestWithParam<std::tuple<Layout, Damage>> {};

// The same file read with and without the inflating thread gives the same rows and fails at the same read
// with the same error; and both agree with the oracle, but where a listed difference of policy accounts for
// their parting.
TEST_P(PngThreadsTest, GivesWhatOneThreadAndTheOracleGive) {
  const auto& [layout, damage] = GetParam();
  Bytes scanlines = Scanlines(layout);
  Bytes png = MakePng(layout, scanlines);
  damage.apply(layout, scanlines, png);
  Decoded threaded = Decode(png, true), alone = Decode(png, false);
  EXPECT_EQ(threaded.opened, alone.opened);
  EXPECT_EQ(threaded.error, alone.error);
  EXPECT_EQ(threaded.failedRow, alone.failedRow);
  EXPECT_TRUE(threaded.pixels == alone.pixels);
  Decoded oracle = DecodeBytes(png, codecs::OpenPngWithSpng, 16);
  const char* why = codecs::ExplainPngDifference(png, VerdictOf(threaded), VerdictOf(oracle));
  if (why == nullptr) {
    EXPECT_EQ(threaded.error, oracle.error);
  }
  size_t common = std::min(threaded.pixels.size(), oracle.pixels.size());
  EXPECT_TRUE(std::equal(threaded.pixels.begin(), threaded.pixels.begin() + common, oracle.pixels.begin()));
  if (std::string(damage.name) == "Whole") {
    EXPECT_TRUE(threaded.ok());
    EXPECT_EQ(threaded.pixels.size(), oracle.pixels.size());
  }
}

INSTANTIATE_TEST_SUITE_P(LayoutsAndDamage, PngThreadsTest,
                         testing::Combine(testing::ValuesIn(kLayouts), testing::ValuesIn(kDamages)),
                         [](const testing::TestParamInfo<std::tuple<Layout, Damage>>& info) {
                           return std::string(std::get<0>(info.param).name) + "_" +
                                  std::get<1>(info.param).name;
                         });

}  // namespace
