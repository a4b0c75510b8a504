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

#include "jpeg_order.h"

namespace codecs {

namespace {

// The bits of an 8-bit baseline coefficient: 10 for AC, one more for a DC difference.
constexpr int kMaxAcBits = 10;
constexpr int kMaxDcBits = 11;

// A MCU's recording, its state in locals for the loop (the symbol bytes written through a byte pointer
// could otherwise be any of the scan's fields) and put back after it.
struct McuRecording {
  uint8_t* out;      // the next symbol
  uint64_t* words;   // the next whole word of extra bits
  uint64_t pending;  // extra bits not yet in a whole word
  int pendingCount;
  SymbolLanes* lanes;

  // Appends a field of up to 32 bits to the extra bits, most significant bit first.
  void PutExtra(uint32_t value, int length) {
    if (pendingCount + length < 64) {
      pending = (pending << length) | value;
      pendingCount += length;
      return;
    }
    int rest = pendingCount + length - 64;
    *words++ = (pending << (64 - pendingCount)) | (uint64_t{value} >> rest);
    pending = rest ? value & ((uint32_t{1} << rest) - 1) : 0;
    pendingCount = rest;
  }
};

// The most whole words of extra bits one block can fill: 11 bits of DC and 63 coefficients of 10.
constexpr size_t kMostExtraWordsABlock = (11 + 63 * 10) / 64 + 2;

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
  for (int k = 0; k < 64; ++k) zigzagOf[kNaturalOrder[k]] = uint8_t(k);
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
inline void RecordBlock(j_compress_ptr compress, McuRecording& r, int& lastDc, long* dcCounts,
                        const JCOEF* block, int acTable) {
  int difference = block[0] - lastDc;
  lastDc = block[0];
  int magnitude = difference < 0 ? -difference : difference;
  int bits = std::bit_width(unsigned(magnitude));
  if (bits > kMaxDcBits) BadCoefficient(compress);
  uint8_t* out = r.out;
  *out++ = uint8_t(bits);
  ++dcCounts[bits];
  if (bits) r.PutExtra(uint32_t(difference < 0 ? difference - 1 : difference) & ((1u << bits) - 1), bits);

  uint64_t natural = NonzeroCoefficients(block);
  uint64_t nonzero = 0;
  for (int row = 0; row < 8; ++row) nonzero |= kZigZagBits.ofRow[row][(natural >> (8 * row)) & 0xFF];
  nonzero &= ~uint64_t{1};
  SymbolLanes& lanes = *r.lanes;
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
    int value = block[kNaturalOrder[k]];
    int size = std::bit_width(unsigned(value < 0 ? -value : value));
    if (size > kMaxAcBits) BadCoefficient(compress);
    uint8_t symbol = uint8_t(run << 4 | size);
    count(symbol);
    *out++ = symbol;
    r.PutExtra(uint32_t(value < 0 ? value - 1 : value) & ((1u << size) - 1), size);
  }
  if (last < 63) {
    count(0);
    *out++ = 0;
  }
  r.out = out;
}

boolean RecordMcu(j_compress_ptr compress, JBLOCKROW* blocks) {
  ScanSymbols& scan = *static_cast<ScanSymbols*>(compress->client_data);
  size_t blocksInMcu = size_t(compress->blocks_in_MCU);
  size_t most = blocksInMcu * kMostSymbolsABlock;
  if (scan.symbols.size() - scan.used < most) scan.symbols.resize(scan.symbols.size() * 2 + most);
  size_t mostWords = blocksInMcu * kMostExtraWordsABlock;
  if (scan.extraBits.size() - scan.extraUsed < mostWords)
    scan.extraBits.resize(scan.extraBits.size() * 2 + mostWords);
  McuRecording r{scan.symbols.data() + scan.used, scan.extraBits.data() + scan.extraUsed, scan.pendingBits,
                 scan.pendingCount, scan.lanes};
  int lastDc[MAX_COMPS_IN_SCAN];
  std::copy(std::begin(scan.lastDc), std::end(scan.lastDc), lastDc);
  for (size_t b = 0; b < blocksInMcu; ++b) {
    int component = compress->MCU_membership[b];
    const jpeg_component_info* info = compress->cur_comp_info[component];
    RecordBlock(compress, r, lastDc[component], scan.counts.dc[info->dc_tbl_no].data(), blocks[b][0],
                info->ac_tbl_no);
  }
  std::copy(std::begin(lastDc), std::end(lastDc), scan.lastDc);
  scan.used = size_t(r.out - scan.symbols.data());
  scan.extraUsed = size_t(r.words - scan.extraBits.data());
  scan.pendingBits = r.pending;
  scan.pendingCount = r.pendingCount;
  return TRUE;
}

void FinishRecording(j_compress_ptr compress) {
  ScanSymbols& scan = *static_cast<ScanSymbols*>(compress->client_data);
  scan.extraBits.resize(scan.extraUsed);
  if (scan.pendingCount > 0) scan.extraBits.push_back(scan.pendingBits << (64 - scan.pendingCount));
  scan.pendingBits = 0, scan.pendingCount = 0;
  if (scan.extraBits.capacity() > scan.extraBits.size() + scan.extraBits.size() / 4)
    scan.extraBits.shrink_to_fit();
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
  extraUsed = 0;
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
  scan.extraBits.resize(blocks / 4 + 1);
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
  // Every symbol used must have a code: checked once from the counts rather than symbol by symbol.
  for (int t = 0; t < NUM_HUFF_TBLS; ++t) {
    for (int symbol = 0; symbol < 256; ++symbol) {
      if ((scan.counts.dc[t][symbol] && !dc[t].length[symbol]) ||
          (scan.counts.ac[t][symbol] && !ac[t].length[symbol]))
        return false;
    }
  }
  // The state stays in locals: the bytes written through a byte pointer could otherwise be any of it.
  size_t start = out.size();
  out.resize(start + scan.symbols.size() + 1024);
  uint8_t* base = out.data();
  uint8_t* at = base + start;
  uint8_t* limit = base + out.size();
  uint64_t acc = 0;
  int n = 0;
  auto put = [&](uint32_t value, int length) {  // `length` is at most 32
    acc = (acc << length) | value;
    n += length;
    if (n >= 32) {
      n -= 32;
      at += PutStuffed(at, uint32_t(acc >> n));
      acc &= (uint64_t{1} << n) - 1;
    }
  };
  ExtraBits extras(scan.extraBits);
  const uint8_t* symbols = scan.symbols.data();
  const size_t count = scan.symbols.size();
  const size_t blocksInMcu = scan.blockTables.size();
  size_t s = 0, b = 0;
  while (s < count) {
    // Each symbol with its bits takes at most 32 bits, twice that stuffed.
    if (size_t(limit - at) < kMostSymbolsABlock * 8) {
      size_t used = size_t(at - base);
      out.resize(out.size() * 2);
      base = out.data(), at = base + used, limit = base + out.size();
    }
    const HuffmanCodes& dcCodes = dc[scan.blockTables[b].first];
    const HuffmanCodes& acCodes = ac[scan.blockTables[b].second];
    if (++b == blocksInMcu) b = 0;
    uint8_t symbol = symbols[s++];
    put(dcCodes.code[symbol] << symbol | extras.Get(symbol), dcCodes.length[symbol] + symbol);
    for (int k = 1; k < 64 && s < count;) {
      symbol = symbols[s++];
      int size = symbol & 15;
      put(acCodes.code[symbol] << size | extras.Get(size), acCodes.length[symbol] + size);
      if (symbol == 0) break;
      k += (symbol >> 4) + 1;
    }
  }
  // The last byte padded with one bits, as libjpeg pads it.
  int pad = (8 - n % 8) % 8;
  acc = (acc << pad) | ((1u << pad) - 1);
  n += pad;
  while (n > 0) {
    n -= 8;
    uint8_t byte = uint8_t(acc >> n);
    *at++ = byte;
    if (byte == 0xFF) *at++ = 0;
  }
  out.resize(size_t(at - base));
  return true;
}

}  // namespace codecs
