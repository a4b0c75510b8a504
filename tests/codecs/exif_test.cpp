// Tests of the EXIF Orientation helper on blocks written byte by byte, in both byte orders and damaged ways.
#include "exif.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

struct Entry {
  uint16_t tag, type;
  uint32_t count, value;  // value: the entry's last four bytes, as a number in the block's byte order
};

class BlockWriter {
 public:
  explicit BlockWriter(bool bigEndian) : bigEndian_(bigEndian) {}
  void Put(uint32_t value, int size) {
    for (int i = 0; i < size; ++i) {
      int shift = bigEndian_ ? 8 * (size - 1 - i) : 8 * i;
      bytes_.push_back(uint8_t(value >> shift));
    }
  }
  // An inline SHORT sits in the entry's first two bytes whatever the byte order.
  void PutShortValue(uint16_t value) {
    Put(value, 2);
    Put(0, 2);
  }
  std::vector<uint8_t>& bytes() { return bytes_; }

 private:
  bool bigEndian_;
  std::vector<uint8_t> bytes_;
};

std::vector<uint8_t> MakeBlock(bool bigEndian, const std::vector<Entry>& entries, uint32_t ifdOffset = 8) {
  BlockWriter out(bigEndian);
  out.bytes() = bigEndian ? std::vector<uint8_t>{'M', 'M', 0, 42} : std::vector<uint8_t>{'I', 'I', 42, 0};
  out.Put(ifdOffset, 4);
  while (out.bytes().size() < ifdOffset) out.bytes().push_back(0xEE);
  out.Put(uint32_t(entries.size()), 2);
  for (const Entry& entry : entries) {
    out.Put(entry.tag, 2);
    out.Put(entry.type, 2);
    out.Put(entry.count, 4);
    if (entry.type == 3 && entry.count == 1) {
      out.PutShortValue(uint16_t(entry.value));
    } else {
      out.Put(entry.value, 4);
    }
  }
  out.Put(0, 4);  // no next IFD
  return out.bytes();
}

constexpr uint16_t kShort = 3, kLong = 4, kAscii = 2;
const Entry kMake{0x010F, kAscii, 4, 0x41424300};
const Entry kResolution{0x011A, 5, 1, 0};

struct ExifCase {
  const char* name;
  std::function<std::vector<uint8_t>(bool bigEndian)> make;
  uint16_t before;  // what ExifOrientation reads; 0: no usable tag
};

class ExifOrientationTest : public testing::TestWithParam<std::tuple<ExifCase, bool>> {};

TEST_P(ExifOrientationTest, ReadsAndRewritesOnlyTheOrientationValue) {
  const auto& [testCase, bigEndian] = GetParam();
  std::vector<uint8_t> block = testCase.make(bigEndian);
  EXPECT_EQ(codecs::ExifOrientation(block), testCase.before);
  std::vector<uint8_t> original = block;
  bool changed = codecs::SetExifOrientation(block, 1);
  EXPECT_EQ(changed, testCase.before != 0);
  if (!changed) {
    EXPECT_EQ(block, original);
    return;
  }
  EXPECT_EQ(codecs::ExifOrientation(block), 1);
  size_t differing = 0;
  for (size_t i = 0; i < block.size(); ++i) differing += block[i] != original[i];
  EXPECT_EQ(differing, 1u);  // from 2..8 to 1 changes exactly one byte of the value
}

INSTANTIATE_TEST_SUITE_P(
    Blocks, ExifOrientationTest,
    testing::Combine(testing::ValuesIn(std::vector<ExifCase>{
                         {"short_inline",
                          [](bool be) {
                            return MakeBlock(be, {kMake, {0x0112, kShort, 1, 6}, kResolution});
                          },
                          6},
                         {"only_entry",
                          [](bool be) {
                            return MakeBlock(be, {{0x0112, kShort, 1, 8}});
                          },
                          8},
                         {"long_inline",
                          [](bool be) {
                            return MakeBlock(be, {{0x0112, kLong, 1, 3}});
                          },
                          3},
                         {"ifd_after_gap",
                          [](bool be) {
                            return MakeBlock(be, {kMake, {0x0112, kShort, 1, 5}}, 20);
                          },
                          5},
                         {"short_stored_outside",
                          [](bool be) {
                            // Three SHORTs do not fit in the entry, so they sit after the IFD at offset 26.
                            auto block = MakeBlock(be, {{0x0112, kShort, 3, 26}});
                            BlockWriter tail(be);
                            tail.Put(7, 2);
                            tail.Put(7, 2);
                            tail.Put(7, 2);
                            block.insert(block.end(), tail.bytes().begin(), tail.bytes().end());
                            return block;
                          },
                          7},
                         {"outside_value_past_end",
                          [](bool be) {
                            return MakeBlock(be, {{0x0112, kShort, 3, 4000}});
                          },
                          0},
                         {"absent",
                          [](bool be) {
                            return MakeBlock(be, {kMake, kResolution});
                          },
                          0},
                         {"wrong_type",
                          [](bool be) {
                            return MakeBlock(be, {{0x0112, kAscii, 2, 0x36000000}});
                          },
                          0},
                         {"zero_count",
                          [](bool be) {
                            return MakeBlock(be, {{0x0112, kShort, 0, 6}});
                          },
                          0},
                         {"entries_cut_off",
                          [](bool be) {
                            auto block = MakeBlock(be, {kMake, kResolution, {0x0112, kShort, 1, 6}});
                            block.resize(8 + 2 + 12 * 2 + 6);  // the third entry is half there
                            return block;
                          },
                          0},
                         {"count_claims_more_entries",
                          [](bool be) {
                            auto block = MakeBlock(be, {kMake});
                            block[be ? 9 : 8] = 200;
                            return block;
                          },
                          0},
                         {"ifd_pointer_out_of_block",
                          [](bool be) {
                            auto block = MakeBlock(be, {{0x0112, kShort, 1, 6}});
                            block[be ? 7 : 4] = 0xF0;
                            return block;
                          },
                          0},
                         {"header_cut_short",
                          [](bool be) {
                            auto block = MakeBlock(be, {{0x0112, kShort, 1, 6}});
                            block.resize(6);
                            return block;
                          },
                          0},
                         {"ifd_count_cut_off",
                          [](bool be) {
                            auto block = MakeBlock(be, {{0x0112, kShort, 1, 6}});
                            block.resize(9);
                            return block;
                          },
                          0},
                         {"exif_prefix_is_not_tiff",
                          [](bool be) {
                            auto block = MakeBlock(be, {{0x0112, kShort, 1, 6}});
                            block.insert(block.begin(), {'E', 'x', 'i', 'f', 0, 0});
                            return block;
                          },
                          0},
                     }),
                     testing::Bool()),
    [](const auto& info) {
      return std::string(std::get<0>(info.param).name) + (std::get<1>(info.param) ? "_big" : "_little");
    });

TEST(ExifOrientation, EmptyAndGarbageBlocksAreRefused) {
  std::vector<uint8_t> empty;
  EXPECT_EQ(codecs::ExifOrientation(empty), 0);
  EXPECT_FALSE(codecs::SetExifOrientation(empty, 1));
  std::vector<uint8_t> garbage(64, 0xAB);
  EXPECT_FALSE(codecs::IsExifTiff(garbage));
  EXPECT_FALSE(codecs::SetExifOrientation(garbage, 1));
}

}  // namespace
