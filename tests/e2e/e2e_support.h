// Helpers for the end-to-end tests: running the built program, fixtures, directory snapshots, JPEG markers.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "test_support.h"

namespace e2e {

namespace fs = std::filesystem;

// Runs the built tojpeg with `args` after the program name, in `workDir`.
testing_support::RunResult RunTojpeg(const std::vector<std::string>& args, const fs::path& workDir);

// The built tojpeg's path.
fs::path TojpegBinary();

// RunTojpeg through testing_support::RunMeasured: the same run, with its peak memory and CPU time.
testing_support::RunResult RunTojpegMeasured(const std::vector<std::string>& args, const fs::path& workDir,
                                             const testing_support::RunLimits& limits = {});

// A readable account of a run for failure messages.
std::string Describe(const testing_support::RunResult& run);

// Oracle arguments for a 67x45 picture in which red rises left to right, green top to bottom and blue along a
// diagonal, so a swapped channel, a flip or a mirror all change it grossly. The odd size leaves partial
// blocks.
std::vector<std::string> SmoothRgbArgs();
// The same picture with alpha rising from fully transparent at the left edge to opaque at the right.
std::vector<std::string> SmoothRgbaArgs();
inline constexpr uint32_t kFixtureWidth = 67;
inline constexpr uint32_t kFixtureHeight = 45;

// Makes a fixture with the oracle; `output` may carry a coder prefix ("PNG48:/tmp/x.png").
bool MakeFixture(const std::vector<std::string>& args, const std::string& output);

// Every regular file under `root`, by path relative to it, with its bytes.
using Snapshot = std::map<std::string, std::vector<uint8_t>>;
Snapshot TakeSnapshot(const fs::path& root);
// The relative paths of a snapshot, for messages.
std::string Names(const Snapshot& snapshot);

// The parts of a JPEG file the tests look at.
struct JpegComponent {
  int id = 0;
  int h = 0;
  int v = 0;
  int table = 0;
};
struct JpegLayout {
  bool jfifFirst = false;             // an APP0 "JFIF" segment directly after SOI
  std::vector<uint8_t> frameMarkers;  // every SOFn marker found
  int precision = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<JpegComponent> components;
  std::map<int, std::vector<uint16_t>> quantTables;  // by table id, in file (zig-zag) order
  std::vector<uint8_t> exif;                         // the APP1 "Exif\0\0" payload after that prefix
  std::vector<uint8_t> icc;                          // the APP2 "ICC_PROFILE" chunks joined in sequence order
  int iccChunks = 0;
  bool iccSequenceOk = true;  // chunk numbers 1..n, each count n
  bool endsWithEoi = false;
};
// Walks the markers of `bytes`; on a structural fault returns nothing and says why in `error`.
std::optional<JpegLayout> ParseJpeg(const std::vector<uint8_t>& bytes, std::string* error);

// A short account of a fixture's header, so each test can check that the oracle made the variant it meant:
// "png ct=<colour type> bd=<depth> il=<interlace>[ trns]", "bmp hs=<header size> bpp=<bits>
// comp=<compression> [ topdown]", "jpeg sof=<marker> nc=<components>", or "" for other formats.
std::string DescribeFixture(const std::vector<uint8_t>& bytes);

// Chunk helpers for hand-made PNG variants.
std::vector<uint8_t> PngChunk(const char type[4], const std::vector<uint8_t>& data);
// Inserts `chunk` directly before the first IDAT chunk.
std::vector<uint8_t> InsertBeforeIdat(const std::vector<uint8_t>& png, const std::vector<uint8_t>& chunk);
// Inserts a JPEG marker segment (marker, payload) directly after the APP0 segment (or SOI when there is
// none).
std::vector<uint8_t> InsertJpegSegment(const std::vector<uint8_t>& jpeg, uint8_t marker,
                                       const std::vector<uint8_t>& payload);

// A small TIFF-structured EXIF block: one IFD holding an ImageDescription of `text`.
std::vector<uint8_t> MakeExifBlock(const std::string& text);

}  // namespace e2e
