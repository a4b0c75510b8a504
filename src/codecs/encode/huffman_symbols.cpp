// Recording a scan's Huffman symbols in place of libjpeg's entropy coder, and coding them afterwards.
#include "huffman_symbols.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <iterator>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// The entropy coder's interface is libjpeg's internal one; it has had these three members since its first
// release.
#include <jpegint.h>

namespace codecs {

namespace {

// The position in the block, in natural order, of each coefficient in zig-zag order.
constexpr uint8_t kZigZag[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
                                 12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
                                 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
                                 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

// The bits of an 8-bit baseline coefficient: 10 for AC, one more for a DC difference.
constexpr int kMaxAcBits = 10;
constexpr int kMaxDcBits = 11;

// Appends a field of up to 32 bits to the scan's extra bits, most significant bit first.
inline void PutExtra(ScanSymbols& scan, uint32_t value, int length) {
  int n = scan.pendingCount;
  if (n + length < 64) {
    scan.pendingBits = (scan.pendingBits << length) | value;
    scan.pendingCount = n + length;
    return;
  }
  int rest = n + length - 64;
  scan.extraBits.push_back((scan.pendingBits << (64 - n)) | (uint64_t{value} >> rest));
  scan.pendingBits = rest ? value & ((uint32_t{1} << rest) - 1) : 0;
  scan.pendingCount = rest;
}

[[noreturn]] void BadCoefficient(j_compress_ptr compress) {
  compress->err->msg_code = JERR_BAD_DCT_COEF;
  compress->err->error_exit(reinterpret_cast<j_common_ptr>(compress));
  __builtin_unreachable();
}

// Each row of a block (eight coefficients in natural order) as bits of the zig-zag order: which zig-zag
// positions a row's nonzero coefficients take.
struct ZigZagBits {
  uint64_t ofRow[8][256];
};
constexpr ZigZagBits MakeZigZagBits() {
  uint8_t zigzagOf[64] = {};
  for (int k = 0; k < 64; ++k) zigzagOf[kZigZag[k]] = uint8_t(k);
  ZigZagBits bits{};
  for (int row = 0; row < 8; ++row) {
    for (int byte = 0; byte < 256; ++byte) {
      uint64_t mask = 0;
      for (int b = 0; b < 8; ++b) {
        if (byte >> b & 1) mask |= uint64_t{1} << zigzagOf[row * 8 + b];
      }
      bits.ofRow[row][byte] = mask;
    }
  }
  return bits;
}
constexpr ZigZagBits kZigZagBits = MakeZigZagBits();

// A bit for each nonzero coefficient of the block, in natural order.
inline uint64_t NonzeroCoefficients(const JCOEF* block) {
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128();
  uint64_t nonzero = 0;
  for (int i = 0; i < 4; ++i) {
    __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 16 * i));
    __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 16 * i + 8));
    __m128i zeros = _mm_packs_epi16(_mm_cmpeq_epi16(low, zero), _mm_cmpeq_epi16(high, zero));
    nonzero |= uint64_t(~unsigned(_mm_movemask_epi8(zeros)) & 0xFFFF) << (16 * i);
  }
  return nonzero;
#else
  uint64_t nonzero = 0;
  for (int i = 0; i < 64; ++i) nonzero |= uint64_t(block[i] != 0) << i;
  return nonzero;
#endif
}

// The most symbols one block can take: DC, 63 AC, three ZRLs and EOB.
constexpr size_t kMostSymbolsABlock = 68;

// What libjpeg's Huffman coder does with a block, as symbols: the DC difference's size and bits, then each
// run of zeros and the coefficient ending it, sixteen zeros at a time as ZRL, and EOB after the last.
inline uint8_t* RecordBlock(j_compress_ptr compress, ScanSymbols& scan, uint8_t* out, const JCOEF* block,
                            int component, int dcTable, int acTable) {
  int difference = block[0] - scan.lastDc[component];
  scan.lastDc[component] = block[0];
  int magnitude = difference < 0 ? -difference : difference;
  int bits = std::bit_width(unsigned(magnitude));
  if (bits > kMaxDcBits) BadCoefficient(compress);
  *out++ = uint8_t(bits);
  ++scan.counts.dc[dcTable][bits];
  if (bits) PutExtra(scan, uint32_t(difference < 0 ? difference - 1 : difference) & ((1u << bits) - 1), bits);

  uint64_t natural = NonzeroCoefficients(block);
  uint64_t nonzero = 0;
  for (int row = 0; row < 8; ++row) nonzero |= kZigZagBits.ofRow[row][(natural >> (8 * row)) & 0xFF];
  nonzero &= ~uint64_t{1};
  SymbolLanes& lanes = *scan.lanes;
  auto count = [&](uint8_t symbol) { ++lanes.ac[uintptr_t(out) & 3][acTable][symbol]; };
  int last = 0;
  while (nonzero) {
    int k = std::countr_zero(nonzero);
    nonzero &= nonzero - 1;
    int run = k - last - 1;
    last = k;
    for (; run >= 16; run -= 16) {
      count(0xF0);
      *out++ = 0xF0;
    }
    int value = block[kZigZag[k]];
    int size = std::bit_width(unsigned(value < 0 ? -value : value));
    if (size > kMaxAcBits) BadCoefficient(compress);
    uint8_t symbol = uint8_t(run << 4 | size);
    count(symbol);
    *out++ = symbol;
    PutExtra(scan, uint32_t(value < 0 ? value - 1 : value) & ((1u << size) - 1), size);
  }
  if (last < 63) {
    count(0);
    *out++ = 0;
  }
  return out;
}

boolean RecordMcu(j_compress_ptr compress, JBLOCKROW* blocks) {
  ScanSymbols& scan = *static_cast<ScanSymbols*>(compress->client_data);
  size_t most = size_t(compress->blocks_in_MCU) * kMostSymbolsABlock;
  if (scan.symbols.size() - scan.used < most) scan.symbols.resize(scan.symbols.size() * 2 + most);
  uint8_t* out = scan.symbols.data() + scan.used;
  for (int b = 0; b < compress->blocks_in_MCU; ++b) {
    int component = compress->MCU_membership[b];
    const jpeg_component_info* info = compress->cur_comp_info[component];
    out = RecordBlock(compress, scan, out, blocks[b][0], component, info->dc_tbl_no, info->ac_tbl_no);
  }
  scan.used = size_t(out - scan.symbols.data());
  return TRUE;
}

void FinishRecording(j_compress_ptr compress) {
  ScanSymbols& scan = *static_cast<ScanSymbols*>(compress->client_data);
  if (scan.pendingCount > 0) scan.extraBits.push_back(scan.pendingBits << (64 - scan.pendingCount));
  scan.pendingBits = 0, scan.pendingCount = 0;
  for (auto& lane : scan.lanes->ac) {
    for (int t = 0; t < NUM_HUFF_TBLS; ++t) {
      for (int symbol = 0; symbol < 256; ++symbol) scan.counts.ac[t][symbol] += lane[t][symbol];
    }
  }
  std::memset(scan.lanes, 0, sizeof *scan.lanes);
  scan.lanes = nullptr;
  scan.symbols.resize(scan.used);
  // Held until the picture's end: only what was recorded.
  if (scan.symbols.capacity() > scan.used + scan.used / 4) scan.symbols.shrink_to_fit();
  compress->client_data = nullptr;
}

// Reads back the extra bits PutExtra wrote, a field of up to 16 bits at a time.
class ExtraBits {
 public:
  explicit ExtraBits(const std::vector<uint64_t>& words)
      : next_(words.data()), end_(words.data() + words.size()) {
    Refill();
  }
  uint32_t Get(int length) {
    if (held_ < length) {
      // The held bits are the top of the next field; the rest comes from the next word.
      uint32_t high = held_ ? uint32_t(window_ >> (64 - held_)) : 0;
      int rest = length - held_;
      Refill();
      uint32_t low = uint32_t((window_ >> 1) >> (63 - rest));
      window_ <<= rest;
      held_ -= rest;
      return high << rest | low;
    }
    uint32_t value = uint32_t((window_ >> 1) >> (63 - length));
    window_ <<= length;
    held_ -= length;
    return value;
  }

 private:
  void Refill() {
    window_ = next_ < end_ ? *next_++ : 0;
    held_ = 64;
  }
  const uint64_t* next_;
  const uint64_t* end_;
  uint64_t window_ = 0;
  int held_ = 0;
};

// Writes 32 bits at `out`, with a zero byte after each 0xFF; returns the bytes written.
inline size_t PutStuffed(uint8_t* out, uint32_t bits) {
  uint32_t inverted = ~bits;
  if (((inverted - 0x01010101u) & ~inverted & 0x80808080u) == 0) {
    out[0] = uint8_t(bits >> 24), out[1] = uint8_t(bits >> 16), out[2] = uint8_t(bits >> 8),
    out[3] = uint8_t(bits);
    return 4;
  }
  size_t n = 0;
  for (int shift = 24; shift >= 0; shift -= 8) {
    uint8_t byte = uint8_t(bits >> shift);
    out[n++] = byte;
    if (byte == 0xFF) out[n++] = 0;
  }
  return n;
}

// Entropy-coded output: codes are appended most significant bit first, 32 bits at a time stuffed into
// bytes. The caller makes room (Reserve) before each block.
class StuffedWriter {
 public:
  StuffedWriter(std::vector<uint8_t>& out, size_t used) : out_(out), used_(used) {}
  void Reserve(size_t bytes) {
    if (out_.size() - used_ < bytes) out_.resize(out_.size() * 2 + bytes);
  }
  // `length` is at most 32.
  void Put(uint32_t value, int length) {
    acc_ = (acc_ << length) | value;
    n_ += length;
    if (n_ >= 32) {
      n_ -= 32;
      used_ += PutStuffed(out_.data() + used_, uint32_t(acc_ >> n_));
      acc_ &= (uint64_t{1} << n_) - 1;
    }
  }
  // Pads the last byte with one bits, as libjpeg does, and gives the output its size.
  void Finish() {
    int pad = (8 - n_ % 8) % 8;
    acc_ = (acc_ << pad) | ((1u << pad) - 1);
    n_ += pad;
    Reserve(8);
    while (n_ > 0) {
      n_ -= 8;
      uint8_t byte = uint8_t(acc_ >> n_);
      out_[used_++] = byte;
      if (byte == 0xFF) out_[used_++] = 0;
    }
    out_.resize(used_);
  }

 private:
  std::vector<uint8_t>& out_;
  size_t used_;
  uint64_t acc_ = 0;
  int n_ = 0;
};

}  // namespace

void SymbolCounts::Add(const SymbolCounts& other) {
  for (int t = 0; t < NUM_HUFF_TBLS; ++t) {
    for (int s = 0; s < 257; ++s) dc[t][s] += other.dc[t][s], ac[t][s] += other.ac[t][s];
    dcUsed[t] = dcUsed[t] || other.dcUsed[t];
    acUsed[t] = acUsed[t] || other.acUsed[t];
  }
}

void ScanSymbols::Clear() {
  symbols.clear();
  extraBits.clear();
  counts = SymbolCounts{};
  blockTables.clear();
  std::fill(std::begin(lastDc), std::end(lastDc), 0);
  pendingBits = 0, pendingCount = 0;
  used = 0;
}

void RecordSymbols(j_compress_ptr compress, ScanSymbols& scan, SymbolLanes& lanes) {
  scan.Clear();
  for (int b = 0; b < compress->blocks_in_MCU; ++b) {
    const jpeg_component_info* info = compress->cur_comp_info[compress->MCU_membership[b]];
    scan.blockTables.emplace_back(uint8_t(info->dc_tbl_no), uint8_t(info->ac_tbl_no));
    scan.counts.dcUsed[info->dc_tbl_no] = scan.counts.acUsed[info->ac_tbl_no] = true;
  }
  // About what the coded scan would take, so that the symbols rarely move.
  size_t blocks = 0;
  for (int c = 0; c < compress->num_components; ++c) {
    blocks += size_t{compress->comp_info[c].width_in_blocks} * compress->comp_info[c].height_in_blocks;
  }
  scan.symbols.resize(blocks * 3);
  scan.extraBits.reserve(blocks / 4 + 1);
  scan.lanes = &lanes;
  compress->client_data = &scan;
  compress->entropy->encode_mcu = RecordMcu;
  compress->entropy->finish_pass = FinishRecording;
}

HuffmanCodes DeriveCodes(const JHUFF_TBL& table) {
  HuffmanCodes codes;
  uint32_t code = 0;
  int p = 0;
  for (int length = 1; length <= 16; ++length) {
    for (int i = 0; i < table.bits[length] && p < 256; ++i, ++p) {
      codes.code[table.huffval[p]] = code++;
      codes.length[table.huffval[p]] = uint8_t(length);
    }
    code <<= 1;
  }
  return codes;
}

bool WriteScan(const ScanSymbols& scan, const std::array<HuffmanCodes, NUM_HUFF_TBLS>& dc,
               const std::array<HuffmanCodes, NUM_HUFF_TBLS>& ac, std::vector<uint8_t>& out) {
  size_t start = out.size();
  out.resize(start + scan.symbols.size() + 64);
  StuffedWriter writer(out, start);
  ExtraBits extras(scan.extraBits);
  const uint8_t* symbols = scan.symbols.data();
  const size_t count = scan.symbols.size();
  const size_t blocksInMcu = scan.blockTables.size();
  size_t s = 0, b = 0;
  while (s < count) {
    // Each symbol with its bits takes at most 32 bits, twice that stuffed.
    writer.Reserve(kMostSymbolsABlock * 8);
    const HuffmanCodes& dcCodes = dc[scan.blockTables[b].first];
    const HuffmanCodes& acCodes = ac[scan.blockTables[b].second];
    if (++b == blocksInMcu) b = 0;
    uint8_t symbol = symbols[s++];
    if (dcCodes.length[symbol] == 0) return false;
    writer.Put(dcCodes.code[symbol] << symbol | extras.Get(symbol), dcCodes.length[symbol] + symbol);
    for (int k = 1; k < 64 && s < count;) {
      symbol = symbols[s++];
      int length = acCodes.length[symbol];
      if (length == 0) return false;
      int size = symbol & 15;
      writer.Put(acCodes.code[symbol] << size | extras.Get(size), length + size);
      if (symbol == 0) break;
      k += (symbol >> 4) + 1;
    }
  }
  writer.Finish();
  return true;
}

}  // namespace codecs
