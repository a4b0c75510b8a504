// Writing the EXIF block of a developed raw picture.
#include "raw_exif.h"

#include <cmath>
#include <utility>

namespace codecs {

namespace {

// Builds a little-endian TIFF block in memory from the facts of a shot. The Add helpers turn each
// known fact into an Entry holding its encoded bytes and leave out empty text and unusable
// numbers. MakeRawExif collects one list for the camera and one for the exposure, and WriteIfd
// lays each out as a directory followed by its longer values. Offsets count from the start of the
// output vector, so the header has to be there before the first directory is written.
enum Type : uint16_t { kAscii = 2, kShort = 3, kLong = 4, kRational = 5 };

struct Entry {
  uint16_t tag;
  Type type;
  uint32_t count;
  std::vector<uint8_t> value;  // little-endian, count items of type
};

void Put16(std::vector<uint8_t>& out, uint16_t value) {
  out.push_back(uint8_t(value)), out.push_back(uint8_t(value >> 8));
}
void Put32(std::vector<uint8_t>& out, uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(uint8_t(value >> shift));
}

void AddText(std::vector<Entry>& entries, uint16_t tag, const std::string& text) {
  // Going through c_str() cuts the text at its first NUL, so padding after it is dropped; the
  // count stored below includes the one NUL added back.
  std::string trimmed(text.c_str());
  if (trimmed.empty()) return;
  std::vector<uint8_t> value(trimmed.begin(), trimmed.end());
  value.push_back(0);
  entries.push_back({tag, kAscii, uint32_t(value.size()), std::move(value)});
}

void AddShort(std::vector<Entry>& entries, uint16_t tag, uint16_t number) {
  std::vector<uint8_t> value;
  Put16(value, number);
  entries.push_back({tag, kShort, 1, std::move(value)});
}

// A positive value as a fraction: exposures below a second as 1/n, the rest in thousandths.
void AddRational(std::vector<Entry>& entries, uint16_t tag, double number) {
  // Written as a negation so that NaN is turned away too; the upper bound keeps number * 1000
  // within 32 bits.
  if (!(number > 0) || number > 1e6) return;
  uint32_t numerator = 0, denominator = 1;
  // 0.004 gives 1/250, while 0.3, whose inverse 3.33 is not near a whole number, becomes 300/1000.
  if (number < 1 && std::abs(1 / number - std::round(1 / number)) < 1e-3) {
    numerator = 1, denominator = uint32_t(std::lround(1 / number));
  } else {
    numerator = uint32_t(std::lround(number * 1000)), denominator = 1000;
  }
  std::vector<uint8_t> value;
  Put32(value, numerator);
  Put32(value, denominator);
  entries.push_back({tag, kRational, 1, std::move(value)});
}

// Writes one IFD at out's end, with no IFD after it, and its longer values behind it; where the entry tagged
// `slotTag` keeps its value is told through `slot`.
void WriteIfd(std::vector<uint8_t>& out, const std::vector<Entry>& entries, uint16_t slotTag, size_t* slot) {
  const size_t start = out.size();
  // Two bytes of entry count, 12 an entry and 4 for the next directory's offset: two entries
  // starting at 8 put the values at 38.
  size_t valuesAt = start + 2 + entries.size() * 12 + 4;
  std::vector<uint8_t> values;
  Put16(out, uint16_t(entries.size()));
  for (const Entry& entry : entries) {
    Put16(out, entry.tag);
    Put16(out, entry.type);
    Put32(out, entry.count);
    if (entry.tag == slotTag && slot != nullptr) *slot = out.size();
    if (entry.value.size() <= 4) {
      std::vector<uint8_t> inline_(entry.value);
      inline_.resize(4, 0);
      out.insert(out.end(), inline_.begin(), inline_.end());
    } else {
      Put32(out, uint32_t(valuesAt + values.size()));
      values.insert(values.end(), entry.value.begin(), entry.value.end());
      // The padding keeps the next value at an even offset and is not part of the entry's count.
      if (values.size() % 2 != 0) values.push_back(0);
    }
  }
  Put32(out, 0);
  out.insert(out.end(), values.begin(), values.end());
}

}  // namespace

std::vector<uint8_t> MakeRawExif(const RawShotFacts& facts) {
  constexpr uint16_t kExifIfdTag = 0x8769;
  // Entries are written in the order added, and TIFF wants tags ascending, so a new one must go in
  // at its place.
  std::vector<Entry> exif;
  AddRational(exif, 0x829A, facts.exposure);
  AddRational(exif, 0x829D, facts.aperture);
  if (facts.iso > 0 && facts.iso < 65536) AddShort(exif, 0x8827, uint16_t(std::lround(facts.iso)));
  if (facts.taken != 0) {
    std::tm local{};
    char text[20] = {};
    if (localtime_r(&facts.taken, &local) && std::strftime(text, sizeof text, "%Y:%m:%d %H:%M:%S", &local))
      AddText(exif, 0x9003, text);
  }
  AddRational(exif, 0x920A, facts.focalLength);
  AddText(exif, 0xA434, facts.lens);

  std::vector<Entry> primary;
  AddText(primary, 0x010E, facts.description);
  AddText(primary, 0x010F, facts.make);
  AddText(primary, 0x0110, facts.model);
  AddShort(primary, 0x0112, 1);
  AddText(primary, 0x013B, facts.artist);
  // The zeros hold the place of the EXIF directory's offset, known only once the primary directory
  // is written.
  if (!exif.empty()) primary.push_back({kExifIfdTag, kLong, 1, {0, 0, 0, 0}});

  std::vector<uint8_t> out = {'I', 'I', 42, 0, 8, 0, 0, 0};
  size_t slot = 0;
  WriteIfd(out, primary, kExifIfdTag, &slot);
  if (!exif.empty()) {
    if (out.size() % 2 != 0) out.push_back(0);
    const uint32_t at = uint32_t(out.size());
    for (int i = 0; i < 4; ++i) out[slot + i] = uint8_t(at >> (8 * i));
    WriteIfd(out, exif, 0, nullptr);
  }
  return out;
}

}  // namespace codecs
