// The main routine and the entry routine against the recording fake.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "command_tail.h"
#include "fake_platform.h"
#include "platform.h"
#include "program_main.h"

namespace {

class ProgramMainTest : public testing::Test {
 protected:
  void SetUp() override { fake::Reset(); }
  int RunWithTail(const char16_t* tail) {
    tail_ = tail;
    KeepCommandTail(tail_.c_str());
    return ProgramMain();
  }
  std::u16string tail_;
};

TEST_F(ProgramMainTest, EmptyTailDoesNothing) {
  EXPECT_EQ(RunWithTail(u""), 0);
  EXPECT_EQ(fake::CallLog(), "");
}

TEST_F(ProgramMainTest, WrittenJpegGivesZero) {
  EXPECT_EQ(RunWithTail(u"C:\\Photos\\Beach.PNG"), 0);
  EXPECT_EQ(fake::recording().loadedPath, u"c:\\photos\\beach.png");
  EXPECT_EQ(fake::recording().savedPath, u"c:\\photos\\beach.jpg");
}

TEST_F(ProgramMainTest, NoJpegWrittenGivesOne) {
  fake::script().saveStatus = Win32Error;
  EXPECT_EQ(RunWithTail(u"photo.jpg"), 1);
  EXPECT_EQ(fake::recording().loadedPath, u"photo.jpg");
  EXPECT_EQ(fake::recording().savedPath, u"photo.jpg");

  fake::Reset();
  fake::script().startupStatus = GenericError;
  EXPECT_EQ(RunWithTail(u"a.png"), 1);
}

struct LowerCaseCase {
  const char16_t* tail;
  const char16_t* source;
  const char16_t* destination;
};

class SourcePathTest : public ProgramMainTest, public testing::WithParamInterface<LowerCaseCase> {};

TEST_P(SourcePathTest, LowerCasesTheTailBeforeNaming) {
  RunWithTail(GetParam().tail);
  EXPECT_EQ(fake::recording().loadedPath, GetParam().source);
  EXPECT_EQ(fake::recording().savedPath, GetParam().destination);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SourcePathTest,
    testing::Values(LowerCaseCase{u"Photos/Beach.PNG", u"photos/beach.png", u"photos/beach.jpg"},
                    LowerCaseCase{u"C:\\Bilder\\\u00dcberblick.png", u"c:\\bilder\\\u00fcberblick.png",
                                  u"c:\\bilder\\\u00fcberblick.jpg"},
                    LowerCaseCase{u"\u6f22\u5b57.PNG", u"\u6f22\u5b57.png", u"\u6f22\u5b57.jpg"},
                    // A quoted path is the shell's: the quotes are no part of it.
                    LowerCaseCase{u"\"C:\\A B\\X.png\"", u"c:\\a b\\x.png", u"c:\\a b\\x.jpg"},
                    LowerCaseCase{u"\tX.PNG", u"\tx.png", u"\tx.jpg"},
                    // Each UTF-16 unit is lowered alone, so a capital written as two (Deseret) stays.
                    LowerCaseCase{u"\U00010400.PNG", u"\U00010400.png", u"\U00010400.jpg"},
                    // A byte that is not UTF-8 travels as an escaped code unit and must come back unchanged.
                    LowerCaseCase{u"Bad\xdcff.PNG", u"bad\xdcff.png", u"bad\xdcff.jpg"}));

// How a tail becomes conversions: one path, or the shell's list of files, each converted alone.
struct ListCase {
  const char* name;
  const char16_t* tail;
  std::set<std::u16string> existingFiles;
  std::set<std::u16string> failingSaves;
  int exitCode;
  std::vector<std::u16string> loaded;  // the sources converted, in order
  bool asksForTheWholeTail;            // whether the whole tail was looked up first
};

class TailOfPathsTest : public ProgramMainTest, public testing::WithParamInterface<ListCase> {};

TEST_P(TailOfPathsTest, ConvertsEachPathInTurn) {
  const ListCase& c = GetParam();
  fake::script().existingFiles = c.existingFiles;
  fake::script().failingSaves = c.failingSaves;
  EXPECT_EQ(RunWithTail(c.tail), c.exitCode);
  const fake::Recording& recording = fake::recording();
  EXPECT_EQ(recording.loadedPaths, c.loaded);
  std::vector<std::u16string> saved;
  for (const std::u16string& source : c.loaded)
    saved.push_back(source.substr(0, source.rfind(u'.')) + u".jpg");
  EXPECT_EQ(recording.savedPaths, saved);
  EXPECT_EQ(recording.startups, static_cast<int>(c.loaded.size()));
  EXPECT_EQ(recording.shutdowns, recording.startups);
  std::vector<std::u16string> asked;
  if (c.asksForTheWholeTail) {
    std::u16string lowered = c.tail;
    CharLowerBuffW(lowered.data(), static_cast<DWORD>(lowered.size()));
    asked.push_back(lowered);
  }
  EXPECT_EQ(recording.attributeQueries, asked);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TailOfPathsTest,
    testing::Values(
        ListCase{"OpenWith",
                 u"\"C:\\Users\\me\\Pictures\\Beach.PNG\"",
                 {},
                 {},
                 0,
                 {u"c:\\users\\me\\pictures\\beach.png"},
                 true},
        ListCase{"SeveralDropped",
                 u"\"C:\\t\\a b.png\" C:\\t\\c.png \"C:\\t\\d e.gif\"",
                 {},
                 {},
                 0,
                 {u"c:\\t\\a b.png", u"c:\\t\\c.png", u"c:\\t\\d e.gif"},
                 true},
        // One that fails leaves the others to be converted, and the exit code says that one failed.
        ListCase{"OneFails",
                 u"\"C:\\t\\a b.png\" C:\\t\\c.png \"C:\\t\\d e.gif\"",
                 {},
                 {u"c:\\t\\c.jpg"},
                 1,
                 {u"c:\\t\\a b.png", u"c:\\t\\c.png", u"c:\\t\\d e.gif"},
                 true},
        // A tail that names a file as it stands is that one file, quotes and all.
        ListCase{
            "WholeTailNamesAFile", u"Say \"Hi\".PNG", {u"say \"hi\".png"}, {}, 0, {u"say \"hi\".png"}, true},
        ListCase{"WholeQuotedTailNamesAFile",
                 u"\"a b.png\" c.png",
                 {u"\"a b.png\" c.png"},
                 {},
                 0,
                 {u"\"a b.png\" c.png"},
                 true},
        ListCase{"NoFileAndNoList", u"Say \"Hi\".PNG", {}, {}, 1, {}, true},
        ListCase{"LeftOpen", u"\"C:\\t\\a b.png", {}, {}, 1, {}, true},
        ListCase{"EmptyPair", u"\"\"", {}, {}, 1, {}, true},
        ListCase{"EmptyPairAmongPaths", u"a.png \"\" b.png", {}, {}, 1, {}, true},
        // Without a quote the tail is one path, blanks and all, and nothing is looked up first.
        ListCase{"Blanks", u"My Holiday.PNG", {}, {}, 0, {u"my holiday.png"}, false},
        // A path the code page cannot hold exactly is never converted; the rest of a list still is.
        ListCase{"Unconvertible", u"a\xd800.png", {}, {}, 1, {}, false},
        ListCase{"UnconvertibleInAList",
                 u"\"a b.png\" c\xd800.png d.png",
                 {},
                 {},
                 1,
                 {u"a b.png", u"d.png"},
                 false}),
    [](const testing::TestParamInfo<ListCase>& info) { return info.param.name; });

TEST_F(ProgramMainTest, CallsTheConversionOnceWithoutPreview) {
  RunWithTail(u"a.png");
  EXPECT_EQ(fake::recording().startups, 1);
  EXPECT_EQ(fake::recording().shutdowns, 1);
}

// The entry routine ends the process; the fake prints its call log on the way out.
class EntryTest : public testing::Test {
 protected:
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    fake::Reset();
  }
};

TEST_F(EntryTest, RefusesPlatformsOutsideTheNtFamily) {
  for (DWORD platformId : {0u, 1u, 3u}) {
    fake::Reset();
    fake::script().platformId = platformId;
    EXPECT_EXIT({ ProgramEntry(); }, testing::ExitedWithCode(255),
                "^calls: GetVersionExA MessageBoxA ExitProcess\n"
                "message: Win98 No Support \\(owner none, caption default, style 0x12000\\)\n$");
  }
}

TEST_F(EntryTest, RunsTheMainRoutineInsideTheWholeFrame) {
  struct Case {
    const char16_t* commandLine;
    Status saveStatus;
    int exitCode;
    const char* calls;
  };
  const char* kConversion =
      "^calls: GetVersionExA GetCommandLineW TlsAlloc GlobalAlloc TlsSetValue CoInitialize GdiplusStartup "
      ".* GdipSaveImageToFile .* GdiplusShutdown GlobalFree TlsFree CoUninitialize ExitProcess\n$";
  const Case cases[] = {
      {u"tojpeg   ", Ok, 0,
       "^calls: GetVersionExA GetCommandLineW TlsAlloc GlobalAlloc TlsSetValue CoInitialize GlobalFree "
       "TlsFree CoUninitialize ExitProcess\n$"},
      {u"tojpeg photo.png", Ok, 0, kConversion},
      {u"tojpeg photo.png", AccessDenied, 1, kConversion},
  };
  for (const Case& c : cases) {
    fake::Reset();
    fake::script().commandLine = c.commandLine;
    fake::script().saveStatus = c.saveStatus;
    EXPECT_EXIT(ProgramEntry(), testing::ExitedWithCode(c.exitCode), c.calls);
  }
}

TEST_F(EntryTest, NoThreadStateEndsWith255AndShowsNothing) {
  fake::script().commandLine = u"tojpeg photo.png";
  fake::script().tlsAllocFails = true;
  EXPECT_EXIT(ProgramEntry(), testing::ExitedWithCode(255),
              "^calls: GetVersionExA GetCommandLineW TlsAlloc ExitProcess\n$");
  fake::script().tlsAllocFails = false;
  fake::script().failGlobalAllocCall = 1;
  EXPECT_EXIT(ProgramEntry(), testing::ExitedWithCode(255),
              "^calls: GetVersionExA GetCommandLineW TlsAlloc GlobalAlloc TlsFree ExitProcess\n$");
}

TEST_F(EntryTest, RefusedEncoderBufferReleaseEndsAtOnceWith255) {
  fake::script().commandLine = u"tojpeg photo.png";
  fake::script().failGlobalFreeCall = 1;  // the first block freed is the encoder buffer
  EXPECT_EXIT(ProgramEntry(), testing::ExitedWithCode(255), "GdipGetImageEncoders GlobalFree ExitProcess\n$");
}

}  // namespace
