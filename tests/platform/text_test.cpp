// The text services: UTF-8 code page conversions with byte escapes, their counts, and character case.
#include <gtest/gtest.h>
#include <locale.h>
#include <wctype.h>

#include <string>
#include <vector>

#include "platform.h"

namespace {

std::u16string ToWide(const std::string& bytes, UINT codePage = CP_ACP) {
  int needed =
      MultiByteToWideChar(codePage, MB_PRECOMPOSED, bytes.data(), static_cast<int>(bytes.size()), nullptr, 0);
  std::u16string wide(static_cast<size_t>(needed), u'\0');
  int written = MultiByteToWideChar(codePage, MB_PRECOMPOSED, bytes.data(), static_cast<int>(bytes.size()),
                                    wide.data(), needed);
  EXPECT_EQ(written, needed);
  return wide;
}

std::string ToBytes(const std::u16string& wide, UINT codePage = CP_ACP) {
  int needed = WideCharToMultiByte(codePage, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0,
                                   nullptr, nullptr);
  std::string bytes(static_cast<size_t>(needed), '\0');
  int written = WideCharToMultiByte(codePage, 0, wide.data(), static_cast<int>(wide.size()), bytes.data(),
                                    needed, nullptr, nullptr);
  EXPECT_EQ(written, needed);
  return bytes;
}

struct ConversionCase {
  const char* label;
  std::string bytes;
  std::u16string wide;
};

class ConversionTest : public testing::TestWithParam<ConversionCase> {};

TEST_P(ConversionTest, BytesToWideAndBack) {
  const ConversionCase& c = GetParam();
  EXPECT_EQ(ToWide(c.bytes), c.wide);
  EXPECT_EQ(ToBytes(c.wide), c.bytes);
  EXPECT_EQ(ToWide(c.bytes, CP_UTF8), c.wide);
  EXPECT_EQ(ToBytes(c.wide, CP_UTF8), c.bytes);
}

INSTANTIATE_TEST_SUITE_P(
    Text, ConversionTest,
    testing::Values(
        ConversionCase{"ascii", "photo.png", u"photo.png"},
        ConversionCase{"two_byte", "\303\234ber", u"\u00DCber"},
        ConversionCase{"three_byte", "\xE2\x82\xAC", u"\u20AC"},
        ConversionCase{"four_byte_pair", "\xF0\x9F\x98\x80", std::u16string{0xD83D, 0xDE00}},
        ConversionCase{"highest", "\xF4\x8F\xBF\xBF", std::u16string{0xDBFF, 0xDFFF}},
        ConversionCase{"embedded_nul", std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
        ConversionCase{"lone_continuation", "a\200b", std::u16string{u'a', 0xDC80, u'b'}},
        ConversionCase{"latin1_byte", "caf\xE9", std::u16string{u'c', u'a', u'f', 0xDCE9}},
        ConversionCase{"cut_sequence", "\xE2\x82", std::u16string{0xDCE2, 0xDC82}},
        ConversionCase{"overlong", "\xC0\xAF", std::u16string{0xDCC0, 0xDCAF}},
        ConversionCase{"encoded_surrogate", "\xED\xA0\x80", std::u16string{0xDCED, 0xDCA0, 0xDC80}},
        ConversionCase{"above_range", "\xF4\x90\x80\x80", std::u16string{0xDCF4, 0xDC90, 0xDC80, 0xDC80}},
        ConversionCase{"ff_byte", "\xFF", std::u16string{0xDCFF}}),
    [](const testing::TestParamInfo<ConversionCase>& info) { return info.param.label; });

TEST(Text, EveryByteStringOfLengthTwoComesBackUnchanged) {
  for (int first = 0; first < 256; ++first) {
    for (int second = 0; second < 256; ++second) {
      std::string bytes = {static_cast<char>(first), static_cast<char>(second)};
      ASSERT_EQ(ToBytes(ToWide(bytes)), bytes) << first << " " << second;
    }
  }
}

TEST(Text, LongerInvalidRunsComeBackUnchanged) {
  const std::vector<std::string> samples = {
      "\xF0\x9F\x98",   "\xF0\x9F\x98\x80\x80\xC3", "\xE0\x80\x80\xED\xBF\xBF",
      "x\xC3\xC3\xA9y", "\xF8\x88\x80\x80\x80",     "\xFE\xFF\xEF\xBB\xBF"};
  for (const std::string& bytes : samples) EXPECT_EQ(ToBytes(ToWide(bytes)), bytes);
}

TEST(Text, SurrogatesThatCarryNoByteBecomeTheReplacementCharacter) {
  const std::vector<std::u16string> samples = {
      {0xD800}, {0xDBFF, u'a'}, {0xDC00}, {0xDC7F}, {0xDE00, 0xD83D}};
  for (const std::u16string& wide : samples) {
    std::string expected;
    for (char16_t unit : wide) expected += unit == u'a' ? std::string("a") : std::string("\xEF\xBF\xBD");
    EXPECT_EQ(ToBytes(wide), expected);
  }
}

TEST(Text, AnsiCodePageReportsAndUsesTheDefaultCharacter) {
  const std::u16string wide = {u'a', 0xD800, u'b'};
  BOOL used = FALSE;
  char out[8] = {};
  int written = WideCharToMultiByte(CP_ACP, 0, wide.data(), 3, out, sizeof out, "?", &used);
  EXPECT_EQ(std::string(out, static_cast<size_t>(written)), "a?b");
  EXPECT_EQ(used, TRUE);
  written = WideCharToMultiByte(CP_ACP, 0, u"ab", 2, out, sizeof out, nullptr, &used);
  EXPECT_EQ(written, 2);
  EXPECT_EQ(used, FALSE);
  // The UTF-8 code page takes neither argument.
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, u"ab", 2, out, sizeof out, nullptr, &used), 0);
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, u"ab", 2, out, sizeof out, "?", nullptr), 0);
}

TEST(Text, MinusOneMeansTerminatedAndCountsTheTerminator) {
  EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, "\303\234x", -1, nullptr, 0), 3);
  WCHAR wide[4] = {u'#', u'#', u'#', u'#'};
  EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, "\303\234x", -1, wide, 4), 3);
  EXPECT_EQ(std::u16string(wide, 3), std::u16string(u"\u00DCx\0", 3));

  EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, u"\u00DCx", -1, nullptr, 0, nullptr, nullptr), 4);
  char bytes[5] = {'#', '#', '#', '#', '#'};
  EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, u"\u00DCx", -1, bytes, 5, nullptr, nullptr), 4);
  EXPECT_EQ(std::string(bytes, 4), std::string("\xC3\x9Cx\0", 4));
  EXPECT_EQ(bytes[4], '#');
}

TEST(Text, ExplicitCountsAddNoTerminator) {
  WCHAR wide[3] = {u'#', u'#', u'#'};
  EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, "ab", 2, wide, 3), 2);
  EXPECT_EQ(wide[2], u'#');
}

TEST(Text, TooSmallBufferFails) {
  WCHAR wide[2];
  EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, "abc", 3, wide, 2), 0);
  EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, "\xF0\x9F\x98\x80", 4, wide, 1), 0);  // half a pair does not fit
  char bytes[3];
  EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, u"abc", -1, bytes, 3, nullptr, nullptr), 0);
  // No part of a character is written.
  EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, u"\u20AC", 1, bytes, 2, nullptr, nullptr), 0);
  EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, u"\u20AC", 1, bytes, 3, nullptr, nullptr), 3);
}

TEST(Text, InvalidArgumentsFail) {
  WCHAR wide[8];
  char bytes[8];
  EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, nullptr, 3, wide, 8), 0);
  EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, "abc", 0, wide, 8), 0);
  EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, "abc", -2, wide, 8), 0);
  EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, "abc", 3, wide, -1), 0);
  EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, "abc", 3, nullptr, 8), 0);
  EXPECT_EQ(MultiByteToWideChar(1252, 0, "abc", 3, wide, 8), 0);
  EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0x100, "abc", 3, wide, 8), 0);
  EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, nullptr, 3, bytes, 8, nullptr, nullptr), 0);
  EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, u"abc", 0, bytes, 8, nullptr, nullptr), 0);
  EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, u"abc", -2, bytes, 8, nullptr, nullptr), 0);
  EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, u"abc", 3, bytes, -1, nullptr, nullptr), 0);
  EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, u"abc", 3, nullptr, 8, nullptr, nullptr), 0);
  EXPECT_EQ(WideCharToMultiByte(1252, 0, u"abc", 3, bytes, 8, nullptr, nullptr), 0);
  EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0x400, u"abc", 3, bytes, 8, nullptr, nullptr), 0);
}

TEST(Text, LowerCaseMappingsAreUnicodesSimpleOnes) {
  struct Case {
    char16_t in;
    char16_t out;
  };
  const Case cases[] = {{u'A', u'a'},
                        {u'z', u'z'},
                        {u'\u00DC', u'\u00FC'},
                        {u'\u0130', u'i'},
                        {u'\u0391', u'\u03B1'},
                        {u'\u03A3', u'\u03C3'},
                        {u'\u03C2', u'\u03C2'},
                        {u'\u0410', u'\u0430'},
                        {u'\u1E9E', u'\u00DF'},
                        {u'\u212A', u'k'},
                        {u'\u00DF', u'\u00DF'},
                        {u'\u2160', u'\u2170'},
                        {u'1', u'1'}};
  for (const Case& c : cases) {
    WCHAR text[1] = {c.in};
    EXPECT_EQ(CharLowerBuffW(text, 1), 1u);
    EXPECT_EQ(text[0], c.out) << std::hex << static_cast<int>(c.in);
  }
}

TEST(Text, LowerCaseMatchesTheCLibraryOverTheWholePlane) {
  locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
  if (utf8 == nullptr) GTEST_SKIP() << "the C.UTF-8 locale is not installed";
  int differences = 0;
  for (char32_t unit = 0; unit < 0x10000; ++unit) {
    if (unit >= 0xD800 && unit <= 0xDFFF) continue;
    WCHAR text[1] = {static_cast<WCHAR>(unit)};
    CharLowerBuffW(text, 1);
    if (text[0] != static_cast<WCHAR>(towlower_l(static_cast<wint_t>(unit), utf8))) ++differences;
  }
  freelocale(utf8);
  EXPECT_EQ(differences, 0);
}

TEST(Text, LowerCaseLeavesSurrogatesAndCoversTheWholeLength) {
  std::u16string text = {u'A', 0xD801, 0xDC00, 0xDCC9, u'\u00C9', u'B'};  // Deseret capital long I, an escape
  std::u16string expected = {u'a', 0xD801, 0xDC00, 0xDCC9, u'\u00E9', u'b'};
  EXPECT_EQ(CharLowerBuffW(text.data(), static_cast<DWORD>(text.size())), text.size());
  EXPECT_EQ(text, expected);
  std::u16string partial = u"ABC";
  EXPECT_EQ(CharLowerBuffW(partial.data(), 2), 2u);
  EXPECT_EQ(partial, u"abC");
}

TEST(Text, UpperCaseChangesAsciiLettersOnly) {
  std::string text = "image/jpeg \xC3\xA9\xFF[`{~";
  EXPECT_EQ(CharUpperBuffA(text.data(), static_cast<DWORD>(text.size())), text.size());
  EXPECT_EQ(text, "IMAGE/JPEG \xC3\xA9\xFF[`{~");
}

TEST(Text, StringLength) {
  EXPECT_EQ(lstrlenW(nullptr), 0);
  EXPECT_EQ(lstrlenW(u""), 0);
  EXPECT_EQ(lstrlenW(u"abc\0def"), 3);
}

}  // namespace
