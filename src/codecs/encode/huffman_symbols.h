// The Huffman symbols of one stripe's scan, kept instead of its bits, so that the whole picture can be
// written with tables fitted to its own statistics once every stripe is known.
//
// libjpeg still does everything up to the quantised coefficients; only its entropy coder's per-MCU step is
// replaced, by one that appends each block's symbols (a byte each) and their extra bits (packed) and counts
// the symbols by table. Writing the symbols back out with libjpeg's standard tables gives exactly the
// bytes libjpeg itself writes; with tables from jpeg_gen_optimal_table, exactly what libjpeg writes when it
// optimises the coding itself.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "libjpeg_support.h"

namespace codecs {

// How often each symbol was used, by table: libjpeg's own layout (257 counts, the last one reserved).
struct SymbolCounts {
  std::array<std::array<long, 257>, NUM_HUFF_TBLS> dc{};
  std::array<std::array<long, 257>, NUM_HUFF_TBLS> ac{};
  std::array<bool, NUM_HUFF_TBLS> dcUsed{}, acUsed{};

  void Add(const SymbolCounts& other);
};

// Bytes that grow without being cleared first, and without being copied when the allocator can extend
// them in place.
class GrowingBytes {
 public:
  GrowingBytes() = default;
  GrowingBytes(GrowingBytes&& other) noexcept { *this = std::move(other); }
  GrowingBytes& operator=(GrowingBytes&& other) noexcept;
  ~GrowingBytes();

  uint8_t* data() { return data_; }
  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  size_t capacity() const { return capacity_; }
  // Room for `more` bytes past size(); false when memory runs out.
  bool Reserve(size_t more);
  void Resize(size_t size) { size_ = size; }  // within capacity()
  void ShrinkToFit();
  void Clear() { size_ = 0; }

 private:
  uint8_t* data_ = nullptr;
  size_t size_ = 0, capacity_ = 0;
};

// A block whose last coefficient is not zero has no EOB after it; the symbols mark its end with this byte
// instead, a run with no coefficient, which no table codes and the coder writes as nothing.
inline constexpr uint8_t kBlockEndsFull = 0x10;

// What the last scan recorded took a block, so that the next one's room is about right from the start.
struct RecordingSizes {
  size_t symbolBytesPer1024Blocks = 3 * 1024;
  size_t extraBytesPer1024Blocks = 256;
};

// One scan's symbols, in order.
struct ScanSymbols {
  GrowingBytes symbols;    // each block's DC size, its AC symbols, then EOB or kBlockEndsFull
  GrowingBytes extraBits;  // the extra bits of every symbol, each field from the low bits of the bytes up
  SymbolCounts counts;
  // The DC and AC table of each block of an MCU, in order.
  std::vector<std::pair<uint8_t, uint8_t>> blockTables;
  // While recording: each component's last DC value, the extra bits not yet stored, and the scan's blocks
  // and where to note what they took.
  int lastDc[MAX_COMPS_IN_SCAN] = {};
  uint64_t pendingBits = 0;
  int pendingCount = 0;
  size_t blocks = 0;
  RecordingSizes* sizes = nullptr;

  // Bytes held, for the caller's bound.
  size_t HeldBytes() const { return symbols.capacity() + extraBits.capacity(); }
  void Clear();
};

// Makes the session started by jpeg_start_compress record its scan into `scan` instead of coding it, its
// room guessed from `sizes`, which it then updates; the frame's markers are still written, and the scan's
// data is left out. Call under the caller's setjmp. The session's client_data is taken for this.
void RecordSymbols(j_compress_ptr compress, ScanSymbols& scan, RecordingSizes& sizes);

// A Huffman table derived for writing: each symbol's code and its length (0: the table has no code for it).
struct HuffmanCodes {
  std::array<uint32_t, 256> code{};
  std::array<uint8_t, 256> length{};
};
HuffmanCodes DeriveCodes(const JHUFF_TBL& table);

// The codes of every symbol at every place of a scan's MCU, ready for the coder.
class ScanCoder {
 public:
  ScanCoder(const std::vector<std::pair<uint8_t, uint8_t>>& blockTables,
            const std::array<HuffmanCodes, NUM_HUFF_TBLS>& dc,
            const std::array<HuffmanCodes, NUM_HUFF_TBLS>& ac);

  // Codes `scan` and appends the entropy-coded bytes, stuffed and padded to a whole byte with one bits, to
  // `out`. False when a symbol has no code.
  bool Write(const ScanSymbols& scan, std::vector<uint8_t>& out) const;

 private:
  // For each block of the MCU, a row of 256 for its DC symbol and one for its AC symbols: each symbol's code
  // shifted over its extra bits, << 5, and the bits both take.
  std::vector<uint32_t> entries_;
  std::array<HuffmanCodes, NUM_HUFF_TBLS> dc_, ac_;
  std::array<bool, NUM_HUFF_TBLS> dcUsed_{}, acUsed_{};
};

}  // namespace codecs
