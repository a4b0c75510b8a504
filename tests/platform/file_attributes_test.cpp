// What GetFileAttributesW says of a name: found by the path rules, or INVALID_FILE_ATTRIBUTES.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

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

TEST_F(FileAttributes, FileThatMayNotBeWrittenIsReadOnly) {
  testing_support::WriteFileBytes(dir_ / "locked.png", {'x'});
  ASSERT_EQ(chmod((dir_ / "locked.png").c_str(), 0444), 0);
  if (geteuid() == 0) {
    // Permissions do not bind the superuser, so the question is asked by a child that has become an ordinary
    // user.
    constexpr uid_t kNobody = 65534;
    ASSERT_EQ(chown(dir_.path().c_str(), kNobody, kNobody), 0);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
          if (setgid(kNobody) != 0 || setuid(kNobody) != 0) std::_Exit(2);
          std::_Exit(AttributesOf("locked.png") == FILE_ATTRIBUTE_READONLY ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
  } else {
    EXPECT_EQ(AttributesOf("locked.png"), FILE_ATTRIBUTE_READONLY);
  }
}

}  // namespace
