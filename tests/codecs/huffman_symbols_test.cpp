// The encoder's Huffman symbols held against libjpeg's own entropy coder, block by block: the same MCUs go
// through libjpeg's coder with its standard tables, through its statistics pass and then its coder with the
// tables it fits, and through our recorder and coder. The tables, the counts behind them and every byte of
// the scan must be libjpeg's.
#include <gtest/gtest.h>

#include <array>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <tuple>
#include <vector>

// clang-format off
#include <jpeglib.h>
#include <jerror.h>
#include <jpegint.h>
// clang-format on

#include "huffman_symbols.h"
#include "jpeg_order.h"

extern "C" void jpeg_gen_optimal_table(j_compress_ptr compress, JHUFF_TBL* table, long counts[]);

namespace {

using Bytes = std::vector<uint8_t>;

struct Block {
  JBLOCK coefficients{};
};

// A picture's quantised coefficients, each component's blocks row by row, each in natural order.
struct Coefficients {
  bool gray = false;
  int mcusAcross = 0, mcusDown = 0;
  std::vector<std::vector<Block>> planes;

  int BlocksAcross(int c) const { return mcusAcross * (gray || c > 0 ? 1 : 2); }
  int BlocksDown(int c) const { return mcusDown * (gray || c > 0 ? 1 : 2); }
};

// libjpeg's output kept in memory, growing as needed.
struct MemoryDestination {
  jpeg_destination_mgr base{};
  Bytes bytes = Bytes(1 << 16);

  static void Init(j_compress_ptr compress) {
    auto* self = reinterpret_cast<MemoryDestination*>(compress->dest);
    self->base.next_output_byte = self->bytes.data();
    self->base.free_in_buffer = self->bytes.size();
  }
  static boolean Grow(j_compress_ptr compress) {
    auto* self = reinterpret_cast<MemoryDestination*>(compress->dest);
    size_t full = self->bytes.size();
    self->bytes.resize(full * 2);
    self->base.next_output_byte = self->bytes.data() + full;
    self->base.free_in_buffer = self->bytes.size() - full;
    return TRUE;
  }
  static void Term(j_compress_ptr) {}
  size_t Used() const { return bytes.size() - base.free_in_buffer; }
};

// A started session for the coefficients' layout whose entropy coder is driven by hand, MCU by MCU.
class Session {
 public:
  Session(const Coefficients& picture, bool optimize, const JHUFF_TBL* fitted = nullptr) {
    compress_.err = jpeg_std_error(&error_);
    jpeg_create_compress(&compress_);
    destination_.base.init_destination = MemoryDestination::Init;
    destination_.base.empty_output_buffer = MemoryDestination::Grow;
    destination_.base.term_destination = MemoryDestination::Term;
    compress_.dest = &destination_.base;
    compress_.image_width = JDIMENSION(picture.mcusAcross * (picture.gray ? 8 : 16));
    compress_.image_height = JDIMENSION(picture.mcusDown * (picture.gray ? 8 : 16));
    compress_.input_components = picture.gray ? 1 : 3;
    compress_.in_color_space = picture.gray ? JCS_GRAYSCALE : JCS_YCbCr;
    jpeg_set_defaults(&compress_);
    compress_.raw_data_in = TRUE;
    compress_.optimize_coding = optimize ? TRUE : FALSE;
    if (fitted) {
      // dc 0, ac 0, dc 1, ac 1
      for (int t = 0; t < (picture.gray ? 1 : 2); ++t) {
        *compress_.dc_huff_tbl_ptrs[t] = fitted[2 * t];
        *compress_.ac_huff_tbl_ptrs[t] = fitted[2 * t + 1];
      }
    }
    jpeg_start_compress(&compress_, TRUE);
  }
  ~Session() { jpeg_destroy_compress(&compress_); }

  j_compress_ptr get() { return &compress_; }

  // Hands every MCU of `picture` to the entropy coder, then ends its pass. Nothing here needs destroying
  // should the coder's error jump out.
  void Code(Coefficients& picture) {
    // The frame and scan headers, which the first rows would have brought.
    if (compress_.master->call_pass_startup) compress_.master->pass_startup(&compress_);
    JBLOCKROW blocks[C_MAX_BLOCKS_IN_MCU];
    for (int my = 0; my < picture.mcusDown; ++my) {
      for (int mx = 0; mx < picture.mcusAcross; ++mx) {
        int b = 0;
        for (int c = 0; c < compress_.comps_in_scan; ++c) {
          int side = picture.gray || c > 0 ? 1 : 2;
          for (int y = 0; y < side; ++y) {
            for (int x = 0; x < side; ++x) {
              size_t index = size_t(my * side + y) * size_t(picture.BlocksAcross(c)) + size_t(mx * side + x);
              blocks[b++] = &picture.planes[size_t(c)][index].coefficients;
            }
          }
        }
        ASSERT_EQ(b, compress_.blocks_in_MCU);
        compress_.entropy->encode_mcu(&compress_, blocks);
      }
    }
    compress_.entropy->finish_pass(&compress_);
  }

  // The entropy-coded bytes written after the scan header.
  Bytes Scan() const {
    const Bytes& out = destination_.bytes;
    size_t at = 2;
    while (at + 4 <= destination_.Used()) {
      int marker = out[at + 1];
      at += 2 + (size_t{out[at + 2]} << 8 | out[at + 3]);
      if (marker == 0xDA) break;
    }
    return Bytes(out.begin() + long(at), out.begin() + long(destination_.Used()));
  }

  // The tables the session codes with: dc 0, ac 0, dc 1, ac 1.
  std::vector<JHUFF_TBL> Tables() const {
    std::vector<JHUFF_TBL> tables;
    for (int t = 0; t < 2; ++t) {
      tables.push_back(*compress_.dc_huff_tbl_ptrs[t]);
      tables.push_back(*compress_.ac_huff_tbl_ptrs[t]);
    }
    return tables;
  }

 private:
  jpeg_compress_struct compress_{};
  jpeg_error_mgr error_{};
  MemoryDestination destination_;
};

codecs::ScanCoder CoderFor(const codecs::ScanSymbols& symbols, const std::vector<JHUFF_TBL>& tables) {
  std::array<codecs::HuffmanCodes, NUM_HUFF_TBLS> dc{}, ac{};
  for (int t = 0; t < 2; ++t) {
    dc[size_t(t)] = codecs::DeriveCodes(tables[size_t(2 * t)]);
    ac[size_t(t)] = codecs::DeriveCodes(tables[size_t(2 * t + 1)]);
  }
  return codecs::ScanCoder(symbols.blockTables, dc, ac);
}

bool SameTable(const JHUFF_TBL& a, const JHUFF_TBL& b) {
  int count = 0;
  for (int i = 1; i <= 16; ++i) count += a.bits[i];
  return std::memcmp(a.bits + 1, b.bits + 1, 16) == 0 &&
         std::memcmp(a.huffval, b.huffval, size_t(count)) == 0;
}

// How a block's coefficients are made, given its index in its plane and a random source.
using BlockMaker = void (*)(JBLOCK& block, size_t index, std::mt19937& random);

void Random(JCOEF* coefficients, int from, int to, int most, std::mt19937& random) {
  std::uniform_int_distribution<int> value(-most, most);
  for (int k = from; k < to; ++k) coefficients[codecs::kNaturalOrder[k]] = JCOEF(value(random));
}

struct PatternCase {
  const char* name;
  BlockMaker make;
};

const PatternCase kPatterns[] = {
    {"AllZero", [](JBLOCK&, size_t, std::mt19937&) {}},
    // A few small coefficients early in the zig-zag order, as photographs give.
    {"SparseEarly",
     [](JBLOCK& block, size_t, std::mt19937& random) {
       Random(block, 0, 1, 200, random);
       for (int i = std::uniform_int_distribution<int>(0, 12)(random); i > 0; --i) {
         int k = std::uniform_int_distribution<int>(1, 20)(random);
         block[codecs::kNaturalOrder[k]] = JCOEF(std::uniform_int_distribution<int>(-9, 9)(random));
       }
     }},
    // Every coefficient, at any size up to the largest a baseline scan takes, the DC differences too.
    {"DenseLargest",
     [](JBLOCK& block, size_t index, std::mt19937& random) {
       Random(block, 1, 64, 1023, random);
       block[0] = JCOEF(index % 2 ? 1023 : -1024);
     }},
    {"OnlyTheLast",
     [](JBLOCK& block, size_t index, std::mt19937&) { block[63] = JCOEF(index % 3 == 0 ? -1 : 700); }},
    // Runs of zeros of 15, 16, 17, 31, 32, 33 and 47 to 49 before a coefficient: ZRLs one, two and three
    // at a time, with the block then ending on EOB or on its last coefficient.
    {"LongRuns",
     [](JBLOCK& block, size_t index, std::mt19937& random) {
       static const int kAfter[] = {16, 17, 18, 32, 33, 34, 48, 49, 50};
       int k = kAfter[index % 9];
       block[codecs::kNaturalOrder[k]] = JCOEF(index % 2 ? 5 : -300);
       if (index % 4 == 0 && k < 50) block[codecs::kNaturalOrder[k + 13]] = 1;
       if (index % 5 == 0) block[63] = -2;
       block[0] = JCOEF(std::uniform_int_distribution<int>(-1024, 1023)(random));
     }},
    {"Mixed",
     [](JBLOCK& block, size_t, std::mt19937& random) {
       int kind = std::uniform_int_distribution<int>(0, 3)(random);
       Random(block, 0, 1, 1023, random);
       if (kind == 1) Random(block, 1, 64, 3, random);
       if (kind == 2) Random(block, 40, 64, 1023, random);
       if (kind == 3) Random(block, 1, 6, 60, random);
     }},
};

struct LayoutCase {
  const char* name;
  bool gray;
  int mcusAcross, mcusDown;
};

const LayoutCase kLayouts[] = {{"Ycbcr420", false, 23, 17}, {"Gray", true, 41, 29}};

using Param = std::tuple<PatternCase, LayoutCase>;

class HuffmanSymbolsTest : public testing::TestWithParam<Param> {};

TEST_P(HuffmanSymbolsTest, CodesEveryBlockAsLibjpegDoes) {
  const auto& [pattern, layout] = GetParam();
  Coefficients picture;
  picture.gray = layout.gray;
  picture.mcusAcross = layout.mcusAcross;
  picture.mcusDown = layout.mcusDown;
  std::mt19937 random(7);
  for (int c = 0; c < (layout.gray ? 1 : 3); ++c) {
    std::vector<Block> plane(size_t(picture.BlocksAcross(c) * picture.BlocksDown(c)));
    for (size_t i = 0; i < plane.size(); ++i) pattern.make(plane[i].coefficients, i, random);
    picture.planes.push_back(std::move(plane));
  }

  Session standard(picture, false);
  standard.Code(picture);
  Session gathering(picture, true);
  gathering.Code(picture);  // its pass ends with the tables fitted to the counts
  std::vector<JHUFF_TBL> fittedTables = gathering.Tables();
  Session fitted(picture, false, fittedTables.data());
  fitted.Code(picture);

  Session recording(picture, false);
  codecs::ScanSymbols symbols;
  codecs::RecordingSizes sizes;
  codecs::RecordSymbols(recording.get(), symbols, sizes);
  recording.Code(picture);

  // The counts give libjpeg's tables.
  for (int t = 0; t < (layout.gray ? 1 : 2); ++t) {
    SCOPED_TRACE(t);
    for (bool ac : {false, true}) {
      std::array<long, 257> counts = ac ? symbols.counts.ac[size_t(t)] : symbols.counts.dc[size_t(t)];
      JHUFF_TBL table{};
      jpeg_gen_optimal_table(recording.get(), &table, counts.data());
      EXPECT_TRUE(SameTable(table, fittedTables[size_t(2 * t + (ac ? 1 : 0))])) << (ac ? "AC" : "DC");
    }
  }

  Bytes ours;
  ASSERT_TRUE(CoderFor(symbols, standard.Tables()).Write(symbols, ours));
  EXPECT_TRUE(ours == standard.Scan())
      << "standard tables: " << ours.size() << " bytes against " << standard.Scan().size();
  ours.assign({0xFF, 0xD3});  // appended after what is there, as after a stripe's restart marker
  ASSERT_TRUE(CoderFor(symbols, fittedTables).Write(symbols, ours));
  Bytes expected = fitted.Scan();
  expected.insert(expected.begin(), {0xFF, 0xD3});
  EXPECT_TRUE(ours == expected) << "fitted tables: " << ours.size() << " bytes against " << expected.size();
}

INSTANTIATE_TEST_SUITE_P(Blocks, HuffmanSymbolsTest,
                         testing::Combine(testing::ValuesIn(kPatterns), testing::ValuesIn(kLayouts)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) + std::get<1>(info.param).name;
                         });

struct Refusal {
  jpeg_error_mgr base;
  jmp_buf jump;
};

// The error that ends coding `picture` through our recorder or libjpeg's statistics pass; 0 for none.
int RefusalOf(Coefficients& picture, bool ours) {
  Refusal refusal{};
  Session session(picture, !ours);
  session.get()->err = jpeg_std_error(&refusal.base);
  refusal.base.error_exit = [](j_common_ptr common) {
    longjmp(reinterpret_cast<Refusal*>(common->err)->jump, 1);
  };
  codecs::ScanSymbols refused;
  codecs::RecordingSizes sizes;
  if (ours) codecs::RecordSymbols(session.get(), refused, sizes);
  if (setjmp(refusal.jump) != 0) return refusal.base.msg_code;
  session.Code(picture);
  return 0;
}

// The coder says so, rather than write a wrong scan, when a table lacks a symbol the scan uses; and a
// coefficient past what a baseline scan can hold is refused, as libjpeg's statistics pass refuses it.
TEST(HuffmanSymbols, RefusesWhatNoTableOrScanCanHold) {
  Coefficients picture{true, 2, 1, {std::vector<Block>(2)}};
  picture.planes[0][1].coefficients[codecs::kNaturalOrder[4]] = 3;
  Session recording(picture, false);
  codecs::ScanSymbols symbols;
  codecs::RecordingSizes sizes;
  codecs::RecordSymbols(recording.get(), symbols, sizes);
  recording.Code(picture);
  std::vector<JHUFF_TBL> tables = recording.Tables();
  // The AC table with its code for a run of 3 zeros and a 2-bit coefficient given to another symbol.
  JHUFF_TBL& ac = tables[1];
  int count = 0;
  for (int i = 1; i <= 16; ++i) count += ac.bits[i];
  for (int i = 0; i < count; ++i) {
    if (ac.huffval[i] == 0x32) ac.huffval[i] = 0x3B;
  }
  Bytes out;
  EXPECT_FALSE(CoderFor(symbols, tables).Write(symbols, out));

  for (int bad : {1024, -1024}) {
    for (bool ours : {true, false}) {
      SCOPED_TRACE(testing::Message() << bad << (ours ? " recorded" : " counted by libjpeg"));
      picture.planes[0][1].coefficients[8] = JCOEF(bad);
      EXPECT_EQ(RefusalOf(picture, ours), JERR_BAD_DCT_COEF);
    }
  }
}

}  // namespace
