// The whole program over the shared corpus of public test images: valid files convert with the right pixels,
// broken ones are refused cleanly, and no run crashes or leaves a temporary file behind.
#include <gtest/gtest.h>
#include <lcms2.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <fstream>
#include <set>
#include <sstream>

#include "colour_reference.h"
#include "e2e_support.h"

namespace {

namespace fs = std::filesystem;
using testing_support::Raster;
using testing_support::ReadFileBytes;
using testing_support::TempDir;

enum class Expect { kOk, kBad, kEither };

struct CorpusFile {
  std::string folder;  // "png", "bmp", ...
  std::string file;    // relative to the folder, as the manifest lists it
  Expect expect = Expect::kOk;
  std::string note;
  std::string testName;
};

void PrintTo(const CorpusFile& c, std::ostream* os) { *os << c.folder << "/" << c.file; }

fs::path CorpusDir() { return TOJPEG_CORPUS_DIR; }

// Pixel tolerances by folder. A run passes when its PSNR against the oracle's decode of the source reaches
// `floorDb`, or comes within `slackDb` of what the oracle's own quality-75 4:2:0 JPEG of that decode reaches,
// whichever asks less: small sharp-edged pictures lose more to JPEG than any fixed floor allows, and the
// oracle's own encoding measures how much. Swapped channels, flips and a missing alpha composite sit 15 dB
// or more below either bound.
struct Tolerance {
  const char* folder;
  double floorDb;
  double slackDb;
};
constexpr Tolerance kTolerances[] = {
    {"png", 30, 2}, {"bmp", 30, 2},  {"gif", 30, 2},  {"tiff", 30, 2},
    {"ico", 30, 2}, {"webp", 30, 2}, {"jpeg", 30, 2},
};

// Files whose manifest entry cannot be checked as written, each with the reason and the evidence.
enum class Treat {
  kRefused,             // valid, but no JPEG can hold it: must exit 1 with no output
  kOracleUsesProfile,   // CMYK with an embedded profile: the oracle is told to convert through it, as tojpeg
                        // does
  kSecondOracle,        // the oracle misreads or refuses it; Pillow's decode is the reference instead
  kSecondOracleOpaque,  // the same, with the alpha Pillow finds dropped
  kOracleOpaque,        // the file's alpha is all zero, which tojpeg reads as unset: the oracle drops it too
  kNoPixelCheck,        // neither decoder can be trusted with it; only the run and the JPEG's structure count
};
struct Exception {
  const char* path;  // folder/file
  Treat treat;
  const char* reason;
};
constexpr Exception kExceptions[] = {
    {"tiff/image-tiff/big_g4.tif", Treat::kRefused, "1x65537: taller than the 65500 rows a JPEG can record"},
    {"bmp/image-rs/V5_24_Bit.bmp", Treat::kSecondOracle,
     "the oracle refuses it (bfSize 16 bytes short); Pillow reads it, and tojpeg matches that at 40 dB"},
    {"tiff/libtiffpic/ycbcr-cat.tif", Treat::kSecondOracle,
     "the oracle decodes this YCbCr file as green bands (seen side by side); Pillow and tojpeg agree at 28 "
     "dB"},
    {"tiff/libtiffpic/dscf0013.tif", Treat::kNoPixelCheck,
     "the oracle decodes this YCbCr file as green and magenta bands (seen); Pillow refuses it as truncated"},
    {"tiff/image-tiff/minisblack-2c-8b-alpha.tiff", Treat::kNoPixelCheck,
     "the oracle renders this grey-and-alpha file in green, which no grey file can be; Pillow cannot read "
     "it"},
    {"ico/bmp_v5_with_icc.ico", Treat::kSecondOracleOpaque,
     "the oracle shifts this V5 entry's rows (Pillow and tojpeg agree on their place); the entry's mask area "
     "holds its ICC profile, which tojpeg reads as no mask; Pillow with alpha dropped matches at 30 dB"},
    {"bmp/image-rs/V3_A1_R5_G5_B5.bmp", Treat::kOracleOpaque,
     "every alpha bit is 0: a writer that left alpha unset, so tojpeg shows the colours, as browsers do; the "
     "oracle makes the picture fully transparent (white)"},
    {"bmp/image-rs/V3_A1_R5_G5_B5_Top_Down.bmp", Treat::kOracleOpaque, "as V3_A1_R5_G5_B5.bmp, top-down"},
    {"bmp/image-rs/V3_A4_R4_G4_B4.bmp", Treat::kOracleOpaque,
     "every alpha nibble is 0: read as unset alpha, as for V3_A1_R5_G5_B5.bmp"},
    {"bmp/image-rs/V3_A4_R4_G4_B4_Top_Down.bmp", Treat::kOracleOpaque, "as V3_A4_R4_G4_B4.bmp, top-down"},
    {"bmp/image-rs/V5_A1_R5_G5_B5.bmp", Treat::kNoPixelCheck,
     "the oracle scales a set 1-bit alpha to 128 (half transparent) where it means opaque, and Pillow "
     "ignores "
     "the alpha; the BMP decoder's own tests check 1-bit alpha against hand-made pixels"},
    {"bmp/image-rs/V5_A8_R8_G8_B8_Rgb.bmp", Treat::kNoPixelCheck,
     "32-bit BI_RGB whose V5 header names an alpha mask: tojpeg, like the decoder this file was made for, "
     "applies it; the oracle and Pillow ignore it; the BMP decoder's own tests check V5 alpha by hand"},
    {"jpeg/jpeg-decoder/reftest/ycck.jpg", Treat::kOracleUsesProfile,
     "YCCK with a CMYK profile: tojpeg matches the oracle's profile conversion at 31 dB, its formula at 23 "
     "dB"},
};

const Exception* FindException(const CorpusFile& c) {
  std::string path = c.folder + "/" + c.file;
  for (const Exception& exception : kExceptions) {
    if (path == exception.path) return &exception;
  }
  return nullptr;
}

std::string TestNameFor(const std::string& file) {
  std::string name;
  for (char c : file) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return name;
}

std::vector<CorpusFile> LoadFolder(const std::string& folder) {
  std::vector<CorpusFile> files;
  std::ifstream manifest(CorpusDir() / folder / "MANIFEST.tsv");
  std::string line;
  std::set<std::string> names;
  bool header = true;
  while (std::getline(manifest, line)) {
    if (header) {
      header = false;
      continue;
    }
    if (line.empty()) continue;
    std::istringstream fields(line);
    CorpusFile entry;
    std::string expect;
    std::getline(fields, entry.file, '\t');
    std::getline(fields, expect, '\t');
    std::getline(fields, entry.note);
    entry.folder = folder;
    // An unknown value is kept as "ok" here and reported by the manifest test.
    entry.expect = expect == "bad" ? Expect::kBad : expect == "either" ? Expect::kEither : Expect::kOk;
    entry.testName = TestNameFor(entry.file);
    while (!names.insert(entry.testName).second) entry.testName += "_";
    files.push_back(entry);
  }
  return files;
}

// The copy's name: neutral, with the original extension, so nothing can depend on the corpus's names. A
// ".jpg" source becomes ".jpeg", since the JPEG goes to "input.jpg" and would otherwise be the source itself.
std::string NeutralName(const std::string& file) {
  std::string element = fs::path(file).filename().string();
  size_t dot = element.rfind('.');
  if (dot == std::string::npos || dot == 0) return "input";
  std::string extension = element.substr(dot);
  std::string lower = extension;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  return "input" + (lower == ".jpg" ? std::string(".jpeg") : lower);
}

bool WritePpm(const fs::path& path, const Raster& raster) {
  std::ofstream out(path, std::ios::binary);
  out << (raster.channels == 3 ? "P6" : "P5") << "\n" << raster.width << " " << raster.height << "\n255\n";
  out.write(reinterpret_cast<const char*>(raster.pixels.data()),
            static_cast<std::streamsize>(raster.pixels.size()));
  return static_cast<bool>(out);
}

// What the oracle's own quality-75 4:2:0 JPEG of `decoded` loses against it, in dB.
std::optional<double> ReferencePsnr(const Raster& decoded, const fs::path& scratch) {
  fs::path ppm = scratch / "reference.ppm";
  fs::path jpeg = scratch / "reference.jpg";
  if (!WritePpm(ppm, decoded)) return std::nullopt;
  if (!testing_support::MakeWithOracle({ppm.string(), "-quality", "75", "-sampling-factor", "2x2"}, jpeg)) {
    return std::nullopt;
  }
  std::optional<Raster> back = testing_support::DecodeWithOracle(jpeg);
  if (!back) return std::nullopt;
  return testing_support::Compare(decoded, *back).psnr;
}

std::optional<Raster> RunToPpm(const std::vector<std::string>& argv, const fs::path& output) {
  testing_support::RunResult run = testing_support::Run(argv);
  if (run.exitCode != 0) return std::nullopt;
  return testing_support::ParsePnm(testing_support::ReadFileBytes(output));
}

// An sRGB profile for the oracle to convert into, made with lcms2.
bool WriteSrgbProfile(const fs::path& path) {
  cmsHPROFILE profile = cmsCreate_sRGBProfile();
  if (profile == nullptr) return false;
  bool saved = cmsSaveProfileToFile(profile, path.c_str());
  cmsCloseProfile(profile);
  return saved;
}

uint32_t Le(const std::vector<uint8_t>& b, size_t at, int bytes) {
  uint32_t value = 0;
  for (int i = bytes - 1; i >= 0; --i) value = value << 8 | b[at + i];
  return value;
}
uint32_t Be32(const std::vector<uint8_t>& b, size_t at) {
  return uint32_t{b[at]} << 24 | uint32_t{b[at + 1]} << 16 | uint32_t{b[at + 2]} << 8 | b[at + 3];
}

// The icon entry tojpeg converts: the largest picture, then the deepest, then the first listed, with size and
// depth read from each entry's own bitmap or PNG header. The oracle lists the entries in file order.
int IconEntryToCompare(const fs::path& path) {
  std::vector<uint8_t> b = testing_support::ReadFileBytes(path);
  if (b.size() < 6) return 0;
  size_t count = Le(b, 4, 2);
  int best = 0;
  uint64_t bestArea = 0;
  uint32_t bestDepth = 0;
  for (size_t i = 0; i < count && 6 + 16 * (i + 1) <= b.size(); ++i) {
    size_t offset = Le(b, 6 + 16 * i + 12, 4);
    if (offset + 32 > b.size()) continue;
    uint64_t area = 0;
    uint32_t depth = 0;
    if (b[offset] == 0x89 && b[offset + 1] == 'P') {
      static const uint32_t kChannels[] = {1, 0, 3, 1, 2, 0, 4};
      uint8_t colourType = b[offset + 25];
      area = uint64_t{Be32(b, offset + 16)} * Be32(b, offset + 20);
      depth = b[offset + 24] * (colourType < 7 ? kChannels[colourType] : 0);
    } else {
      area = uint64_t{Le(b, offset + 4, 4)} * (Le(b, offset + 8, 4) / 2);
      depth = Le(b, offset + 14, 2);
    }
    if (area > bestArea || (area == bestArea && depth > bestDepth)) {
      best = static_cast<int>(i);
      bestArea = area;
      bestDepth = depth;
    }
  }
  return best;
}

// The oracle's decode of `path` with its own colour handling off (samples as stored), as 8-bit RGBA.
std::optional<Raster> DecodeAsStored(const fs::path& path, const fs::path& scratch) {
  fs::path output = scratch / "stored.pam";
  testing_support::RunResult run =
      testing_support::Run({testing_support::OraclePath().string(), path.string() + "[0]", "-set",
                            "colorspace", "sRGB", "-type", "TrueColorAlpha", "-depth", "8", output.string()});
  if (run.exitCode != 0) return std::nullopt;
  std::vector<uint8_t> bytes = testing_support::ReadFileBytes(output);
  std::string text(bytes.begin(), bytes.end());
  size_t end = text.find("ENDHDR\n");
  if (text.rfind("P7\n", 0) != 0 || end == std::string::npos) return std::nullopt;
  std::istringstream header(text.substr(3, end - 3));
  Raster raster;
  std::string key;
  int depth = 0, maxval = 0;
  while (header >> key) {
    if (key == "WIDTH") header >> raster.width;
    if (key == "HEIGHT") header >> raster.height;
    if (key == "DEPTH") header >> depth;
    if (key == "MAXVAL") header >> maxval;
  }
  raster.channels = 4;
  raster.pixels.assign(bytes.begin() + static_cast<std::ptrdiff_t>(end + 7), bytes.end());
  if (depth != 4 || maxval != 255 || raster.pixels.size() != size_t{raster.width} * raster.height * 4) {
    return std::nullopt;
  }
  return raster;
}

// The file's stated colour applied as a colour-managed browser shows it, then composited over white as RGB.
std::optional<Raster> ShowLikeBrowser(const fs::path& path, const testing_support::StatedColour& stated) {
  TempDir scratch;
  std::optional<Raster> rgba = DecodeAsStored(path, scratch.path());
  if (!rgba) return std::nullopt;
  size_t count = size_t{rgba->width} * rgba->height;
  testing_support::ShowInSrgb(stated, rgba->pixels.data(), count, 4);
  Raster shown{rgba->width, rgba->height, 3, std::vector<uint8_t>(count * 3)};
  for (size_t i = 0; i < count; ++i) {
    const uint8_t* in = &rgba->pixels[4 * i];
    for (int c = 0; c < 3; ++c) {
      shown.pixels[3 * i + c] = static_cast<uint8_t>((in[c] * in[3] + 255 * (255 - in[3]) + 127) / 255);
    }
  }
  return shown;
}

// The reference decode of a corpus file, flattened over white as 8-bit RGB. It is the oracle's, as
// DecodeWithOracle makes it, except that colour stated in numbers (PNG's gAMA and cHRM, a BMP's calibrated
// RGB) is applied as a colour-managed browser applies it, independently of the oracle's own handling; a GIF's
// first frame is placed on its logical screen, as tojpeg draws it; and an icon's entry is the one tojpeg
// picks.
std::optional<Raster> DecodeSource(const fs::path& path, const std::string& folder,
                                   const Exception* exception) {
  TempDir scratch;
  fs::path output = scratch / "reference.ppm";
  if (folder == "png") return ShowLikeBrowser(path, testing_support::PngStatedColour(ReadFileBytes(path)));
  if (folder == "bmp") {
    testing_support::StatedColour stated = testing_support::BmpStatedColour(ReadFileBytes(path));
    if (!testing_support::ShowsAsStored(stated)) return ShowLikeBrowser(path, stated);
  }
  if (exception != nullptr &&
      (exception->treat == Treat::kSecondOracle || exception->treat == Treat::kSecondOracleOpaque)) {
    static const char* kPillow =
        "import sys\n"
        "from PIL import Image\n"
        "im = Image.open(sys.argv[1])\n"
        "im.seek(0)\n"
        "im = im.convert('RGB' if sys.argv[3] == 'opaque' else 'RGBA').convert('RGBA')\n"
        "canvas = Image.new('RGBA', im.size, (255, 255, 255, 255))\n"
        "canvas.alpha_composite(im)\n"
        "canvas.convert('RGB').save(sys.argv[2], format='PPM')\n";
    const char* alpha = exception->treat == Treat::kSecondOracleOpaque ? "opaque" : "alpha";
    return RunToPpm({"/usr/bin/python3", "-c", kPillow, path.string(), output.string(), alpha}, output);
  }
  int frame = folder == "ico" ? IconEntryToCompare(path) : 0;
  std::vector<std::string> argv{testing_support::OraclePath().string(),
                                path.string() + "[" + std::to_string(frame) + "]"};
  if (exception != nullptr && exception->treat == Treat::kOracleOpaque)
    argv.insert(argv.end(), {"-alpha", "off"});
  if (folder == "gif") argv.insert(argv.end(), {"-background", "white", "-flatten"});
  if (exception != nullptr && exception->treat == Treat::kOracleUsesProfile) {
    fs::path profile = scratch / "srgb.icc";
    if (!WriteSrgbProfile(profile)) return std::nullopt;
    argv.insert(argv.end(), {"-profile", profile.string()});
  }
  argv.insert(argv.end(), {"-auto-orient", "-background", "white", "-alpha", "remove", "-alpha", "off",
                           "-colorspace", "sRGB", "-depth", "8", output.string()});
  return RunToPpm(argv, output);
}

class CorpusTest : public testing::TestWithParam<CorpusFile> {};

TEST_P(CorpusTest, Converts) {
  const CorpusFile& c = GetParam();
  fs::path original = CorpusDir() / c.folder / c.file;
  if (!fs::exists(original)) GTEST_SKIP() << "the corpus is not at " << CorpusDir();
  const Exception* exception = FindException(c);
  Expect expect = exception != nullptr && exception->treat == Treat::kRefused ? Expect::kBad : c.expect;
  SCOPED_TRACE(c.folder + "/" + c.file + " (" + c.note + ")" +
               (exception != nullptr ? std::string(" [exception: ") + exception->reason + "]" : ""));

  TempDir dir;
  std::string name = NeutralName(c.file);
  fs::copy_file(original, dir / name);
  fs::permissions(dir / name,
                  fs::perms::owner_read | fs::perms::owner_write);  // the corpus copy is read-only
  testing_support::RunResult run = e2e::RunTojpeg({name}, dir.path());

  ASSERT_EQ(run.signal, 0) << "the program died: " << e2e::Describe(run);
  EXPECT_EQ(run.out, "") << "the program printed on stdout";
  EXPECT_EQ(run.err, "") << "the program printed on stderr";
  e2e::Snapshot after = e2e::TakeSnapshot(dir.path());
  bool written = after.count("input.jpg") == 1;
  for (const auto& [left, bytes] : after) {
    EXPECT_TRUE(left == name || left == "input.jpg") << "left behind: \"" << left << "\"";
  }

  switch (expect) {
    case Expect::kBad:
      EXPECT_EQ(run.exitCode, 1) << "a broken file must be refused: " << e2e::Describe(run);
      EXPECT_FALSE(written) << "a refused file must leave no JPEG";
      return;
    case Expect::kEither:
      ASSERT_TRUE(run.exitCode == 0 || run.exitCode == 1) << e2e::Describe(run);
      EXPECT_EQ(written, run.exitCode == 0) << "exit 0 exactly when a JPEG is written";
      break;
    case Expect::kOk:
      ASSERT_EQ(run.exitCode, 0) << "a valid file must convert: " << e2e::Describe(run);
      ASSERT_TRUE(written);
      break;
  }
  if (!written) return;

  std::string error;
  std::optional<e2e::JpegLayout> layout = e2e::ParseJpeg(after["input.jpg"], &error);
  ASSERT_TRUE(layout.has_value()) << "the output is no whole JPEG: " << error;
  EXPECT_EQ(layout->frameMarkers, std::vector<uint8_t>{0xC0}) << "one baseline frame expected";
  if (expect != Expect::kOk || (exception != nullptr && exception->treat == Treat::kNoPixelCheck)) return;

  std::optional<Raster> source = DecodeSource(dir / name, c.folder, exception);
  ASSERT_TRUE(source.has_value())
      << "the reference decoder cannot read this 'ok' file; add an exception with the reason";
  std::optional<Raster> ours = testing_support::DecodeWithOracle(dir / "input.jpg");
  ASSERT_TRUE(ours.has_value()) << "the oracle cannot decode our JPEG";
  ASSERT_EQ(ours->width, source->width) << "width differs from the oracle's decode";
  ASSERT_EQ(ours->height, source->height) << "height differs from the oracle's decode";

  const Tolerance* tolerance = nullptr;
  for (const Tolerance& t : kTolerances) {
    if (c.folder == t.folder) tolerance = &t;
  }
  ASSERT_NE(tolerance, nullptr) << "no tolerance for folder " << c.folder;
  std::optional<double> reference = ReferencePsnr(*source, dir.path());
  ASSERT_TRUE(reference.has_value()) << "the oracle could not make its reference JPEG";
  double bound = std::min(tolerance->floorDb, *reference - tolerance->slackDb);
  testing_support::Difference difference = testing_support::Compare(*source, *ours);
  // For reports: how close the JPEG comes, and how close the oracle's own JPEG of the reference comes.
  RecordProperty("psnr", std::to_string(difference.psnr));
  RecordProperty("reference_psnr", std::to_string(*reference));
  EXPECT_GE(difference.psnr, bound) << "PSNR " << difference.psnr << " dB (mean abs "
                                    << difference.meanAbsolute << ", max abs " << difference.maxAbsolute
                                    << "); the oracle's own JPEG reaches " << *reference << " dB";
}

std::string NameOf(const testing::TestParamInfo<CorpusFile>& info) { return info.param.testName; }

INSTANTIATE_TEST_SUITE_P(png, CorpusTest, testing::ValuesIn(LoadFolder("png")), NameOf);
INSTANTIATE_TEST_SUITE_P(bmp, CorpusTest, testing::ValuesIn(LoadFolder("bmp")), NameOf);
INSTANTIATE_TEST_SUITE_P(gif, CorpusTest, testing::ValuesIn(LoadFolder("gif")), NameOf);
INSTANTIATE_TEST_SUITE_P(tiff, CorpusTest, testing::ValuesIn(LoadFolder("tiff")), NameOf);
INSTANTIATE_TEST_SUITE_P(ico, CorpusTest, testing::ValuesIn(LoadFolder("ico")), NameOf);
INSTANTIATE_TEST_SUITE_P(webp, CorpusTest, testing::ValuesIn(LoadFolder("webp")), NameOf);
INSTANTIATE_TEST_SUITE_P(jpeg, CorpusTest, testing::ValuesIn(LoadFolder("jpeg")), NameOf);
// Without the corpus the suites above are empty; the test below says so.
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(CorpusTest);

// The manifests themselves: present, well-formed, and naming files that exist; the exceptions name real
// entries.
TEST(CorpusManifest, ListsExistingFiles) {
  if (!fs::is_directory(CorpusDir())) GTEST_SKIP() << "the corpus is not at " << CorpusDir();
  std::set<std::string> listed;
  for (const char* folder : {"png", "bmp", "gif", "tiff", "ico", "webp", "jpeg"}) {
    std::vector<CorpusFile> files = LoadFolder(folder);
    EXPECT_FALSE(files.empty()) << folder << "/MANIFEST.tsv is missing or empty";
    for (const CorpusFile& file : files) {
      EXPECT_TRUE(fs::is_regular_file(CorpusDir() / folder / file.file)) << folder << "/" << file.file;
      listed.insert(std::string(folder) + "/" + file.file);
    }
    std::ifstream manifest(CorpusDir() / folder / "MANIFEST.tsv");
    std::string line;
    std::getline(manifest, line);
    EXPECT_EQ(line.rfind("file\texpect", 0), 0u) << folder << ": unexpected header " << line;
    while (std::getline(manifest, line)) {
      if (line.empty()) continue;
      std::istringstream fields(line);
      std::string file, expect;
      std::getline(fields, file, '\t');
      std::getline(fields, expect, '\t');
      EXPECT_TRUE(expect == "ok" || expect == "bad" || expect == "either")
          << folder << "/" << file << ": " << expect;
    }
  }
  for (const Exception& exception : kExceptions) {
    EXPECT_EQ(listed.count(exception.path), 1u) << "exception for an unlisted file: " << exception.path;
  }
}

}  // namespace
