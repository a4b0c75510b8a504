// The built program from the outside: how it names its output, finds its input, and what it leaves on
// failure.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <set>

#include "e2e_support.h"

namespace {

using e2e::Snapshot;
using testing_support::ReadFileBytes;
using testing_support::TempDir;
namespace fs = std::filesystem;

// What a file in a fixture directory holds.
enum class Content {
  kRedPng,   // 16x12 solid red
  kBluePng,  // 16x12 solid blue
  kOldJpeg,  // stands for an earlier output that must survive untouched
  kJpeg,     // a valid JPEG made by the oracle
  kGarbage,  // bytes of no format
  kEmpty,
  kText,
  kPngHeaderOnly,  // signature and IHDR, then nothing
  kTruncatedPng,
  kTruncatedBmp,
  kTruncatedJpeg,
  kDirectory,  // a folder rather than a file
};

constexpr uint32_t kSolidWidth = 16;
constexpr uint32_t kSolidHeight = 12;

std::vector<uint8_t> Made(const std::vector<std::string>& args, const std::string& prefix, const char* name) {
  TempDir scratch;
  std::string path = (scratch / name).string();
  if (!e2e::MakeFixture(args, prefix + path)) return {};
  return ReadFileBytes(path);
}

std::vector<uint8_t> FirstPart(std::vector<uint8_t> bytes, double share) {
  bytes.resize(static_cast<size_t>(static_cast<double>(bytes.size()) * share));
  return bytes;
}

std::vector<uint8_t> ContentBytes(Content content) {
  std::string solid = std::to_string(kSolidWidth) + "x" + std::to_string(kSolidHeight);
  switch (content) {
    case Content::kRedPng: return Made({"-size", solid, "xc:red"}, "PNG24:", "red.png");
    case Content::kBluePng: return Made({"-size", solid, "xc:blue"}, "PNG24:", "blue.png");
    case Content::kOldJpeg: {
      std::vector<uint8_t> bytes{0xFF, 0xD8, 0xFF, 0xFE, 0x00, 0x0A};
      for (char c : std::string("earlier!")) bytes.push_back(static_cast<uint8_t>(c));
      bytes.insert(bytes.end(), {0xFF, 0xD9});
      return bytes;
    }
    case Content::kJpeg: return Made(e2e::SmoothRgbArgs(), "JPEG:", "smooth.jpg");
    case Content::kGarbage: {
      std::vector<uint8_t> bytes(4096);
      uint32_t state = 12345;
      for (uint8_t& byte : bytes) {
        state = state * 1103515245 + 12345;
        byte = static_cast<uint8_t>(state >> 16);
      }
      return bytes;
    }
    case Content::kEmpty: return {};
    case Content::kText: {
      std::string text = "not a picture, just words\n";
      return std::vector<uint8_t>(text.begin(), text.end());
    }
    case Content::kPngHeaderOnly: {
      std::vector<uint8_t> whole = Made(e2e::SmoothRgbArgs(), "PNG24:", "whole.png");
      whole.resize(std::min<size_t>(whole.size(), 8 + 25));  // the signature and the IHDR chunk
      return whole;
    }
    // Cut in the middle of the pixel data: the header is fine, the rows run out.
    case Content::kTruncatedPng: return FirstPart(Made(e2e::SmoothRgbArgs(), "PNG24:", "whole.png"), 0.5);
    case Content::kTruncatedBmp: return FirstPart(Made(e2e::SmoothRgbArgs(), "BMP3:", "whole.bmp"), 0.5);
    case Content::kTruncatedJpeg: return FirstPart(Made(e2e::SmoothRgbArgs(), "JPEG:", "whole.jpg"), 0.6);
    case Content::kDirectory: return {};
  }
  return {};
}

void Lay(const fs::path& root, const std::vector<std::pair<std::string, Content>>& files) {
  for (const auto& [name, content] : files) {
    fs::path path = root / name;
    if (content == Content::kDirectory) {
      fs::create_directories(path);
      continue;
    }
    fs::create_directories(path.parent_path());
    std::vector<uint8_t> bytes = ContentBytes(content);
    ASSERT_TRUE(!bytes.empty() || content == Content::kEmpty) << "could not make the fixture " << name;
    testing_support::WriteFileBytes(path, bytes);
  }
}

// The mean of each channel of the oracle's decode of `path`.
std::vector<double> MeanColour(const fs::path& path) {
  std::optional<testing_support::Raster> raster = testing_support::DecodeWithOracle(path);
  if (!raster) return {};
  std::vector<double> sums(3, 0.0);
  for (size_t i = 0; i < raster->pixels.size(); ++i) sums[i % 3] += raster->pixels[i];
  for (double& sum : sums) sum /= static_cast<double>(raster->width) * raster->height;
  return sums;
}

// ---------------------------------------------------------------------------------------------------------
// Successful runs: which file is read, which is written, and that nothing else changes.

struct PathCase {
  const char* name;
  std::vector<std::string> args;                       // the words after the program name
  std::vector<std::pair<std::string, Content>> files;  // laid out before the run
  std::string written;                                 // the one file the run writes or replaces
  Content expectedPicture;                             // which picture that file must show
};

void PrintTo(const PathCase& c, std::ostream* os) { *os << c.name; }

class PathTest : public testing::TestWithParam<PathCase> {};

TEST_P(PathTest, WritesOnlyTheNamedJpeg) {
  const PathCase& c = GetParam();
  TempDir dir;
  ASSERT_NO_FATAL_FAILURE(Lay(dir.path(), c.files));
  Snapshot before = e2e::TakeSnapshot(dir.path());

  testing_support::RunResult run = e2e::RunTojpeg(c.args, dir.path());
  ASSERT_EQ(run.exitCode, 0) << e2e::Describe(run);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "");

  Snapshot after = e2e::TakeSnapshot(dir.path());
  ASSERT_EQ(after.count(c.written), 1u)
      << "expected \"" << c.written << "\"; the directory holds " << e2e::Names(after);
  // Every other file is as it was, and no other file appeared (no temporary left behind).
  Snapshot others = after;
  others.erase(c.written);
  Snapshot expectedOthers = before;
  expectedOthers.erase(c.written);
  EXPECT_EQ(e2e::Names(others), e2e::Names(expectedOthers));
  EXPECT_TRUE(others == expectedOthers) << "a file other than \"" << c.written << "\" changed";

  std::string error;
  std::optional<e2e::JpegLayout> layout = e2e::ParseJpeg(after[c.written], &error);
  ASSERT_TRUE(layout.has_value()) << c.written << " is not a whole JPEG: " << error;
  EXPECT_EQ(layout->width, kSolidWidth);
  EXPECT_EQ(layout->height, kSolidHeight);

  // Solid red and solid blue survive JPEG within a few levels; 100 apart tells them apart for certain.
  std::vector<double> mean = MeanColour(dir / c.written);
  ASSERT_EQ(mean.size(), 3u) << "the oracle cannot read " << c.written;
  bool red = c.expectedPicture == Content::kRedPng;
  EXPECT_GT(red ? mean[0] : mean[2], 200)
      << "read the wrong source: mean colour " << mean[0] << "," << mean[1] << "," << mean[2];
  EXPECT_LT(red ? mean[2] : mean[0], 100)
      << "read the wrong source: mean colour " << mean[0] << "," << mean[1] << "," << mean[2];
}

constexpr Content kRed = Content::kRedPng;
constexpr Content kBlue = Content::kBluePng;
constexpr Content kOld = Content::kOldJpeg;

const PathCase kPathCases[] = {
    // Naming: the extension of the last element gives way to ".jpg".
    {"Plain", {"photo.png"}, {{"photo.png", kRed}}, "photo.jpg", kRed},
    {"DottedDirectory", {"a/my.pics/a.png"}, {{"a/my.pics/a.png", kRed}}, "a/my.pics/a.jpg", kRed},
    {"DotlessNameInDottedDirectory", {"my.pics/noext"}, {{"my.pics/noext", kRed}}, "my.pics/noext.jpg", kRed},
    {"SeveralDots", {"scan.001.png"}, {{"scan.001.png", kRed}}, "scan.001.jpg", kRed},
    {"HiddenWithExtension", {".hidden.png"}, {{".hidden.png", kRed}}, ".hidden.jpg", kRed},
    {"HiddenWithoutExtension", {".hidden"}, {{".hidden", kRed}}, ".hidden.jpg", kRed},
    {"OnlyDotsBeforeTheDot", {"..x"}, {{"..x", kRed}}, "..x.jpg", kRed},
    {"NoExtension", {"noext"}, {{"noext", kRed}}, "noext.jpg", kRed},
    {"TrailingDot", {"archive."}, {{"archive.", kRed}}, "archive.jpg", kRed},
    // The blanks belong to the extension. Both spellings of the source exist, so only naming is tested.
    {"TrailingBlanks", {"x.png  "}, {{"x.png  ", kRed}, {"x.png", kRed}}, "x.jpg", kRed},
    {"DotDotInPath",
     {"sub/../photo.png"},
     {{"sub/other.png", kBlue}, {"photo.png", kRed}},
     "photo.jpg",
     kRed},
    // The format comes from the bytes, never from the name.
    {"PngNamedJpeg", {"photo.jpeg"}, {{"photo.jpeg", kRed}}, "photo.jpg", kRed},
    {"PngNamedBmp", {"picture.bmp"}, {{"picture.bmp", kBlue}}, "picture.jpg", kBlue},
    // An existing destination is replaced.
    {"ReplacesOldOutput", {"photo.png"}, {{"photo.png", kRed}, {"photo.jpg", kOld}}, "photo.jpg", kRed},
    // The typed path is lower-cased; the file is then found whatever its case, an exact match first.
    {"MixedCaseDirectoryAndName",
     {"Photos/Beach.PNG"},
     {{"Photos/Beach.PNG", kRed}},
     "Photos/beach.jpg",
     kRed},
    {"TypedInCapitals", {"SHOT.PNG"}, {{"shot.png", kBlue}}, "shot.jpg", kBlue},
    {"CapitalsOnDisk", {"shot.png"}, {{"SHOT.PNG", kBlue}}, "shot.jpg", kBlue},
    {"ExactSourceWins", {"A.PNG"}, {{"a.png", kBlue}, {"A.PNG", kRed}}, "a.jpg", kBlue},
    {"DestinationDifferingInCaseIsReplaced",
     {"beach.png"},
     {{"beach.png", kRed}, {"BEACH.JPG", kOld}},
     "BEACH.JPG",
     kRed},
    {"ExactDestinationWins",
     {"pic.png"},
     {{"pic.png", kRed}, {"pic.jpg", kOld}, {"PIC.JPG", kOld}},
     "pic.jpg",
     kRed},
    // Names beyond ASCII, lower-cased by Unicode rules, and bytes that are not UTF-8 at all.
    {"NonAscii", {"Überblick.png"}, {{"Überblick.png", kRed}}, "überblick.jpg", kRed},
    {"NonAsciiTypedInCapitals", {"ÜBERBLICK.PNG"}, {{"Überblick.png", kBlue}}, "überblick.jpg", kBlue},
    {"Cyrillic", {"ФОТО.png"}, {{"Фото.png", kRed}}, "фото.jpg", kRed},
    {"NotUtf8", {"bild\xff.png"}, {{"bild\xff.png", kRed}}, "bild\xff.jpg", kRed},
    {"NotUtf8WithCapitals", {"CAF\xe9.png"}, {{"Caf\xe9.PNG", kBlue}}, "caf\xe9.jpg", kBlue},
    // Everything after the program name is one path, however the shell split it.
    {"BlankAsTwoWords", {"my", "photo.png"}, {{"my photo.png", kRed}}, "my photo.jpg", kRed},
    {"BlankInOneWord", {"my photo.png"}, {{"my photo.png", kRed}}, "my photo.jpg", kRed},
    {"SeveralWordsWithCapitals",
     {"My", "Holiday", "Photo.PNG"},
     {{"My Holiday Photo.PNG", kBlue}},
     "my holiday photo.jpg",
     kBlue},
    // A tail that names a file as it stands is that file, though it holds double quotes.
    {"QuotesInAName",
     {"\"a b.png\" c.png"},
     {{"\"a b.png\" c.png", kRed}, {"a b.png", kBlue}, {"c.png", kBlue}},
     "\"a b.png\" c.jpg",
     kRed},
    {"QuotesInANameFoundByCase", {"Say \"Hi\".PNG"}, {{"say \"hi\".png", kRed}}, "say \"hi\".jpg", kRed},
};

INSTANTIATE_TEST_SUITE_P(Paths, PathTest, testing::ValuesIn(kPathCases),
                         [](const testing::TestParamInfo<PathCase>& info) { return info.param.name; });

TEST(PathTest, AbsolutePathFromAnotherDirectory) {
  TempDir dir, elsewhere;
  ASSERT_NO_FATAL_FAILURE(Lay(dir.path(), {{"Shots/Photo.png", kRed}}));
  // The temporary folder's name has capitals of its own, which the lower-casing must survive.
  std::string typed = (dir / "Shots/Photo.png").string();
  testing_support::RunResult run = e2e::RunTojpeg({typed}, elsewhere.path());
  ASSERT_EQ(run.exitCode, 0) << e2e::Describe(run);
  EXPECT_EQ(run.out + run.err, "");
  Snapshot after = e2e::TakeSnapshot(dir.path());
  EXPECT_EQ(after.count("Shots/photo.jpg"), 1u) << e2e::Names(after);
  EXPECT_TRUE(e2e::TakeSnapshot(elsewhere.path()).empty());
}

TEST(PathTest, BackslashSeparatesForNamingButNotForFiles) {
  // "my.dir\noext": for naming, the backslash ends the element, so the name has no extension and ".jpg" is
  // appended ("my.jpg" would mean the backslash was taken for a letter). For the file system a backslash is
  // an ordinary byte, so the source and the JPEG are single names in the working directory.
  TempDir dir;
  ASSERT_NO_FATAL_FAILURE(Lay(dir.path(), {{"my.dir/noext", kRed}, {"my.dir\\noext", kRed}}));
  testing_support::RunResult run = e2e::RunTojpeg({"my.dir\\noext"}, dir.path());
  ASSERT_EQ(run.exitCode, 0) << e2e::Describe(run);
  EXPECT_EQ(run.out + run.err, "");
  Snapshot after = e2e::TakeSnapshot(dir.path());
  EXPECT_EQ(after.count("my.dir\\noext.jpg"), 1u) << e2e::Names(after);
  EXPECT_EQ(after.size(), 3u) << e2e::Names(after);
}

TEST(PathTest, TailWithQuotesThatNamesNoFileIsAListOfFiles) {
  struct Case {
    const char* label;
    std::vector<std::string> args;
    int exitCode;
    std::vector<std::string> written;
  };
  const Case cases[] = {
      {"quoted and bare",
       {"\"My Photo.png\"", "c.png", "\"d  e.png\""},
       0,
       {"c.jpg", "d  e.jpg", "my photo.jpg"}},
      {"one missing", {"\"My Photo.png\"", "missing.png", "c.png"}, 1, {"c.jpg", "my photo.jpg"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    ASSERT_NO_FATAL_FAILURE(Lay(dir.path(), {{"My Photo.png", kRed}, {"c.png", kBlue}, {"d  e.png", kRed}}));
    Snapshot before = e2e::TakeSnapshot(dir.path());
    testing_support::RunResult run = e2e::RunTojpeg(c.args, dir.path());
    EXPECT_EQ(run.exitCode, c.exitCode) << e2e::Describe(run);
    EXPECT_EQ(run.out + run.err, "");
    Snapshot after = e2e::TakeSnapshot(dir.path());
    std::vector<std::string> added;
    for (const auto& [name, bytes] : after) {
      if (before.count(name) == 0) added.push_back(name);
      EXPECT_TRUE(before.count(name) == 0 || before[name] == bytes) << name << " changed";
    }
    EXPECT_EQ(added, c.written);
    for (const std::string& name : added) {
      std::string error;
      EXPECT_TRUE(e2e::ParseJpeg(after[name], &error).has_value()) << name << ": " << error;
    }
  }
}

// ---------------------------------------------------------------------------------------------------------
// Runs that write nothing: the exit code, silence, and every file byte for byte as it was.

struct NoOutputCase {
  const char* name;
  std::vector<std::string> args;
  std::vector<std::pair<std::string, Content>> files;
  int exitCode;
};

void PrintTo(const NoOutputCase& c, std::ostream* os) { *os << c.name; }

class NoOutputTest : public testing::TestWithParam<NoOutputCase> {};

TEST_P(NoOutputTest, ExitsAndLeavesEverythingAsItWas) {
  const NoOutputCase& c = GetParam();
  TempDir dir;
  ASSERT_NO_FATAL_FAILURE(Lay(dir.path(), c.files));
  Snapshot before = e2e::TakeSnapshot(dir.path());

  testing_support::RunResult run = e2e::RunTojpeg(c.args, dir.path());
  EXPECT_EQ(run.signal, 0) << e2e::Describe(run);
  EXPECT_EQ(run.exitCode, c.exitCode) << e2e::Describe(run);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "");

  Snapshot after = e2e::TakeSnapshot(dir.path());
  EXPECT_EQ(e2e::Names(after), e2e::Names(before)) << "files appeared or went";
  EXPECT_TRUE(after == before) << "a file's bytes changed";
  for (const auto& [name, content] : c.files) {
    if (content == Content::kDirectory) {
      EXPECT_TRUE(fs::is_directory(dir / name)) << name;
    }
  }
}

constexpr Content kJpeg = Content::kJpeg;

const NoOutputCase kNoOutputCases[] = {
    {"NoArgument", {}, {{"photo.png", kRed}}, 0},
    {"MissingFile", {"missing.png"}, {{"other.png", kRed}}, 1},
    {"MissingDirectory", {"nowhere/photo.png"}, {{"photo.png", kRed}}, 1},
    {"GarbageBytes", {"junk.png"}, {{"junk.png", Content::kGarbage}}, 1},
    {"EmptyFile", {"empty.png"}, {{"empty.png", Content::kEmpty}}, 1},
    {"TextFile", {"notes.png"}, {{"notes.png", Content::kText}}, 1},
    {"PngHeaderOnly", {"head.png"}, {{"head.png", Content::kPngHeaderOnly}}, 1},
    {"TruncatedPngKeepsOldOutput", {"cut.png"}, {{"cut.png", Content::kTruncatedPng}, {"cut.jpg", kOld}}, 1},
    {"TruncatedBmpKeepsOldOutput", {"cut.bmp"}, {{"cut.bmp", Content::kTruncatedBmp}, {"cut.jpg", kOld}}, 1},
    {"TruncatedJpegKeepsOldOutput",
     {"cut.jpeg"},
     {{"cut.jpeg", Content::kTruncatedJpeg}, {"cut.jpg", kOld}},
     1},
    {"DirectoryGiven", {"folder.png"}, {{"folder.png", Content::kDirectory}}, 1},
    // The destination is the source itself: the save meets the open source and fails, leaving it whole.
    {"SameFile", {"photo.jpg"}, {{"photo.jpg", kJpeg}}, 1},
    {"SameFileInCapitals", {"photo.JPG"}, {{"photo.JPG", kJpeg}}, 1},
    {"SameFileFoundByCase", {"PHOTO.jpg"}, {{"Photo.JPG", kJpeg}}, 1},
    // The command tail drops blanks after the program's name, so a path that begins with one could only
    // reach the program as another file's name: it is refused.
    {"LeadingBlanks", {"  lead.png"}, {{"lead.png", kRed}, {"lead.jpg", kOld}, {"  lead.png", kBlue}}, 1},
    {"EmptyFirstWord", {"", "lead.png"}, {{"lead.png", kRed}, {"lead.jpg", kOld}}, 1},
    // A tail with quotes that names no file and is no list of files converts nothing at all.
    {"QuoteLeftOpen", {"\"a b.png"}, {{"a b.png", kRed}}, 1},
    {"EmptyQuotes", {"\"\""}, {{"a.png", kRed}}, 1},
    {"EmptyQuotesInAList", {"a.png", "\"\"", "b.png"}, {{"a.png", kRed}, {"b.png", kRed}}, 1},
    {"QuoteInsideAPath", {"a\"b c\".png"}, {{"ab c.png", kRed}, {"b c.png", kRed}}, 1},
};

INSTANTIATE_TEST_SUITE_P(Failures, NoOutputTest, testing::ValuesIn(kNoOutputCases),
                         [](const testing::TestParamInfo<NoOutputCase>& info) { return info.param.name; });

// A JPEG that may not be written, or a folder that may not be written in, makes the run fail with nothing
// changed. Permissions do not bind the superuser, so as root the program runs as an ordinary user, copied
// where that user may run it (a BMP is read inside the program, with no module beside it).
TEST(NoOutputTest, NothingIsWrittenWhereWritingIsNotAllowed) {
  constexpr uid_t kNobody = 65534;
  struct Case {
    const char* label;
    bool folderReadOnly;
    bool jpegReadOnly;
  };
  // The writable folder shows that the run itself works as that user.
  for (const Case& c : {Case{"writable", false, false}, Case{"read-only folder", true, false},
                        Case{"read-only JPEG", false, true}}) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    fs::path folder = dir / "pictures";
    fs::create_directory(folder);
    std::vector<uint8_t> bmp = Made({"-size", "16x12", "xc:red"}, "BMP3:", "red.bmp");
    ASSERT_FALSE(bmp.empty());
    testing_support::WriteFileBytes(folder / "photo.bmp", bmp);
    if (c.jpegReadOnly) {
      testing_support::WriteFileBytes(folder / "photo.jpg", ContentBytes(kOld));
      ASSERT_EQ(chmod((folder / "photo.jpg").c_str(), 0444), 0);
    }
    std::vector<std::string> argv = {e2e::TojpegBinary().string(), "photo.bmp"};
    if (geteuid() == 0) {
      fs::copy_file(e2e::TojpegBinary(), dir / "tojpeg");
      for (const fs::path& path : {dir.path(), folder, folder / "photo.bmp", dir / "tojpeg"})
        ASSERT_EQ(chown(path.c_str(), kNobody, kNobody), 0) << path;
      argv = {"setpriv",        "--reuid=65534",           "--regid=65534",
              "--clear-groups", (dir / "tojpeg").string(), "photo.bmp"};
    }
    if (c.folderReadOnly) {
      ASSERT_EQ(chmod(folder.c_str(), 0555), 0);
    }
    Snapshot before = e2e::TakeSnapshot(folder);
    testing_support::RunResult run = testing_support::Run(argv, folder);
    chmod(folder.c_str(), 0755);
    EXPECT_EQ(run.out + run.err, "");
    Snapshot after = e2e::TakeSnapshot(folder);
    if (!c.folderReadOnly && !c.jpegReadOnly) {
      EXPECT_EQ(run.exitCode, 0) << e2e::Describe(run);
      EXPECT_EQ(after.count("photo.jpg"), 1u) << e2e::Names(after);
    } else {
      EXPECT_EQ(run.exitCode, 1) << e2e::Describe(run);
      EXPECT_TRUE(after == before) << e2e::Names(after);
    }
  }
}

// ---------------------------------------------------------------------------------------------------------
// The program's own name: wherever it ends, the path after it is the one converted.

TEST(ProgramNameTest, EndsWhereTheProgramsPathEnds) {
  struct Case {
    const char* label;
    std::string folder;  // where a link to the program is made, "" to run the program itself
    std::string argv0;   // what the program is told its name is; "" for the link's own path
  };
  const Case cases[] = {
      {"folder with quotes and blanks", "my \"q\" dir", ""},
      {"folder with a tab", "tab\there", ""},
      {"name opening a quote", "", "\"quoted-name"},
      {"name with a closed quote and a blank", "", "\"my tool\" x"},
      {"empty name", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    ASSERT_NO_FATAL_FAILURE(Lay(dir.path(), {{"a.png", kRed}}));
    fs::path program = e2e::TojpegBinary();
    std::string argv0 = c.argv0;
    if (!c.folder.empty()) {
      fs::create_directory(dir / c.folder);
      program = dir / c.folder / "tojpeg";
      fs::create_symlink(e2e::TojpegBinary(), program);
      argv0 = c.folder + "/tojpeg";
    }
    testing_support::RunResult run = testing_support::Run({argv0, "a.png"}, dir.path(), program);
    EXPECT_EQ(run.exitCode, 0) << e2e::Describe(run);
    EXPECT_EQ(run.out + run.err, "");
    EXPECT_TRUE(fs::is_regular_file(dir / "a.jpg")) << e2e::Names(e2e::TakeSnapshot(dir.path()));
  }
}

// ---------------------------------------------------------------------------------------------------------
// Runs watched from outside while they work: a picture big enough that its conversion takes a while.

constexpr uint32_t kBigWidth = 3000;
constexpr uint32_t kBigHeight = 2000;

// A 24-bit BMP of noise, which JPEG cannot shrink much, so the JPEG is written over the whole run.
std::vector<uint8_t> NoiseBmp(uint32_t width, uint32_t height) {
  uint32_t stride = (width * 3 + 3) & ~3u;
  uint32_t pixelBytes = stride * height;
  std::vector<uint8_t> bmp(54 + static_cast<size_t>(pixelBytes));
  auto put = [&](size_t at, uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) bmp[at + i] = static_cast<uint8_t>(value >> (8 * i));
  };
  bmp[0] = 'B';
  bmp[1] = 'M';
  put(2, static_cast<uint32_t>(bmp.size()), 4);
  put(10, 54, 4);
  put(14, 40, 4);
  put(18, width, 4);
  put(22, height, 4);
  put(26, 1, 2);
  put(28, 24, 2);
  put(34, pixelBytes, 4);
  // Eight bytes a step through a plain pointer: the unoptimised sanitizer build makes this fast enough.
  uint64_t state = 0x9E3779B97F4A7C15u;
  uint8_t* at = bmp.data() + 54;
  for (size_t left = pixelBytes; left > 0;) {
    state = state * 6364136223846793005u + 1442695040888963407u;
    size_t count = std::min<size_t>(left, sizeof state);
    std::memcpy(at, &state, count);
    at += count;
    left -= count;
  }
  return bmp;
}

struct StartOptions {
  bool closeStandardStreams = false;  // else they are /dev/null
  rlim_t fileSizeLimit = RLIM_INFINITY;
  bool ignoreFileSizeSignal = false;
};

// Starts tojpeg on `name` in `dir` without waiting, as a shell starts a command in the foreground: the stop
// signals at their default dispositions and not blocked, whatever the test runner has made of them.
pid_t StartTojpeg(const fs::path& dir, const std::string& name, const StartOptions& options = {}) {
  std::string program = e2e::TojpegBinary().string();
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid != 0) return pid;
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGXFSZ}) ::signal(signal, SIG_DFL);
  if (options.ignoreFileSizeSignal) ::signal(SIGXFSZ, SIG_IGN);
  rlimit limit{options.fileSizeLimit, options.fileSizeLimit};
  if (setrlimit(RLIMIT_FSIZE, &limit) != 0 || chdir(dir.c_str()) != 0) _exit(120);
  int devNull = open("/dev/null", O_RDWR);
  for (int fd = 0; fd <= 2; ++fd) {
    if (options.closeStandardStreams)
      close(fd);
    else
      dup2(devNull, fd);
  }
  // Nothing the test runner left open goes with it, so its only file above the streams is its own.
  close_range(3, ~0u, 0);
  execl(program.c_str(), program.c_str(), name.c_str(), static_cast<char*>(nullptr));
  _exit(121);
}

// Waits for `pid` if it has ended; true and its status when it has.
bool Ended(pid_t pid, int& status) { return waitpid(pid, &status, WNOHANG) == pid; }

TEST(StandardStreamsTest, ClosedOnesAreNeverTheImageOrTheJpeg) {
  TempDir dir;
  testing_support::WriteFileBytes(dir / "big.bmp", NoiseBmp(kBigWidth, kBigHeight));
  pid_t pid = StartTojpeg(dir.path(), "big.bmp", {.closeStandardStreams = true});
  ASSERT_GT(pid, 0);
  // A library's message to standard error would land in whatever file holds descriptor 2.
  std::string root = fs::canonical(dir.path()).string() + "/";
  std::set<std::string> taken;
  int status = 0;
  while (!Ended(pid, status)) {
    for (int fd = 0; fd <= 2; ++fd) {
      std::error_code error;
      fs::path target = fs::read_symlink("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd), error);
      if (!error && target.string().starts_with(root))
        taken.insert(std::to_string(fd) + ": " + target.string());
    }
    usleep(200);
  }
  std::string held;
  for (const std::string& entry : taken) held += "\n  " + entry;
  EXPECT_TRUE(taken.empty()) << "standard streams' numbers held files of the conversion:" << held;
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  std::string error;
  std::optional<e2e::JpegLayout> layout = e2e::ParseJpeg(ReadFileBytes(dir / "big.jpg"), &error);
  ASSERT_TRUE(layout.has_value()) << error;
  EXPECT_EQ(layout->width, kBigWidth);
  EXPECT_EQ(layout->height, kBigHeight);
}

// The size of the file `pid` writes (open for writing, above the standard streams), or -1 while there is
// none. The process may close any of its descriptors, or end, while they are looked at.
long long PendingBytes(pid_t pid) {
  std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  DIR* dir = opendir(fds.c_str());
  if (dir == nullptr) return -1;
  long long bytes = -1;
  while (const dirent* entry = readdir(dir)) {
    int fd = std::atoi(entry->d_name);
    if (fd <= 2) continue;
    std::string info = "/proc/" + std::to_string(pid) + "/fdinfo/" + entry->d_name;
    char text[512] = {};
    int infoFd = open(info.c_str(), O_RDONLY);
    if (infoFd < 0) continue;
    ssize_t got = read(infoFd, text, sizeof text - 1);
    close(infoFd);
    const char* flags = got > 0 ? std::strstr(text, "flags:") : nullptr;
    if (flags == nullptr || (std::strtoul(flags + 6, nullptr, 8) & O_ACCMODE) != O_WRONLY) continue;
    struct stat status {};
    if (stat((fds + "/" + entry->d_name).c_str(), &status) == 0 && S_ISREG(status.st_mode)) {
      bytes = status.st_size;
      break;
    }
  }
  closedir(dir);
  return bytes;
}

struct InterruptCase {
  const char* label;
  int signal;    // sent once the JPEG being written holds `share` of its final size; 0 for none
  double share;  // 0: as soon as the JPEG is begun
  StartOptions options;
  int expectedSignal;  // what the run dies of, or 0 when it exits
  int expectedExit;
};

void PrintTo(const InterruptCase& c, std::ostream* os) { *os << c.label; }

class InterruptedRunTest : public testing::TestWithParam<InterruptCase> {
 protected:
  static void SetUpTestSuite() {
    picture_ = new std::vector<uint8_t>(NoiseBmp(kBigWidth, kBigHeight));
    TempDir scratch;
    testing_support::WriteFileBytes(scratch / "big.bmp", *picture_);
    finalBytes_ = 0;
    if (e2e::RunTojpeg({"big.bmp"}, scratch.path()).exitCode == 0)
      finalBytes_ = static_cast<long long>(fs::file_size(scratch / "big.jpg"));
  }
  static void TearDownTestSuite() { delete picture_; }

  static std::vector<uint8_t>* picture_;
  static long long finalBytes_;
};

std::vector<uint8_t>* InterruptedRunTest::picture_ = nullptr;
long long InterruptedRunTest::finalBytes_ = 0;

TEST_P(InterruptedRunTest, LeavesNothingNewAndTheOldJpegWhole) {
  const InterruptCase& c = GetParam();
  ASSERT_GT(finalBytes_, 0) << "the picture does not convert";
  TempDir dir;
  testing_support::WriteFileBytes(dir / "big.bmp", *picture_);
  std::vector<uint8_t> old = ContentBytes(Content::kOldJpeg);
  testing_support::WriteFileBytes(dir / "big.jpg", old);

  pid_t pid = StartTojpeg(dir.path(), "big.bmp", c.options);
  ASSERT_GT(pid, 0);
  int status = 0;
  bool sent = c.signal == 0;
  while (!Ended(pid, status)) {
    if (!sent && PendingBytes(pid) >= static_cast<long long>(c.share * static_cast<double>(finalBytes_))) {
      kill(pid, c.signal);
      sent = true;
    }
    usleep(200);
  }
  ASSERT_TRUE(sent) << "the run ended before the point to stop it";
  if (c.expectedSignal != 0) {
    ASSERT_TRUE(WIFSIGNALED(status)) << "exit " << WEXITSTATUS(status);
    EXPECT_EQ(WTERMSIG(status), c.expectedSignal);
  } else {
    ASSERT_TRUE(WIFEXITED(status)) << "signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), c.expectedExit);
  }
  EXPECT_EQ(testing_support::EntryNames(dir.path()), (std::vector<std::string>{"big.bmp", "big.jpg"}));
  EXPECT_TRUE(ReadFileBytes(dir / "big.jpg") == old) << "the old JPEG changed";
}

const InterruptCase kInterruptCases[] = {
    {"KillAtTheStart", SIGKILL, 0.0, {}, SIGKILL, 0},
    {"KillHalfWay", SIGKILL, 0.5, {}, SIGKILL, 0},
    {"KillNearTheEnd", SIGKILL, 0.8, {}, SIGKILL, 0},
    {"TerminateAtTheStart", SIGTERM, 0.0, {}, SIGTERM, 0},
    {"TerminateHalfWay", SIGTERM, 0.5, {}, SIGTERM, 0},
    {"InterruptHalfWay", SIGINT, 0.5, {}, SIGINT, 0},
    {"HangUpHalfWay", SIGHUP, 0.5, {}, SIGHUP, 0},
    // ulimit -f: the JPEG cannot grow past 1 MiB.
    {"FileSizeLimit", 0, 0.0, {.fileSizeLimit = 1 << 20}, SIGXFSZ, 0},
    {"FileSizeLimitSignalIgnored", 0, 0.0, {.fileSizeLimit = 1 << 20, .ignoreFileSizeSignal = true}, 0, 1},
};

INSTANTIATE_TEST_SUITE_P(Stops, InterruptedRunTest, testing::ValuesIn(kInterruptCases),
                         [](const testing::TestParamInfo<InterruptCase>& info) { return info.param.label; });

// ---------------------------------------------------------------------------------------------------------
// Long names: as long as the system lets a path or a name be, and names whose lower case is longer still.

// Makes folders under `root` so that `relative` (the path from `root`, named `name` at its end) is `length`
// bytes long; returns the folder that holds `name`.
fs::path NestTo(const fs::path& root, size_t length, const std::string& extension, std::string& relative) {
  relative.clear();
  fs::path folder = root;
  while (length - relative.size() > 250) {
    std::string part(199, 'd');
    relative += part + "/";
    folder /= part;
  }
  fs::create_directories(folder);
  relative += std::string(length - relative.size() - extension.size(), 'f') + extension;
  return folder;
}

TEST(LongNameTest, PathsAsLongAsTheSystemOpensAreConverted) {
  // The longest path a call takes is 4095 bytes; from ".b" the JPEG's path is two bytes longer still.
  for (auto [length, extension] :
       {std::pair<size_t, std::string>{4088, ".png"}, {4091, ".png"}, {4095, ".png"}, {4095, ".b"}}) {
    SCOPED_TRACE(std::to_string(length) + " bytes ending " + extension);
    TempDir dir;
    std::string relative;
    fs::path folder = NestTo(dir.path(), length, extension, relative);
    std::string stem = fs::path(relative).stem().string();
    // The whole path is longer than a path may be from the root, so the file is made from its folder.
    std::vector<uint8_t> png = ContentBytes(Content::kRedPng);
    int folderFd = open(folder.c_str(), O_RDONLY | O_DIRECTORY);
    int fd = openat(folderFd, (stem + extension).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    ASSERT_TRUE(fd >= 0 && write(fd, png.data(), png.size()) == static_cast<ssize_t>(png.size()));
    close(fd);
    close(folderFd);
    testing_support::RunResult run = e2e::RunTojpeg({relative}, dir.path());
    EXPECT_EQ(run.exitCode, 0) << e2e::Describe(run);
    std::set<std::string> names;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder))
      names.insert(entry.path().filename());
    EXPECT_EQ(names, (std::set<std::string>{stem + extension, stem + ".jpg"}));
  }
}

TEST(LongNameTest, ANameWhoseLowerCaseIsTooLongIsFoundByCase) {
  // U+023A is two bytes and its lower case, U+2C65, three: 125 of them make a 254-byte name of 379 in lower
  // case, longer than a name may be, so it is never tried as typed and only the case-blind scan finds it.
  std::string capitals;
  for (int i = 0; i < 125; ++i) capitals += "\xC8\xBA";
  TempDir dir;
  ASSERT_NO_FATAL_FAILURE(Lay(dir.path(), {{capitals + ".png", kRed}, {capitals + ".JPG", kOld}}));
  testing_support::RunResult run = e2e::RunTojpeg({capitals + ".png"}, dir.path());
  EXPECT_EQ(run.exitCode, 0) << e2e::Describe(run);
  Snapshot after = e2e::TakeSnapshot(dir.path());
  EXPECT_EQ(after.size(), 2u) << e2e::Names(after);
  EXPECT_EQ(after[capitals + ".JPG"][0], 0xFF) << "the JPEG that differs only in case is replaced";

  // Without such a JPEG there is no name to write: the lower-cased one is too long to be made.
  fs::remove(dir / (capitals + ".JPG"));
  run = e2e::RunTojpeg({capitals + ".png"}, dir.path());
  EXPECT_EQ(run.exitCode, 1) << e2e::Describe(run);
  EXPECT_EQ(e2e::Names(e2e::TakeSnapshot(dir.path())), e2e::Names({{capitals + ".png", {}}}));
}

}  // namespace
