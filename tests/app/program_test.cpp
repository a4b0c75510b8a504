// The main routine and the entry routine against the recording fake.
#include <gtest/gtest.h>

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
                    LowerCaseCase{u"\"C:\\A B\\X.png\"", u"\"c:\\a b\\x.png\"", u"\"c:\\a b\\x.jpg"},
                    LowerCaseCase{u"\tX.PNG", u"\tx.png", u"\tx.jpg"},
                    // Each UTF-16 unit is lowered alone, so a capital written as two (Deseret) stays.
                    LowerCaseCase{u"\U00010400.PNG", u"\U00010400.png", u"\U00010400.jpg"},
                    // A byte that is not UTF-8 travels as an escaped code unit and must come back unchanged.
                    LowerCaseCase{u"Bad\xdcff.PNG", u"bad\xdcff.png", u"bad\xdcff.jpg"}));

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
