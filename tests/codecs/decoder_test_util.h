// Shared by the decoder tests: decode a file through one format's entry points, flatten it, walk a corpus folder.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "codec.h"
#include "test_support.h"

namespace codec_testing {

using OpenFunction = codecs::CodecError (*)(const codecs::Source&, std::unique_ptr<codecs::ImageDecoder>&);

struct Decoded {
  codecs::CodecError error = codecs::CodecError::kNone;
  bool opened = false;
  codecs::ImageInfo info;
  codecs::Metadata metadata;
  std::vector<uint8_t> pixels;
  int channels() const { return codecs::ChannelCount(info.format); }
  uint8_t at(uint32_t x, uint32_t y, int channel) const {
    return pixels[(size_t(y) * info.width + x) * channels() + channel];
  }
};

// Opens `path` with `open` and reads every row, a few rows a call so that batching is exercised too.
inline Decoded DecodeFile(const std::filesystem::path& path, OpenFunction open, uint32_t rowsPerCall = 3) {
  Decoded result;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    result.error = codecs::CodecError::kIo;
    return result;
  }
  codecs::Source source(fd);
  std::unique_ptr<codecs::ImageDecoder> decoder;
  result.error = open(source, decoder);
  if (result.error == codecs::CodecError::kNone) {
    result.opened = true;
    result.info = decoder->info();
    result.metadata = decoder->metadata();
    size_t rowBytes = size_t(result.info.width) * codecs::ChannelCount(result.info.format);
    result.pixels.resize(rowBytes * result.info.height);
    for (uint32_t y = 0; y < result.info.height && result.error == codecs::CodecError::kNone; y += rowsPerCall) {
      uint32_t count = std::min(rowsPerCall, result.info.height - y);
      result.error = decoder->ReadRows(result.pixels.data() + rowBytes * y, count);
    }
  }
  ::close(fd);
  return result;
}

inline uint8_t OverWhite(int value, int alpha) { return uint8_t((value * alpha + 255 * (255 - alpha) + 127) / 255); }

// DecodeFile, asserting on the way that the decoder wrote nothing to stderr.
inline Decoded DecodeQuietly(const std::filesystem::path& path, OpenFunction open) {
  testing::internal::CaptureStderr();
  Decoded decoded = DecodeFile(path, open);
  std::string printed = testing::internal::GetCapturedStderr();
  EXPECT_EQ(printed, "") << path;
  return decoded;
}

// The decoded pixels composited over white, as RGB (or grey when `gray` is set and the pixels are grey).
inline testing_support::Raster Flatten(const Decoded& decoded, bool gray = false) {
  testing_support::Raster raster;
  raster.width = decoded.info.width;
  raster.height = decoded.info.height;
  bool sourceGray = decoded.info.format == codecs::PixelFormat::kGray8 ||
                    decoded.info.format == codecs::PixelFormat::kGrayAlpha8;
  raster.channels = gray && sourceGray ? 1 : 3;
  int channels = decoded.channels();
  size_t count = size_t(raster.width) * raster.height;
  raster.pixels.resize(count * raster.channels);
  for (size_t i = 0; i < count; ++i) {
    const uint8_t* in = decoded.pixels.data() + i * channels;
    int alpha = channels == 2 ? in[1] : channels == 4 ? in[3] : 255;
    for (int c = 0; c < raster.channels; ++c) {
      int value = sourceGray ? in[0] : in[c];
      raster.pixels[i * raster.channels + c] = OverWhite(value, alpha);
    }
  }
  return raster;
}

struct ManifestEntry {
  std::string file;
  std::string expect;  // ok, bad or either
};

inline std::filesystem::path CorpusDir() { return TOJPEG_CORPUS_DIR; }

inline std::vector<ManifestEntry> ReadManifest(const std::filesystem::path& folder) {
  std::vector<ManifestEntry> entries;
  std::ifstream in(folder / "MANIFEST.tsv");
  std::string line;
  std::getline(in, line);  // the column names
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    ManifestEntry entry;
    if (std::getline(fields, entry.file, '\t') && std::getline(fields, entry.expect, '\t')) entries.push_back(entry);
  }
  return entries;
}

// How one corpus file fared, for the summary a corpus test prints.
struct CorpusTally {
  std::map<std::string, std::map<std::string, int>> counts;  // expect -> outcome -> files
  void Add(const std::string& expect, const std::string& outcome) { ++counts[expect][outcome]; }
  std::string Summary() const {
    std::ostringstream text;
    for (const auto& [expect, outcomes] : counts) {
      text << expect << ":";
      for (const auto& [outcome, count] : outcomes) text << " " << outcome << "=" << count;
      text << "\n";
    }
    return text.str();
  }
};

}  // namespace codec_testing
