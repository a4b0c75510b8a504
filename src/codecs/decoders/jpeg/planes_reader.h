// A YCbCr JPEG handed out as the encoder's 4:2:0 planes, 16 picture rows at a time, without going through
// RGB: 4:2:0 as decoded, 4:2:2 and 4:4:4 with their chroma halved on the planes.
//
// A baseline scan of one interleaved Huffman-coded pass is decoded here on several threads (huffman_scan.h),
// each band's blocks turned back into samples by libjpeg's own inverse DCT on those threads, so the
// samples are exactly libjpeg's. Any other file, and a scan from the first band this decoder cannot follow
// exactly on, is read through libjpeg's raw planes: libjpeg decodes again from the scan's start, the bands
// already handed out are passed over, and libjpeg's own handling of damaged data decides the rest.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "codec.h"
#include "threads.h"

// clang-format off
#include <cstdio>
#include <jpeglib.h>
// clang-format on

namespace codecs {

class ParallelScan;
struct Geometry;

class PlanesReader {
 public:
  // Reads the next `rows` rows of libjpeg's raw planes (one iMCU row) into `planes`.
  using RawReader = std::function<CodecError(JSAMPIMAGE planes, JDIMENSION rows)>;

  // True for 8-bit YCbCr whose chroma is halved both ways, halved across, or whole.
  static bool Takes(const jpeg_decompress_struct& decompress);

  // `decompress` has been started for raw planes and has read nothing of the scan, whose data begins at
  // `scanOffset` in `source`; it stays the reader's to use until the reader is gone.
  PlanesReader(jpeg_decompress_struct& decompress, const Source& source, uint64_t scanOffset, RawReader raw);
  ~PlanesReader();
  PlanesReader(const PlanesReader&) = delete;
  PlanesReader& operator=(const PlanesReader&) = delete;

  // Decodes on up to `maxWorkers` threads beside the calling one, as many as the process's budget grants
  // (libjpeg decodes when it grants fewer than two), when the scan allows it, in chunks of about `chunkBytes`
  // of entropy-coded data (0: the reader's own choice). The threads go back to the budget once the last band
  // is made, or libjpeg takes over.
  CodecError Start(unsigned maxWorkers, size_t chunkBytes = 0);
  // The next `rowCount` rows into `band`; the caller keeps to even counts but for the last band.
  CodecError Read(const Ycbcr420Band& band, uint32_t rowCount);

  // Whether the scan is being decoded on this program's threads (for the tests).
  bool Parallel() const { return parallel_ != nullptr; }

 private:
  CodecError NextBand();
  CodecError ReadRawBand();

  jpeg_decompress_struct& decompress_;
  const Source& source_;
  const uint64_t scanOffset_;
  RawReader raw_;
  std::unique_ptr<Geometry> geometry_;
  ThreadGrant grant_;  // the parallel road's threads, given back after they are joined
  std::unique_ptr<ParallelScan> parallel_;
  uint32_t nextBand_ = 0;   // the band NextBand makes next
  uint32_t rawBands_ = 0;   // bands libjpeg has given
  uint32_t rowInBand_ = 0;  // rows of the current band handed out
  uint32_t currentBand_ = 0;

 public:
  struct Band;

 private:
  std::unique_ptr<Band> band_;  // libjpeg's bands
  const Band* current_ = nullptr;
  // The parallel road goes before its bands, which the threads may still be using.
  friend class ParallelScan;
};

// The scan's quantised coefficients as the threads decode them, each component's blocks row by row in
// libjpeg's natural order, for the tests and the fuzzer to hold against libjpeg's. `bands` tells how many
// bands of 16 rows the threads could follow before they would have left the rest to libjpeg, and
// `coefficients` holds those bands' rows of blocks alone. kUnsupported for a scan they do not take.
// `started` is as for PlanesReader.
CodecError DecodeScanCoefficients(jpeg_decompress_struct& started, const Source& source, uint64_t scanOffset,
                                  unsigned workers, size_t chunkBytes,
                                  std::array<std::vector<JCOEF>, 3>& coefficients, uint32_t& bands);

}  // namespace codecs
