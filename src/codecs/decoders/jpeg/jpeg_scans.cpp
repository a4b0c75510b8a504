#include "jpeg_scans.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

namespace codecs {

namespace {

constexpr int kCoefficients = 64;
constexpr int kMostComponentsInScan = 4;

// The file read forward through a buffer, a byte at a time or skipping to the next 0xFF.
class ByteReader {
 public:
  explicit ByteReader(const Source& source) : source_(source) {}

  // The next byte, or -1 at the end of the file or on a failed read.
  int Next() {
    if (at_ == end_ && !Fill()) return -1;
    return buffer_[at_++];
  }
  // Passes over `count` bytes; false when the file ends first.
  bool Skip(uint64_t count) {
    while (count > 0) {
      if (at_ == end_ && !Fill()) return false;
      size_t step = size_t(std::min<uint64_t>(count, end_ - at_));
      at_ += step;
      count -= step;
    }
    return true;
  }
  // Moves to the next 0xFF byte without taking it; false when the file ends first.
  bool SeekFf() {
    for (;;) {
      if (at_ == end_ && !Fill()) return false;
      const void* found = std::memchr(buffer_.data() + at_, 0xFF, end_ - at_);
      if (found != nullptr) {
        at_ = size_t(static_cast<const uint8_t*>(found) - buffer_.data());
        return true;
      }
      at_ = end_;
    }
  }
  bool failed() const { return failed_; }

 private:
  bool Fill() {
    offset_ += end_;
    at_ = end_ = 0;
    int64_t got = source_.ReadAt(offset_, buffer_.data(), buffer_.size());
    if (got < 0) failed_ = true;
    if (got <= 0) return false;
    end_ = size_t(got);
    return true;
  }

  const Source& source_;
  std::array<uint8_t, 64 * 1024> buffer_{};
  uint64_t offset_ = 0;  // of buffer_'s first byte in the file
  size_t at_ = 0, end_ = 0;
  bool failed_ = false;
};

// The next marker's code as libjpeg finds it: bytes other than 0xFF are passed over, then the 0xFF bytes
// that may pad a marker; a 0xFF followed by 0 is no marker. -1 at the end of the file.
int NextMarker(ByteReader& reader) {
  for (;;) {
    if (!reader.SeekFf()) return -1;
    int code = 0;
    while ((code = reader.Next()) == 0xFF) {
    }
    if (code != 0) return code;
  }
}

// Passes over a scan's coded data to the marker that ends it: stuffed zeros and restart markers belong to
// the data. -1 when the file ends inside it.
int SkipScanData(ByteReader& reader) {
  for (;;) {
    int code = NextMarker(reader);
    if (code < 0xD0 || code > 0xD7) return code;
  }
}

bool ReadBe16(ByteReader& reader, uint32_t& value) {
  int high = reader.Next(), low = reader.Next();
  if (low < 0) return false;
  value = uint32_t(high) << 8 | uint32_t(low);
  return true;
}

bool IsFrameMarker(int code) {
  return code >= 0xC0 && code <= 0xCF && code != 0xC4 && code != 0xC8 && code != 0xCC;
}

// Markers libjpeg passes over, or reads, between scans; it refuses any other there.
bool IsSegmentBetweenScans(int code) {
  return code == 0xC4 || code == 0xCC || code == 0xDB || code == 0xDD || code == 0xDC || code == 0xFE ||
         (code >= 0xE0 && code <= 0xEF);
}

struct Frame {
  bool progressive = false;
  std::vector<int> ids;
  // Per component, per coefficient: the bit position its last scan left it at, -1 before any.
  std::vector<std::array<int, kCoefficients>> coded;
  std::vector<bool> scanned;  // a sequential frame's components that had their scan
};

bool ReadFrame(ByteReader& reader, int code, Frame& frame) {
  uint32_t length = 0;
  if (!ReadBe16(reader, length) || length < 8) return false;
  uint8_t header[6];
  for (uint8_t& byte : header) {
    int value = reader.Next();
    if (value < 0) return false;
    byte = uint8_t(value);
  }
  const int count = header[5];
  if (length != 8 + 3u * count) return false;
  frame.progressive = code == 0xC2 || code == 0xC6 || code == 0xCA || code == 0xCE;
  for (int c = 0; c < count; ++c) {
    int id = reader.Next();
    if (id < 0 || !reader.Skip(2)) return false;
    frame.ids.push_back(id);
  }
  std::array<int, kCoefficients> none;
  none.fill(-1);
  frame.coded.assign(size_t(count), none);
  frame.scanned.assign(size_t(count), false);
  return true;
}

// Reads one scan's header and holds it to the scans before it, as libjpeg would on starting the scan, and
// to the rule that no scan codes again what one before it coded.
CodecError ReadScan(ByteReader& reader, Frame& frame) {
  uint32_t length = 0;
  int count = 0;
  if (!ReadBe16(reader, length) || (count = reader.Next()) < 0) return CodecError::kTruncated;
  if (count < 1 || count > kMostComponentsInScan || length != 6 + 2u * uint32_t(count))
    return CodecError::kCorrupt;
  int components[kMostComponentsInScan];
  for (int i = 0; i < count; ++i) {
    int id = reader.Next();
    if (id < 0 || reader.Next() < 0) return CodecError::kTruncated;
    components[i] = -1;
    for (size_t c = 0; c < frame.ids.size(); ++c) {
      if (frame.ids[c] == id) components[i] = int(c);
    }
    for (int j = 0; j < i; ++j) {
      if (components[j] == components[i]) return CodecError::kCorrupt;
    }
    if (components[i] < 0) return CodecError::kCorrupt;
  }
  int ss = reader.Next(), se = reader.Next(), approximation = reader.Next();
  if (approximation < 0) return CodecError::kTruncated;
  const int ah = approximation >> 4, al = approximation & 15;
  if (!frame.progressive) {
    if (ss != 0 || se != kCoefficients - 1 || approximation != 0) return CodecError::kCorrupt;
    for (int i = 0; i < count; ++i) {
      if (frame.scanned[size_t(components[i])]) return CodecError::kCorrupt;
      frame.scanned[size_t(components[i])] = true;
    }
    return CodecError::kNone;
  }
  const bool dc = ss == 0;
  if ((dc && se != 0) || (!dc && (ss > se || se >= kCoefficients || count != 1)) ||
      (ah != 0 && al != ah - 1) || al > 13) {
    return CodecError::kCorrupt;
  }
  for (int i = 0; i < count; ++i) {
    std::array<int, kCoefficients>& coded = frame.coded[size_t(components[i])];
    if (!dc && coded[0] < 0) return CodecError::kCorrupt;
    for (int k = ss; k <= se; ++k) {
      // A first scan of a coefficient already begun, or a refinement of a bit other than the next one.
      if (ah == 0 ? coded[size_t(k)] >= 0 : coded[size_t(k)] != ah) return CodecError::kCorrupt;
      coded[size_t(k)] = al;
    }
  }
  return CodecError::kNone;
}

}  // namespace

CodecError CheckJpegScans(const Source& source, const DecodeLimits& limits, bool mustBeWhole) {
  ByteReader reader(source);
  if (reader.Next() != 0xFF || reader.Next() != 0xD8) return CodecError::kNone;
  Frame frame;
  bool haveFrame = false;
  uint64_t scans = 0;
  int code = NextMarker(reader);
  for (;;) {
    if (code < 0) {
      if (reader.failed()) return CodecError::kIo;
      return mustBeWhole ? CodecError::kTruncated : CodecError::kNone;
    }
    if (code == 0xD9) return CodecError::kNone;
    if (code == 0xDA) {
      if (!haveFrame) return CodecError::kNone;
      if (CodecError error = ReadScan(reader, frame); error != CodecError::kNone) {
        return error != CodecError::kTruncated || mustBeWhole ? error : CodecError::kNone;
      }
      if (++scans > limits.jpegScans) return CodecError::kTooLarge;
      code = SkipScanData(reader);
      continue;
    }
    if (IsFrameMarker(code) && !haveFrame) {
      if (!ReadFrame(reader, code, frame)) return CodecError::kNone;
      haveFrame = true;
    } else if ((code >= 0xD0 && code <= 0xD7) || code == 0x01) {
      // Restart and TEM markers stand alone.
    } else if (IsSegmentBetweenScans(code)) {
      uint32_t length = 0;
      if (!ReadBe16(reader, length) || !reader.Skip(length > 2 ? length - 2 : 0)) {
        if (reader.failed()) return CodecError::kIo;
        return mustBeWhole ? CodecError::kTruncated : CodecError::kNone;
      }
    } else {
      // Anything else libjpeg refuses where it meets it; before the first scan it has done so already.
      return scans > 0 ? CodecError::kCorrupt : CodecError::kNone;
    }
    code = NextMarker(reader);
  }
}

}  // namespace codecs
