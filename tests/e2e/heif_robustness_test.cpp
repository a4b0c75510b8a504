// HEIC and AVIF files that are damaged, that declare far more than they hold, or that are converted with
// little memory to spare, run through the built program: each one ends quickly, silently and cleanly.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "e2e_support.h"
#include "heif_boxes.h"
#include "test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;
using testing_support::TempDir;

// Runs tojpeg on `name` in `dir`, killed after `timeoutSeconds`, with its address space limited to
// `addressSpaceMiB` (0: no limit).
testing_support::RunResult RunMeasured(const std::filesystem::path& dir, const std::string& name,
                                       uint64_t addressSpaceMiB = 0, double timeoutSeconds = 30) {
  return e2e::RunTojpegMeasured({name}, dir, testing_support::RunLimits{addressSpaceMiB, timeoutSeconds});
}

// Where box `type` starts (its size field) and how long it is, or {0, 0}.
std::pair<size_t, size_t> FindBox(const Bytes& file, const char* type) {
  for (size_t at = 4; at + 4 <= file.size(); ++at) {
    if (std::memcmp(file.data() + at, type, 4) != 0) continue;
    size_t size =
        size_t(file[at - 4]) << 24 | size_t(file[at - 3]) << 16 | size_t(file[at - 2]) << 8 | file[at - 1];
    if (size >= 8 && at - 4 + size <= file.size()) return {at - 4, size};
  }
  return {0, 0};
}

// ---------------------------------------------------------------------------------------------------------
// Damaged streams: libde265 and libdav1d complain on stderr about broken parameter sets and OBUs unless
// kept from it.

struct DamageCase {
  const char* name;
  const char* coder;   // ImageMagick's output prefix
  const char* config;  // the decoder configuration box, whose bytes are damaged one at a time
};

class HeifDamageTest : public testing::TestWithParam<DamageCase> {};

TEST_P(HeifDamageTest, DamagedStreamsLeaveStderrEmpty) {
  const DamageCase& damage = GetParam();
  TempDir dir;
  auto source = dir / "source.img";
  ASSERT_TRUE(e2e::MakeFixture({"-size", "67x45", "plasma:fractal", "-quality", "90"},
                               std::string(damage.coder) + source.string()));
  const Bytes file = testing_support::ReadFileBytes(source);
  auto [configAt, configSize] = FindBox(file, damage.config);
  auto [dataAt, dataSize] = FindBox(file, "mdat");
  ASSERT_GT(configSize, 0u);
  ASSERT_GT(dataSize, 8u);
  // Every byte of the configuration (the parameter sets) and the first of the coded data, each set to 0 and
  // to 255.
  std::vector<size_t> positions;
  for (size_t at = configAt + 8; at < configAt + configSize; ++at) positions.push_back(at);
  for (size_t at = dataAt + 8; at < std::min(dataAt + dataSize, dataAt + 32); ++at) positions.push_back(at);
  int refused = 0;
  for (size_t at : positions) {
    for (uint8_t value : {uint8_t(0), uint8_t(255)}) {
      if (file[at] == value) continue;
      Bytes damaged = file;
      damaged[at] = value;
      testing_support::WriteFileBytes(dir / "damaged.img", damaged);
      testing_support::RunResult outcome = RunMeasured(dir.path(), "damaged.img");
      ASSERT_TRUE(outcome.exitCode == 0 || outcome.exitCode == 1)
          << "byte " << at << ": " << e2e::Describe(outcome);
      EXPECT_EQ(outcome.err, "") << "byte " << at << " set to " << int(value);
      refused += outcome.exitCode == 1;
    }
  }
  // Damage of this kind must reach the decoders, or the test shows nothing.
  EXPECT_GT(refused, 0);
}

INSTANTIATE_TEST_SUITE_P(Streams, HeifDamageTest,
                         testing::Values(DamageCase{"Heic", "HEIC:", "hvcC"},
                                         DamageCase{"Avif", "AVIF:", "av1C"}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------------------
// Files that declare far more than they hold, written box by box: image items whose data sits in the meta
// box's idat.

using testing_support::GridData;
using testing_support::ItemSpec;
using testing_support::MakeHeif;
using testing_support::OverlayData;

struct BombCase {
  const char* name;
  std::vector<ItemSpec> items;
  uint16_t primary;
  // When set, the file is GridOfOneTile of these boxes instead.
  Bytes (*dataBoxes)() = nullptr;
};

// A 40x30 grid of one 64x64 HEVC tile, whose record is the first eight bytes of the data box, and a tile of
// no data; `dataBoxes` are put where the data box belongs, and may be more than one box or another.
Bytes GridOfOneTile(const Bytes& dataBoxes) {
  using testing_support::Box;
  using testing_support::Put;
  using testing_support::PutType;
  Bytes hdlr, pitm, iinf, iloc, dimg, ipco, ipma;
  Put(hdlr, 0, 4), PutType(hdlr, "pict"), hdlr.insert(hdlr.end(), 13, 0);
  Put(pitm, 1, 2);
  Put(iinf, 2, 2);
  for (auto [id, type] : {std::pair<uint16_t, const char*>{1, "grid"}, {2, "hvc1"}}) {
    Bytes infe;
    Put(infe, id, 2), Put(infe, 0, 2), PutType(infe, type), infe.push_back(0);
    Bytes entry = Box("infe", infe, 2, id == 2 ? 1 : 0);
    iinf.insert(iinf.end(), entry.begin(), entry.end());
  }
  iloc = {0x44, 0x00};
  Put(iloc, 2, 2);
  Put(iloc, 1, 2), Put(iloc, 1, 2), Put(iloc, 0, 2), Put(iloc, 1, 2), Put(iloc, 0, 4), Put(iloc, 8, 4);
  Put(iloc, 2, 2), Put(iloc, 1, 2), Put(iloc, 0, 2), Put(iloc, 1, 2), Put(iloc, 0, 4), Put(iloc, 0, 4);
  Put(dimg, 1, 2), Put(dimg, 1, 2), Put(dimg, 2, 2);
  Bytes gridSize, tileSize;
  Put(gridSize, 40, 4), Put(gridSize, 30, 4), Put(tileSize, 64, 4), Put(tileSize, 64, 4);
  // An 8-bit 4:2:0 HEVC configuration without parameter sets.
  Bytes hvcC = {1,    1,    0x60, 0,    0,    0,    0x90, 0, 0, 0,    0, 0,
                0x5A, 0xF0, 0,    0xFC, 0xFD, 0xF8, 0xF8, 0, 0, 0x0F, 0};
  for (const Bytes& property : {Box("ispe", gridSize, 0), Box("ispe", tileSize, 0), Box("hvcC", hvcC)})
    ipco.insert(ipco.end(), property.begin(), property.end());
  Put(ipma, 2, 4);
  Put(ipma, 1, 2), ipma.insert(ipma.end(), {1, 0x81});
  Put(ipma, 2, 2), ipma.insert(ipma.end(), {2, 0x82, 0x83});
  Bytes iprp = Box("ipco", ipco), association = Box("ipma", ipma, 0);
  iprp.insert(iprp.end(), association.begin(), association.end());
  Bytes meta = {0, 0, 0, 0};
  for (const Bytes& box :
       {Box("hdlr", hdlr, 0), Box("pitm", pitm, 0), Box("iinf", iinf, 0), Box("iloc", iloc, 1), dataBoxes,
        Box("iref", Box("dimg", dimg), 0), Box("iprp", iprp)})
    meta.insert(meta.end(), box.begin(), box.end());
  Bytes ftyp;
  PutType(ftyp, "heic"), Put(ftyp, 0, 4), PutType(ftyp, "mif1"), PutType(ftyp, "heic");
  Bytes file = Box("ftyp", ftyp), metaBox = Box("meta", meta);
  file.insert(file.end(), metaBox.begin(), metaBox.end());
  return file;
}

Bytes Joined(Bytes first, const Bytes& second) {
  first.insert(first.end(), second.begin(), second.end());
  return first;
}

// A grid record of one tile and a canvas of `width` x `height`, in 16-bit fields.
Bytes GridRecord(uint16_t width, uint16_t height) {
  Bytes record = {0, 0, 0, 0};
  testing_support::Put(record, width, 2), testing_support::Put(record, height, 2);
  return record;
}

class HeifBombTest : public testing::TestWithParam<BombCase> {};

// Each is refused before the canvas it names is taken: at most 64 MiB and a second, nothing written.
TEST_P(HeifBombTest, IsRefusedCheaply) {
  const BombCase& bomb = GetParam();
  TempDir dir;
  testing_support::WriteFileBytes(dir / "bomb.heic", bomb.dataBoxes ? GridOfOneTile(bomb.dataBoxes())
                                                                    : MakeHeif(bomb.items, bomb.primary));
  testing_support::RunResult outcome = RunMeasured(dir.path(), "bomb.heic");
  SCOPED_TRACE(e2e::Describe(outcome));
  EXPECT_EQ(outcome.exitCode, 1);
  EXPECT_EQ(outcome.err, "");
  EXPECT_FALSE(std::filesystem::exists(dir / "bomb.jpg"));
  EXPECT_LE(outcome.cpuSeconds, 1.0);
  // A sanitizer's shadow memory and slowed code leave the peak and the wall time no one's to bound.
  if (testing_support::kUnderSanitizer) return;
  EXPECT_LT(outcome.wallSeconds, 1.0);
  EXPECT_LE(outcome.peakKiB, 64u * 1024);
}

const std::vector<BombCase> kBombs = {
    // A 40x30 image whose overlay canvas, filled with its background before anything is drawn, is 16000².
    {"OverlayCanvasBeyondItsSize", {{1, "iovl", OverlayData(16000, 16000, 0), 40, 30}}, 1},
    // The same as a grid, whose one tile is a small overlay.
    {"GridCanvasBeyondItsSize",
     {{1, "grid", GridData(15000, 15000), 40, 30, false, {2}},
      {2, "iovl", OverlayData(16, 16, 0), 16, 16, true}},
     1},
    // A small image derived from a hidden overlay that is as large as it says, but far larger than the image.
    {"DerivedFromALargerHiddenImage",
     {{1, "iden", {}, 40, 30, false, {2}}, {2, "iovl", OverlayData(11000, 11000, 0), 11000, 11000, true}},
     1},
    // Canvas and declared size agree, but a file of a few hundred bytes cannot hold 121 million pixels.
    {"MoreThanTheFileCanHold", {{1, "iovl", OverlayData(11000, 11000, 0), 11000, 11000}}, 1},
    // Beyond what any frame may be, declared consistently.
    {"BeyondTheFrameLimit", {{1, "iovl", OverlayData(16000, 16000, 0), 16000, 16000}}, 1},
    // A 40x30 grid whose record has its version and flags in the data box and the rest past its end, which
    // libheif reads from the header of the free box that follows: a canvas of 3000 x 26226 ("fr").
    {"GridRecordPastTheDataBox",
     {},
     1,
     [] {
       using testing_support::Box;
       return Joined(Box("idat", {0, 0}), Box("free", Bytes(3000 - 8, 0)));
     }},
    // Two data boxes: libheif reads the grid's record from the first, which names an 8000x8000 canvas.
    {"SecondDataBox",
     {},
     1,
     [] {
       using testing_support::Box;
       return Joined(Box("idat", GridRecord(8000, 8000)), Box("idat", GridRecord(40, 30)));
     }},
};

INSTANTIATE_TEST_SUITE_P(Bombs, HeifBombTest, testing::ValuesIn(kBombs),
                         [](const auto& info) { return std::string(info.param.name); });

// The crafted files are well-formed otherwise: a small overlay made the same way converts.
TEST(HeifBombTest, ASmallOverlayMadeTheSameWayConverts) {
  TempDir dir;
  testing_support::WriteFileBytes(dir / "small.heic",
                                  MakeHeif({{1, "iovl", OverlayData(40, 30, 0), 40, 30}}, 1));
  testing_support::RunResult outcome = RunMeasured(dir.path(), "small.heic");
  EXPECT_EQ(outcome.exitCode, 0) << e2e::Describe(outcome);
  auto decoded = testing_support::DecodeWithOracle(dir / "small.jpg");
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->width, 40u);
  EXPECT_GE(decoded->at(20, 15, 0), 250);  // the white background
}

// A valid grid far larger than its file: one 64x64 tile repeated 181x181 times, 11584x11584. The tiled road
// decodes the tile once and holds a row of tiles, not the canvas, so it converts in little memory and time.
TEST(HeifGridTest, ARepeatedTileGridConvertsInLittleMemory) {
  if (!std::filesystem::exists("/usr/bin/heif-enc")) GTEST_SKIP() << "heif-enc is not installed";
  TempDir dir;
  ASSERT_TRUE(e2e::MakeFixture({"-seed", "5", "-size", "64x64", "plasma:fractal"},
                               "png24:" + (dir / "tile.png").string()));
  ASSERT_TRUE(testing_support::MakeHeifGrid(dir / "tile.png", dir / "repeated.heic",
                                            {"--tile", "64", "--size", "11584x11584", "--repeat"}));
  testing_support::RunResult outcome = RunMeasured(dir.path(), "repeated.heic");
  SCOPED_TRACE(e2e::Describe(outcome));
  ASSERT_EQ(outcome.exitCode, 0);
  EXPECT_EQ(outcome.err, "");
  auto jpeg = testing_support::ReadFileBytes(dir / "repeated.jpg");
  ASSERT_GT(jpeg.size(), 1000u);
  // A sanitizer's shadow memory and slowed code leave the peak and the time no one's to bound.
  if (testing_support::kUnderSanitizer) return;
  // The encoder holds the picture's Huffman symbols until it fits its tables (about one and a half times the
  // scan, at most 64 MiB); the rest stays within 64 MiB.
  const uint64_t heldKiB = std::min<uint64_t>(2 * jpeg.size(), 64u << 20) / 1024;
  EXPECT_LE(outcome.peakKiB, 64u * 1024 + heldKiB);
  EXPECT_LE(outcome.cpuSeconds, 2.0);
}

// ---------------------------------------------------------------------------------------------------------
// Little memory: under an address-space limit a conversion either succeeds or is refused; it never aborts
// and never waits for ever for a decoder thread that could not be started.

struct LimitCase {
  const char* name;
  const char* coder;
  const char* size;  // a grid of tiles when its height is no multiple of 64, else one stream
};

class HeifMemoryLimitTest : public testing::TestWithParam<LimitCase> {};

TEST_P(HeifMemoryLimitTest, EndsCleanlyUnderEveryLimit) {
  if (testing_support::kUnderSanitizer)
    GTEST_SKIP() << "the sanitizer reserves more address space than any limit here";
  const LimitCase& limits = GetParam();
  TempDir dir;
  // Noisy, so that a large one is a stream decoded on several threads.
  ASSERT_TRUE(e2e::MakeFixture(
      {"-seed", "3", "-size", "320x240", "plasma:fractal", "-resize", std::string(limits.size) + "!",
       "-attenuate", "0.6", "+noise", "Gaussian", "-quality", "95"},
      std::string(limits.coder) + (dir / "photo.img").string()));
  int converted = 0, refused = 0;
  for (rlim_t mib : {16, 24, 32, 36, 40, 44, 48, 56, 64, 96, 128, 192, 256}) {
    std::filesystem::remove(dir / "photo.jpg");
    testing_support::RunResult outcome = RunMeasured(dir.path(), "photo.img", mib, 20);
    SCOPED_TRACE(std::to_string(mib) + " MiB: " + e2e::Describe(outcome));
    ASSERT_FALSE(outcome.timedOut);
    ASSERT_EQ(outcome.signal, 0);
    ASSERT_TRUE(outcome.exitCode == 0 || outcome.exitCode == 1);
    EXPECT_EQ(outcome.err, "");
    EXPECT_EQ(std::filesystem::exists(dir / "photo.jpg"), outcome.exitCode == 0);
    (outcome.exitCode == 0 ? converted : refused) += 1;
  }
  // The limits span both outcomes, so the tight ones reach the decoder's failure paths.
  EXPECT_GT(converted, 0);
  EXPECT_GT(refused, 0);
}

INSTANTIATE_TEST_SUITE_P(Pictures, HeifMemoryLimitTest,
                         testing::Values(LimitCase{"HeicGrid", "HEIC:", "640x480"},
                                         LimitCase{"HeicStream", "HEIC:", "1600x1280"},
                                         LimitCase{"Avif", "AVIF:", "1600x1200"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
