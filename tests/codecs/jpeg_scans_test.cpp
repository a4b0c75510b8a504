// The first look at a JPEG of several scans (jpeg_scans.h): scans that repeat one another, refinements out of
// turn, too many scans, markers libjpeg refuses between scans and files that end before their end marker are
// told from whole files on their markers alone, and a file it refuses is refused by the decoder before
// libjpeg takes memory for its coefficients.
#include "jpeg_scans.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crafted_files.h"
#include "decoder_test_util.h"
#include "decoders.h"

namespace codec_testing {
namespace {

using crafted::HuffmanJpegPlan;
using crafted::JpegScanPlan;

// A 64x48 4:2:0 progressive frame, its DC scan then an AC scan a component, with `more` scans after those.
HuffmanJpegPlan Progressive(std::vector<JpegScanPlan> more = {}) {
  HuffmanJpegPlan plan{64, 48, true, {{2, 2}, {1, 1}, {1, 1}}, crafted::DcThenAcScans(3)};
  plan.scans.insert(plan.scans.end(), more.begin(), more.end());
  return plan;
}

// `jpeg` with `bytes` put before its last marker (the end marker, or a cut file's last scan).
Bytes BeforeLastMarker(Bytes jpeg, const Bytes& bytes) {
  size_t at = jpeg.size() - 2;
  while (at > 0 && !(jpeg[at] == 0xFF && jpeg[at + 1] != 0 && jpeg[at + 1] != 0xFF)) --at;
  jpeg.insert(jpeg.begin() + std::ptrdiff_t(at), bytes.begin(), bytes.end());
  return jpeg;
}

struct ScanCase {
  const char* name;
  Bytes (*make)();
  bool mustBeWhole;
  uint64_t scanLimit;  // the limits' jpegScans
  CodecError expected;
};

void PrintTo(const ScanCase& c, std::ostream* out) { *out << c.name; }

const ScanCase kScanCases[] = {
    {"Whole", [] { return crafted::HuffmanJpeg(Progressive()); }, true, 128, CodecError::kNone},
    {"SuccessiveApproximation",
     [] {
       HuffmanJpegPlan plan = Progressive({{{0, 1, 2}, 0, 0, 1, 0}, {{0}, 1, 63, 1, 0}});
       plan.scans[0].al = 1, plan.scans[1].al = 1;
       return crafted::HuffmanJpeg(plan);
     },
     true, 128, CodecError::kNone},
    {"CutInItsLastScan",
     [] {
       HuffmanJpegPlan plan = Progressive();
       plan.cutInScan = 3;
       return crafted::HuffmanJpeg(plan);
     },
     true, 128, CodecError::kTruncated},
    {"CutButSmall",
     [] {
       HuffmanJpegPlan plan = Progressive();
       plan.cutInScan = 3;
       return crafted::HuffmanJpeg(plan);
     },
     false, 128, CodecError::kNone},
    {"FirstScanAgain",
     [] {
       return crafted::HuffmanJpeg(Progressive({{{0}, 1, 63, 0, 0}}));
     },
     true, 128, CodecError::kCorrupt},
    {"PartOfABandAgain",
     [] {
       return crafted::HuffmanJpeg(Progressive({{{1}, 5, 9, 0, 0}}));
     },
     true, 128, CodecError::kCorrupt},
    {"RefinementOfABitNotCoded",
     [] {
       return crafted::HuffmanJpeg(Progressive({{{0}, 1, 63, 2, 1}}));
     },
     true, 128, CodecError::kCorrupt},
    {"AcBeforeDc",
     [] {
       HuffmanJpegPlan plan = Progressive();
       std::swap(plan.scans[0], plan.scans[1]);
       return crafted::HuffmanJpeg(plan);
     },
     true, 128, CodecError::kCorrupt},
    {"SequentialComponentTwice",
     [] {
       return crafted::HuffmanJpeg({64,
                                    48,
                                    false,
                                    {{1, 1}, {1, 1}, {1, 1}},
                                    {{{0}, 0, 63}, {{1}, 0, 63}, {{2}, 0, 63}, {{0}, 0, 63}}});
     },
     true, 128, CodecError::kCorrupt},
    {"SequentialOnce",
     [] {
       return crafted::HuffmanJpeg(
           {64, 48, false, {{1, 1}, {1, 1}, {1, 1}}, {{{0}, 0, 63}, {{1, 2}, 0, 63}}});
     },
     true, 128, CodecError::kNone},
    {"MoreScansThanTheLimit", [] { return crafted::HuffmanJpeg(Progressive()); }, true, 3,
     CodecError::kTooLarge},
    {"AsManyScansAsTheLimit", [] { return crafted::HuffmanJpeg(Progressive()); }, true, 4, CodecError::kNone},
    {"ReservedMarkerBetweenScans",
     [] {
       return BeforeLastMarker(crafted::HuffmanJpeg(Progressive()), {0xFF, 0x02, 0, 2});
     },
     true, 128, CodecError::kCorrupt},
    {"CommentsAndFillBetweenScans",
     [] {
       return BeforeLastMarker(crafted::HuffmanJpeg(Progressive()),
                               {0xFF, 0xFF, 0xFE, 0, 3, 'x', 0xFF, 0xD3});
     },
     true, 128, CodecError::kNone},
};

class JpegScansTest : public testing::TestWithParam<ScanCase> {};

TEST_P(JpegScansTest, JudgesTheMarkers) {
  const ScanCase& c = GetParam();
  MemoryFile file(c.make());
  codecs::DecodeLimits limits;
  limits.jpegScans = c.scanLimit;
  EXPECT_EQ(codecs::CheckJpegScans(codecs::Source(file.fd()), limits, c.mustBeWhole), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Files, JpegScansTest, testing::ValuesIn(kScanCases),
                         [](const testing::TestParamInfo<ScanCase>& info) { return info.param.name; });

// The decoder asks before libjpeg takes the coefficients: a file whose coefficients pass freeHeldBytes must
// be whole, and its repeated scans are refused whatever their size; the decoder still reads whole files.
TEST(JpegScans, DecoderRefusesBeforeTakingTheCoefficients) {
  HuffmanJpegPlan cut = Progressive();
  cut.cutInScan = 3;
  codecs::DecoderOptions whole;
  whole.limits.freeHeldBytes = 0;
  whole.limits.heldBytesPerFileByte = UINT64_MAX;
  struct Case {
    Bytes file;
    codecs::DecoderOptions options;
    CodecError expected;
  };
  const Case cases[] = {
      {crafted::HuffmanJpeg(Progressive()), whole, CodecError::kNone},
      {crafted::HuffmanJpeg(cut), whole, CodecError::kTruncated},
      {crafted::HuffmanJpeg(cut), {}, CodecError::kTruncated},  // libjpeg's own finding, at its end
      {crafted::HuffmanJpeg(Progressive({{{0}, 1, 63, 0, 0}})), {}, CodecError::kCorrupt},
  };
  for (const Case& c : cases) {
    MemoryFile file(c.file);
    Decoded decoded = DecodeSource(codecs::Source(file.fd()), codecs::OpenJpeg, 16, SIZE_MAX, c.options);
    EXPECT_EQ(decoded.error, c.expected);
    EXPECT_EQ(decoded.opened, c.expected == CodecError::kNone || &c == &cases[2]);
  }
}

// Beyond freeHeldBytes, the coefficients (72 blocks of 128 bytes here) need a byte of the file per
// heldBytesPerFileByte of them.
TEST(JpegScans, CoefficientsNeedTheirShareOfTheFile) {
  Bytes jpeg = crafted::HuffmanJpeg(Progressive());
  const uint64_t needed = (72 * 128 + jpeg.size() - 1) / jpeg.size();
  for (uint64_t perByte : {needed - 1, needed}) {
    codecs::DecoderOptions options;
    options.limits.freeHeldBytes = 0;
    options.limits.heldBytesPerFileByte = perByte;
    MemoryFile file(jpeg);
    Decoded decoded = DecodeSource(codecs::Source(file.fd()), codecs::OpenJpeg, 16, SIZE_MAX, options);
    EXPECT_EQ(decoded.error, perByte < needed ? CodecError::kTooLarge : CodecError::kNone) << perByte;
  }
}

// An APP segment of `marker` holding `payload`.
Bytes Segment(uint8_t marker, const Bytes& payload) {
  Bytes segment{0xFF, marker, uint8_t((payload.size() + 2) >> 8), uint8_t(payload.size() + 2)};
  segment.insert(segment.end(), payload.begin(), payload.end());
  return segment;
}

// An ICC chunk numbered `sequence` of `count`, holding `data`.
Bytes IccChunk(int sequence, int count, const Bytes& data) {
  Bytes payload{'I', 'C', 'C', '_', 'P', 'R', 'O', 'F', 'I', 'L', 'E', 0, uint8_t(sequence), uint8_t(count)};
  payload.insert(payload.end(), data.begin(), data.end());
  return Segment(0xE2, payload);
}

Bytes Exif(uint8_t tag) { return Segment(0xE1, {'E', 'x', 'i', 'f', 0, 0, 'M', 'M', 0, 42, tag}); }

struct MarkerCase {
  const char* name;
  std::vector<Bytes> segments;  // put after SOI, in this order
  Bytes icc, exif;              // what the decoder keeps
};

void PrintTo(const MarkerCase& c, std::ostream* out) { *out << c.name; }

const MarkerCase kMarkerCases[] = {
    {"ChunksInOrder", {IccChunk(1, 2, {1, 2}), IccChunk(2, 2, {3})}, {1, 2, 3}, {}},
    {"ChunksOutOfOrder",
     {IccChunk(2, 2, {3}), Exif(7), IccChunk(1, 2, {1, 2})},
     {1, 2, 3},
     {'M', 'M', 0, 42, 7}},
    {"ChunkTwice", {IccChunk(1, 2, {1}), IccChunk(1, 2, {1}), IccChunk(2, 2, {3})}, {}, {}},
    {"ChunkMissing", {IccChunk(1, 3, {1}), IccChunk(3, 3, {3})}, {}, {}},
    {"CountsDiffer", {IccChunk(1, 2, {1}), IccChunk(2, 3, {3})}, {}, {}},
    {"ChunkNumberedZero", {IccChunk(0, 1, {1})}, {}, {}},
    {"ProfileOfNoBytes", {IccChunk(1, 1, {})}, {}, {}},
    {"FirstExifKept", {Segment(0xE1, {'h', 't', 't', 'p'}), Exif(1), Exif(2)}, {}, {'M', 'M', 0, 42, 1}},
};

class JpegMarkersTest : public testing::TestWithParam<MarkerCase> {};

TEST_P(JpegMarkersTest, KeepsWhatLibjpegWould) {
  const MarkerCase& c = GetParam();
  Bytes jpeg = crafted::HuffmanJpeg(Progressive());
  for (auto segment = c.segments.rbegin(); segment != c.segments.rend(); ++segment)
    jpeg.insert(jpeg.begin() + 2, segment->begin(), segment->end());
  MemoryFile file(jpeg);
  Decoded decoded = DecodeSource(codecs::Source(file.fd()), codecs::OpenJpeg, 16);
  ASSERT_EQ(decoded.error, CodecError::kNone);
  EXPECT_EQ(decoded.metadata.icc, c.icc);
  EXPECT_EQ(decoded.metadata.exif, c.exif);
}

INSTANTIATE_TEST_SUITE_P(Segments, JpegMarkersTest, testing::ValuesIn(kMarkerCases),
                         [](const testing::TestParamInfo<MarkerCase>& info) { return info.param.name; });

// libjpeg's own keeping walked its list of kept segments from the start for each new one: tens of thousands
// of them took seconds. Kept here, 60000 segments cost their reading.
TEST(JpegMarkers, ManySegmentsCostTheirReading) {
  Bytes jpeg = crafted::HuffmanJpeg(Progressive());
  Bytes chunk = IccChunk(1, 1, {5});
  Bytes many;
  for (int i = 0; i < 60000; ++i) many.insert(many.end(), chunk.begin(), chunk.end());
  jpeg.insert(jpeg.begin() + 2, many.begin(), many.end());
  testing_support::ChildCost cost = DecodeInChild(jpeg, codecs::OpenJpeg);
  ASSERT_TRUE(cost.exited);
  EXPECT_TRUE(cost.ok);
  if (!testing_support::kUnderSanitizer) {
    EXPECT_LT(cost.cpuSeconds, 0.5);
  }
}

}  // namespace
}  // namespace codec_testing
