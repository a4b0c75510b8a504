// Helpers shared by the test suites: temporary directories, child processes and an independent decoder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace testing_support {

// A fresh directory under the system's temporary folder, removed with everything in it when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

struct RunResult {
  int exitCode = -1;  // the exit status, or -1 when the process did not exit normally
  int signal = 0;     // the signal that ended the process, or 0
  std::string out;
  std::string err;
  uint64_t peakKiB = 0;    // RunMeasured only: the peak resident memory
  double cpuSeconds = 0;   // RunMeasured only: user and system time
  double wallSeconds = 0;  // RunMeasured only: from start to end
  bool timedOut = false;   // RunMeasured only: killed at its limits' timeout
};

// Runs `argv` (argv[0] is a path or a name looked up on PATH) in `workDir` and waits for it. With `program`,
// that file runs and argv[0] is only the name it is given.
RunResult Run(const std::vector<std::string>& argv, const std::filesystem::path& workDir = {},
              const std::filesystem::path& program = {});

// Limits for RunMeasured; 0 is none.
struct RunLimits {
  uint64_t addressSpaceMiB = 0;  // the child's RLIMIT_AS, to make it run out of memory
  double timeoutSeconds = 0;     // the child is killed when it runs longer
};

// Run, also measuring the program's own peak memory and CPU time (through a small launcher, since a child
// spawned from this process is charged with this process's memory as well).
RunResult RunMeasured(const std::vector<std::string>& argv, const std::filesystem::path& workDir = {},
                      const RunLimits& limits = {});

// What a function run in a child process of its own cost: for the peak memory and CPU time of a decode
// apart from everything else the test process holds.
struct ChildCost {
  bool exited = false;    // the child ended by itself, neither crashed nor killed
  bool ok = false;        // and `work` said it succeeded
  uint64_t peakKiB = 0;   // the child's peak resident memory, its copy of the test process included
  uint64_t extraKiB = 0;  // that peak above what the child started with
  double cpuSeconds = 0;
};

// Runs `work` in a forked child that does nothing else and ends with it.
ChildCost MeasureInChild(const std::function<bool()>& work);

// True when this build carries AddressSanitizer, whose shadow memory inflates every process's peak memory,
// or ThreadSanitizer, which inflates memory and time alike: their wall times are no one's to bound.
constexpr bool kUnderAddressSanitizer =
#if defined(__SANITIZE_ADDRESS__)
    true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
    true;
#else
    false;
#endif
#else
    false;
#endif
constexpr bool kUnderThreadSanitizer =
#if defined(__SANITIZE_THREAD__)
    true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
    true;
#else
    false;
#endif
#else
    false;
#endif
constexpr bool kUnderSanitizer = kUnderAddressSanitizer || kUnderThreadSanitizer;

std::vector<uint8_t> ReadFileBytes(const std::filesystem::path& path);

// The names of the entries of `dir`, sorted.
std::vector<std::string> EntryNames(const std::filesystem::path& dir);
void WriteFileBytes(const std::filesystem::path& path, const std::vector<uint8_t>& bytes);

struct Raster {
  uint32_t width = 0;
  uint32_t height = 0;
  int channels = 0;  // 1 for grey, 3 for RGB
  std::vector<uint8_t> pixels;
  uint8_t at(uint32_t x, uint32_t y, int channel) const {
    return pixels[(static_cast<size_t>(y) * width + x) * channels + channel];
  }
};

// The independent decoder: ImageMagick's convert, run as its own process.
std::filesystem::path OraclePath();
bool OracleAvailable();

// Decodes the first frame of `path` with the oracle, flattened over white, as 8-bit RGB (or grey when
// `gray` is set).
std::optional<Raster> DecodeWithOracle(const std::filesystem::path& path, bool gray = false);

// Makes an image file with the oracle: `args` go between "convert" and the output path.
bool MakeWithOracle(const std::vector<std::string>& args, const std::filesystem::path& output);

// Makes a HEIF grid of `source` (any picture the oracle reads) with make_heif_grid.py: its tiles coded by
// heif-enc; `args` are the script's options (--tile, --rotate, --alpha, ...).
bool MakeHeifGrid(const std::filesystem::path& source, const std::filesystem::path& output,
                  const std::vector<std::string>& args = {});

struct Difference {
  double meanAbsolute = 0;  // over every sample
  int maxAbsolute = 0;
  double psnr = 0;  // in dB; infinity for identical rasters
};

// Compares two rasters of the same size and channel count.
Difference Compare(const Raster& a, const Raster& b);

// Reads a binary PPM (P6) or PGM (P5) with 8-bit samples.
std::optional<Raster> ParsePnm(const std::vector<uint8_t>& bytes);

}  // namespace testing_support
