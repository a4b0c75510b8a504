// Times tojpeg's decode and encode of one picture apart, in-process: every row decoded into memory, then
// the JPEG encoded from memory to /dev/null. Prints one line of figures.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "codec.h"

namespace {

// Hands out rows already in memory, so that the encoder is timed alone.
class HeldRows final : public codecs::ImageDecoder {
 public:
  HeldRows(const codecs::ImageInfo& info, std::vector<uint8_t> pixels) : pixels_(std::move(pixels)) {
    info_ = info;
  }
  codecs::CodecError ReadRows(uint8_t* rows, uint32_t rowCount) override {
    size_t bytes = size_t{info_.width} * codecs::ChannelCount(info_.format) * rowCount;
    std::memcpy(rows, pixels_.data() + offset_, bytes);
    offset_ += bytes;
    return codecs::CodecError::kNone;
  }

 private:
  std::vector<uint8_t> pixels_;
  size_t offset_ = 0;
};

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: codec_timing PICTURE\n");
    return 2;
  }
  int fd = open(argv[1], O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 1;
  codecs::Source source(fd);
  auto start = std::chrono::steady_clock::now();
  std::unique_ptr<codecs::ImageDecoder> decoder;
  if (codecs::OpenDecoder(source, {}, decoder) != codecs::CodecError::kNone) return 1;
  codecs::ImageInfo info = decoder->info();
  size_t rowBytes = size_t{info.width} * codecs::ChannelCount(info.format);
  std::vector<uint8_t> pixels(rowBytes * info.height);
  for (uint32_t y = 0; y < info.height; y += 16) {
    uint32_t count = std::min<uint32_t>(16, info.height - y);
    if (decoder->ReadRows(pixels.data() + rowBytes * y, count) != codecs::CodecError::kNone) return 1;
  }
  double decode = Seconds(start);
  close(fd);
  HeldRows held(info, std::move(pixels));
  int sink = open("/dev/null", O_WRONLY | O_CLOEXEC);
  start = std::chrono::steady_clock::now();
  codecs::CodecError error = codecs::WriteJpeg(held, sink, codecs::JpegSettings{});
  double encode = Seconds(start);
  close(sink);
  const char* name = std::strrchr(argv[1], '/');
  std::printf("%-22s %6ux%-6u decode %7.3f s  encode %7.3f s%s\n", name ? name + 1 : argv[1], info.width,
              info.height, decode, encode, error == codecs::CodecError::kNone ? "" : "  (encode failed)");
  return 0;
}
