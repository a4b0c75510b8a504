// Shared by the codec tests: decode a file or bytes through one format's entry points, flatten, walk a
// corpus.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <lcms2.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <limits>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "codec.h"
#include "test_support.h"

namespace codec_testing {

using Bytes = std::vector<uint8_t>;
using codecs::CodecError;
using codecs::PixelFormat;
using testing_support::Raster;
using testing_support::TempDir;

using OpenFunction = codecs::CodecError (*)(const codecs::Source&, std::unique_ptr<codecs::ImageDecoder>&);

struct Decoded {
  codecs::CodecError error = codecs::CodecError::kNone;  // the first failure, at open or in the rows
  bool opened = false;
  uint32_t failedRow = 0;  // the first row of the read that failed, when one did
  codecs::ImageInfo info;  // with a blue-first format given as its red-first equal
  codecs::PixelFormat storedFormat = codecs::PixelFormat::kRgb8;  // as the decoder gave it
  codecs::Metadata metadata;
  Bytes pixels;  // the rows read before any failure
  bool ok() const { return error == codecs::CodecError::kNone; }
  codecs::CodecError openError() const { return opened ? codecs::CodecError::kNone : error; }
  codecs::CodecError rowError() const { return opened ? error : codecs::CodecError::kNone; }
  int channels() const { return codecs::ChannelCount(info.format); }
  uint8_t at(uint32_t x, uint32_t y, int channel) const {
    return pixels[(size_t(y) * info.width + x) * channels() + channel];
  }
};

// Turns blue-first pixels red-first, dropping a padding byte, so every decoder's pixels compare in one order.
inline void ToRedFirst(Decoded& decoded) {
  codecs::PixelFormat from = decoded.info.format;
  codecs::PixelFormat to =
      from == codecs::PixelFormat::kBgra8 ? codecs::PixelFormat::kRgba8 : codecs::PixelFormat::kRgb8;
  size_t inSize = size_t(codecs::ChannelCount(from)), outSize = size_t(codecs::ChannelCount(to));
  size_t count = decoded.pixels.size() / inSize;
  Bytes pixels(count * outSize);
  for (size_t i = 0; i < count; ++i) {
    const uint8_t* in = decoded.pixels.data() + i * inSize;
    uint8_t* out = pixels.data() + i * outSize;
    out[0] = in[2], out[1] = in[1], out[2] = in[0];
    if (outSize == 4) out[3] = in[3];
  }
  decoded.pixels = std::move(pixels);
  decoded.info.format = to;
}

// Opens `source` with `open` and reads every row, `rowsPerCall` rows a call, until the end or the first
// error. The pixels are kept only while they take at most `keepBytes`, so that a broken header cannot make
// the test hold absurdly many.
inline Decoded DecodeSource(const codecs::Source& source, OpenFunction open, uint32_t rowsPerCall,
                            size_t keepBytes = std::numeric_limits<size_t>::max()) {
  Decoded result;
  std::unique_ptr<codecs::ImageDecoder> decoder;
  result.error = open(source, decoder);
  if (result.error != codecs::CodecError::kNone) return result;
  result.opened = true;
  result.info = decoder->info();
  result.metadata = decoder->metadata();
  size_t rowBytes = size_t(result.info.width) * codecs::ChannelCount(result.info.format);
  bool keep = rowBytes * result.info.height <= keepBytes;
  Bytes scratch(keep ? 0 : rowBytes * rowsPerCall);
  for (uint32_t y = 0; y < result.info.height; y += rowsPerCall) {
    uint32_t count = std::min(rowsPerCall, result.info.height - y);
    if (keep) result.pixels.resize(rowBytes * (y + count));
    result.error = decoder->ReadRows(keep ? result.pixels.data() + rowBytes * y : scratch.data(), count);
    if (result.error != codecs::CodecError::kNone) {
      result.failedRow = y;
      if (keep) result.pixels.resize(rowBytes * y);
      break;
    }
  }
  result.storedFormat = result.info.format;
  if (codecs::IsBlueFirst(result.info.format)) ToRedFirst(result);
  return result;
}

// Opens `path` with `open` and reads every row, a few rows a call so that batching is exercised too.
inline Decoded DecodeFile(const std::filesystem::path& path, OpenFunction open, uint32_t rowsPerCall = 3,
                          size_t keepBytes = std::numeric_limits<size_t>::max()) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  Decoded result;
  if (fd < 0) {
    result.error = codecs::CodecError::kIo;
    return result;
  }
  result = DecodeSource(codecs::Source(fd), open, rowsPerCall, keepBytes);
  ::close(fd);
  return result;
}

// Runs `decode`, asserting that the decoder wrote nothing to stderr meanwhile.
inline Decoded Quietly(const std::function<Decoded()>& decode, const std::string& what) {
  testing::internal::CaptureStderr();
  Decoded decoded = decode();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << what;
  return decoded;
}

// DecodeFile, asserting on the way that the decoder wrote nothing to stderr.
inline Decoded DecodeQuietly(const std::filesystem::path& path, OpenFunction open, uint32_t rowsPerCall = 3,
                             size_t keepBytes = std::numeric_limits<size_t>::max()) {
  return Quietly([&] { return DecodeFile(path, open, rowsPerCall, keepBytes); }, path.string());
}

// An anonymous in-memory file, so a fixture reaches the decoder through a real descriptor.
class MemoryFile {
 public:
  explicit MemoryFile(const Bytes& bytes) : fd_(memfd_create("fixture", MFD_CLOEXEC)) {
    if (fd_ < 0 || (!bytes.empty() && write(fd_, bytes.data(), bytes.size()) != ssize_t(bytes.size()))) {
      ADD_FAILURE() << "cannot fill the memory file";
    }
  }
  ~MemoryFile() { close(fd_); }
  MemoryFile(const MemoryFile&) = delete;
  MemoryFile& operator=(const MemoryFile&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Decodes `bytes` held in memory, one row a call unless told otherwise; the decoder must stay silent
// throughout.
inline Decoded DecodeBytes(const Bytes& bytes, OpenFunction open, uint32_t rowsPerCall = 1) {
  MemoryFile file(bytes);
  return Quietly([&] { return DecodeSource(codecs::Source(file.fd()), open, rowsPerCall); },
                 "the decoder printed");
}

// Narrows the calling thread to one core while it lives, as `taskset -c 0` would, so that the codecs start
// no threads of their own.
class OneCore {
 public:
  OneCore() {
    sched_getaffinity(0, sizeof before_, &before_);
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (CPU_ISSET(cpu, &before_)) {
        CPU_SET(cpu, &one);
        break;
      }
    }
    sched_setaffinity(0, sizeof one, &one);
  }
  ~OneCore() { sched_setaffinity(0, sizeof before_, &before_); }
  OneCore(const OneCore&) = delete;
  OneCore& operator=(const OneCore&) = delete;

 private:
  cpu_set_t before_;
};

// A picture as the YCbCr road hands it out: full-range planes, chroma halved both ways.
struct Ycbcr420 {
  Raster y, cb, cr;
};

// Reads every band through ReadYcbcr420, `bandRows` (even) rows a call, the last band what is left, into
// rows wider than the picture's so that a sample written past a row's end, or a stride ignored, shows.
inline codecs::CodecError ReadYcbcrBands(codecs::ImageDecoder& decoder, uint32_t bandRows, Ycbcr420& out) {
  const uint32_t width = decoder.info().width, height = decoder.info().height;
  const uint32_t chromaWidth = (width + 1) / 2;
  out = {
      {width, height, 1, {}}, {chromaWidth, (height + 1) / 2, 1, {}}, {chromaWidth, (height + 1) / 2, 1, {}}};
  const size_t yStride = width + 5, chromaStride = chromaWidth + 3;
  constexpr uint8_t kUntouched = 0xA5;
  Bytes y(yStride * bandRows, kUntouched), cb(chromaStride * bandRows / 2, kUntouched), cr = cb;
  auto take = [&](const Bytes& plane, size_t stride, size_t used, uint32_t row, Raster& into) {
    const uint8_t* at = plane.data() + stride * row;
    into.pixels.insert(into.pixels.end(), at, at + used);
    EXPECT_TRUE(std::all_of(at + used, at + stride, [](uint8_t v) { return v == kUntouched; }));
  };
  for (uint32_t top = 0; top < height; top += bandRows) {
    const uint32_t count = std::min(bandRows, height - top);
    codecs::Ycbcr420Band band{y.data(), cb.data(), cr.data(), yStride, chromaStride};
    if (codecs::CodecError error = decoder.ReadYcbcr420(band, count); error != codecs::CodecError::kNone)
      return error;
    for (uint32_t i = 0; i < count; ++i) take(y, yStride, width, i, out.y);
    for (uint32_t i = 0; i < (count + 1) / 2; ++i) {
      take(cb, chromaStride, chromaWidth, i, out.cb);
      take(cr, chromaStride, chromaWidth, i, out.cr);
    }
  }
  return codecs::CodecError::kNone;
}

// What decoding a file cost a child process that did nothing else.
struct ChildCost {
  bool exited = false;   // the child ended normally, neither crashed nor killed
  bool decoded = false;  // every row came out
  double extraMiB = 0;   // its peak resident memory above what it started with
  double cpuSeconds = 0;
};

// The memory bound cannot be judged under AddressSanitizer, whose shadow memory and quarantine count too.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kMeasuresMemory = false;
#else
constexpr bool kMeasuresMemory = true;
#endif

// Decodes `bytes` with `open` in a forked child, keeping no pixels, and reports its peak memory and time.
inline ChildCost DecodeInChild(const Bytes& bytes, OpenFunction open) {
  MemoryFile file(bytes);
  long pageKilobytes = sysconf(_SC_PAGESIZE) / 1024;
  long residentPages = 0, ignored = 0;
  if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(statm, "%ld %ld", &ignored, &residentPages) != 2) residentPages = 0;
    std::fclose(statm);
  }
  ChildCost cost;
  pid_t child = fork();
  if (child == 0) {
    Decoded decoded = DecodeSource(codecs::Source(file.fd()), open, 16, 0);
    std::_Exit(decoded.ok() ? 0 : 1);
  }
  int status = 0;
  rusage usage{};
  if (child < 0 || wait4(child, &status, 0, &usage) != child) return cost;
  cost.exited = WIFEXITED(status);
  cost.decoded = cost.exited && WEXITSTATUS(status) == 0;
  cost.extraMiB = double(usage.ru_maxrss - residentPages * pageKilobytes) / 1024;
  cost.cpuSeconds = double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                    double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  return cost;
}

inline uint8_t OverWhite(int value, int alpha) {
  return uint8_t((value * alpha + 255 * (255 - alpha) + 127) / 255);
}

// The decoded pixels composited over white, as RGB (or grey when `gray` is set and the pixels are grey).
inline Raster Flatten(const Decoded& decoded, bool gray = false) {
  Raster raster;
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

// A colour profile as the bytes of an ICC file; the profile is closed.
inline Bytes SerialiseProfile(cmsHPROFILE profile) {
  cmsUInt32Number size = 0;
  cmsSaveProfileToMem(profile, nullptr, &size);
  Bytes bytes(size);
  cmsSaveProfileToMem(profile, bytes.data(), &size);
  cmsCloseProfile(profile);
  return bytes;
}

// sRGB of CMYK by the plain ink formula, but with cyan and yellow trading places, so that a conversion
// through a profile made of it is easy to tell from one by the formula. Each channel 0..1.
inline void SwappedFormula(double c, double m, double y, double k, double rgb[3]) {
  rgb[0] = (1 - y) * (1 - k);
  rgb[1] = (1 - m) * (1 - k);
  rgb[2] = (1 - c) * (1 - k);
}

inline int SampleSwapped(const cmsUInt16Number in[], cmsUInt16Number out[], void* cargo) {
  double rgb[3];
  SwappedFormula(in[0] / 65535.0, in[1] / 65535.0, in[2] / 65535.0, in[3] / 65535.0, rgb);
  cmsCIELab lab;
  cmsDoTransform(static_cast<cmsHTRANSFORM>(cargo), rgb, &lab, 1);
  cmsFloat2LabEncodedV2(out, &lab);
  return 1;
}

// A version 2 output-class CMYK profile of the swapped formula, whose 4-D table (lut16, so Lab in the
// version 2 encoding) gives Lab, serialised.
inline Bytes SwappedCmykProfile() {
  cmsHPROFILE srgb = cmsCreate_sRGBProfile();
  cmsHPROFILE lab = cmsCreateLab4Profile(nullptr);
  cmsHTRANSFORM toLab =
      cmsCreateTransform(srgb, TYPE_RGB_DBL, lab, TYPE_Lab_DBL, INTENT_RELATIVE_COLORIMETRIC, 0);
  cmsHPROFILE profile = cmsCreateProfilePlaceholder(nullptr);
  cmsSetProfileVersion(profile, 2.1);
  cmsSetDeviceClass(profile, cmsSigOutputClass);
  cmsSetColorSpace(profile, cmsSigCmykData);
  cmsSetPCS(profile, cmsSigLabData);
  cmsPipeline* pipeline = cmsPipelineAlloc(nullptr, 4, 3);
  cmsStage* table = cmsStageAllocCLut16bit(nullptr, 17, 4, 3, nullptr);
  cmsStageSampleCLut16bit(table, SampleSwapped, toLab, 0);
  cmsPipelineInsertStage(pipeline, cmsAT_BEGIN, table);
  cmsWriteTag(profile, cmsSigAToB0Tag, pipeline);
  cmsWriteTag(profile, cmsSigMediaWhitePointTag, cmsD50_XYZ());
  Bytes bytes = SerialiseProfile(profile);
  cmsPipelineFree(pipeline);
  cmsDeleteTransform(toLab);
  cmsCloseProfile(lab);
  cmsCloseProfile(srgb);
  return bytes;
}

// The largest difference of `rgb` from `formula`, applied in floating point to the CMYK `ink` it came from.
inline int WorstError(const Bytes& rgb, const Bytes& ink,
                      void (*formula)(double, double, double, double, double*)) {
  int worst = 0;
  for (size_t i = 0; i < ink.size() / 4; ++i) {
    double expected[3];
    formula(ink[4 * i] / 255.0, ink[4 * i + 1] / 255.0, ink[4 * i + 2] / 255.0, ink[4 * i + 3] / 255.0,
            expected);
    for (int c = 0; c < 3; ++c) {
      worst = std::max(worst, std::abs(int(rgb[3 * i + c]) - int(std::lround(expected[c] * 255))));
    }
  }
  return worst;
}

struct ManifestEntry {
  std::string file;
  std::string expect;  // ok, bad or either
  std::string note;    // the rest of the line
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
    if (std::getline(fields, entry.file, '\t') && std::getline(fields, entry.expect, '\t')) {
      std::getline(fields, entry.note);
      entries.push_back(entry);
    }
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

// Whether a corpus file listed as `either` is judged like an `ok` one when it decodes, or only counted.
enum class Either { kCount, kJudge };

// Compares one decoded corpus file with its reference and adds the outcome to the tally.
using CorpusJudge = std::function<void(const ManifestEntry& entry, const std::filesystem::path& path,
                                       const Decoded& decoded, CorpusTally& tally)>;

// Walks a corpus folder's manifest (skipping the test when there is none): every `bad` file must be refused,
// every `ok` one decoded and judged; prints the tally at the end. A fatal failure in `judge` ends the walk.
inline void WalkCorpus(const std::filesystem::path& folder, Either either,
                       const std::function<Decoded(const std::filesystem::path&)>& decode,
                       const CorpusJudge& judge) {
  if (!std::filesystem::exists(folder / "MANIFEST.tsv")) GTEST_SKIP() << "no corpus at " << folder;
  CorpusTally tally;
  for (const ManifestEntry& entry : ReadManifest(folder)) {
    SCOPED_TRACE(entry.file);
    auto path = folder / entry.file;
    Decoded decoded = decode(path);
    bool ok = decoded.ok();
    if (entry.expect == "bad" || (entry.expect == "either" && either == Either::kCount)) {
      if (entry.expect == "bad") {
        EXPECT_FALSE(ok);
      }
      tally.Add(entry.expect, ok ? "decoded" : "refused");
      continue;
    }
    if (entry.expect == "ok") {
      EXPECT_TRUE(ok) << int(decoded.error);
    }
    if (!ok) {
      tally.Add(entry.expect, "refused");
      continue;
    }
    judge(entry, path, decoded, tally);
    if (testing::Test::HasFatalFailure()) return;
  }
  std::cout << tally.Summary();
}

}  // namespace codec_testing
