// The conversion flow against the recording fake: order of calls, statuses looked at, release order.
#include "convert_to_jpeg.h"

#include <gtest/gtest.h>

#include "clsid_text.h"
#include "fake_platform.h"

namespace {

class ConvertToJpegTest : public testing::Test {
 protected:
  void SetUp() override { fake::Reset(); }
  int Convert() { return ConvertToJpeg("c:\\photos\\beach.png", "c:\\photos\\beach.jpg", nullptr, 0); }
};

TEST_F(ConvertToJpegTest, RunsEveryStepInOrder) {
  EXPECT_EQ(Convert(), 1);
  EXPECT_EQ(fake::CallLog(),
            "GdiplusStartup GetDlgItem GdipLoadImageFromFile GdipCreateFromHDC GdipDrawImage "
            "GdipGetImageEncodersSize GlobalAlloc GdipGetImageEncoders GlobalFree GdipSaveImageToFile "
            "GdipDisposeImage GdiplusShutdown");
  EXPECT_EQ(fake::recording().loadedPath, u"c:\\photos\\beach.png");
  EXPECT_EQ(fake::recording().savedPath, u"c:\\photos\\beach.jpg");
  EXPECT_EQ(fake::recording().savedImage, fake::LoadedImage());
  EXPECT_EQ(fake::recording().savedEncoder, fake::JpegEncoder().clsid);
  EXPECT_EQ(fake::recording().liveGlobalBlocks, 0);
}

TEST_F(ConvertToJpegTest, ReleasesImageThenGraphicsThenTheLibrary) {
  fake::script().createGraphicsSucceeds = true;
  EXPECT_EQ(Convert(), 1);
  EXPECT_TRUE(
      fake::CallLog().ends_with("GdipSaveImageToFile GdipDisposeImage GdipDeleteGraphics GdiplusShutdown"))
      << fake::CallLog();
}

TEST_F(ConvertToJpegTest, LibraryThatCannotStartStopsEverything) {
  fake::script().startupStatus = GenericError;
  EXPECT_EQ(Convert(), 0);
  EXPECT_EQ(fake::CallLog(), "GdiplusStartup");
}

TEST_F(ConvertToJpegTest, UnloadableSourceStillTriesTheSaveWithNoImage) {
  fake::script().loadSucceeds = false;
  EXPECT_EQ(Convert(), 0);
  EXPECT_EQ(fake::recording().savedImage, nullptr);
  EXPECT_EQ(fake::CallLog().find("GdipDisposeImage"), std::string::npos);
  EXPECT_TRUE(fake::CallLog().ends_with("GdipSaveImageToFile GdiplusShutdown")) << fake::CallLog();
}

TEST_F(ConvertToJpegTest, FailedSaveReportsNothingWritten) {
  for (Status status : {Win32Error, GenericError, AccessDenied, UnknownImageFormat}) {
    fake::Reset();
    fake::script().saveStatus = status;
    EXPECT_EQ(Convert(), 0) << status;
    EXPECT_TRUE(fake::CallLog().ends_with("GdipSaveImageToFile GdipDisposeImage GdiplusShutdown"));
  }
}

TEST_F(ConvertToJpegTest, NoEncoderSavesWithAFreshRandomIdentifier) {
  fake::script().encoders = {{fake::SampleClsid(1), u"image/png"}};
  ConvertToJpeg("a.png", "a.jpg", nullptr, 0);
  ConvertToJpeg("a.png", "a.jpg", nullptr, 0);
  const auto& guids = fake::recording().madeGuids;
  ASSERT_EQ(guids.size(), 2u);
  EXPECT_FALSE(guids[0] == guids[1]);
  EXPECT_EQ(fake::recording().savedEncoder, guids[1]);
}

TEST_F(ConvertToJpegTest, EmptyPathsAreHandedOverAsEmptyStrings) {
  ConvertToJpeg("", "", nullptr, 0);
  EXPECT_EQ(fake::recording().loadedPath, u"");
  EXPECT_EQ(fake::recording().savedPath, u"");
}

}  // namespace
