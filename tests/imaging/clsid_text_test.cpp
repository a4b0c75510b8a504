// The clsid text: formatting, and parsing back to 16 bytes.
#include "clsid_text.h"

#include <gtest/gtest.h>

#include <cstring>

#include "fake_platform.h"

namespace {

CLSID FromBytes(std::initializer_list<uint8_t> bytes) {
  CLSID clsid{};
  std::memcpy(&clsid, std::data(bytes), 16);
  return clsid;
}

const CLSID kCounting = FromBytes({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16});
const CLSID kZero{};
const CLSID kHigh = FromBytes(
    {0xAB, 0xCD, 0xEF, 0x01, 0xFE, 0xDC, 0xBA, 0x98, 0x76, 0x54, 0x32, 0x10, 0xFF, 0xEE, 0xDD, 0xCC});

TEST(FormatClsidTextTest, WritesThirtyEightUpperCaseBytes) {
  EXPECT_EQ(FormatClsidText(kZero), "{00000000-0000-0000-0000-000000000000}");
  EXPECT_EQ(FormatClsidText(kCounting), "{04030201-0605-0807-090A-0B0C0D0E0F10}");
  EXPECT_EQ(FormatClsidText(kHigh), "{01EFCDAB-DCFE-98BA-7654-3210FFEEDDCC}");
}

struct ParseCase {
  const char16_t* text;
  CLSID expected;
};

class ParseClsidTextTest : public testing::TestWithParam<ParseCase> {};

TEST_P(ParseClsidTextTest, GivesTheBytesOrZeros) {
  EXPECT_EQ(ParseClsidText(GetParam().text), GetParam().expected)
      << std::string(GetParam().text, GetParam().text + std::char_traits<char16_t>::length(GetParam().text));
}

INSTANTIATE_TEST_SUITE_P(
    WellFormed, ParseClsidTextTest,
    testing::Values(ParseCase{u"{04030201-0605-0807-090A-0B0C0D0E0F10}", kCounting},
                    ParseCase{u"{04030201-0605-0807-090a-0b0c0d0e0f10}", kCounting},
                    ParseCase{u"{0403020106050807090A0B0C0D0E0F10}", kCounting},
                    ParseCase{u"{0-4030201060508070-90A0B0C0D0E0F1-0}", kCounting},
                    ParseCase{u"{04 03 02 01 06 05 08 07 09 0A 0B 0C 0D 0E 0F 10}", kCounting},
                    ParseCase{u"junk{04030201-0605-0807-090A-0B0C0D0E0F10}junk", kCounting},
                    ParseCase{u"{04030201-0605-0807-090A-0B0C0D0E0F10 -}", kCounting},
                    ParseCase{u"{01EFCDAB-DCFE-98BA-7654-3210FFEEDDCC}", kHigh},
                    // Only a code unit's low byte is read.
                    ParseCase{u"\u017b0403020106050807090A0B0C0D0E0F10}", kCounting}));

INSTANTIATE_TEST_SUITE_P(Malformed, ParseClsidTextTest,
                         testing::Values(ParseCase{u"{0403020106050807090A0B0C0D0E0F1}",
                                                   kZero},  // 33 characters
                                         ParseCase{u"04030201-0605-0807-090A-0B0C0D0E0F10}", kZero},
                                         ParseCase{u"{04030201-0605-0807-090A-0B0C0D0E0F10", kZero},
                                         ParseCase{u"{04030201-0605-0807-090A-0B0C0D0E0F1}   ", kZero},
                                         ParseCase{u"{04030201-0605-0807-090A-0B0C0D0E0F1G}", kZero},
                                         ParseCase{u"{04030201_0605-0807-090A-0B0C0D0E0F10}", kZero},
                                         ParseCase{u"{04030201-0605-0807-090A-0B0C0D0E0F10X}", kZero},
                                         ParseCase{u"{04030201-0605-0807-090A-0B0C0D0E0F10\t}", kZero}));

TEST(ParseClsidTextTest, RoundTripsFormattedText) {
  for (const CLSID& clsid : {kZero, kCounting, kHigh, fake::SampleClsid(0xF0)}) {
    std::string text = FormatClsidText(clsid);
    EXPECT_EQ(ParseClsidText(std::u16string(text.begin(), text.end())), clsid) << text;
  }
}

TEST(ParseClsidTextTest, EmptyTextGivesANewIdentifierEachTime) {
  fake::Reset();
  CLSID first = ParseClsidText(u"");
  CLSID second = ParseClsidText(u"");
  EXPECT_FALSE(first == second);
  ASSERT_EQ(fake::recording().madeGuids.size(), 2u);
  EXPECT_EQ(first, fake::recording().madeGuids[0]);
  EXPECT_EQ(second, fake::recording().madeGuids[1]);
}

}  // namespace
