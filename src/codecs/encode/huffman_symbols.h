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

// One scan's symbols, in order.
struct ScanSymbols {
  std::vector<uint8_t> symbols;
  std::vector<uint64_t> extraBits;  // the extra bits of every symbol, most significant first
  SymbolCounts counts;
  // The DC and AC table of each block of an MCU, in order.
  std::vector<std::pair<uint8_t, uint8_t>> blockTables;
  // While recording: each component's last DC value and the extra bits not yet in a whole word.
  int lastDc[MAX_COMPS_IN_SCAN] = {};
  uint64_t pendingBits = 0;
  int pendingCount = 0;
  size_t used = 0;                      // symbols recorded; `symbols` has room beyond them
  size_t extraUsed = 0;                 // whole words of extra bits; `extraBits` has room beyond them
  struct SymbolLanes* lanes = nullptr;  // while recording

  // Bytes held, for the caller's bound.
  size_t HeldBytes() const { return symbols.size() + extraBits.size() * sizeof(uint64_t); }
  void Clear();
};

// The AC counts while a scan is recorded, in four lanes taken in turn, so that one symbol's counts do not
// wait on each other; added into the scan's counts at its end, and left zero for the next scan.
struct SymbolLanes {
  uint32_t ac[4][NUM_HUFF_TBLS][256];
};

// Makes the session started by jpeg_start_compress record its scan into `scan` instead of coding it,
// counting in `lanes`; the frame's markers are still written, and the scan's data is left out. Call under
// the caller's setjmp. The session's client_data is taken for this.
void RecordSymbols(j_compress_ptr compress, ScanSymbols& scan, SymbolLanes& lanes);

// A Huffman table derived for writing: each symbol's code and its length (0: the table has no code for it).
struct HuffmanCodes {
  std::array<uint32_t, 256> code{};
  std::array<uint8_t, 256> length{};
};
HuffmanCodes DeriveCodes(const JHUFF_TBL& table);

// Codes `scan` with the tables given by number (as the blocks name them) and appends the entropy-coded
// bytes, stuffed and padded to a whole byte with one bits, to `out`. False when a symbol has no code.
bool WriteScan(const ScanSymbols& scan, const std::array<HuffmanCodes, NUM_HUFF_TBLS>& dc,
               const std::array<HuffmanCodes, NUM_HUFF_TBLS>& ac, std::vector<uint8_t>& out);

}  // namespace codecs
