// The path rules: exact names first, then names that differ only in case, for sources and destinations.
#include "files.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "test_support.h"

namespace {

namespace fs = std::filesystem;

// Runs the test inside a fresh directory, so relative paths are relative to it.
class PathRules : public testing::Test {
 protected:
  void SetUp() override {
    previous_ = fs::current_path();
    fs::current_path(dir_.path());
  }
  void TearDown() override { fs::current_path(previous_); }

  static void Touch(const std::string& path) { testing_support::WriteFileBytes(path, {'x'}); }

  std::string Existing(const std::string& path, int expectedError = 0) {
    std::string found;
    int error = platform::FindExistingPath(path, found);
    EXPECT_EQ(error, expectedError) << path;
    return error == 0 ? found : std::string();
  }

  testing_support::TempDir dir_;
  fs::path previous_;
};

TEST_F(PathRules, PathAsGivenIsTriedFirst) {
  fs::create_directory("Photos");
  Touch("Photos/Beach.PNG");
  EXPECT_EQ(Existing("Photos/Beach.PNG"), "Photos/Beach.PNG");
  EXPECT_EQ(Existing("Photos//Beach.PNG"), "Photos//Beach.PNG");
}

TEST_F(PathRules, EveryComponentIsFoundWithoutRegardToCase) {
  fs::create_directories("Photos/Summer 2024");
  Touch("Photos/Summer 2024/Beach.PNG");
  EXPECT_EQ(Existing("photos/summer 2024/beach.png"), "Photos/Summer 2024/Beach.PNG");
  EXPECT_EQ(Existing("PHOTOS//SUMMER 2024/./beach.png"), "Photos/Summer 2024/./Beach.PNG");
  EXPECT_EQ(Existing("photos/../photos/summer 2024/../summer 2024/beach.png"),
            "Photos/../Photos/Summer 2024/../Summer 2024/Beach.PNG");
  std::string absolute = dir_.path().string() + "/photos/summer 2024/beach.png";
  EXPECT_EQ(Existing(absolute), dir_.path().string() + "/Photos/Summer 2024/Beach.PNG");
  EXPECT_EQ(Existing("./photos/"), "./Photos/");
}

TEST_F(PathRules, ExactMatchWinsThenTheFirstInByteOrder) {
  Touch("a.png");
  Touch("A.png");
  Touch("b.TXT");
  Touch("B.txt");
  Touch("b.txt");
  EXPECT_EQ(Existing("a.png"), "a.png");
  EXPECT_EQ(Existing("A.png"), "A.png");
  EXPECT_EQ(Existing("a.PNG"), "A.png");
  EXPECT_EQ(Existing("B.TXT"), "B.txt");
  EXPECT_EQ(Existing("b.Txt"), "B.txt");
}

TEST_F(PathRules, UnicodeNamesMatchTheirLowerCasedForms) {
  Touch("\303\234ber.png");                       // Über
  Touch("\304\260stanbul.png");                   // İstanbul: lower-cases to a plain i
  Touch("\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82.png");  // οδος with a final sigma
  Touch("\xF0\x90\x90\x80.png");                  // Deseret capital long I, beyond the first plane
  EXPECT_EQ(Existing("\303\274ber.png"), "\303\234ber.png");
  EXPECT_EQ(Existing("istanbul.png"), "\304\260stanbul.png");
  EXPECT_EQ(Existing("\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x83.png"), "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82.png");
  EXPECT_EQ(Existing("\xF0\x90\x90\xA8.png"), "\xF0\x90\x90\x80.png");
  Existing("uber.png", ENOENT);
}

TEST_F(PathRules, NamesThatAreNotUtf8MatchByteForByte) {
  fs::create_directory("Caf\xE9");
  Touch("Caf\xE9/Menu\xFF.PNG");
  EXPECT_EQ(Existing("caf\xE9/menu\xFF.png"), "Caf\xE9/Menu\xFF.PNG");
  Existing("caf\xC9/menu\xFF.png", ENOENT);
}

TEST_F(PathRules, BackslashIsAnOrdinaryByte) {
  Touch("a\\B.png");
  EXPECT_EQ(Existing("A\\b.PNG"), "a\\B.png");
  Existing("a/b.png", ENOENT);
}

TEST_F(PathRules, MissingPathsAreReported) {
  Touch("file.png");
  Existing("", ENOENT);
  Existing("nothing.png", ENOENT);
  Existing("nothing/file.png", ENOENT);
  Existing("file.png/inside.png", ENOTDIR);
  Existing("FILE.PNG/inside.png", ENOTDIR);
  EXPECT_EQ(Existing("FILE.PNG/"), "file.png/");  // opening it then fails: it is no directory
}

TEST_F(PathRules, DestinationKeepsAnEntryThatDiffersInCase) {
  fs::create_directory("Photos");
  Touch("Photos/Beach.JPG");
  Touch("Photos/Both.jpg");
  Touch("Photos/both.jpg");
  struct Case {
    const char* path;
    const char* directory;
    const char* name;
  };
  const Case cases[] = {
      {"photos/beach.jpg", "Photos", "Beach.JPG"},
      {"photos/new.jpg", "Photos", "new.jpg"},
      {"photos/both.jpg", "Photos", "both.jpg"},
      {"photos/BOTH.JPG", "Photos", "Both.jpg"},
      {"out.jpg", ".", "out.jpg"},
      {"/out.jpg", "/", "out.jpg"},
      {"photos//new.jpg", "Photos/", "new.jpg"},
  };
  for (const Case& c : cases) {
    platform::Destination destination;
    ASSERT_EQ(platform::FindDestination(c.path, destination), 0) << c.path;
    EXPECT_EQ(destination.directory, c.directory) << c.path;
    EXPECT_EQ(destination.name, c.name) << c.path;
  }
  platform::Destination destination;
  ASSERT_EQ(platform::FindDestination("photos/beach.jpg", destination), 0);
  EXPECT_EQ(destination.Path(), "Photos/Beach.JPG");
}

TEST_F(PathRules, DestinationsThatCannotBeFilesAreRefused) {
  Touch("file");
  fs::create_directory("dir");
  struct Case {
    const char* path;
    int error;
  };
  const Case cases[] = {{"", ENOENT},           {"dir/", EISDIR},          {"DIR/..", EISDIR},
                        {"dir/.", EISDIR},      {"missing/x.jpg", ENOENT}, {"file/x.jpg", ENOTDIR},
                        {"FILE/x.jpg", ENOTDIR}};
  for (const Case& c : cases) {
    platform::Destination destination;
    EXPECT_EQ(platform::FindDestination(c.path, destination), c.error) << c.path;
  }
}

TEST(NameComparison, CaseFoldsWithSimpleMappingsOnly) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  const Case cases[] = {
      {"photo.png", "PHOTO.PNG", true},
      {"\xC3\x9C", "\xC3\xBC", true},                  // Ü ü
      {"\xC3\x9F", "\xE1\xBA\x9E", true},              // ß ẞ
      {"\xC3\x9F", "ss", false},                       // only simple folding
      {"k", "\xE2\x84\xAA", true},                     // the Kelvin sign
      {"s", "\xC5\xBF", true},                         // long s
      {"\xCF\x82", "\xCE\xA3", true},                  // ς Σ
      {"\xC4\xB0", "i", true},                         // İ and its lower case
      {"\xF0\x90\x90\x80", "\xF0\x90\x90\xA8", true},  // Deseret
      {"\xE9", "\xC9", false},                         // bytes that are not UTF-8 are compared as they are
      {"\xE9", "\xC3\xA9", false},
      {"ab", "abc", false},
      {"a", "b", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(platform::SameNameIgnoringCase(c.a, c.b), c.same) << c.a << " " << c.b;
}

}  // namespace
