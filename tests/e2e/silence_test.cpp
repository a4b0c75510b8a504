// Damaged files of every format through the built program: whatever a decoder library makes of them, nothing
// reaches stderr and nothing crashes. The damage is the corpus's broken files, and cuts and bit flips of
// pictures made here.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "e2e_support.h"
#include "fixture_makers.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
using testing_support::TempDir;

constexpr int kFlippedCopies = 12;

// Makes the format's file at `out` from `picture`, which the oracle wrote (for formats it cannot write).
using Maker = bool (*)(const fs::path& picture, const fs::path& out);

struct Format {
  const char* name;
  const char* extension;
  const char* coder;                    // the oracle's output prefix (of `picture` when there is a maker)
  const char* corpusFolder;             // under the shared corpus, or nullptr
  std::vector<std::string> extra = {};  // oracle arguments for the variant
  Maker maker = nullptr;
};

bool LossyJxl(const fs::path& picture, const fs::path& out) {
  return testing_support::MakeJxl(picture, {"-d", "1"}, out);
}
bool LosslessJxl(const fs::path& picture, const fs::path& out) {
  return testing_support::MakeJxl(picture, {"-d", "0"}, out);
}
// A recompressed JPEG, in a container, which libjxl rebuilds.
bool JpegInJxl(const fs::path& picture, const fs::path& out) {
  return testing_support::MakeJxl(picture, {}, out);
}
// A DNG of the picture's size, in either mosaic layout.
bool Dng(const fs::path& picture, const fs::path& out) {
  testing_support::DngScene scene;
  scene.width = e2e::kFixtureWidth + 1, scene.height = e2e::kFixtureHeight + 1;
  scene.pattern = picture.string().find("rgba") != std::string::npos
                      ? testing_support::DngScene::Pattern::kBggr
                      : testing_support::DngScene::Pattern::kRggb;
  scene.scene = [](uint32_t x, uint32_t y, double rgb[3]) {
    rgb[0] = x / 70.0, rgb[1] = y / 50.0, rgb[2] = 0.5;
  };
  return testing_support::WriteDng(out, scene);
}

// CMYK with an embedded profile sends damaged profiles through lcms2.
constexpr const char* kCmykProfile = "/usr/share/color/icc/ghostscript/default_cmyk.icc";

const Format kFormats[] = {
    {"png", "png", "PNG:", "png"},
    {"jpeg", "jpg", "JPEG:", "jpeg"},
    {"gif", "gif", "GIF:", "gif"},
    {"bmp", "bmp", "BMP:", "bmp"},
    {"tiff", "tif", "TIFF:", "tiff"},
    {"webp", "webp", "WEBP:", "webp"},
    {"ico", "ico", "ICO:", "ico"},
    {"heic", "heic", "HEIC:", nullptr},
    {"avif", "avif", "AVIF:", nullptr},
    {"jxl_lossy", "jxl", "PNG:", nullptr, {}, LossyJxl},
    {"jxl_lossless", "jxl", "PNG:", nullptr, {}, LosslessJxl},
    {"jxl_jpeg", "jxl", "JPEG:", nullptr, {}, JpegInJxl},
    {"dng", "dng", "PNG:", nullptr, {}, Dng},
    {"jpeg_cmyk_profile", "jpg", "JPEG:", nullptr, {"-colorspace", "CMYK", "-profile", kCmykProfile}},
    {"tiff_cmyk_profile", "tif", "TIFF:", nullptr, {"-colorspace", "CMYK", "-profile", kCmykProfile}},
};

void PrintTo(const Format& format, std::ostream* out) { *out << format.name; }

// Cuts at several points, and copies with a few bits flipped: near the start, where the headers are,
// anywhere, and in the second half, where containers keep the compressed stream. The same every run.
std::vector<Bytes> Damage(const Bytes& whole) {
  std::vector<Bytes> damaged;
  for (size_t keep :
       {size_t{8}, whole.size() / 4, whole.size() / 2, whole.size() * 3 / 4, whole.size() - 1}) {
    damaged.emplace_back(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(keep));
  }
  std::mt19937 random(7);
  for (int copy = 0; copy < kFlippedCopies; ++copy) {
    Bytes flipped = whole;
    size_t start = copy % 3 == 2 ? whole.size() / 2 : 0;
    size_t span = copy % 3 == 0 ? std::min<size_t>(whole.size(), 256) : whole.size() - start;
    for (int flip = 0; flip < 1 + copy % 4; ++flip) {
      flipped[start + random() % span] ^= static_cast<uint8_t>(1u << (random() % 8));
    }
    damaged.push_back(std::move(flipped));
  }
  return damaged;
}

std::vector<fs::path> BrokenCorpusFiles(const Format& format) {
  std::vector<fs::path> files;
  if (format.corpusFolder == nullptr) return files;
  fs::path folder = fs::path(TOJPEG_CORPUS_DIR) / format.corpusFolder;
  std::ifstream manifest(folder / "MANIFEST.tsv");
  std::string line;
  std::getline(manifest, line);
  while (std::getline(manifest, line)) {
    std::string file = line.substr(0, line.find('\t'));
    if (line.find("\tbad") != std::string::npos) files.push_back(folder / file);
  }
  return files;
}

class SilenceTest : public testing::TestWithParam<Format> {};

TEST_P(SilenceTest, DamagedFilesLeaveStderrEmpty) {
  const Format& format = GetParam();
  TempDir dir;
  std::error_code ignored;
  struct Input {
    std::string what;
    Bytes bytes;
  };
  std::vector<Input> inputs;
  if (!format.extra.empty() && !fs::exists(kCmykProfile))
    GTEST_SKIP() << "no CMYK profile at " << kCmykProfile;
  if (format.maker != nullptr && !testing_support::CjxlAvailable())
    GTEST_SKIP() << "cjxl (libjxl-tools) is not installed";
  for (std::vector<std::string> picture : {e2e::SmoothRgbArgs(), e2e::SmoothRgbaArgs()}) {
    picture.insert(picture.end(), format.extra.begin(), format.extra.end());
    fs::path made = dir / (std::string("whole.") + format.extension);
    if (format.maker != nullptr) {
      std::string stem = picture == e2e::SmoothRgbArgs() ? "rgb" : "rgba";
      fs::path drawn = dir / (stem + (std::string(format.coder) == "JPEG:" ? ".jpg" : ".png"));
      ASSERT_TRUE(e2e::MakeFixture(picture, format.coder + drawn.string())) << format.name;
      ASSERT_TRUE(format.maker(drawn, made)) << format.name;
      fs::remove(drawn);
    } else {
      ASSERT_TRUE(e2e::MakeFixture(picture, format.coder + made.string())) << format.name;
    }
    for (Bytes& damaged : Damage(testing_support::ReadFileBytes(made))) {
      inputs.push_back({"damaged copy " + std::to_string(inputs.size()), std::move(damaged)});
    }
    fs::remove(made);
  }
  std::vector<fs::path> broken = BrokenCorpusFiles(format);
  if (format.corpusFolder != nullptr && broken.empty()) {
    std::cout << "no corpus at " << TOJPEG_CORPUS_DIR << ": only damaged copies of made pictures are run\n";
  }
  // What the fuzzer found is damaged too.
  for (const fs::directory_entry& entry : fs::directory_iterator(TOJPEG_CRASHERS_DIR, ignored)) {
    if (entry.path().extension() == std::string(".") + format.extension) broken.push_back(entry.path());
  }
  for (const fs::path& file : broken) inputs.push_back({file.string(), testing_support::ReadFileBytes(file)});

  std::string noisy;
  std::string name = std::string("damaged.") + format.extension;
  for (const Input& input : inputs) {
    testing_support::WriteFileBytes(dir / name, input.bytes);
    testing_support::RunResult run = e2e::RunTojpeg({name}, dir.path());
    EXPECT_EQ(run.signal, 0) << input.what << ": " << e2e::Describe(run);
    if (!run.err.empty()) noisy += input.what + ": " + run.err + "\n";
    fs::remove(dir / "damaged.jpg");
  }
  EXPECT_EQ(noisy, "") << inputs.size() << " damaged files run";
}

INSTANTIATE_TEST_SUITE_P(Formats, SilenceTest, testing::ValuesIn(kFormats),
                         [](const testing::TestParamInfo<Format>& info) { return info.param.name; });

}  // namespace
