// Joins the striped encoder's stripes into one JPEG whose Huffman tables are fitted to the whole picture.
//
// The stripes' symbols are held (a byte a symbol and their extra bits, about one and a half times the size
// of the finished scan) until the last stripe is in; then the tables are made from every stripe's counts
// by libjpeg's own jpeg_gen_optimal_table, the header's DHT markers are rewritten with them, and the
// stripes are coded, several at once, and written in order with a restart marker between two of them. The
// bytes are those libjpeg writes for the whole picture in one session with optimize_coding and the same
// restart interval, on any number of cores.
//
// Past `heldLimit` bytes of symbols the picture is written with the standard tables its header already
// names, as it would have been without fitted tables: the stripes held so far at once, later ones as they
// come. So memory is bounded whatever the picture's size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "codec.h"
#include "huffman_symbols.h"

namespace codecs {

class ScanAssembler {
 public:
  ScanAssembler(int fd, uint32_t stripeCount, uint64_t heldLimit)
      : fd_(fd), stripeCount_(stripeCount), heldLimit_(heldLimit) {}

  // Takes stripe `band`'s symbols, in order of bands. The first stripe also brings the file's markers up to
  // its scan data, its frame's height already the picture's.
  CodecError Add(uint32_t band, std::span<const uint8_t> header, ScanSymbols&& symbols);
  // Writes what is still held and the end of the file, coding stripes on up to `maxWorkers` threads from the
  // process's budget beside the calling thread.
  CodecError Finish(unsigned maxWorkers);

 private:
  CodecError StartStreaming();
  CodecError WriteStripe(uint32_t band, const ScanSymbols& symbols, std::vector<uint8_t>& buffer);

  const int fd_;
  const uint32_t stripeCount_;
  const uint64_t heldLimit_;
  std::vector<uint8_t> header_;
  std::vector<ScanSymbols> held_;
  uint64_t heldBytes_ = 0;
  bool streaming_ = false;          // past the bound: standard tables, each stripe written as it comes
  std::optional<ScanCoder> coder_;  // once the tables are known
  std::vector<uint8_t> buffer_;
};

}  // namespace codecs
