// Recording a scan's Huffman symbols in place of libjpeg's entropy coder, and coding them afterwards.
#include "huffman_symbols.h"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <iterator>

#if defined(__x86_64__)
#include <immintrin.h>
#define TOJPEG_X86_SIMD 1
#endif

// The entropy coder's interface is libjpeg's internal one; it has had these three members since its first
// release.
#include <jpegint.h>

#include "jpeg_order.h"

// The recorder's and the coder's loops are built twice where the compiler can: for the processors with
// AVX2, BMI2 and LZCNT, whose variable shifts and bit counts take one instruction, and for any other, the
// one a processor runs chosen when the program is loaded. Not under ThreadSanitizer, which instruments the
// chooser too, and the loader runs that before the sanitizer's runtime is set up.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && defined(__linux__) && \
    !defined(__SANITIZE_THREAD__)
#define TOJPEG_CLONED __attribute__((target_clones("arch=x86-64-v3", "default")))
#else
#define TOJPEG_CLONED
#endif

namespace codecs {

namespace {

// The bits of an 8-bit baseline coefficient: 10 for AC, one more for a DC difference.
constexpr int kMaxAcBits = 10;
constexpr int kMaxDcBits = 11;
// The most symbols one block can take: DC, 63 AC, three ZRLs and its end.
constexpr size_t kMostSymbolsABlock = 68;
// The most bytes of extra bits one block can fill, counting the sizes of coefficients out of range that the
// MCU is refused for once it is recorded, and the bytes written past them by a whole word's store.
constexpr size_t kMostExtraBytesABlock = (17 + 63 * 16 + 7) / 8;
constexpr size_t kWordSlack = 8;

[[noreturn]] void Fail(j_compress_ptr compress, int code) {
  compress->err->msg_code = code;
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

// A bit for each nonzero coefficient of the block, in zig-zag order.
uint64_t ZigZagNonzeroPlain(const JCOEF* block) {
#if TOJPEG_X86_SIMD
  const __m128i zero = _mm_setzero_si128();
  uint64_t natural = 0;
  for (int i = 0; i < 4; ++i) {
    __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 16 * i));
    __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 16 * i + 8));
    __m128i zeros = _mm_packs_epi16(_mm_cmpeq_epi16(low, zero), _mm_cmpeq_epi16(high, zero));
    natural |= uint64_t(~unsigned(_mm_movemask_epi8(zeros)) & 0xFFFF) << (16 * i);
  }
#else
  uint64_t natural = 0;
  for (int i = 0; i < 64; ++i) natural |= uint64_t(block[i] != 0) << i;
#endif
  uint64_t nonzero = 0;
  for (int row = 0; row < 8; ++row) nonzero |= kZigZagBits.ofRow[row][(natural >> (8 * row)) & 0xFF];
  return nonzero;
}

void ZigZagNonzerosPlain(JBLOCKROW* blocks, int count, uint64_t* masks) {
  for (int b = 0; b < count; ++b) masks[b] = ZigZagNonzeroPlain(blocks[b][0]);
}

#if TOJPEG_X86_SIMD
// The byte shuffles that put a block's 64 zero flags in zig-zag order. The flags come as two vectors of
// packed rows, the pack working within each half: rows 0 and 2 | rows 1 and 3, rows 4 and 6 | rows 5 and 7;
// each is also taken with its halves swapped. Output vector `o` holds zig-zag positions 32o to 32o+31.
struct ZigZagShuffles {
  uint8_t mask[2][4][32];  // [output][source: first, first swapped, second, second swapped][byte]
};
constexpr ZigZagShuffles MakeZigZagShuffles() {
  // The natural position of each byte of each source's two halves.
  int naturalAt[4][2][16] = {};
  for (int source = 0; source < 4; ++source) {
    int firstRow = source < 2 ? 0 : 4;
    for (int half = 0; half < 2; ++half) {
      int rowParity = (half + (source % 2)) % 2;  // a swapped source holds the other half's rows
      for (int i = 0; i < 16; ++i) {
        int row = firstRow + rowParity + 2 * (i / 8);
        naturalAt[source][half][i] = row * 8 + i % 8;
      }
    }
  }
  ZigZagShuffles shuffles{};
  for (int o = 0; o < 2; ++o) {
    for (int source = 0; source < 4; ++source) {
      for (int j = 0; j < 32; ++j) {
        int natural = kNaturalOrder[32 * o + j];
        int half = j / 16;
        uint8_t from = 0x80;
        for (int i = 0; i < 16; ++i) {
          if (naturalAt[source][half][i] == natural) from = uint8_t(i);
        }
        shuffles.mask[o][source][j] = from;
      }
    }
  }
  return shuffles;
}
constexpr ZigZagShuffles kZigZagShuffles = MakeZigZagShuffles();

__attribute__((target("avx2"))) void ZigZagNonzerosAvx2(JBLOCKROW* blocks, int count, uint64_t* masks) {
  const __m256i zero = _mm256_setzero_si256();
  __m256i shuffle[2][4];
  for (int o = 0; o < 2; ++o) {
    for (int s = 0; s < 4; ++s)
      shuffle[o][s] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(kZigZagShuffles.mask[o][s]));
  }
  for (int b = 0; b < count; ++b) {
    const JCOEF* block = blocks[b][0];
    __m256i rows[4];
    for (int i = 0; i < 4; ++i) {
      rows[i] =
          _mm256_cmpeq_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(block + 16 * i)), zero);
    }
    __m256i sources[4];
    sources[0] = _mm256_packs_epi16(rows[0], rows[1]);
    sources[1] = _mm256_permute2x128_si256(sources[0], sources[0], 1);
    sources[2] = _mm256_packs_epi16(rows[2], rows[3]);
    sources[3] = _mm256_permute2x128_si256(sources[2], sources[2], 1);
    uint64_t zeros = 0;
    for (int o = 0; o < 2; ++o) {
      __m256i flags = _mm256_or_si256(_mm256_or_si256(_mm256_shuffle_epi8(sources[0], shuffle[o][0]),
                                                      _mm256_shuffle_epi8(sources[1], shuffle[o][1])),
                                      _mm256_or_si256(_mm256_shuffle_epi8(sources[2], shuffle[o][2]),
                                                      _mm256_shuffle_epi8(sources[3], shuffle[o][3])));
      zeros |= uint64_t(uint32_t(_mm256_movemask_epi8(flags))) << (32 * o);
    }
    masks[b] = ~zeros;
  }
}

bool HasAvx2() { return __builtin_cpu_supports("avx2"); }
#endif

using ZigZagNonzeros = void (*)(JBLOCKROW* blocks, int count, uint64_t* masks);

ZigZagNonzeros ChooseZigZag() {
#if TOJPEG_X86_SIMD
  if (HasAvx2()) return ZigZagNonzerosAvx2;
#endif
  return ZigZagNonzerosPlain;
}

// A MCU's recording, its state in locals for the loop (the symbol bytes written through a byte pointer
// could otherwise be any of the scan's fields) and put back after it.
struct McuRecording {
  uint8_t* out;      // the next symbol
  uint8_t* extra;    // where the pending extra bits go
  uint64_t pending;  // extra bits not yet stored, from the low bit up
  unsigned pendingCount;
  unsigned tooLarge;  // a bit past the most a coefficient may take: one was out of range

  // Appends a field of up to 17 bits to the extra bits, storing the whole bytes of a word once it has few
  // bits to spare.
  void PutExtra(uint32_t value, unsigned length) {
    if (pendingCount > 47) {
      std::memcpy(extra, &pending, sizeof pending);
      extra += pendingCount >> 3;
      pending >>= pendingCount & ~7u;
      pendingCount &= 7;
    }
    pending |= uint64_t{value} << pendingCount;
    pendingCount += length;
  }
};

// What libjpeg's Huffman coder does with a block, as symbols: the DC difference's size and bits, then each
// run of zeros and the coefficient ending it, sixteen zeros at a time as ZRL, and EOB after the last.
[[gnu::always_inline]] inline void RecordBlock(McuRecording& r, int& lastDc, long* dcCounts, long* acCounts,
                                               const JCOEF* block, uint64_t nonzero) {
  int difference = block[0] - lastDc;
  lastDc = block[0];
  unsigned magnitude = unsigned(difference < 0 ? -difference : difference);
  unsigned bits = unsigned(std::bit_width(magnitude));
  r.tooLarge |= magnitude >> kMaxDcBits;
  uint8_t* out = r.out;
  *out++ = uint8_t(bits);
  ++dcCounts[bits];
  r.PutExtra(uint32_t(difference + (difference >> 31)) & ((1u << bits) - 1), bits);

  nonzero &= ~uint64_t{1};
  unsigned last = 0;
  unsigned tooLarge = 0;
  while (nonzero) {
    unsigned k = unsigned(std::countr_zero(nonzero));
    nonzero &= nonzero - 1;
    unsigned run = k - last - 1;
    last = k;
    if (run >= 16) [[unlikely]] {
      for (; run >= 16; run -= 16) {
        ++acCounts[0xF0];
        *out++ = 0xF0;
      }
    }
    int value = block[kNaturalOrder[k]];
    int sign = value >> 31;
    unsigned magnitude = unsigned((value ^ sign) - sign);
    unsigned size = 32 - unsigned(__builtin_clz(magnitude));  // not zero: the mask said so
    tooLarge |= magnitude;
    unsigned symbol = run << 4 | size;
    ++acCounts[symbol];
    *out++ = uint8_t(symbol);
    r.PutExtra(uint32_t(value + sign) & ((1u << size) - 1), size);
  }
  r.tooLarge |= tooLarge >> kMaxAcBits;
  // EOB when zeros end the block, counted; else the mark of a full block, not counted.
  bool full = last == 63;
  acCounts[0] += full ? 0 : 1;
  *out++ = full ? kBlockEndsFull : 0;
  r.out = out;
}

TOJPEG_CLONED boolean RecordMcu(j_compress_ptr compress, JBLOCKROW* blocks) {
  ScanSymbols& scan = *static_cast<ScanSymbols*>(compress->client_data);
  int blocksInMcu = compress->blocks_in_MCU;
  if (!scan.symbols.Reserve(size_t(blocksInMcu) * kMostSymbolsABlock) ||
      !scan.extraBits.Reserve(size_t(blocksInMcu) * kMostExtraBytesABlock + kWordSlack))
    Fail(compress, JERR_OUT_OF_MEMORY);
  uint64_t nonzero[C_MAX_BLOCKS_IN_MCU];
  ChooseZigZag()(blocks, blocksInMcu, nonzero);
  McuRecording r{scan.symbols.data() + scan.symbols.size(), scan.extraBits.data() + scan.extraBits.size(),
                 scan.pendingBits, unsigned(scan.pendingCount), 0};
  int lastDc[MAX_COMPS_IN_SCAN];
  std::copy(std::begin(scan.lastDc), std::end(scan.lastDc), lastDc);
  for (int b = 0; b < blocksInMcu; ++b) {
    int component = compress->MCU_membership[b];
    const auto& tables = scan.blockTables[size_t(b)];
    RecordBlock(r, lastDc[component], scan.counts.dc[tables.first].data(),
                scan.counts.ac[tables.second].data(), blocks[b][0], nonzero[b]);
  }
  if (r.tooLarge) Fail(compress, JERR_BAD_DCT_COEF);
  std::copy(std::begin(lastDc), std::end(lastDc), scan.lastDc);
  scan.symbols.Resize(size_t(r.out - scan.symbols.data()));
  scan.extraBits.Resize(size_t(r.extra - scan.extraBits.data()));
  scan.pendingBits = r.pending;
  scan.pendingCount = int(r.pendingCount);
  return TRUE;
}

void FinishRecording(j_compress_ptr compress) {
  ScanSymbols& scan = *static_cast<ScanSymbols*>(compress->client_data);
  // The pending extra bits, and a word of zeros after them for the coder's whole-word reads.
  if (!scan.extraBits.Reserve(2 * kWordSlack)) Fail(compress, JERR_OUT_OF_MEMORY);
  uint8_t* end = scan.extraBits.data() + scan.extraBits.size();
  std::memcpy(end, &scan.pendingBits, sizeof scan.pendingBits);
  std::memset(end + 8, 0, kWordSlack);
  scan.extraBits.Resize(scan.extraBits.size() + size_t(scan.pendingCount + 7) / 8 + kWordSlack);
  scan.pendingBits = 0, scan.pendingCount = 0;
  size_t blocks = std::max<size_t>(scan.blocks, 1);
  scan.sizes->symbolBytesPer1024Blocks = scan.symbols.size() * 1024 / blocks + 64;
  scan.sizes->extraBytesPer1024Blocks = scan.extraBits.size() * 1024 / blocks + 64;
  scan.sizes = nullptr;
  // Held until the picture's end: only what was recorded.
  scan.symbols.ShrinkToFit();
  scan.extraBits.ShrinkToFit();
  compress->client_data = nullptr;
}

}  // namespace

GrowingBytes& GrowingBytes::operator=(GrowingBytes&& other) noexcept {
  if (this != &other) {
    std::free(data_);
    data_ = other.data_, size_ = other.size_, capacity_ = other.capacity_;
    other.data_ = nullptr, other.size_ = 0, other.capacity_ = 0;
  }
  return *this;
}

GrowingBytes::~GrowingBytes() { std::free(data_); }

bool GrowingBytes::Reserve(size_t more) {
  if (capacity_ - size_ >= more) return true;
  size_t wanted = std::max(size_ + more, capacity_ * 2);
  void* grown = std::realloc(data_, wanted);
  if (grown == nullptr) return false;
  data_ = static_cast<uint8_t*>(grown);
  capacity_ = wanted;
  return true;
}

void GrowingBytes::ShrinkToFit() {
  if (size_ == capacity_) return;
  if (size_ == 0) {
    std::free(data_);
    data_ = nullptr, capacity_ = 0;
    return;
  }
  if (void* shrunk = std::realloc(data_, size_)) data_ = static_cast<uint8_t*>(shrunk), capacity_ = size_;
}

void SymbolCounts::Add(const SymbolCounts& other) {
  for (int t = 0; t < NUM_HUFF_TBLS; ++t) {
    for (int s = 0; s < 257; ++s) dc[t][s] += other.dc[t][s], ac[t][s] += other.ac[t][s];
    dcUsed[t] = dcUsed[t] || other.dcUsed[t];
    acUsed[t] = acUsed[t] || other.acUsed[t];
  }
}

void ScanSymbols::Clear() {
  symbols.Clear();
  extraBits.Clear();
  counts = SymbolCounts{};
  blockTables.clear();
  std::fill(std::begin(lastDc), std::end(lastDc), 0);
  pendingBits = 0, pendingCount = 0;
  blocks = 0;
  sizes = nullptr;
}

void RecordSymbols(j_compress_ptr compress, ScanSymbols& scan, RecordingSizes& sizes) {
  scan.Clear();
  for (int b = 0; b < compress->blocks_in_MCU; ++b) {
    const jpeg_component_info* info = compress->cur_comp_info[compress->MCU_membership[b]];
    scan.blockTables.emplace_back(uint8_t(info->dc_tbl_no), uint8_t(info->ac_tbl_no));
    scan.counts.dcUsed[info->dc_tbl_no] = scan.counts.acUsed[info->ac_tbl_no] = true;
  }
  // About what the last scan took, so that the symbols rarely move.
  size_t blocks = 0;
  for (int c = 0; c < compress->num_components; ++c) {
    blocks += size_t{compress->comp_info[c].width_in_blocks} * compress->comp_info[c].height_in_blocks;
  }
  if (!scan.symbols.Reserve(blocks * sizes.symbolBytesPer1024Blocks / 1024 + 1024) ||
      !scan.extraBits.Reserve(blocks * sizes.extraBytesPer1024Blocks / 1024 + 1024))
    Fail(compress, JERR_OUT_OF_MEMORY);
  scan.blocks = blocks;
  scan.sizes = &sizes;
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

namespace {

// A symbol's code shifted over its extra bits, << 5, and the bits both take.
inline uint32_t Entry(uint32_t code, unsigned length, unsigned size) {
  return (code << size) << 5 | (length + size);
}

inline void StoreBigEndian(uint8_t* at, uint64_t bits) {
  bits = __builtin_bswap64(bits);
  std::memcpy(at, &bits, sizeof bits);
}

// Puts a zero byte after each 0xFF of the `length` bytes at `out.data() + start`, in place, growing `out`.
void Stuff(std::vector<uint8_t>& out, size_t start, size_t length) {
  const uint8_t* first = out.data() + start;
  size_t stuffed = 0;
  for (const uint8_t* at = first;
       (at = static_cast<const uint8_t*>(std::memchr(at, 0xFF, size_t(first + length - at)))); ++at)
    ++stuffed;
  out.resize(start + length + stuffed);
  if (stuffed == 0) return;
  uint8_t* base = out.data() + start;
  uint8_t* from = base + length;  // the bytes before it are still to be moved
  uint8_t* to = base + length + stuffed;
  while (stuffed > 0) {
    auto* marker = static_cast<uint8_t*>(memrchr(base, 0xFF, size_t(from - base)));
    size_t tail = size_t(from - (marker + 1));
    std::memmove(to - tail, marker + 1, tail);
    to -= tail;
    *--to = 0;
    *--to = 0xFF;
    from = marker;
    --stuffed;
  }
}

}  // namespace

ScanCoder::ScanCoder(const std::vector<std::pair<uint8_t, uint8_t>>& blockTables,
                     const std::array<HuffmanCodes, NUM_HUFF_TBLS>& dc,
                     const std::array<HuffmanCodes, NUM_HUFF_TBLS>& ac)
    : entries_(blockTables.size() * 512), dc_(dc), ac_(ac) {
  for (size_t b = 0; b < blockTables.size(); ++b) {
    const HuffmanCodes& dcCodes = dc[blockTables[b].first];
    const HuffmanCodes& acCodes = ac[blockTables[b].second];
    dcUsed_[blockTables[b].first] = acUsed_[blockTables[b].second] = true;
    uint32_t* dcRow = entries_.data() + 2 * b * 256;
    uint32_t* acRow = dcRow + 256;
    for (unsigned symbol = 0; symbol < 256; ++symbol) {
      if (symbol <= unsigned(kMaxDcBits) && dcCodes.length[symbol])
        dcRow[symbol] = Entry(dcCodes.code[symbol], dcCodes.length[symbol], symbol);
      if (symbol != kBlockEndsFull && acCodes.length[symbol])
        acRow[symbol] = Entry(acCodes.code[symbol], acCodes.length[symbol], symbol & 15);
    }
  }
}

TOJPEG_CLONED bool ScanCoder::Write(const ScanSymbols& scan, std::vector<uint8_t>& out) const {
  // Every symbol used must have a code, which the counts tell, and they tell the bits the scan takes.
  uint64_t bits = 0;
  for (int t = 0; t < NUM_HUFF_TBLS; ++t) {
    for (unsigned symbol = 0; symbol < 256; ++symbol) {
      if (long count = scan.counts.dc[t][symbol]; count != 0) {
        if (!dcUsed_[t] || !dc_[t].length[symbol] || symbol > unsigned(kMaxDcBits)) return false;
        bits += uint64_t(count) * (dc_[t].length[symbol] + symbol);
      }
      if (long count = scan.counts.ac[t][symbol]; count != 0) {
        if (!acUsed_[t] || !ac_[t].length[symbol]) return false;
        bits += uint64_t(count) * (ac_[t].length[symbol] + (symbol & 15));
      }
    }
  }
  const size_t length = size_t((bits + 7) / 8);
  const size_t start = out.size();
  out.resize(start + length + sizeof(uint64_t));
  uint8_t* const first = out.data() + start;
  uint8_t* at = first;

  // The bits not yet whole bytes are kept at the top of `pending`, and every symbol's code is stored as a
  // whole word, so that no branch waits on whether a byte was filled; the stuffing comes after, over the
  // bytes.
  const uint32_t* entries = entries_.data();
  const uint8_t* symbols = scan.symbols.data();
  const uint8_t* const end = symbols + scan.symbols.size();
  const uint8_t* extras = scan.extraBits.data();
  uint64_t extraAt = 0;
  uint64_t pending = 0;
  unsigned count = 0;
  auto code = [&](const uint32_t* row, unsigned symbol) {
    uint32_t entry = row[symbol];
    // A DC symbol is its extra bits' count, as an AC symbol's low four bits are.
    unsigned size = symbol & 15;
    uint64_t word;
    std::memcpy(&word, extras + (extraAt >> 3), sizeof word);
    uint64_t extra = (word >> (extraAt & 7)) & ((uint64_t{1} << size) - 1);
    extraAt += size;
    unsigned taken = entry & 31;
    pending |= ((uint64_t{entry >> 5} | extra) << 1) << (63 - count - taken);
    count += taken;
  };
  auto flush = [&] {
    StoreBigEndian(at, pending);
    at += count >> 3;
    pending <<= count & ~7u;
    count &= 7;
  };
  // The symbols hold whole MCUs, and each block ends with EOB or the full block's mark.
  const size_t rows = entries_.size();
  while (symbols < end) {
    for (size_t row = 0; row < rows; row += 512) {
      const uint32_t* dcRow = entries + row;
      const uint32_t* acRow = dcRow + 256;
      code(dcRow, *symbols++);
      unsigned symbol = *symbols++;
      code(acRow, symbol);
      flush();
      // Two symbols a store: after one, at most 7 bits are pending, and two codes with their extra bits take
      // at most 52.
      while (symbol & 0xEF) {
        symbol = *symbols++;
        code(acRow, symbol);
        if (symbol & 0xEF) {
          symbol = *symbols++;
          code(acRow, symbol);
        }
        flush();
      }
    }
  }
  // The last byte padded with one bits, as libjpeg pads it.
  if (count > 0) {
    pending |= (uint64_t{0xFF} >> count) << 56;
    StoreBigEndian(at, pending);
    ++at;
  }
  if (size_t(at - first) != length) return false;
  Stuff(out, start, length);
  return true;
}

}  // namespace codecs
