// The decoder modules as an installation has them: found beside the executable in the installed
// layout, and a clean refusal of their formats, with the rest still converting, when one is missing or
// broken.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "e2e_support.h"

namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;

// kStripped: installed, then stripped of their symbols, as the package's build does.
enum class Modules { kNone, kInstalled, kStripped, kBroken };

struct ModuleCase {
  const char* name;
  Modules modules;
  const char* fixture;  // an oracle output name; its coder is named by the extension
  int exitCode;
};

void PrintTo(const ModuleCase& c, std::ostream* os) { *os << c.name; }

class ModuleTest : public testing::TestWithParam<ModuleCase> {};

TEST_P(ModuleTest, ConvertsOrRefusesCleanly) {
#ifndef TOJPEG_MODULE_DIR
  GTEST_SKIP() << "this build links every decoder into the program";
#else
  const ModuleCase& c = GetParam();
  TempDir root;
  // The installed layout: bin/tojpeg and lib/tojpeg/*.so under one prefix.
  fs::create_directories(root / "bin");
  fs::copy_file(TOJPEG_BINARY, root / "bin" / "tojpeg");
  fs::path moduleDir = root / "lib" / "tojpeg";
  if (c.modules != Modules::kNone) {
    fs::create_directories(moduleDir);
    std::stringstream modules(TOJPEG_MODULE_FILES);
    for (std::string module; std::getline(modules, module, ',');) {
      fs::path target = moduleDir / module;
      if (c.modules == Modules::kInstalled || c.modules == Modules::kStripped) {
        fs::copy_file(fs::path(TOJPEG_MODULE_DIR) / module, target);
        if (c.modules == Modules::kStripped) {
          ASSERT_EQ(testing_support::Run({"strip", target.string()}).exitCode, 0);
        }
      } else {
        testing_support::WriteFileBytes(target, {0x7F, 'E', 'L', 'F', 2, 1, 1, 0});
      }
    }
  }
  fs::path work = root / "work";
  fs::create_directories(work);
  std::string source = std::string("picture.") + c.fixture;
  ASSERT_TRUE(e2e::MakeFixture(e2e::SmoothRgbArgs(), (work / source).string()));
  testing_support::RunResult run = testing_support::Run({(root / "bin" / "tojpeg").string(), source}, work);
  EXPECT_EQ(run.exitCode, c.exitCode) << e2e::Describe(run);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(fs::exists(work / "picture.jpg"), c.exitCode == 0);
#endif
}

INSTANTIATE_TEST_SUITE_P(Layouts, ModuleTest,
                         testing::Values(ModuleCase{"InstalledTiff", Modules::kInstalled, "tif", 0},
                                         ModuleCase{"InstalledWebp", Modules::kInstalled, "webp", 0},
                                         ModuleCase{"MissingTiff", Modules::kNone, "tif", 1},
                                         ModuleCase{"MissingWebp", Modules::kNone, "webp", 1},
                                         ModuleCase{"MissingPng", Modules::kNone, "png", 1},
                                         ModuleCase{"InstalledPng", Modules::kInstalled, "png", 0},
                                         ModuleCase{"StrippedPng", Modules::kStripped, "png", 0},
                                         ModuleCase{"StrippedTiff", Modules::kStripped, "tif", 0},
                                         ModuleCase{"MissingBmpStillConverts", Modules::kNone, "bmp", 0},
                                         ModuleCase{"BrokenTiff", Modules::kBroken, "tif", 1},
                                         ModuleCase{"BrokenGifStillConverts", Modules::kBroken, "gif", 0}),
                         [](const auto& info) { return std::string(info.param.name); });

#ifdef TOJPEG_MODULE_DIR
// bin/tojpeg and every module, as installed, under `root`.
void Install(const fs::path& root) {
  fs::create_directories(root / "bin");
  fs::copy_file(TOJPEG_BINARY, root / "bin" / "tojpeg");
  fs::create_directories(root / "lib" / "tojpeg");
  std::stringstream modules(TOJPEG_MODULE_FILES);
  for (std::string module; std::getline(modules, module, ',');)
    fs::copy_file(fs::path(TOJPEG_MODULE_DIR) / module, root / "lib" / "tojpeg" / module);
}
#endif

// A module cut short anywhere (an interrupted copy or install), or with a byte changed in what the loader
// maps, is read and refused before the loader maps it: its format's files are refused silently, exit 1,
// where the loader would fault on the missing pages; the other formats still convert.
TEST(ModuleFiles, ACutOrDamagedModuleIsRefusedBeforeItIsMapped) {
#ifndef TOJPEG_MODULE_DIR
  GTEST_SKIP() << "this build links every decoder into the program";
#else
  TempDir root;
  Install(root.path());
  fs::path work = root / "work";
  fs::create_directories(work);
  for (const char* fixture : {"picture.png", "picture.tif", "picture.bmp"})
    ASSERT_TRUE(e2e::MakeFixture(e2e::SmoothRgbArgs(), (work / fixture).string()));
  const fs::path png = root / "lib" / "tojpeg" / "png.so";
  const std::vector<uint8_t> whole = testing_support::ReadFileBytes(png);
  const size_t size = whole.size();
  struct Variant {
    std::string name;
    std::vector<uint8_t> bytes;
  };
  std::vector<Variant> variants;
  for (size_t length :
       {size_t{0}, size_t{16}, size_t{64}, size_t{1000}, size / 4, size / 2, size - 64, size - 1}) {
    variants.push_back(
        {"cut at " + std::to_string(length), {whole.begin(), whole.begin() + std::ptrdiff_t(length)}});
  }
  for (size_t at : {size_t{0x40}, size / 3, size / 2}) {
    std::vector<uint8_t> damaged = whole;
    damaged[at] ^= 0x20;
    variants.push_back({"byte " + std::to_string(at) + " changed", damaged});
  }
  for (const Variant& variant : variants) {
    SCOPED_TRACE(variant.name);
    testing_support::WriteFileBytes(png, variant.bytes);
    for (const char* fixture : {"picture.png", "picture.tif", "picture.bmp"}) {
      fs::remove(work / "picture.jpg");
      testing_support::RunResult run =
          testing_support::Run({(root / "bin" / "tojpeg").string(), fixture}, work);
      bool converts = std::string(fixture) != "picture.png";
      EXPECT_EQ(run.exitCode, converts ? 0 : 1) << fixture << ": " << e2e::Describe(run);
      EXPECT_EQ(run.err, "") << fixture;
      EXPECT_EQ(fs::exists(work / "picture.jpg"), converts) << fixture;
    }
  }
  // And the module as built converts.
  testing_support::WriteFileBytes(png, whole);
  EXPECT_EQ(testing_support::Run({(root / "bin" / "tojpeg").string(), "picture.png"}, work).exitCode, 0);
#endif
}

// libheif loads every library in the folders LIBHEIF_PLUGIN_PATH names when it starts: the program starts it
// so that it loads none, whatever the environment says, and stays silent.
TEST(OutsideCode, NoLibraryIsLoadedFromLibheifsPluginPath) {
  TempDir dir;
  fs::copy_file(TOJPEG_PLANTED_LIBRARY, dir / "plugin.so");
  ASSERT_TRUE(e2e::MakeFixture(e2e::SmoothRgbArgs(), "HEIC:" + (dir / "picture.heic").string()));
  for (std::string path : {std::string("."), dir.path().string()}) {
    SCOPED_TRACE(path);
    fs::remove(dir / "picture.jpg");
    testing_support::RunResult run = testing_support::Run(
        {"/usr/bin/env", "LIBHEIF_PLUGIN_PATH=" + path, e2e::TojpegBinary().string(), "picture.heic"},
        dir.path());
    EXPECT_EQ(run.exitCode, 0) << e2e::Describe(run);
    EXPECT_EQ(run.err, "");
    EXPECT_TRUE(fs::exists(dir / "picture.jpg"));
    EXPECT_FALSE(fs::exists(dir / "planted-library-ran"));
  }
}

}  // namespace
