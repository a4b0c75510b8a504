// Recording a scan's Huffman symbols in place of libjpeg's entropy coder, and coding them afterwards.
#include "huffman_symbols.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <iterator>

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

// Reads back what a BitPacker wrote.
class BitUnpacker {
 public:
  explicit BitUnpacker(const std::vector<uint64_t>& words) : words_(words.data()), end_(words.size()) {}
  uint32_t Get(int length) {
    if (length == 0) return 0;
    uint64_t word = at_ < end_ ? words_[at_] : 0;
    int left = 64 - used_;
    if (length <= left) {
      uint32_t value = uint32_t((word << used_) >> (64 - length));
      used_ += length;
      if (used_ == 64) ++at_, used_ = 0;
      return value;
    }
    uint32_t high = uint32_t((word << used_) >> used_);
    ++at_;
    used_ = length - left;
    uint64_t next = at_ < end_ ? words_[at_] : 0;
    return (high << used_) | uint32_t(next >> (64 - used_));
  }

 private:
  const uint64_t* words_;
  size_t end_;
  size_t at_ = 0;
  int used_ = 0;
};

[[noreturn]] void BadCoefficient(j_compress_ptr compress) {
  compress->err->msg_code = JERR_BAD_DCT_COEF;
  compress->err->error_exit(reinterpret_cast<j_common_ptr>(compress));
  __builtin_unreachable();
}

// What libjpeg's Huffman coder does with a block, as symbols: the DC difference's size and bits, then each
// run of zeros and the coefficient ending it, sixteen zeros at a time as ZRL, and EOB after the last.
void RecordBlock(j_compress_ptr compress, ScanSymbols& scan, const JCOEF* block, int component, int dcTable,
                 int acTable) {
  int difference = block[0] - scan.lastDc[component];
  scan.lastDc[component] = block[0];
  int magnitude = difference < 0 ? -difference : difference;
  int bits = magnitude ? std::bit_width(unsigned(magnitude)) : 0;
  if (bits > kMaxDcBits) BadCoefficient(compress);
  scan.symbols.push_back(uint8_t(bits));
  ++scan.counts.dc[dcTable][bits];
  if (bits) PutExtra(scan, uint32_t(difference < 0 ? difference - 1 : difference) & ((1u << bits) - 1), bits);

  uint64_t nonzero = 0;
  int16_t zigzag[64];
  for (int k = 1; k < 64; ++k) {
    zigzag[k] = block[kZigZag[k]];
    nonzero |= uint64_t(zigzag[k] != 0) << k;
  }
  std::array<long, 257>& counts = scan.counts.ac[acTable];
  int last = 0;
  while (nonzero) {
    int k = std::countr_zero(nonzero);
    nonzero &= nonzero - 1;
    int run = k - last - 1;
    last = k;
    for (; run >= 16; run -= 16) {
      scan.symbols.push_back(0xF0);
      ++counts[0xF0];
    }
    int value = zigzag[k];
    int size = std::bit_width(unsigned(value < 0 ? -value : value));
    if (size > kMaxAcBits) BadCoefficient(compress);
    uint8_t symbol = uint8_t(run << 4 | size);
    scan.symbols.push_back(symbol);
    ++counts[symbol];
    PutExtra(scan, uint32_t(value < 0 ? value - 1 : value) & ((1u << size) - 1), size);
  }
  if (last < 63) {
    scan.symbols.push_back(0);
    ++counts[0];
  }
}

boolean RecordMcu(j_compress_ptr compress, JBLOCKROW* blocks) {
  ScanSymbols& scan = *static_cast<ScanSymbols*>(compress->client_data);
  for (int b = 0; b < compress->blocks_in_MCU; ++b) {
    int component = compress->MCU_membership[b];
    const jpeg_component_info* info = compress->cur_comp_info[component];
    RecordBlock(compress, scan, blocks[b][0], component, info->dc_tbl_no, info->ac_tbl_no);
  }
  return TRUE;
}

void FinishRecording(j_compress_ptr compress) {
  ScanSymbols& scan = *static_cast<ScanSymbols*>(compress->client_data);
  if (scan.pendingCount > 0) scan.extraBits.push_back(scan.pendingBits << (64 - scan.pendingCount));
  scan.pendingBits = 0, scan.pendingCount = 0;
  compress->client_data = nullptr;
}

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
// bytes.
class StuffedWriter {
 public:
  StuffedWriter(std::vector<uint8_t>& out, size_t used) : out_(out), used_(used) {}
  // `length` is at most 32.
  void Put(uint32_t value, int length) {
    acc_ = (acc_ << length) | value;
    n_ += length;
    if (n_ >= 32) {
      n_ -= 32;
      if (out_.size() - used_ < 8) out_.resize(out_.size() * 2 + 64);
      used_ += PutStuffed(out_.data() + used_, uint32_t(acc_ >> n_));
      acc_ &= (uint64_t{1} << n_) - 1;
    }
  }
  // Pads the last byte with one bits, as libjpeg does, and gives the output its size.
  void Finish() {
    int pad = (8 - n_ % 8) % 8;
    acc_ = (acc_ << pad) | ((1u << pad) - 1);
    n_ += pad;
    if (out_.size() - used_ < 8) out_.resize(out_.size() + 8);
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
}

void RecordSymbols(j_compress_ptr compress, ScanSymbols& scan) {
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
  scan.symbols.reserve(blocks * 4);
  scan.extraBits.reserve(blocks / 4 + 1);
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
  BitUnpacker extras(scan.extraBits);
  const uint8_t* symbols = scan.symbols.data();
  const size_t count = scan.symbols.size();
  const size_t blocksInMcu = scan.blockTables.size();
  size_t s = 0, b = 0;
  while (s < count) {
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
