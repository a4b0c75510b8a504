// Replays files through the fuzz target without libFuzzer: each file named, or every file under a named
// folder.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

// ctest reads this exit code as "skipped" (the test's SKIP_RETURN_CODE).
constexpr int kSkipped = 77;

bool Replay(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<uint8_t> bytes;
  if (in) bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  if (!in.is_open() || in.bad()) {
    std::fprintf(stderr, "cannot read %s\n", path.c_str());
    return false;
  }
  // Named before it runs, so a crash's output says which file did it.
  std::fprintf(stderr, "%s\n", path.c_str());
  LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
  return true;
}

}  // namespace

// Usage: fuzz_replay [--skip-missing] PATH...  With --skip-missing, a PATH that does not exist is passed
// over, and when none exists the run reports itself skipped.
int main(int argc, char** argv) {
  bool skipMissing = false;
  int present = 0;
  size_t replayed = 0;
  bool failed = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--skip-missing") == 0) {
      skipMissing = true;
      continue;
    }
    std::filesystem::path path(argv[i]);
    std::error_code error;
    if (!std::filesystem::exists(path, error)) {
      std::fprintf(stderr, "%s: %s\n", argv[i], skipMissing ? "absent, skipped" : "no such file or folder");
      failed |= !skipMissing;
      continue;
    }
    ++present;
    if (!std::filesystem::is_directory(path, error)) {
      failed |= !Replay(path);
      ++replayed;
      continue;
    }
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(path, error)) {
      if (entry.is_regular_file()) files.push_back(entry.path());
    }
    if (error) {
      std::fprintf(stderr, "%s: %s\n", argv[i], error.message().c_str());
      failed = true;
    }
    std::sort(files.begin(), files.end());
    for (const auto& file : files) {
      failed |= !Replay(file);
      ++replayed;
    }
  }
  std::fprintf(stderr, "replayed %zu files\n", replayed);
  if (failed) return 1;
  return present == 0 && skipMissing ? kSkipped : 0;
}
