// Running out of memory while decoding: every C++ allocation inside a decoder fails in turn, and each time
// the decoder must answer kOutOfMemory (or cope and decode), never let an exception out.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "codec.h"
#include "decoders.h"
#include "test_support.h"

namespace {

// While armed, the allocation numbered failAt (counting from 1) throws bad_alloc.
struct FailingAllocations {
  bool armed = false;
  size_t count = 0;
  size_t failAt = 0;
} failing;

void* Allocate(size_t size) {
  if (failing.armed && ++failing.count == failing.failAt) throw std::bad_alloc();
  if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
  throw std::bad_alloc();
}

}  // namespace

void* operator new(size_t size) { return Allocate(size); }
void* operator new[](size_t size) { return Allocate(size); }
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete[](void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, size_t) noexcept { std::free(memory); }
void operator delete[](void* memory, size_t) noexcept { std::free(memory); }

namespace {

using codecs::CodecError;
using testing_support::TempDir;

struct Case {
  const char* name;
  std::vector<std::string> make;  // the oracle's arguments, the output ("CODER:name") last
  CodecError (*open)(const codecs::Source&, std::unique_ptr<codecs::ImageDecoder>&);
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

// Opens and reads every row with allocation `failAt` failing; false when an exception got out.
bool DecodeFailing(const codecs::Source& source, const Case& c, size_t failAt, CodecError& error,
                   size_t& allocations) {
  std::unique_ptr<codecs::ImageDecoder> decoder;
  std::vector<uint8_t> rows;
  failing = {true, 0, failAt};
  try {
    error = c.open(source, decoder);
    if (error == CodecError::kNone) {
      failing.armed = false;
      const codecs::ImageInfo& info = decoder->info();
      rows.resize(size_t{info.width} * info.height * codecs::ChannelCount(info.format));
      failing.armed = true;
      error = decoder->ReadRows(rows.data(), info.height);
    }
    decoder.reset();
  } catch (...) {
    failing.armed = false;
    return false;
  }
  failing.armed = false;
  allocations = failing.count;
  return true;
}

class OutOfMemoryTest : public testing::TestWithParam<Case> {};

TEST_P(OutOfMemoryTest, EveryFailedAllocationIsReportedNotThrown) {
  const Case& c = GetParam();
  TempDir dir;
  std::string output = c.make.back();
  size_t colon = output.find(':');
  std::string path = (dir / output.substr(colon + 1)).string();
  std::vector<std::string> args(c.make.begin(), c.make.end() - 1);
  ASSERT_TRUE(testing_support::MakeWithOracle(args, output.substr(0, colon + 1) + path)) << c.name;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  codecs::Source source(fd);

  size_t allocations = 0;
  for (size_t failAt = 1;; ++failAt) {
    CodecError error = CodecError::kNone;
    ASSERT_TRUE(DecodeFailing(source, c, failAt, error, allocations))
        << "an exception left the decoder when allocation " << failAt << " failed";
    if (allocations < failAt) {
      EXPECT_EQ(error, CodecError::kNone) << "with no allocation failing";
      break;
    }
    EXPECT_TRUE(error == CodecError::kOutOfMemory || error == CodecError::kNone)
        << "allocation " << failAt << " failed, and the decoder said " << int(error);
  }
  EXPECT_GT(allocations, 0u) << "the decoder allocated nothing, so nothing was tried";
  close(fd);
}

const std::vector<std::string> kPicture = {"-size", "37x23", "gradient:red-blue"};

std::vector<std::string> With(std::vector<std::string> extra, const std::string& output) {
  std::vector<std::string> args = kPicture;
  args.insert(args.end(), extra.begin(), extra.end());
  args.push_back(output);
  return args;
}

const Case kCases[] = {
    {"gif", With({}, "GIF:a.gif"), codecs::OpenGif},
    {"gif_interlaced", With({"-interlace", "GIF"}, "GIF:a.gif"), codecs::OpenGif},
    {"bmp", With({}, "BMP3:a.bmp"), codecs::OpenBmp},
    {"bmp_bitfields_alpha", With({"-alpha", "set"}, "BMP:a.bmp"), codecs::OpenBmp},
    {"bmp_rle8", With({"-type", "Palette", "-compress", "RLE"}, "BMP3:a.bmp"), codecs::OpenBmp},
    {"ico_bitmap", With({}, "ICO:a.ico"), codecs::OpenIco},
    {"ico_png", With({"-resize", "256x256!"}, "ICO:a.ico"), codecs::OpenIco},
    // WebP is read whole through ReadWholeSource before libwebp sees it.
    {"webp", With({}, "WEBP:a.webp"), codecs::OpenWebp},
};

INSTANTIATE_TEST_SUITE_P(Decoders, OutOfMemoryTest, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

}  // namespace
