// Loading and saving images: statuses, the path rules, and saves that replace a file only when complete.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "platform.h"
#include "test_support.h"
#include "text.h"

namespace {

namespace fs = std::filesystem;
using testing_support::EntryNames;
using testing_support::ReadFileBytes;

constexpr CLSID kJpegClsid = {0x557CF401, 0x1A04, 0x11D3, {0x9A, 0x73, 0x00, 0x00, 0xF8, 0x1E, 0xF3, 0x2E}};
constexpr CLSID kPngClsid = {0x557CF406, 0x1A04, 0x11D3, {0x9A, 0x73, 0x00, 0x00, 0xF8, 0x1E, 0xF3, 0x2E}};

std::u16string Wide(const std::string& bytes) { return platform::BytesToWide(bytes); }

class GdipImage : public testing::Test {
 protected:
  void SetUp() override {
    if (!testing_support::OracleAvailable()) GTEST_SKIP() << "ImageMagick is not installed";
    GdiplusStartupInput input{};
    input.GdiplusVersion = 1;
    ASSERT_EQ(GdiplusStartup(&token_, &input, nullptr), Ok);
    started_ = true;
  }
  void TearDown() override {
    if (started_) GdiplusShutdown(token_);
  }

  // An image made by the oracle from `args`, written as PNG whatever `name` says.
  fs::path MakeImage(const std::string& name, const std::vector<std::string>& args) {
    fs::path path = dir_ / name;
    EXPECT_TRUE(testing_support::MakeWithOracle(args, "png:" + path.string()));
    return path;
  }

  // A PNG with a colour in every corner, so a wrong orientation or channel order shows.
  fs::path MakePng(const std::string& name, const std::string& size = "64x48") {
    return MakeImage(name, {"-size", size, "gradient:red-blue", "(", "-size", size, "gradient:lime-yellow",
                            "-rotate", "90", ")", "-resize", size + "!", "-compose", "plus", "-composite"});
  }

  // A PNG of random pixels: it compresses badly, so its pixel data spans many chunks.
  fs::path MakeNoisePng(const std::string& name) {
    return MakeImage(name, {"-size", "256x256", "xc:gray", "+noise", "Random"});
  }

  GpImage* Load(const std::string& path, Status expected = Ok) {
    GpImage* image = nullptr;
    EXPECT_EQ(GdipLoadImageFromFile(Wide(path).c_str(), &image), expected) << path;
    if (expected != Ok) {
      EXPECT_EQ(image, nullptr);
    }
    return image;
  }

  Status Save(GpImage* image, const std::string& path, const CLSID& clsid = kJpegClsid) {
    return GdipSaveImageToFile(image, Wide(path).c_str(), &clsid, nullptr);
  }

  testing_support::TempDir dir_;
  ULONG_PTR token_ = 0;
  bool started_ = false;
};

TEST_F(GdipImage, SavedJpegShowsTheSourcePixels) {
  fs::path png = MakePng("photo.png");
  GpImage* image = Load(png.string());
  ASSERT_NE(image, nullptr);
  ASSERT_EQ(Save(image, (dir_ / "photo.jpg").string()), Ok);
  ASSERT_EQ(Save(image, (dir_ / "again.jpg").string()), Ok);  // a second save decodes afresh
  EXPECT_EQ(GdipDisposeImage(image), Ok);

  auto source = testing_support::DecodeWithOracle(png);
  auto saved = testing_support::DecodeWithOracle(dir_ / "photo.jpg");
  ASSERT_TRUE(source && saved);
  EXPECT_GT(testing_support::Compare(*source, *saved).psnr, 30.0);
  std::vector<uint8_t> jpeg = ReadFileBytes(dir_ / "photo.jpg");
  ASSERT_GT(jpeg.size(), 2u);
  EXPECT_EQ(jpeg[0], 0xFF);
  EXPECT_EQ(jpeg[1], 0xD8);
  EXPECT_EQ(ReadFileBytes(dir_ / "again.jpg"), jpeg);
  EXPECT_EQ(EntryNames(dir_.path()), (std::vector<std::string>{"again.jpg", "photo.jpg", "photo.png"}));
}

TEST_F(GdipImage, LoadStatuses) {
  fs::path png = MakePng("photo.png");
  testing_support::WriteFileBytes(dir_ / "text.png",
                                  {'n', 'o', 't', ' ', 'a', 'n', ' ', 'i', 'm', 'a', 'g', 'e'});
  testing_support::WriteFileBytes(dir_ / "empty.png", {});
  std::vector<uint8_t> broken = ReadFileBytes(png);
  broken.resize(20);  // the signature and part of the header chunk
  testing_support::WriteFileBytes(dir_ / "broken.png", broken);
  fs::create_directory(dir_ / "folder.png");
  ASSERT_EQ(mkfifo((dir_ / "pipe.png").c_str(), 0600), 0);

  struct Case {
    std::string name;
    Status status;
  };
  const Case cases[] = {
      {"missing.png", FileNotFound},      {"missing/photo.png", FileNotFound},
      {"photo.png/", FileNotFound},       {"photo.png/x", FileNotFound},
      {"text.png", UnknownImageFormat},   {"empty.png", UnknownImageFormat},
      {"broken.png", UnknownImageFormat}, {"folder.png", Win32Error},
      {"pipe.png", Win32Error},
  };
  for (const Case& c : cases) Load((dir_ / c.name).string(), c.status);
  Load("", FileNotFound);

  GpImage* image = nullptr;
  EXPECT_EQ(GdipLoadImageFromFile(nullptr, &image), InvalidParameter);
  EXPECT_EQ(GdipLoadImageFromFile(Wide(png.string()).c_str(), nullptr), InvalidParameter);
}

TEST_F(GdipImage, FormatComesFromTheBytesNotTheName) {
  GpImage* image = Load(MakePng("photo.bmp").string());
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(Save(image, (dir_ / "photo.jpg").string()), Ok);
  GdipDisposeImage(image);
}

TEST_F(GdipImage, SaveStatuses) {
  GpImage* image = Load(MakePng("photo.png").string());
  ASSERT_NE(image, nullptr);
  std::u16string target = Wide((dir_ / "out.jpg").string());
  EXPECT_EQ(GdipSaveImageToFile(nullptr, target.c_str(), &kJpegClsid, nullptr), InvalidParameter);
  EXPECT_EQ(GdipSaveImageToFile(image, nullptr, &kJpegClsid, nullptr), InvalidParameter);
  EXPECT_EQ(GdipSaveImageToFile(image, target.c_str(), nullptr, nullptr), InvalidParameter);
  EXPECT_EQ(Save(image, (dir_ / "out.jpg").string(), kPngClsid), InvalidParameter);
  GUID random{};
  ASSERT_EQ(CoCreateGuid(&random), S_OK);
  EXPECT_EQ(Save(image, (dir_ / "out.jpg").string(), random), InvalidParameter);
  fs::create_directory(dir_ / "folder.jpg");
  EXPECT_EQ(Save(image, (dir_ / "folder.jpg").string()), Win32Error);
  EXPECT_EQ(Save(image, (dir_ / "missing/out.jpg").string()), FileNotFound);
  EXPECT_EQ(Save(image, (dir_ / "photo.png/out.jpg").string()), FileNotFound);
  EXPECT_EQ(Save(image, (dir_ / "out.jpg/").string()), Win32Error);
  EXPECT_EQ(Save(image, ""), FileNotFound);
  EXPECT_FALSE(fs::exists(dir_ / "out.jpg"));
  EXPECT_EQ(EntryNames(dir_.path()), (std::vector<std::string>{"folder.jpg", "photo.png"}));

  EXPECT_EQ(GdipDisposeImage(image), Ok);
  EXPECT_EQ(GdipDisposeImage(image), InvalidParameter);  // no longer an image
  EXPECT_EQ(Save(image, (dir_ / "out.jpg").string()), InvalidParameter);
  EXPECT_EQ(GdipDisposeImage(nullptr), InvalidParameter);
}

TEST_F(GdipImage, SavingOverTheOpenSourceIsASharingViolation) {
  fs::path png = MakePng("photo.png");
  std::vector<uint8_t> before = ReadFileBytes(png);
  fs::create_symlink("photo.png", dir_ / "link.jpg");
  fs::create_hard_link(png, dir_ / "hard.jpg");
  GpImage* image = Load(png.string());
  ASSERT_NE(image, nullptr);
  for (const char* name : {"photo.png", "PHOTO.PNG", "link.jpg", "hard.jpg"})
    EXPECT_EQ(Save(image, (dir_ / name).string()), Win32Error) << name;
  EXPECT_EQ(ReadFileBytes(png), before);
  EXPECT_TRUE(fs::is_symlink(dir_ / "link.jpg"));
  EXPECT_EQ(EntryNames(dir_.path()), (std::vector<std::string>{"hard.jpg", "link.jpg", "photo.png"}));
  GdipDisposeImage(image);
}

TEST_F(GdipImage, FailedSaveLeavesTheDestinationAsItWas) {
  // A PNG whose header is whole but whose pixel data stops half way.
  fs::path png = MakeNoisePng("full.png");
  std::vector<uint8_t> bytes = ReadFileBytes(png);
  bytes.resize(bytes.size() / 2);
  testing_support::WriteFileBytes(dir_ / "cut.png", bytes);
  fs::remove(png);
  const std::vector<uint8_t> old = {'o', 'l', 'd', ' ', 'j', 'p', 'e', 'g'};
  testing_support::WriteFileBytes(dir_ / "cut.jpg", old);

  GpImage* image = Load((dir_ / "cut.png").string());
  ASSERT_NE(image, nullptr);
  Status status = Save(image, (dir_ / "cut.jpg").string());
  EXPECT_NE(status, Ok);
  EXPECT_EQ(status, UnknownImageFormat);
  EXPECT_EQ(Save(image, (dir_ / "new.jpg").string()), UnknownImageFormat);
  GdipDisposeImage(image);
  EXPECT_EQ(ReadFileBytes(dir_ / "cut.jpg"), old);
  EXPECT_EQ(EntryNames(dir_.path()), (std::vector<std::string>{"cut.jpg", "cut.png"}));
}

TEST_F(GdipImage, FailedWriteLeavesTheDestinationAsItWas) {
  fs::path png = MakeNoisePng("noise.png");
  const std::vector<uint8_t> old = {'o', 'l', 'd'};
  testing_support::WriteFileBytes(dir_ / "noise.jpg", old);
  std::string source = png.string();
  std::string target = (dir_ / "noise.jpg").string();
  std::fflush(nullptr);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Files may not grow past 512 bytes, so the JPEG cannot be written whole.
    signal(SIGXFSZ, SIG_IGN);
    rlimit limit{512, 512};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(100);
    GpImage* image = nullptr;
    if (GdipLoadImageFromFile(Wide(source).c_str(), &image) != Ok) _exit(101);
    Status status = GdipSaveImageToFile(image, Wide(target).c_str(), &kJpegClsid, nullptr);
    _exit(static_cast<int>(status));
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), Win32Error);
  EXPECT_EQ(ReadFileBytes(dir_ / "noise.jpg"), old);
  EXPECT_EQ(EntryNames(dir_.path()), (std::vector<std::string>{"noise.jpg", "noise.png"}));
}

TEST_F(GdipImage, LinkAtTheDestinationIsReplacedNotFollowed) {
  GpImage* image = Load(MakePng("photo.png").string());
  ASSERT_NE(image, nullptr);
  const std::vector<uint8_t> old = {'k', 'e', 'e', 'p'};
  testing_support::WriteFileBytes(dir_ / "real.jpg", old);
  fs::create_symlink("real.jpg", dir_ / "photo.jpg");
  fs::create_symlink("nowhere.jpg", dir_ / "dangling.jpg");
  EXPECT_EQ(Save(image, (dir_ / "photo.jpg").string()), Ok);
  EXPECT_EQ(Save(image, (dir_ / "dangling.jpg").string()), Ok);
  GdipDisposeImage(image);
  for (const char* name : {"photo.jpg", "dangling.jpg"}) {
    EXPECT_FALSE(fs::is_symlink(dir_ / name)) << name;
    EXPECT_TRUE(fs::is_regular_file(dir_ / name)) << name;
    EXPECT_EQ(ReadFileBytes(dir_ / name)[0], 0xFF) << name;
  }
  EXPECT_EQ(ReadFileBytes(dir_ / "real.jpg"), old);
  EXPECT_FALSE(fs::exists(dir_ / "nowhere.jpg"));
}

TEST_F(GdipImage, NewFilesFollowTheUmaskReplacedFilesKeepTheirMode) {
  GpImage* image = Load(MakePng("photo.png").string());
  ASSERT_NE(image, nullptr);
  for (mode_t mask : {mode_t{022}, mode_t{077}, mode_t{0}, mode_t{027}}) {
    std::string name = "new" + std::to_string(mask) + ".jpg";
    mode_t previous = umask(mask);
    Status status = Save(image, (dir_ / name).string());
    umask(previous);
    ASSERT_EQ(status, Ok);
    struct stat info {};
    ASSERT_EQ(stat((dir_ / name).c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0666 & ~mask) << name;
  }
  testing_support::WriteFileBytes(dir_ / "kept.jpg", {'x'});
  ASSERT_EQ(chmod((dir_ / "kept.jpg").c_str(), 0604), 0);
  ASSERT_EQ(Save(image, (dir_ / "kept.jpg").string()), Ok);
  struct stat info {};
  ASSERT_EQ(stat((dir_ / "kept.jpg").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0604u);
  EXPECT_GT(info.st_size, 1);
  GdipDisposeImage(image);
}

TEST_F(GdipImage, FileThatMayNotBeWrittenIsNotReplaced) {
  GpImage* image = Load(MakePng("photo.png").string());
  ASSERT_NE(image, nullptr);
  testing_support::WriteFileBytes(dir_ / "locked.jpg", {'x'});
  ASSERT_EQ(chmod((dir_ / "locked.jpg").c_str(), 0444), 0);
  if (geteuid() == 0) {
    // Permissions do not bind the superuser, so the save runs in a child that has become an ordinary user.
    constexpr uid_t kNobody = 65534;
    ASSERT_EQ(chown(dir_.path().c_str(), kNobody, kNobody), 0);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
          if (setgid(kNobody) != 0 || setuid(kNobody) != 0) std::_Exit(2);
          std::_Exit(Save(image, (dir_ / "locked.jpg").string()) == AccessDenied ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
  } else {
    EXPECT_EQ(Save(image, (dir_ / "locked.jpg").string()), AccessDenied);
  }
  EXPECT_EQ(ReadFileBytes(dir_ / "locked.jpg"), std::vector<uint8_t>{'x'});
  GdipDisposeImage(image);
}

TEST_F(GdipImage, LowerCasedPathsReachMixedCaseFiles) {
  fs::create_directory(dir_ / "Photos");
  MakePng("Photos/Beach.PNG");
  MakePng("Photos/Dune.PNG");
  testing_support::WriteFileBytes(dir_ / "Photos/DUNE.JPG", {'o', 'l', 'd'});
  for (const char* stem : {"beach", "dune"}) {
    GpImage* image = Load((dir_ / "photos" / (std::string(stem) + ".png")).string());
    ASSERT_NE(image, nullptr) << stem;
    EXPECT_EQ(Save(image, (dir_ / "photos" / (std::string(stem) + ".jpg")).string()), Ok) << stem;
    GdipDisposeImage(image);
  }
  EXPECT_EQ(EntryNames(dir_ / "Photos"),
            (std::vector<std::string>{"Beach.PNG", "DUNE.JPG", "Dune.PNG", "beach.jpg"}));
  EXPECT_EQ(ReadFileBytes(dir_ / "Photos/DUNE.JPG")[0], 0xFF);
}

TEST_F(GdipImage, NamesThatAreNotUtf8KeepTheirBytes) {
  MakePng("Caf\xE9.PNG");
  GpImage* image = Load((dir_ / "caf\xE9.png").string());
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(Save(image, (dir_ / "caf\xE9\xFF.jpg").string()), Ok);
  GdipDisposeImage(image);
  EXPECT_EQ(EntryNames(dir_.path()), (std::vector<std::string>{"Caf\xE9.PNG", "caf\xE9\xFF.jpg"}));
}

// Peak memory of a child that loads and saves `png`, in kilobytes; 0 when the save failed.
uint64_t PeakKilobytesOfSave(const fs::path& png, const fs::path& jpeg) {
  testing_support::ChildCost cost = testing_support::MeasureInChild([&] {
    GpImage* image = nullptr;
    if (GdipLoadImageFromFile(Wide(png.string()).c_str(), &image) != Ok) return false;
    return GdipSaveImageToFile(image, Wide(jpeg.string()).c_str(), &kJpegClsid, nullptr) == Ok;
  });
  return cost.ok ? cost.peakKiB : 0;
}

TEST_F(GdipImage, PeakMemoryDoesNotGrowWithHeight) {
  fs::path shortPng = MakeImage("short.png", {"-size", "1024x256", "gradient:red-blue"});
  fs::path tallPng = MakeImage("tall.png", {"-size", "1024x16000", "gradient:red-blue"});  // 47 MiB as RGB
  int64_t shortPeak = int64_t(PeakKilobytesOfSave(shortPng, dir_ / "short.jpg"));
  int64_t tallPeak = int64_t(PeakKilobytesOfSave(tallPng, dir_ / "tall.jpg"));
  ASSERT_GT(shortPeak, 0);
  ASSERT_GT(tallPeak, 0);
  RecordProperty("short_peak_kib", std::to_string(shortPeak));
  RecordProperty("tall_peak_kib", std::to_string(tallPeak));
  // The encoder holds the Huffman symbols until the picture's tables are fitted: about one and a half times
  // the finished scan, which grows with the picture, the rows' memory does not.
  long held = long(2 * fs::file_size(dir_ / "tall.jpg") / 1024);
  if (testing_support::kUnderAddressSanitizer)
    GTEST_SKIP() << "the sanitizer's shadow and quarantine count too";
  EXPECT_LT(tallPeak - shortPeak, 8 * 1024 + held)
      << "short " << shortPeak << " KiB, tall " << tallPeak << " KiB";
}

}  // namespace
