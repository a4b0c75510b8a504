// The command tail as cut from a command line.
#include "command_tail.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct TailCase {
  const char16_t* commandLine;
  const char16_t* tail;
};

class CommandTailTest : public testing::TestWithParam<TailCase> {};

TEST_P(CommandTailTest, CutsTheTailAfterTheProgramName) {
  std::u16string commandLine = GetParam().commandLine;
  const WCHAR* tail = GetCommandTail(commandLine.c_str());
  EXPECT_EQ(std::u16string(tail), GetParam().tail);
  // The tail is a suffix of the command line, never a copy or a read past its end.
  EXPECT_GE(tail, commandLine.c_str());
  EXPECT_LE(tail, commandLine.c_str() + commandLine.size());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CommandTailTest,
    testing::Values(
        TailCase{u"prog.exe c:\\photos\\beach.png", u"c:\\photos\\beach.png"},
        TailCase{u"\"C:\\Program Files\\Tools\\prog.exe\" C:\\Photos\\Beach.PNG", u"C:\\Photos\\Beach.PNG"},
        TailCase{u"prog.exe \"c:\\a b\\x.png\"", u"\"c:\\a b\\x.png\""},
        TailCase{u"prog.exe c:\\a b\\x.png", u"c:\\a b\\x.png"}, TailCase{u"prog.exe   x.png  ", u"x.png  "},
        TailCase{u"prog.exe", u""}, TailCase{u"prog.exe    ", u""}, TailCase{u"\"C:\\Tools\\prog.exe\"", u""},
        TailCase{u"\"C:\\Tools\\prog.exe\"   ", u""}, TailCase{u"\"C:\\Tools\\prog.exe\"x.png", u"x.png"},
        TailCase{u"prog.exe\tx.png", u"\tx.png"}, TailCase{u"prog.exe \tx.png", u"\tx.png"},
        TailCase{u"   x.png", u"x.png"}, TailCase{u"", u""}, TailCase{u"\"C:\\Tools\\prog.exe", u""},
        TailCase{u"\"\" x.png", u"x.png"}, TailCase{u"pr\"og.exe x.png", u"x.png"},
        TailCase{u"pr\u00f6g\u4e00.exe x.png", u"x.png"}, TailCase{u"prog.exe\x01x.png", u"\x01x.png"}));

}  // namespace

// A tail read as the list of files the system's shell writes: every path it names, or none at all.
struct ListCase {
  const char16_t* tail;
  std::vector<std::u16string> paths;  // empty: the tail is no list
};

class PathListTest : public testing::TestWithParam<ListCase> {};

TEST_P(PathListTest, SplitsTheTailIntoPaths) {
  std::vector<std::u16string> paths = {u"left over"};
  bool isList = SplitPathList(GetParam().tail, paths);
  EXPECT_EQ(isList, !GetParam().paths.empty());
  EXPECT_EQ(paths, GetParam().paths);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PathListTest,
    testing::Values(ListCase{u"\"C:\\Users\\me\\Pictures\\beach.png\"",
                             {u"C:\\Users\\me\\Pictures\\beach.png"}},
                    ListCase{u"\"C:\\t\\a b.png\" C:\\t\\c.png \"C:\\t\\d e.gif\"",
                             {u"C:\\t\\a b.png", u"C:\\t\\c.png", u"C:\\t\\d e.gif"}},
                    ListCase{u"\"a.png\" \"b  c.png\"", {u"a.png", u"b  c.png"}},
                    ListCase{u"a.png   b.png  ", {u"a.png", u"b.png"}}, ListCase{u"  \"a.png\"", {u"a.png"}},
                    // Only the blank separates: a tab, and every other code unit, belongs to its path.
                    ListCase{u"a\tb.png \"\u6f22 \u5b57.png\"", {u"a\tb.png", u"\u6f22 \u5b57.png"}},
                    ListCase{u"\"C:\\t\\a b.png", {}}, ListCase{u"a.png \"", {}}, ListCase{u"\"\"", {}},
                    ListCase{u"a.png \"\" b.png", {}}, ListCase{u"\"a.png\"\"b.png\"", {}},
                    ListCase{u"\"a.png\"b.png", {}}, ListCase{u"a\"b c\".png", {}},
                    ListCase{u"say \"hi\".png", {}}, ListCase{u"   ", {}}, ListCase{u"", {}}));
