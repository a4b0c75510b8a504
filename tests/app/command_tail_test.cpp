// The command tail as cut from a command line.
#include "command_tail.h"

#include <gtest/gtest.h>

#include <string>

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
