// Running the built program and reading what it leaves behind, for the end-to-end tests.
#include "e2e_support.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <sstream>

namespace e2e {

testing_support::RunResult RunTojpeg(const std::vector<std::string>& args, const fs::path& workDir) {
  std::vector<std::string> argv{TOJPEG_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  return testing_support::Run(argv, workDir);
}

fs::path TojpegBinary() { return TOJPEG_BINARY; }

testing_support::RunResult RunTojpegMeasured(const std::vector<std::string>& args, const fs::path& workDir,
                                             const testing_support::RunLimits& limits) {
  std::vector<std::string> argv{TOJPEG_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  return testing_support::RunMeasured(argv, workDir, limits);
}

std::string Describe(const testing_support::RunResult& run) {
  std::ostringstream text;
  text << "exit " << run.exitCode;
  if (run.signal != 0) text << ", killed by signal " << run.signal;
  if (!run.out.empty()) text << ", stdout: [" << run.out << "]";
  if (!run.err.empty()) text << ", stderr: [" << run.err << "]";
  if (run.timedOut) text << ", killed at its time limit";
  if (run.peakKiB != 0)
    text << ", peak " << run.peakKiB / 1024 << " MiB, " << run.cpuSeconds << " s CPU, " << run.wallSeconds
         << " s in all";
  return text.str();
}

std::vector<std::string> SmoothRgbArgs() {
  std::string size = std::to_string(kFixtureWidth) + "x" + std::to_string(kFixtureHeight);
  return {"-size", size,  "xc:black", "-channel", "R", "-fx", "i/w",           "-channel",
          "G",     "-fx", "j/h",      "-channel", "B", "-fx", "(1-i/w)*(j/h)", "+channel"};
}

std::vector<std::string> SmoothRgbaArgs() {
  std::vector<std::string> args = SmoothRgbArgs();
  std::string size = std::to_string(kFixtureWidth) + "x" + std::to_string(kFixtureHeight);
  for (const char* arg : {"(", "-size", size.c_str(), "xc:black", "-fx", "i/(w-1)", ")", "-alpha", "off",
                          "-compose", "CopyOpacity", "-composite"}) {
    args.emplace_back(arg);
  }
  return args;
}

bool MakeFixture(const std::vector<std::string>& args, const std::string& output) {
  return testing_support::MakeWithOracle(args, fs::path(output));
}

Snapshot TakeSnapshot(const fs::path& root) {
  Snapshot snapshot;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    snapshot[fs::relative(entry.path(), root).string()] = testing_support::ReadFileBytes(entry.path());
  }
  return snapshot;
}

std::string Names(const Snapshot& snapshot) {
  std::string names;
  for (const auto& [name, bytes] : snapshot) names += (names.empty() ? "" : ", ") + ("\"" + name + "\"");
  return "{" + names + "}";
}

namespace {

uint16_t Be16(const uint8_t* at) { return static_cast<uint16_t>(at[0] << 8 | at[1]); }
uint32_t Be32(const uint8_t* at) {
  return uint32_t{at[0]} << 24 | uint32_t{at[1]} << 16 | uint32_t{at[2]} << 8 | at[3];
}
uint16_t Le16(const uint8_t* at) { return static_cast<uint16_t>(at[0] | at[1] << 8); }
uint32_t Le32(const uint8_t* at) {
  return at[0] | uint32_t{at[1]} << 8 | uint32_t{at[2]} << 16 | uint32_t{at[3]} << 24;
}

bool StartsWith(const std::vector<uint8_t>& bytes, size_t at, const char* text, size_t length) {
  return bytes.size() >= at + length && std::memcmp(bytes.data() + at, text, length) == 0;
}

bool IsFrameMarker(uint8_t marker) {
  return marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
}

}  // namespace

std::optional<JpegLayout> ParseJpeg(const std::vector<uint8_t>& bytes, std::string* error) {
  auto fail = [&](const std::string& why) -> std::optional<JpegLayout> {
    if (error != nullptr) *error = why;
    return std::nullopt;
  };
  if (bytes.size() < 4 || bytes[0] != 0xFF || bytes[1] != 0xD8) return fail("no SOI at the start");
  JpegLayout layout;
  std::map<int, std::vector<uint8_t>> iccBySequence;
  int iccCount = 0;
  size_t pos = 2;
  bool first = true;
  while (pos + 1 < bytes.size()) {
    if (bytes[pos] != 0xFF) return fail("no marker at offset " + std::to_string(pos));
    uint8_t marker = bytes[pos + 1];
    if (marker == 0xFF) {  // fill byte
      ++pos;
      continue;
    }
    pos += 2;
    if (marker == 0xD9) {
      layout.endsWithEoi = pos == bytes.size();
      break;
    }
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) return fail("stray standalone marker");
    if (pos + 2 > bytes.size()) return fail("segment length cut off");
    size_t length = Be16(&bytes[pos]);
    if (length < 2 || pos + length > bytes.size()) return fail("segment overruns the file");
    std::vector<uint8_t> payload(bytes.begin() + static_cast<std::ptrdiff_t>(pos + 2),
                                 bytes.begin() + static_cast<std::ptrdiff_t>(pos + length));
    if (first && marker == 0xE0 && StartsWith(payload, 0, "JFIF\0", 5)) layout.jfifFirst = true;
    first = false;
    if (IsFrameMarker(marker)) {
      if (payload.size() < 6) return fail("short frame header");
      layout.frameMarkers.push_back(marker);
      layout.precision = payload[0];
      layout.height = Be16(&payload[1]);
      layout.width = Be16(&payload[3]);
      size_t count = payload[5];
      if (payload.size() < 6 + 3 * count) return fail("frame header shorter than its components");
      for (size_t i = 0; i < count; ++i) {
        const uint8_t* c = &payload[6 + 3 * i];
        layout.components.push_back({c[0], c[1] >> 4, c[1] & 15, c[2]});
      }
    } else if (marker == 0xDB) {
      size_t at = 0;
      while (at < payload.size()) {
        int id = payload[at] & 15;
        bool wide = payload[at] >> 4 != 0;
        ++at;
        if (at + (wide ? 128 : 64) > payload.size()) return fail("short quantisation table");
        std::vector<uint16_t> table(64);
        for (int k = 0; k < 64; ++k) {
          table[k] = wide ? Be16(&payload[at + 2 * k]) : payload[at + k];
        }
        at += wide ? 128 : 64;
        layout.quantTables[id] = table;
      }
    } else if (marker == 0xE1 && StartsWith(payload, 0, "Exif\0\0", 6)) {
      layout.exif.assign(payload.begin() + 6, payload.end());
    } else if (marker == 0xE2 && StartsWith(payload, 0, "ICC_PROFILE\0", 12) && payload.size() >= 14) {
      ++layout.iccChunks;
      int sequence = payload[12];
      if (iccCount != 0 && iccCount != payload[13]) layout.iccSequenceOk = false;
      iccCount = payload[13];
      if (iccBySequence.count(sequence) != 0) layout.iccSequenceOk = false;
      iccBySequence[sequence].assign(payload.begin() + 14, payload.end());
    }
    pos += length;
    if (marker == 0xDA) {
      // Entropy-coded data runs to the next marker other than a stuffed zero or a restart marker.
      while (pos + 1 < bytes.size() && !(bytes[pos] == 0xFF && bytes[pos + 1] != 0 &&
                                         !(bytes[pos + 1] >= 0xD0 && bytes[pos + 1] <= 0xD7))) {
        ++pos;
      }
    }
  }
  if (!layout.endsWithEoi) return fail("no EOI at the end of the file");
  if (layout.frameMarkers.empty()) return fail("no frame header");
  int expected = 1;
  for (const auto& [sequence, chunk] : iccBySequence) {
    if (sequence != expected++) layout.iccSequenceOk = false;
    layout.icc.insert(layout.icc.end(), chunk.begin(), chunk.end());
  }
  if (!iccBySequence.empty() && static_cast<int>(iccBySequence.size()) != iccCount)
    layout.iccSequenceOk = false;
  return layout;
}

std::string DescribeFixture(const std::vector<uint8_t>& bytes) {
  std::ostringstream text;
  if (StartsWith(bytes, 0, "\x89PNG\r\n\x1a\n", 8) && bytes.size() >= 33) {
    text << "png ct=" << int(bytes[25]) << " bd=" << int(bytes[24]) << " il=" << int(bytes[28]);
    for (size_t at = 8; at + 8 <= bytes.size();) {
      uint32_t length = Be32(&bytes[at]);
      if (StartsWith(bytes, at + 4, "tRNS", 4)) text << " trns";
      if (StartsWith(bytes, at + 4, "iCCP", 4)) text << " iccp";
      if (StartsWith(bytes, at + 4, "eXIf", 4)) text << " exif";
      at += 12 + static_cast<size_t>(length);
    }
  } else if (StartsWith(bytes, 0, "BM", 2) && bytes.size() >= 34) {
    uint32_t headerSize = Le32(&bytes[14]);
    if (headerSize == 12) {
      text << "bmp hs=12 bpp=" << Le16(&bytes[24]) << " comp=0";
    } else {
      text << "bmp hs=" << headerSize << " bpp=" << Le16(&bytes[28]) << " comp=" << Le32(&bytes[30]);
      if (static_cast<int32_t>(Le32(&bytes[22])) < 0) text << " topdown";
    }
  } else if (bytes.size() > 2 && bytes[0] == 0xFF && bytes[1] == 0xD8) {
    std::string ignored;
    std::optional<JpegLayout> layout = ParseJpeg(bytes, &ignored);
    if (layout) {
      text << "jpeg sof=" << std::hex << std::uppercase << int(layout->frameMarkers.front()) << std::dec
           << " nc=" << layout->components.size();
    } else {
      text << "jpeg (unreadable: " << ignored << ")";
    }
  }
  return text.str();
}

std::vector<uint8_t> PngChunk(const char type[4], const std::vector<uint8_t>& data) {
  std::vector<uint8_t> chunk;
  // Reserved whole, as in the builders below: GCC 12 misreads insert's growth path as overflowing.
  chunk.reserve(12 + data.size());
  uint32_t length = static_cast<uint32_t>(data.size());
  for (int shift = 24; shift >= 0; shift -= 8) chunk.push_back(static_cast<uint8_t>(length >> shift));
  chunk.insert(chunk.end(), type, type + 4);
  chunk.insert(chunk.end(), data.begin(), data.end());
  uLong crc = crc32(0, chunk.data() + 4, static_cast<uInt>(chunk.size() - 4));
  for (int shift = 24; shift >= 0; shift -= 8) chunk.push_back(static_cast<uint8_t>(crc >> shift));
  return chunk;
}

std::vector<uint8_t> InsertBeforeIdat(const std::vector<uint8_t>& png, const std::vector<uint8_t>& chunk) {
  for (size_t at = 8; at + 8 <= png.size();) {
    if (StartsWith(png, at + 4, "IDAT", 4)) {
      std::vector<uint8_t> result(png.begin(), png.begin() + static_cast<std::ptrdiff_t>(at));
      result.insert(result.end(), chunk.begin(), chunk.end());
      result.insert(result.end(), png.begin() + static_cast<std::ptrdiff_t>(at), png.end());
      return result;
    }
    at += 12 + static_cast<size_t>(Be32(&png[at]));
  }
  return {};
}

std::vector<uint8_t> InsertJpegSegment(const std::vector<uint8_t>& jpeg, uint8_t marker,
                                       const std::vector<uint8_t>& payload) {
  size_t at = 2;
  if (jpeg.size() > 6 && jpeg[2] == 0xFF && jpeg[3] == 0xE0) at = 4 + Be16(&jpeg[4]);
  size_t length = payload.size() + 2;
  std::vector<uint8_t> segment{0xFF, marker, static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)};
  segment.insert(segment.end(), payload.begin(), payload.end());
  std::vector<uint8_t> result(jpeg.begin(), jpeg.begin() + static_cast<std::ptrdiff_t>(at));
  result.insert(result.end(), segment.begin(), segment.end());
  result.insert(result.end(), jpeg.begin() + static_cast<std::ptrdiff_t>(at), jpeg.end());
  return result;
}

std::vector<uint8_t> MakeExifBlock(const std::string& text) {
  // Little-endian TIFF header, one IFD at offset 8 with one entry, no next IFD, then the string.
  uint32_t count = static_cast<uint32_t>(text.size() + 1);
  uint32_t valueOffset = 8 + 2 + 12 + 4;
  std::vector<uint8_t> block{'I', 'I', 42, 0, 8, 0, 0, 0, 1, 0};
  block.reserve(valueOffset + count);
  auto put16 = [&](uint16_t v) { block.insert(block.end(), {uint8_t(v), uint8_t(v >> 8)}); };
  auto put32 = [&](uint32_t v) {
    put16(uint16_t(v));
    put16(uint16_t(v >> 16));
  };
  put16(0x010E);  // ImageDescription
  put16(2);       // ASCII
  put32(count);
  put32(valueOffset);
  put32(0);
  block.insert(block.end(), text.begin(), text.end());
  block.push_back(0);
  return block;
}

}  // namespace e2e
