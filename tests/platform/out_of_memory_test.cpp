// Running out of memory anywhere in a start, load, save, dispose and shutdown through the real layer: every
// allocation in turn fails, and each time the calls answer with a status, release what they took and leave no
// file but a whole JPEG.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "allocation_watch.h"
#include "platform.h"
#include "test_support.h"
#include "text.h"

namespace {

namespace fs = std::filesystem;

constexpr CLSID kJpegClsid = {0x557CF401, 0x1A04, 0x11D3, {0x9A, 0x73, 0x00, 0x00, 0xF8, 0x1E, 0xF3, 0x2E}};
// Far more than any of these conversions makes; a sweep that gets here has stopped making progress.
constexpr int kMostAllocations = 20000;

struct Statuses {
  Status startup = GenericError;
  Status load = GenericError;
  Status save = GenericError;
};

Statuses LoadAndSave(const std::u16string& source, const std::u16string& destination) {
  Statuses run;
  ULONG_PTR token = 0;
  GdiplusStartupInput input{};
  input.GdiplusVersion = 1;
  run.startup = GdiplusStartup(&token, &input, nullptr);
  if (run.startup != Ok) return run;
  GpImage* image = nullptr;
  run.load = GdipLoadImageFromFile(source.c_str(), &image);
  if (run.load == Ok) {
    run.save = GdipSaveImageToFile(image, destination.c_str(), &kJpegClsid, nullptr);
    GdipDisposeImage(image);
  }
  GdiplusShutdown(token);
  return run;
}

class OutOfMemoryTest : public testing::TestWithParam<const char*> {};

TEST_P(OutOfMemoryTest, EveryFailedAllocationGivesAStatusAndLeavesNothingBehind) {
  if (!testing_support::OracleAvailable()) GTEST_SKIP() << "ImageMagick is not installed";
  testing_support::TempDir dir;
  std::string coder = GetParam();
  fs::path sourcePath = dir / ("source." + coder);
  ASSERT_TRUE(testing_support::MakeWithOracle({"-size", "24x16", "gradient:red-blue"},
                                              coder + ":" + sourcePath.string()));
  std::u16string source = platform::BytesToWide(sourcePath.string());
  std::u16string destination = platform::BytesToWide((dir / "out.jpg").string());

  // A first whole run outside the watch, so what a library sets up once per process is not counted as kept.
  ASSERT_EQ(LoadAndSave(source, destination).save, Ok);
  fs::remove(dir / "out.jpg");

  int failAt = 1;
  for (; failAt < kMostAllocations; ++failAt) {
    Statuses run;
    testing_support::AllocationReport report =
        testing_support::WatchAllocations(failAt, [&] { run = LoadAndSave(source, destination); });
    SCOPED_TRACE("allocation " + std::to_string(failAt) + " failed");
    for (Status status : {run.startup, run.load, run.save}) {
      EXPECT_TRUE(status == Ok || status == OutOfMemory || status == GenericError ||
                  status == UnknownImageFormat || status == Win32Error)
          << status;
    }
    EXPECT_EQ(report.live, 0) << "blocks were not released";
    bool written = fs::exists(dir / "out.jpg");
    EXPECT_EQ(written, run.save == Ok);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), written ? 2 : 1);
    if (written) {
      EXPECT_GT(fs::file_size(dir / "out.jpg"), 100u);
      fs::remove(dir / "out.jpg");
    }
    if (!report.failed) {
      EXPECT_EQ(run.save, Ok) << "with memory enough the save succeeds";
      break;
    }
  }
  EXPECT_LT(failAt, kMostAllocations);
  RecordProperty("allocations", failAt - 1);
}

// HEIF is not among them yet: its HEVC decoder allocates on worker threads of its own, where a failure ends
// the process, and a failed allocation while opening leaves a block behind.
INSTANTIATE_TEST_SUITE_P(Formats, OutOfMemoryTest,
                         testing::Values("png", "jpeg", "bmp", "gif", "tiff", "webp", "ico"),
                         [](const testing::TestParamInfo<const char*>& info) { return info.param; });

}  // namespace
