// The destination name made from a source path.
#include "jpeg_path.h"

#include <gtest/gtest.h>

namespace {

struct PathCase {
  const char* source;
  const char* destination;
};

class JpegPathTest : public testing::TestWithParam<PathCase> {};

TEST_P(JpegPathTest, ReplacesTheExtensionOfTheLastElement) {
  EXPECT_EQ(MakeJpegPath(GetParam().source), GetParam().destination);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, JpegPathTest,
    testing::Values(PathCase{"c:\\photos\\beach.png", "c:\\photos\\beach.jpg"},
                    PathCase{"c:\\my.pics\\a.png", "c:\\my.pics\\a.jpg"},
                    PathCase{"/home/ann.lee/a.png", "/home/ann.lee/a.jpg"}, PathCase{".\\a.png", ".\\a.jpg"},
                    PathCase{"..\\pics\\b.bmp", "..\\pics\\b.jpg"}, PathCase{"./a.png", "./a.jpg"},
                    PathCase{"noext", "noext.jpg"}, PathCase{"my.pics/noext", "my.pics/noext.jpg"},
                    PathCase{"c:\\pics\\archive.", "c:\\pics\\archive.jpg"},
                    PathCase{"c:\\pics\\a.tar.gz", "c:\\pics\\a.tar.jpg"},
                    PathCase{"scan.001.png", "scan.001.jpg"}, PathCase{"scan.002.png", "scan.002.jpg"},
                    PathCase{"c:\\photos\\.hidden.png", "c:\\photos\\.hidden.jpg"},
                    PathCase{"c:\\photos\\.hidden", "c:\\photos\\.hidden.jpg"},
                    PathCase{"..hidden", "..hidden.jpg"}, PathCase{"x.png  ", "x.jpg"},
                    PathCase{"\tx.png", "\tx.jpg"}, PathCase{"\"c:\\a b\\x.png\"", "\"c:\\a b\\x.jpg"},
                    PathCase{"photo.jpg", "photo.jpg"}, PathCase{"", ".jpg"}, PathCase{".", "..jpg"},
                    PathCase{"\xc3\xbc"
                             "berblick.png",
                             "\xc3\xbc"
                             "berblick.jpg"},
                    PathCase{"bad\xff.png", "bad\xff.jpg"}));

}  // namespace
