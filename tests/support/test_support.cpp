// Temporary directories, child processes and the oracle decoder for the tests.
#include "test_support.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <random>
#include <stdexcept>

extern char** environ;

namespace testing_support {

namespace fs = std::filesystem;

TempDir::TempDir() {
  std::string pattern = (fs::temp_directory_path() / "tojpeg-test-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

namespace {

std::string ReadAll(int fd) {
  std::string text;
  char buffer[65536];
  ssize_t got;
  while ((got = read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(got));
  return text;
}

}  // namespace

RunResult Run(const std::vector<std::string>& argv, const fs::path& workDir, const fs::path& program) {
  RunResult result;
  // Output goes to files rather than pipes so a chatty child can never block on a full pipe.
  TempDir scratch;
  std::string outPath = (scratch / "out").string();
  std::string errPath = (scratch / "err").string();

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (!workDir.empty()) posix_spawn_file_actions_addchdir_np(&actions, workDir.c_str());

  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);

  pid_t pid = 0;
  int rc = posix_spawnp(&pid, program.empty() ? args[0] : program.c_str(), &actions, nullptr, args.data(),
                        environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return result;

  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  for (auto [path, text] : {std::pair{&outPath, &result.out}, std::pair{&errPath, &result.err}}) {
    int fd = open(path->c_str(), O_RDONLY);
    if (fd >= 0) {
      *text = ReadAll(fd);
      close(fd);
    }
  }
  return result;
}

RunResult RunMeasured(const std::vector<std::string>& argv, const fs::path& workDir,
                      const RunLimits& limits) {
  TempDir scratch;
  std::string report = (scratch / "report").string();
  std::vector<std::string> launcher{TOJPEG_MEASURED_RUN, report};
  if (limits.addressSpaceMiB != 0) {
    launcher.insert(launcher.end(), {"--address-space-mib", std::to_string(limits.addressSpaceMiB)});
  }
  if (limits.timeoutSeconds != 0) {
    launcher.insert(launcher.end(), {"--timeout-seconds", std::to_string(limits.timeoutSeconds)});
  }
  launcher.insert(launcher.end(), argv.begin(), argv.end());
  RunResult result = Run(launcher, workDir);
  result.exitCode = -1;
  std::ifstream in(report);
  int timedOut = 0;
  if (!(in >> result.exitCode >> result.signal >> result.peakKiB >> result.cpuSeconds >> result.wallSeconds >>
        timedOut))
    result.exitCode = -1;
  result.timedOut = timedOut != 0;
  return result;
}

ChildCost MeasureInChild(const std::function<bool()>& work) {
  long pageKilobytes = sysconf(_SC_PAGESIZE) / 1024;
  long residentPages = 0, ignored = 0;
  if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(statm, "%ld %ld", &ignored, &residentPages) != 2) residentPages = 0;
    std::fclose(statm);
  }
  std::fflush(nullptr);
  ChildCost cost;
  pid_t child = fork();
  if (child == 0) std::_Exit(work() ? 0 : 1);
  int status = 0;
  rusage usage{};
  if (child < 0 || wait4(child, &status, 0, &usage) != child) return cost;
  cost.exited = WIFEXITED(status);
  cost.ok = cost.exited && WEXITSTATUS(status) == 0;
  cost.peakKiB = uint64_t(std::max(0L, usage.ru_maxrss));
  long startKiB = residentPages * pageKilobytes;
  cost.extraKiB = usage.ru_maxrss > startKiB ? uint64_t(usage.ru_maxrss - startKiB) : 0;
  cost.cpuSeconds = double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                    double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  return cost;
}

std::vector<uint8_t> ReadFileBytes(const fs::path& path) {
  // Large reads into a buffer of the file's size: byte-wise iterators are slow in unoptimised builds.
  std::vector<uint8_t> bytes;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return bytes;
  struct stat status {};
  size_t size = fstat(fd, &status) == 0 && status.st_size > 0 ? static_cast<size_t>(status.st_size) : 0;
  bytes.resize(size + 1);
  size_t filled = 0;
  for (;;) {
    if (filled == bytes.size()) bytes.resize(bytes.size() * 2);
    ssize_t got = read(fd, bytes.data() + filled, bytes.size() - filled);
    if (got <= 0) break;
    filled += static_cast<size_t>(got);
  }
  close(fd);
  bytes.resize(filled);
  return bytes;
}

std::vector<std::string> EntryNames(const fs::path& dir) {
  std::vector<std::string> names;
  for (const fs::directory_entry& entry : fs::directory_iterator(dir))
    names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

void WriteFileBytes(const fs::path& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

fs::path OraclePath() { return "/usr/bin/convert-im6.q16"; }

bool OracleAvailable() { return access(OraclePath().c_str(), X_OK) == 0; }

std::optional<Raster> ParsePnm(const std::vector<uint8_t>& bytes) {
  size_t pos = 0;
  auto skipSpaceAndComments = [&] {
    while (pos < bytes.size()) {
      if (bytes[pos] == '#') {
        while (pos < bytes.size() && bytes[pos] != '\n') ++pos;
      } else if (std::isspace(bytes[pos])) {
        ++pos;
      } else {
        break;
      }
    }
  };
  auto readNumber = [&]() -> std::optional<uint64_t> {
    skipSpaceAndComments();
    uint64_t value = 0;
    size_t start = pos;
    while (pos < bytes.size() && std::isdigit(bytes[pos])) value = value * 10 + (bytes[pos++] - '0');
    if (pos == start) return std::nullopt;
    return value;
  };
  if (bytes.size() < 2 || bytes[0] != 'P' || (bytes[1] != '5' && bytes[1] != '6')) return std::nullopt;
  Raster raster;
  raster.channels = bytes[1] == '6' ? 3 : 1;
  pos = 2;
  auto width = readNumber(), height = readNumber(), maxValue = readNumber();
  if (!width || !height || !maxValue || *maxValue != 255) return std::nullopt;
  ++pos;  // the single white-space byte before the samples
  raster.width = static_cast<uint32_t>(*width);
  raster.height = static_cast<uint32_t>(*height);
  size_t sampleCount = static_cast<size_t>(*width) * *height * raster.channels;
  if (bytes.size() - pos < sampleCount) return std::nullopt;
  raster.pixels.assign(bytes.begin() + static_cast<std::ptrdiff_t>(pos),
                       bytes.begin() + static_cast<std::ptrdiff_t>(pos + sampleCount));
  return raster;
}

std::optional<Raster> DecodeWithOracle(const fs::path& path, bool gray) {
  TempDir scratch;
  fs::path output = scratch / (gray ? "oracle.pgm" : "oracle.ppm");
  RunResult run =
      Run({OraclePath().string(), path.string() + "[0]", "-auto-orient", "-background", "white", "-alpha",
           "remove", "-alpha", "off", "-colorspace", gray ? "Gray" : "sRGB", "-depth", "8", output.string()});
  if (run.exitCode != 0) return std::nullopt;
  return ParsePnm(ReadFileBytes(output));
}

bool MakeWithOracle(const std::vector<std::string>& args, const fs::path& output) {
  std::vector<std::string> argv{OraclePath().string()};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.push_back(output.string());
  return Run(argv).exitCode == 0;
}

bool MakeHeifGrid(const fs::path& source, const fs::path& output, const std::vector<std::string>& args) {
  std::vector<std::string> argv{"/usr/bin/python3", TOJPEG_HEIF_GRID_SCRIPT, source.string(),
                                output.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  return Run(argv).exitCode == 0;
}

Difference Compare(const Raster& a, const Raster& b) {
  Difference difference;
  if (a.width != b.width || a.height != b.height || a.channels != b.channels ||
      a.pixels.size() != b.pixels.size() || a.pixels.empty()) {
    difference.meanAbsolute = difference.maxAbsolute = 255;
    return difference;
  }
  double sumAbsolute = 0, sumSquares = 0;
  for (size_t i = 0; i < a.pixels.size(); ++i) {
    int delta = std::abs(int(a.pixels[i]) - int(b.pixels[i]));
    sumAbsolute += delta;
    sumSquares += double(delta) * delta;
    if (delta > difference.maxAbsolute) difference.maxAbsolute = delta;
  }
  double count = static_cast<double>(a.pixels.size());
  difference.meanAbsolute = sumAbsolute / count;
  double mse = sumSquares / count;
  difference.psnr = mse == 0 ? std::numeric_limits<double>::infinity() : 10 * std::log10(255.0 * 255.0 / mse);
  return difference;
}

}  // namespace testing_support
