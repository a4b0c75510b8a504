// The encoder lookup against scripted encoder lists.
#include "find_encoder.h"

#include <gtest/gtest.h>

#include "clsid_text.h"
#include "fake_platform.h"

namespace {

using fake::EncoderRecord;
using fake::SampleClsid;

std::string TextOf(uint8_t seed) { return FormatClsidText(SampleClsid(seed)); }

struct LookupCase {
  const char* name;
  std::vector<EncoderRecord> encoders;
  const char* request;
  std::string expected;
};

class FindEncoderTest : public testing::TestWithParam<LookupCase> {
 protected:
  void SetUp() override { fake::Reset(); }
};

TEST_P(FindEncoderTest, PicksTheFirstContainingRecord) {
  fake::script().encoders = GetParam().encoders;
  EXPECT_EQ(FindEncoderClsid(GetParam().request), GetParam().expected);
  EXPECT_EQ(fake::recording().liveGlobalBlocks, 0) << "the encoder buffer is released";
}

const std::optional<std::u16string> kNull;

INSTANTIATE_TEST_SUITE_P(
    Cases, FindEncoderTest,
    testing::Values(
        LookupCase{"exact",
                   {{SampleClsid(1), u"image/png"}, {SampleClsid(2), u"image/jpeg"}},
                   "image/jpeg",
                   TextOf(2)},
        LookupCase{"capitals in the record", {{SampleClsid(1), u"IMAGE/JPEG"}}, "image/jpeg", TextOf(1)},
        LookupCase{"capitals in the request", {{SampleClsid(1), u"image/jpeg"}}, "IMAGE/JPEG", TextOf(1)},
        LookupCase{"mixed case", {{SampleClsid(1), u"Image/JpEg"}}, "iMaGe/jPeG", TextOf(1)},
        LookupCase{"part of the type", {{SampleClsid(1), u"image/jpeg"}}, "jpeg", TextOf(1)},
        LookupCase{"longer type comes first",
                   {{SampleClsid(1), u"image/jpeg2000"}, {SampleClsid(2), u"image/jpeg"}},
                   "image/jpeg",
                   TextOf(1)},
        LookupCase{"request longer than the type", {{SampleClsid(1), u"image/jpe"}}, "image/jpeg", ""},
        LookupCase{"nearest the start wins",
                   {{SampleClsid(1), u"image/jpeg"}, {SampleClsid(2), u"image/jpeg"}},
                   "image/jpeg",
                   TextOf(1)},
        LookupCase{"empty request takes the first non-empty type",
                   {{SampleClsid(1), u""}, {SampleClsid(2), kNull}, {SampleClsid(3), u"image/bmp"}},
                   "",
                   TextOf(3)},
        LookupCase{
            "empty request with only empty types", {{SampleClsid(1), u""}, {SampleClsid(2), kNull}}, "", ""},
        LookupCase{"null and empty types are skipped",
                   {{SampleClsid(1), u"image/png"},
                    {SampleClsid(2), kNull},
                    {SampleClsid(3), u""},
                    {SampleClsid(4), u"image/jpeg"}},
                   "image/jpeg",
                   TextOf(4)},
        LookupCase{
            "no match", {{SampleClsid(1), u"image/png"}, {SampleClsid(2), u"image/gif"}}, "image/jpeg", ""},
        LookupCase{"no records", {}, "image/jpeg", ""}),
    [](const testing::TestParamInfo<LookupCase>& info) {
      std::string name = info.param.name;
      for (char& c : name) {
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
      }
      return name;
    });

class EncoderListFailureTest : public testing::Test {
 protected:
  void SetUp() override { fake::Reset(); }
};

TEST_F(EncoderListFailureTest, ListStatusOtherThanOkGivesEmptyText) {
  fake::script().encodersStatus = GenericError;
  EXPECT_EQ(FindEncoderClsid("image/jpeg"), "");
  EXPECT_EQ(fake::recording().liveGlobalBlocks, 0);
}

TEST_F(EncoderListFailureTest, SizeZeroReadsNoRecord) {
  fake::script().reportedSize = 0u;
  EXPECT_EQ(FindEncoderClsid("image/jpeg"), "");
  EXPECT_EQ(fake::CallLog(), "GdipGetImageEncodersSize");
}

TEST_F(EncoderListFailureTest, CountZeroGivesEmptyText) {
  fake::script().reportedCount = 0u;
  EXPECT_EQ(FindEncoderClsid("image/jpeg"), "");
}

TEST_F(EncoderListFailureTest, SizeStatusIsNotLookedAt) {
  fake::script().encodersSizeStatus = GenericError;
  EXPECT_EQ(FindEncoderClsid("image/jpeg"), FormatClsidText(fake::JpegEncoder().clsid));
}

TEST_F(EncoderListFailureTest, NoMemoryForTheBufferGivesEmptyText) {
  fake::script().failGlobalAllocCall = 1;
  EXPECT_EQ(FindEncoderClsid("image/jpeg"), "");
  EXPECT_EQ(fake::CallLog(), "GdipGetImageEncodersSize GlobalAlloc");
}

// Lists whose records claim more than the buffer holds: every pointer followed must lie in the buffer with
// its terminator, and a record whose MIME type does not is passed over like one without a type.
struct BrokenListCase {
  const char* name;
  std::vector<EncoderRecord> encoders;
  std::optional<UINT> reportedCount;
  std::u16string unterminatedTail;
  std::string expected;
};

class BrokenEncoderListTest : public testing::TestWithParam<BrokenListCase> {
 protected:
  void SetUp() override { fake::Reset(); }
};

TEST_P(BrokenEncoderListTest, ReadsOnlyWhatLiesInTheBuffer) {
  fake::script().encoders = GetParam().encoders;
  fake::script().reportedCount = GetParam().reportedCount;
  fake::script().unterminatedTail = GetParam().unterminatedTail;
  EXPECT_EQ(FindEncoderClsid("image/jpeg"), GetParam().expected);
  EXPECT_EQ(fake::recording().liveGlobalBlocks, 0);
}

// A MIME type whose UTF-16 text, read as a record, gives pointers far outside the buffer.
const std::u16string kLongType = u"image/x-" + std::u16string(400, u'A');
const char16_t kTypeOutsideTheBuffer[] = u"image/jpeg";

INSTANTIATE_TEST_SUITE_P(
    Cases, BrokenEncoderListTest,
    testing::Values(
        BrokenListCase{"count_beyond_the_records", {{SampleClsid(1), u"image/png"}}, 1000u, u"", ""},
        BrokenListCase{"strings_read_as_records", {{SampleClsid(1), kLongType}}, 1000u, u"", ""},
        BrokenListCase{"type_without_terminator",
                       {{SampleClsid(1), std::nullopt, -20}, {SampleClsid(2), u"image/jpeg"}},
                       std::nullopt,
                       u"image/jpeg",
                       TextOf(2)},
        BrokenListCase{"type_outside_the_buffer",
                       {{SampleClsid(1), std::nullopt, std::nullopt, kTypeOutsideTheBuffer},
                        {SampleClsid(2), u"image/jpeg"}},
                       std::nullopt,
                       u"",
                       TextOf(2)},
        BrokenListCase{"type_past_the_end",
                       {{SampleClsid(1), std::nullopt, 1L << 20}, {SampleClsid(2), u"image/jpeg"}},
                       std::nullopt,
                       u"",
                       TextOf(2)},
        BrokenListCase{"type_at_an_odd_address",
                       {{SampleClsid(1), std::nullopt, -21}, {SampleClsid(2), u"image/jpeg"}},
                       std::nullopt,
                       u"image/jpeg",
                       TextOf(2)}),
    [](const testing::TestParamInfo<BrokenListCase>& info) { return std::string(info.param.name); });

// A library may keep the strings in its own memory and hand over a buffer of records alone.
TEST_F(EncoderListFailureTest, StringsKeptOutsideARecordsOnlyBufferAreRead) {
  static const char16_t kPng[] = u"image/png";
  fake::script().encoders = {{SampleClsid(1), std::nullopt, std::nullopt, kPng},
                             {SampleClsid(2), std::nullopt, std::nullopt, kTypeOutsideTheBuffer}};
  EXPECT_EQ(FindEncoderClsid("image/jpeg"), TextOf(2));
  EXPECT_EQ(fake::recording().liveGlobalBlocks, 0);
}

TEST_F(EncoderListFailureTest, NoMemoryForAnyTextGivesTheMatchOrEmptyTextNeverAnother) {
  // Texts long enough to be allocated: the request, each MIME text and their upper-cased copies.
  const std::vector<EncoderRecord> encoders = {{SampleClsid(1), u"application/x-first-of-the-list"},
                                               {SampleClsid(2), u"image/x-wanted-type-with-a-long-name"}};
  for (int failAt = 1;; ++failAt) {
    fake::Reset();
    fake::script().encoders = encoders;
    std::string result = "not run";
    testing_support::AllocationReport report = testing_support::WatchAllocations(
        failAt, [&] { result = FindEncoderClsid("IMAGE/X-WANTED-TYPE-WITH-A-LONG"); });
    EXPECT_TRUE(result == TextOf(2) || result.empty()) << "allocation " << failAt << " failed: " << result;
    EXPECT_EQ(fake::recording().liveGlobalBlocks, 0) << "allocation " << failAt << " failed";
    if (!report.failed) {
      EXPECT_EQ(result, TextOf(2));
      EXPECT_GT(failAt, 4);
      break;
    }
  }
}

TEST_F(EncoderListFailureTest, RefusedBufferReleaseEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  fake::script().failGlobalFreeCall = 1;
  EXPECT_EXIT(FindEncoderClsid("image/jpeg"), testing::ExitedWithCode(255), "GlobalFree ExitProcess");
}

}  // namespace
