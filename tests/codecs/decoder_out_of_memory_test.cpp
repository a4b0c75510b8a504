// Running out of memory while decoding: every C++ allocation inside a decoder fails in turn, and each time
// the decoder must answer kOutOfMemory (or cope and decode), never let an exception out, and leave nothing
// behind once it is gone.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "allocation_watch.h"
#include "codec.h"
#include "decoders.h"
#include "test_support.h"

namespace {

using codecs::CodecError;
using testing_support::TempDir;

struct Case {
  const char* name;
  std::vector<std::string> make;  // the oracle's arguments, the output ("CODER:name") last
  codecs::DecoderOpen open;
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

// Reads the whole picture as 4:2:0 planes, in the encoder's bands of 16 rows, into `planes` (big enough).
CodecError ReadPlanes(codecs::ImageDecoder& decoder, std::vector<uint8_t>& planes) {
  const codecs::ImageInfo& info = decoder.info();
  size_t chromaWidth = (size_t{info.width} + 1) / 2;
  uint8_t* cb = planes.data() + size_t{info.width} * info.height;
  uint8_t* cr = cb + chromaWidth * ((info.height + 1) / 2);
  for (uint32_t top = 0; top < info.height; top += 16) {
    codecs::Ycbcr420Band band{planes.data() + size_t{info.width} * top, cb + chromaWidth * (top / 2),
                              cr + chromaWidth * (top / 2), info.width, chromaWidth};
    CodecError error = decoder.ReadYcbcr420(band, std::min(16u, info.height - top));
    if (error != CodecError::kNone) return error;
  }
  return CodecError::kNone;
}

// Opens and reads every row (or every plane, when the decoder offers them) with allocation `failAt` failing;
// false when an exception got out.
bool DecodeFailing(const codecs::Source& source, const Case& c, int failAt, CodecError& error,
                   testing_support::AllocationReport& report) {
  bool escaped = false;
  report = testing_support::WatchAllocations(failAt, [&] {
    std::unique_ptr<codecs::ImageDecoder> decoder;
    std::vector<uint8_t> rows;
    try {
      error = c.open(source, {}, decoder);
      if (error == CodecError::kNone) {
        const codecs::ImageInfo& info = decoder->info();
        {
          testing_support::UncountedScope notTheDecoders;
          rows.resize(size_t{info.width} * info.height * codecs::ChannelCount(info.format));
        }
        if (decoder->ProvidesYcbcr420()) {
          error = ReadPlanes(*decoder, rows);
        } else {
          error = decoder->ReadRows(rows.data(), info.height);
        }
      }
    } catch (...) {
      escaped = true;
    }
  });
  return !escaped;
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

  testing_support::AllocationReport report;
  for (int failAt = 1;; ++failAt) {
    CodecError error = CodecError::kNone;
    ASSERT_TRUE(DecodeFailing(source, c, failAt, error, report))
        << "an exception left the decoder when allocation " << failAt << " failed";
    EXPECT_EQ(report.live, 0) << "blocks left behind when allocation " << failAt << " failed";
    if (!report.failed) {
      EXPECT_EQ(error, CodecError::kNone) << "with no allocation failing";
      break;
    }
    EXPECT_TRUE(error == CodecError::kOutOfMemory || error == CodecError::kNone)
        << "allocation " << failAt << " failed, and the decoder said " << int(error);
  }
  EXPECT_GT(report.attempts, 0) << "the decoder allocated nothing, so nothing was tried";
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
    // Read as planes, and as rows where the chroma is not halved both ways.
    {"jpeg_420", With({"-sampling-factor", "2x2"}, "JPEG:a.jpg"), codecs::OpenJpeg},
    {"jpeg_progressive_420", With({"-sampling-factor", "2x2", "-interlace", "JPEG"}, "JPEG:a.jpg"),
     codecs::OpenJpeg},
    {"jpeg_444", With({"-sampling-factor", "1x1"}, "JPEG:a.jpg"), codecs::OpenJpeg},
};

INSTANTIATE_TEST_SUITE_P(Decoders, OutOfMemoryTest, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

}  // namespace
