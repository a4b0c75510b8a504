// The conversions between UTF-16 and byte text on the thread's code page.
#include "text_convert.h"

#include <gtest/gtest.h>

#include "fake_platform.h"
#include "thread_state.h"

namespace {

class TextConvertTest : public testing::Test {
 protected:
  void SetUp() override { fake::Reset(); }
  void TearDown() override { ReleaseThreadState(); }
};

struct RoundTrip {
  std::u16string wide;
  std::string bytes;
};

TEST_F(TextConvertTest, ConvertsBothWaysWithAndWithoutThreadState) {
  const RoundTrip cases[] = {
      {u"c:\\photos\\beach.png", "c:\\photos\\beach.png"},
      {u"\u00fcberblick \u6f22\u5b57.png",
       "\xc3\xbc"
       "berblick \xe6\xbc\xa2\xe5\xad\x97.png"},
      {u"\U0001F600.png", "\xf0\x9f\x98\x80.png"},
      // A byte that is not UTF-8 travels as an escaped code unit and comes back as itself.
      {u"caf\xdce9.png", "caf\xe9.png"},
      // Zero code units inside the given length are converted like any other.
      {std::u16string(u"a\0b", 3), std::string("a\0b", 3)},
  };
  for (bool withState : {false, true}) {
    if (withState) {
      ASSERT_TRUE(CreateThreadState());
    }
    for (const RoundTrip& c : cases) {
      EXPECT_EQ(WideToAnsi(c.wide.data(), static_cast<int>(c.wide.size())), c.bytes) << c.bytes;
      EXPECT_EQ(AnsiToWide(c.bytes), c.wide) << c.bytes;
    }
  }
}

TEST_F(TextConvertTest, NothingToConvertGivesEmptyText) {
  EXPECT_EQ(WideToAnsi(nullptr, 4), "");
  EXPECT_EQ(WideToAnsi(u"abc", 0), "");
  EXPECT_EQ(WideToAnsi(u"abc", -1), "");
  EXPECT_EQ(AnsiToWide(""), u"");
  EXPECT_EQ(AnsiToWide("").c_str()[0], u'\0');
  // The given length is taken, not the terminator: part of a text converts alone.
  EXPECT_EQ(WideToAnsi(u"abcdef", 2), "ab");
}

TEST_F(TextConvertTest, NoMemoryGivesEmptyText) {
  const std::u16string wide = u"a path long enough to be allocated.png";
  const std::string bytes(wide.begin(), wide.end());
  std::string narrow = "not run";
  std::u16string widened = u"not run";
  EXPECT_TRUE(testing_support::WatchAllocations(1, [&] {
                narrow = WideToAnsi(wide.data(), static_cast<int>(wide.size()));
              }).failed);
  EXPECT_TRUE(testing_support::WatchAllocations(1, [&] { widened = AnsiToWide(bytes); }).failed);
  EXPECT_EQ(narrow, "");
  EXPECT_EQ(widened, u"");
}

TEST_F(TextConvertTest, OnlyTextThatComesBackUnchangedConvertsExactly) {
  struct Case {
    std::u16string wide;
    const char* bytes;  // null: refused
  };
  const Case cases[] = {
      {u"c:\\photos\\beach.png", "c:\\photos\\beach.png"},
      {u"m\u0101ori \u6f22\u5b57 \U0001F600.png",
       "m\xc4\x81ori \xe6\xbc\xa2\xe5\xad\x97 \xf0\x9f\x98\x80.png"},
      {u"caf\xdce9.png", "caf\xe9.png"},
      // A lone surrogate that carries no byte has no form here: the replacement character would stand in for
      // it.
      {u"a\xd800.png", nullptr},
      // Two escaped bytes that together spell a character would come back as that character.
      {u"caf\xdcc3\xdca9.png", nullptr},
      {u"", nullptr},
  };
  for (const Case& c : cases) {
    std::string bytes = "left over";
    bool exact = WideToAnsiExactly(c.wide.data(), static_cast<int>(c.wide.size()), bytes);
    EXPECT_EQ(exact, c.bytes != nullptr) << c.bytes;
    EXPECT_EQ(bytes, c.bytes != nullptr ? c.bytes : "");
  }
  const std::u16string wide = u"a path long enough to be allocated.png";
  std::string bytes;
  EXPECT_TRUE(testing_support::WatchAllocations(2, [&] {
                EXPECT_FALSE(WideToAnsiExactly(wide.data(), static_cast<int>(wide.size()), bytes));
              }).failed);
  EXPECT_EQ(bytes, "");
}

}  // namespace
