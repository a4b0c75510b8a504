// Tests of the CMYK converter: the formula, both sample conventions, and when an embedded profile is used.
#include "cmyk.h"

#include <gtest/gtest.h>
#include <lcms2.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "decoder_test_util.h"

namespace {

using codec_testing::Bytes;
using codec_testing::SerialiseProfile;
using codec_testing::SwappedCmykProfile;
using codec_testing::SwappedFormula;
using codec_testing::WorstError;

// Every combination of a spread of ink levels, including both ends and the middle.
Bytes InkGrid() {
  const uint8_t kLevels[] = {0, 1, 64, 127, 128, 200, 254, 255};
  Bytes cmyk;
  for (uint8_t c : kLevels)
    for (uint8_t m : kLevels)
      for (uint8_t y : kLevels)
        for (uint8_t k : kLevels) cmyk.insert(cmyk.end(), {c, m, y, k});
  return cmyk;
}

Bytes Inverted(Bytes samples) {
  for (auto& sample : samples) sample = static_cast<uint8_t>(255 - sample);
  return samples;
}

Bytes Convert(const codecs::CmykConverter& converter, const Bytes& cmyk) {
  Bytes rgb(cmyk.size() / 4 * 3);
  converter.Convert(cmyk.data(), rgb.data(), cmyk.size() / 4);
  return rgb;
}

void PlainFormula(double c, double m, double y, double k, double rgb[3]) {
  rgb[0] = (1 - c) * (1 - k);
  rgb[1] = (1 - m) * (1 - k);
  rgb[2] = (1 - y) * (1 - k);
}

class CmykFormulaTest : public testing::TestWithParam<bool> {};

TEST_P(CmykFormulaTest, MatchesTheInkFormula) {
  bool inverted = GetParam();
  codecs::CmykConverter converter;
  ASSERT_EQ(converter.Init({}, inverted), codecs::CodecError::kNone);
  EXPECT_FALSE(converter.usesProfile());
  Bytes ink = InkGrid();
  Bytes rgb = Convert(converter, inverted ? Inverted(ink) : ink);
  EXPECT_LE(WorstError(rgb, ink, PlainFormula), 1);
  // No ink is white paper (the grid's first entry); full black is black (its eighth).
  EXPECT_EQ(Bytes(rgb.begin(), rgb.begin() + 3), (Bytes{255, 255, 255}));
  EXPECT_EQ(Bytes(rgb.begin() + 21, rgb.begin() + 24), (Bytes{0, 0, 0}));
}

INSTANTIATE_TEST_SUITE_P(StoredAsInkOrInverted, CmykFormulaTest, testing::Bool(),
                         [](const auto& info) { return std::string(info.param ? "Inverted" : "Plain"); });

class CmykProfileTest : public testing::TestWithParam<bool> {};

TEST_P(CmykProfileTest, ConvertsThroughAUsableProfile) {
  bool inverted = GetParam();
  Bytes profile = SwappedCmykProfile();
  codecs::CmykConverter converter;
  ASSERT_EQ(converter.Init(profile, inverted), codecs::CodecError::kNone);
  ASSERT_TRUE(converter.usesProfile());
  Bytes ink = InkGrid();
  Bytes rgb = Convert(converter, inverted ? Inverted(ink) : ink);
  // The profile's table is sampled on a 17-point grid and goes through Lab, so allow a level or two.
  EXPECT_LE(WorstError(rgb, ink, SwappedFormula), 2);
  // Pure cyan ink through the profile comes out yellow.
  Bytes cyan = Convert(converter, inverted ? Inverted({255, 0, 0, 0}) : Bytes{255, 0, 0, 0});
  EXPECT_GE(cyan[0], 250);
  EXPECT_GE(cyan[1], 250);
  EXPECT_LE(cyan[2], 5);
}

INSTANTIATE_TEST_SUITE_P(StoredAsInkOrInverted, CmykProfileTest, testing::Bool(),
                         [](const auto& info) { return std::string(info.param ? "Inverted" : "Plain"); });

struct UnusableCase {
  const char* name;
  Bytes (*profile)();
};

void PrintTo(const UnusableCase& c, std::ostream* os) { *os << c.name; }

const UnusableCase kUnusableCases[] = {
    {"Garbage",
     [] {
       Bytes bytes(3000);
       std::mt19937 random(11);
       for (auto& byte : bytes) byte = static_cast<uint8_t>(random());
       return bytes;
     }},
    {"RgbProfile", [] { return SerialiseProfile(cmsCreate_sRGBProfile()); }},
    {"DeviceLink", [] { return SerialiseProfile(cmsCreateInkLimitingDeviceLink(cmsSigCmykData, 300)); }},
    {"CutShort",
     [] {
       Bytes bytes = SwappedCmykProfile();
       bytes.resize(bytes.size() / 2);
       return bytes;
     }},
};

class CmykUnusableProfileTest : public testing::TestWithParam<UnusableCase> {};

TEST_P(CmykUnusableProfileTest, FallsBackToTheFormula) {
  Bytes profile = GetParam().profile();
  codecs::CmykConverter converter;
  ASSERT_EQ(converter.Init(profile, true), codecs::CodecError::kNone);
  EXPECT_FALSE(converter.usesProfile());
  Bytes ink = InkGrid();
  EXPECT_LE(WorstError(Convert(converter, Inverted(ink)), ink, PlainFormula), 1);
}

INSTANTIATE_TEST_SUITE_P(Profiles, CmykUnusableProfileTest, testing::ValuesIn(kUnusableCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CmykConverter, InitAgainReplacesTheProfile) {
  codecs::CmykConverter converter;
  ASSERT_EQ(converter.Init(SwappedCmykProfile(), false), codecs::CodecError::kNone);
  ASSERT_TRUE(converter.usesProfile());
  ASSERT_EQ(converter.Init({}, false), codecs::CodecError::kNone);
  EXPECT_FALSE(converter.usesProfile());
  EXPECT_EQ(Convert(converter, {255, 0, 0, 0}), (Bytes{0, 255, 255}));
}

}  // namespace
