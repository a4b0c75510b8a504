// What GetFileAttributesW says of a name: found by the path rules, or INVALID_FILE_ATTRIBUTES.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "platform.h"
#include "test_support.h"
#include "text.h"

namespace {

namespace fs = std::filesystem;

class FileAttributes : public testing::Test {
 protected:
  DWORD AttributesOf(const std::string& name) {
    return GetFileAttributesW(platform::BytesToWide((dir_.path() / name).string()).c_str());
  }
  testing_support::TempDir dir_;
};

TEST_F(FileAttributes, NamesThatReachAnEntryHaveAttributes) {
  fs::create_directory(dir_ / "Photos");
  testing_support::WriteFileBytes(dir_ / "Photos/Beach.PNG", {'x'});
  testing_support::WriteFileBytes(dir_ / "say \"hi\".png", {'x'});
  testing_support::WriteFileBytes(dir_ / "bad\xff.png", {'x'});
  fs::create_symlink("Photos/Beach.PNG", dir_ / "link.png");
  fs::create_symlink("Photos", dir_ / "folder link");
  fs::create_symlink("absent.png", dir_ / "dangling.png");
  struct Case {
    const char* name;
    DWORD attributes;
  };
  const Case cases[] = {
      {"Photos/Beach.PNG", FILE_ATTRIBUTE_NORMAL},
      {"photos/beach.png", FILE_ATTRIBUTE_NORMAL},  // found without regard to case
      {"say \"hi\".png", FILE_ATTRIBUTE_NORMAL},
      {"bad\xff.png", FILE_ATTRIBUTE_NORMAL},
      {"photos", FILE_ATTRIBUTE_DIRECTORY},
      {"link.png", FILE_ATTRIBUTE_REPARSE_POINT},
      {"folder link", FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY},
      {"dangling.png", FILE_ATTRIBUTE_REPARSE_POINT},
      {"absent.png", INVALID_FILE_ATTRIBUTES},
      {"Photos/Beach.PNG/x", INVALID_FILE_ATTRIBUTES},
      {"\"Photos/Beach.PNG\"", INVALID_FILE_ATTRIBUTES},
  };
  for (const Case& c : cases) EXPECT_EQ(AttributesOf(c.name), c.attributes) << c.name;
  EXPECT_EQ(GetFileAttributesW(u""), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetFileAttributesW(nullptr), INVALID_FILE_ATTRIBUTES);
}

TEST_F(FileAttributes, FileThatNoOneMayWriteIsReadOnly) {
  struct Case {
    mode_t mode;
    DWORD attributes;
  };
  for (const Case& c : {Case{0444, FILE_ATTRIBUTE_READONLY}, Case{0400, FILE_ATTRIBUTE_READONLY},
                        Case{0644, FILE_ATTRIBUTE_NORMAL}, Case{0464, FILE_ATTRIBUTE_NORMAL}}) {
    testing_support::WriteFileBytes(dir_ / "photo.png", {'x'});
    ASSERT_EQ(chmod((dir_ / "photo.png").c_str(), c.mode), 0);
    EXPECT_EQ(AttributesOf("photo.png"), c.attributes) << std::oct << c.mode;
    fs::remove(dir_ / "photo.png");
  }
}

}  // namespace
