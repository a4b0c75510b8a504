// The decoder modules as an installation has them: found beside the executable in the installed
// layout, and a clean refusal of their formats, with the rest still converting, when one is missing or
// broken.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>

#include "e2e_support.h"

namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;

enum class Modules { kNone, kInstalled, kBroken };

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
      if (c.modules == Modules::kInstalled) {
        fs::copy_file(fs::path(TOJPEG_MODULE_DIR) / module, target);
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
                                         ModuleCase{"MissingBmpStillConverts", Modules::kNone, "bmp", 0},
                                         ModuleCase{"BrokenTiff", Modules::kBroken, "tif", 1},
                                         ModuleCase{"BrokenGifStillConverts", Modules::kBroken, "gif", 0}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
