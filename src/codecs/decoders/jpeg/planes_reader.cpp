// The planes of a YCbCr JPEG: the scan decoded in chunks on several threads, or by libjpeg, and the chroma
// brought to 4:2:0.
#include "planes_reader.h"

#include <jpegint.h>

#include <algorithm>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "chroma_resample.h"
#include "huffman_scan.h"

namespace codecs {

namespace {

constexpr uint32_t kBandRows = 16;
// Entropy-coded bytes a chunk decodes; a scan shorter than two of them is left to libjpeg.
constexpr size_t kChunkBytes = 128 * 1024;
// What a chunk reads past its own part, for its last block: more than any block can take.
constexpr size_t kChunkMargin = 2048;
// Fresh starts a chunk's own decoding may take after guesses that were not the true path.
constexpr int kMostGuesses = 256;
// Room at each row's end, for a repeated sample and the vector loads.
constexpr size_t kRowSlack = 64;

enum class Chroma { k420, k422, k444 };

}  // namespace

// How the bands are laid out, for both roads.
struct Geometry {
  uint32_t width = 0, height = 0;
  int maxV = 1;
  Chroma chroma = Chroma::k420;
  uint32_t bandCount = 0;
  uint32_t imcuRowsPerBand = 1;  // rows of MCUs in a band
  uint32_t imcuRows = 0;
  size_t stride[3] = {};
  uint32_t rows[3] = {};   // each component's rows in a band
  size_t chromaWidth = 0;  // of the 4:2:0 output

  explicit Geometry(const jpeg_decompress_struct& d) {
    width = d.image_width;
    height = d.image_height;
    maxV = d.max_v_samp_factor;
    chroma = d.comp_info[0].h_samp_factor == 2 ? (maxV == 2 ? Chroma::k420 : Chroma::k422) : Chroma::k444;
    bandCount = (height + kBandRows - 1) / kBandRows;
    imcuRowsPerBand = kBandRows / (uint32_t(maxV) * DCTSIZE);
    imcuRows = d.total_iMCU_rows;
    for (int c = 0; c < 3; ++c) {
      stride[c] = size_t{d.comp_info[c].width_in_blocks} * DCTSIZE + kRowSlack;
      rows[c] = kBandRows * uint32_t(d.comp_info[c].v_samp_factor) / uint32_t(maxV);
    }
    chromaWidth = (size_t{width} + 1) / 2;
  }
};

// One band: each component's samples as decoded, and the chroma halved when the source's is not 4:2:0.
struct PlanesReader::Band {
  std::vector<uint8_t> planes[3];
  std::vector<uint8_t> halved[2];
  std::vector<JCOEF> coefficients[3];  // each component's blocks row by row, when those are kept instead
  bool ready = false;

  CodecError Allocate(const Geometry& g) {
    try {
      for (int c = 0; c < 3; ++c) planes[c].assign(g.stride[c] * g.rows[c], 0);
      if (g.chroma != Chroma::k420) {
        for (auto& plane : halved) plane.assign(g.stride[1] * (kBandRows / 2), 0);
      }
    } catch (const std::bad_alloc&) {
      return CodecError::kOutOfMemory;
    }
    return CodecError::kNone;
  }
  const uint8_t* Luma(const Geometry& g, uint32_t row) const { return planes[0].data() + g.stride[0] * row; }
  const uint8_t* Chroma(const Geometry& g, int which, uint32_t row) const {
    if (g.chroma == Chroma::k420) return planes[1 + which].data() + g.stride[1 + which] * row;
    return halved[which].data() + g.stride[1] * row;
  }

  // Halves the chroma of band `index` when the source's is not already 4:2:0.
  void Halve(const Geometry& g, uint32_t index) {
    if (g.chroma == Chroma::k420) return;
    uint32_t real = std::min(kBandRows, g.height - index * kBandRows);
    size_t sourceWidth = g.chroma == Chroma::k422 ? g.chromaWidth : g.width;
    for (int which = 0; which < 2; ++which) {
      std::vector<uint8_t>& plane = planes[1 + which];
      size_t stride = g.stride[1 + which];
      if (g.chroma == Chroma::k444 && g.width % 2 != 0) {
        for (uint32_t r = 0; r < real; ++r) plane[stride * r + g.width] = plane[stride * r + g.width - 1];
      }
      for (uint32_t r = 0; r < (real + 1) / 2; ++r) {
        const uint8_t* top = plane.data() + stride * (2 * r);
        const uint8_t* bottom = plane.data() + stride * std::min(2 * r + 1, real - 1);
        uint8_t* out = halved[which].data() + g.stride[1] * r;
        if (g.chroma == Chroma::k422) {
          HalveRows(top, bottom, out, sourceWidth);
        } else {
          HalveBoth(top, bottom, out, g.chromaWidth);
        }
      }
    }
  }
};

// The scan decoded on several threads: chunks of entropy-coded data through huffman_scan.h, bands of
// blocks through libjpeg's inverse DCT, in a bounded ring handed out in order.
class ParallelScan {
 public:
  using Band = PlanesReader::Band;

  ParallelScan(jpeg_decompress_struct& decompress, const Source& source, uint64_t scanOffset,
               const Geometry& geometry, size_t chunkBytes)
      : decompress_(decompress),
        source_(source),
        scanOffset_(scanOffset),
        geometry_(geometry),
        chunkBytes_(chunkBytes) {}
  ~ParallelScan() { Stop(); }

  static bool Takes(const jpeg_decompress_struct& d, int64_t fileSize, uint64_t scanOffset,
                    size_t chunkBytes) {
    if (d.progressive_mode || d.arith_code || d.data_precision != 8 || d.comps_in_scan != 3 ||
        jpeg_has_multiple_scans(const_cast<j_decompress_ptr>(&d)) || d.blocks_in_MCU > 10) {
      return false;
    }
    for (int i = 0; i < d.comps_in_scan; ++i) {
      const jpeg_component_info* c = d.cur_comp_info[i];
      if (c->component_index != i || !d.dc_huff_tbl_ptrs[c->dc_tbl_no] || !d.ac_huff_tbl_ptrs[c->ac_tbl_no])
        return false;
    }
    return fileSize > 0 && scanOffset < uint64_t(fileSize) &&
           uint64_t(fileSize) - scanOffset > 2 * chunkBytes;
  }

  CodecError Start(unsigned workers);
  // Band `index`, once made; nullptr when this decoder cannot make it, nor any band after it.
  const Band* Take(uint32_t index);
  void Release(uint32_t index);
  // Joins the threads, which have nothing left to do once the last band is made.
  void Stop();
  unsigned Threads() const { return unsigned(threads_.size()); }

 private:
  struct Chunk {
    uint64_t start = 0, next = 0;  // its own bytes in the file
    CleanBytes clean;
    BlockList own;  // decoded from its first bit on
    BlockFault fault = BlockFault::kNone;
    ScanCursor end;  // where its own decoding stopped, its DC values counted from zero
    bool unreadable = false;
    bool endsHere = false;  // the scan's data ends in its own part
    int firstRestart = -1;  // with restart intervals: the number of the marker the chunk begins after
    // The chunk before's own path decoded on into this chunk's bytes until it met this chunk's own: the
    // true path, when the chunk before's own path ends on it, as it does but for damaged data.
    BlockList link;
    bool linkMet = false;
    size_t linkMeets = 0;    // the own block it met
    ScanCursor linkStart;    // where it began, in this chunk's bits
    ScanCursor linkMeeting;  // where it met; DC values counted as the chunk before counted them
    // Once its place in the true path is known:
    BlockList prefix;                       // the true path's blocks before it met the chunk's own
    std::array<int32_t, 4> prefixOffset{};  // added to the prefix's DC values
    size_t ownFrom = 0, ownTo = 0;
    std::array<int32_t, 4> offset{};
    uint64_t firstBlock = 0, blockCount = 0;
    std::vector<uint8_t> raw;

    // Ready for another chunk, keeping the memory.
    void Reset() {
      own.Clear(), link.Clear(), prefix.Clear();
      fault = BlockFault::kNone;
      end = linkStart = linkMeeting = ScanCursor{};
      unreadable = endsHere = linkMet = false;
      firstRestart = -1;
      linkMeets = ownFrom = ownTo = 0;
      offset = prefixOffset = {};
      firstBlock = blockCount = 0;
    }
  };

  void Serve();
  bool RunJob(std::unique_lock<std::mutex>& lock);
  void Decode(Chunk& chunk, uint32_t index);
  void Link(Chunk& chunk, ScanCursor start);
  void DecodeIntervals(Chunk& chunk);
  void FinaliseInOrder(std::unique_lock<std::mutex>& lock);
  bool Finalise(Chunk& chunk);
  void Transform(uint32_t band, uint32_t firstChunk, Band& out);
  uint64_t BlockEnd(uint32_t band) const;
  uint64_t BlockStart(uint32_t band) const;
  uint64_t Nominal(uint32_t chunk) const { return scanOffset_ + uint64_t{chunk} * chunkBytes_; }

 public:
  // Each band keeps its coefficients instead of putting them through the inverse DCT
  // (DecodeScanCoefficients).
  bool keepCoefficients_ = false;

 private:
  jpeg_decompress_struct& decompress_;
  const Source& source_;
  const uint64_t scanOffset_;
  const Geometry& geometry_;
  size_t chunkBytes_;
  uint64_t intervalBlocks_ = 0;  // blocks in a restart interval; 0 without restarts
  uint64_t intervalBytes_ = 0;   // about the bytes one takes
  ScanLayout layout_;
  std::array<HuffmanLookup, 4> dcTables_, acTables_;
  uint32_t mcusPerRow_ = 0;
  // Each block of an MCU: its component and its column and row among that component's blocks.
  std::array<int, 10> blockColumn_{}, blockRow_{};
  int64_t fileSize_ = 0;

  std::vector<std::unique_ptr<Chunk>> chunks_;
  std::vector<std::unique_ptr<Chunk>> spare_;  // chunks done with, kept for their memory
  std::vector<Band> ring_;
  std::vector<uint32_t> ringBand_;  // the band each slot holds or is making; UINT32_MAX when free
  std::vector<std::thread> threads_;
  unsigned workers_ = 0;  // threads asked for, which bounds the chunks held
  std::mutex mutex_;
  std::condition_variable changed_;
  bool stopping_ = false;
  uint32_t chunkCount_ = 0;
  uint32_t nextDecode_ = 0, decodedUpTo_ = 0;  // chunks started; chunks whose decoding is done, in order
  std::vector<bool> decoded_, linked_;
  uint32_t nextLink_ = 1;
  uint32_t finalised_ = 0;
  bool finalising_ = false;
  uint32_t freedUpTo_ = 0;
  bool noMoreChunks_ = false;
  ScanCursor truth_;         // the true path at the start of chunk `finalised_`
  uint64_t trueBlocks_ = 0;  // blocks of the true path known
  uint64_t faultBlock_ = UINT64_MAX;
  uint32_t nextTransform_ = 0, transformedUpTo_ = 0;
  std::vector<bool> transformed_;
};

uint64_t ParallelScan::BlockStart(uint32_t band) const {
  return uint64_t{band} * geometry_.imcuRowsPerBand * mcusPerRow_ * uint64_t(layout_.blocksInMcu);
}

uint64_t ParallelScan::BlockEnd(uint32_t band) const {
  uint64_t rows = std::min<uint64_t>(uint64_t{band + 1} * geometry_.imcuRowsPerBand, geometry_.imcuRows);
  return rows * mcusPerRow_ * uint64_t(layout_.blocksInMcu);
}

CodecError ParallelScan::Start(unsigned workers) {
  jpeg_decompress_struct& d = decompress_;
  layout_.blocksInMcu = d.blocks_in_MCU;
  layout_.components = d.comps_in_scan;
  for (int i = 0; i < d.comps_in_scan; ++i) {
    const jpeg_component_info* c = d.cur_comp_info[i];
    BuildLookup(*d.dc_huff_tbl_ptrs[c->dc_tbl_no], false, dcTables_[i]);
    BuildLookup(*d.ac_huff_tbl_ptrs[c->ac_tbl_no], true, acTables_[i]);
  }
  int seen[3] = {};
  for (int b = 0; b < d.blocks_in_MCU; ++b) {
    int c = d.MCU_membership[b];
    layout_.componentOf[b] = uint8_t(c);
    layout_.dc[b] = &dcTables_[c];
    layout_.ac[b] = &acTables_[c];
    int h = d.cur_comp_info[c]->MCU_width;
    blockColumn_[b] = seen[c] % h;
    blockRow_[b] = seen[c] / h;
    ++seen[c];
  }
  mcusPerRow_ = d.MCUs_per_row;
  layout_.totalBlocks = uint64_t{d.MCUs_per_row} * d.MCU_rows_in_scan * uint64_t(d.blocks_in_MCU);
  fileSize_ = source_.Size();
  if (fileSize_ <= 0) return CodecError::kIo;
  uint64_t data = uint64_t(fileSize_) - scanOffset_;
  if (d.restart_interval != 0) {
    // Chunks begin after restart markers, so each holds a few intervals.
    intervalBlocks_ = uint64_t{d.restart_interval} * uint64_t(d.blocks_in_MCU);
    intervalBytes_ = data * intervalBlocks_ / std::max<uint64_t>(layout_.totalBlocks, 1) + 1;
    chunkBytes_ = std::max<size_t>(chunkBytes_, size_t(std::min<uint64_t>(4 * intervalBytes_, SIZE_MAX / 4)));
  }
  chunkCount_ = uint32_t(std::min<uint64_t>((data + chunkBytes_ - 1) / chunkBytes_, UINT32_MAX / 2));
  try {
    chunks_.resize(chunkCount_);
    decoded_.assign(chunkCount_, false);
    linked_.assign(chunkCount_, false);
    transformed_.assign(geometry_.bandCount, false);
    ring_.resize(size_t{workers} + 3);
    ringBand_.assign(ring_.size(), UINT32_MAX);
    for (Band& band : ring_) {
      if (CodecError error = band.Allocate(geometry_); error != CodecError::kNone) return error;
      for (int c = 0; keepCoefficients_ && c < 3; ++c) {
        band.coefficients[c].assign(
            size_t{d.comp_info[c].width_in_blocks} * (geometry_.rows[c] / DCTSIZE) * DCTSIZE2, 0);
      }
    }
  } catch (const std::bad_alloc&) {
    return CodecError::kOutOfMemory;
  }
  // Set before the first thread starts, which reads it; threads_ itself is the starting thread's alone.
  workers_ = workers;
  for (unsigned i = 0; i < workers; ++i) {
    try {
      threads_.emplace_back([this] { Serve(); });
    } catch (const std::exception&) {
      break;
    }
  }
  return CodecError::kNone;
}

void ParallelScan::Stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  for (std::thread& thread : threads_) thread.join();
  threads_.clear();
}

void ParallelScan::Serve() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    if (!RunJob(lock)) changed_.wait(lock);
  }
}

// Runs one job if there is one ready, the lock let go while it runs; false when there was none.
bool ParallelScan::RunJob(std::unique_lock<std::mutex>& lock) {
  // Bands first: they free the memory the chunks hold and the ring's slots.
  uint32_t band = nextTransform_;
  if (band < geometry_.bandCount && BlockEnd(band) <= std::min(trueBlocks_, faultBlock_)) {
    size_t slot = band % ring_.size();
    if (ringBand_[slot] == UINT32_MAX) {
      ringBand_[slot] = band;
      ++nextTransform_;
      // The chunks before this one may be let go while the band is made, but not it or any after it.
      uint32_t first = freedUpTo_;
      while (chunks_[first]->firstBlock + chunks_[first]->blockCount <= BlockStart(band)) ++first;
      lock.unlock();
      Transform(band, first, ring_[slot]);
      lock.lock();
      transformed_[band] = true;
      while (transformedUpTo_ < geometry_.bandCount && transformed_[transformedUpTo_]) ++transformedUpTo_;
      // Chunks wholly before the first band still to be made are no longer needed.
      uint64_t needed = transformedUpTo_ < geometry_.bandCount ? BlockStart(transformedUpTo_) : UINT64_MAX;
      while (freedUpTo_ < finalised_ && (freedUpTo_ + 1 >= chunkCount_ || linked_[freedUpTo_ + 1]) &&
             chunks_[freedUpTo_]->firstBlock + chunks_[freedUpTo_]->blockCount <= needed) {
        // Kept for its memory when there is room to keep it.
        try {
          spare_.push_back(std::move(chunks_[freedUpTo_]));
        } catch (const std::bad_alloc&) {
        }
        chunks_[freedUpTo_++].reset();
      }
      changed_.notify_all();
      return true;
    }
  }
  // Then the link between two decoded chunks, which needs only their own decoding.
  if (nextLink_ < chunkCount_ && decoded_[nextLink_ - 1] && decoded_[nextLink_] &&
      faultBlock_ == UINT64_MAX) {
    uint32_t index = nextLink_++;
    Chunk* before = chunks_[index - 1].get();
    Chunk* chunk = chunks_[index].get();
    // The chunk before's own path goes on here only when its decoding ran to its end.
    bool usable = intervalBlocks_ == 0 && before && chunk && !before->unreadable && !chunk->unreadable &&
                  before->fault == BlockFault::kNone && before->end.bit >= before->clean.endBits &&
                  !before->endsHere;
    ScanCursor start;
    if (usable) {
      start = before->end;
      start.bit -= before->clean.endBits;
    }
    lock.unlock();
    if (usable) Link(*chunk, start);
    lock.lock();
    linked_[index] = true;
    FinaliseInOrder(lock);
    changed_.notify_all();
    return true;
  }
  // Then the next chunk, while few enough are held, or when the first band still to be made needs it.
  size_t held = nextDecode_ - freedUpTo_;
  bool wanted = transformedUpTo_ < geometry_.bandCount && trueBlocks_ < BlockEnd(transformedUpTo_);
  if (!noMoreChunks_ && nextDecode_ < chunkCount_ && faultBlock_ == UINT64_MAX &&
      trueBlocks_ < layout_.totalBlocks && (held <= workers_ + 1 || wanted)) {
    uint32_t index = nextDecode_++;
    std::unique_ptr<Chunk> chunk;
    if (!spare_.empty()) {
      chunk = std::move(spare_.back());
      spare_.pop_back();
    }
    lock.unlock();
    if (!chunk) chunk.reset(new (std::nothrow) Chunk);
    if (chunk) {
      chunk->Reset();
      Decode(*chunk, index);
    }
    lock.lock();
    if (!chunk) {
      faultBlock_ = std::min(faultBlock_, trueBlocks_);
    } else {
      if (chunk->endsHere) noMoreChunks_ = true;
      chunks_[index] = std::move(chunk);
    }
    decoded_[index] = true;
    while (decodedUpTo_ < chunkCount_ && decoded_[decodedUpTo_]) ++decodedUpTo_;
    FinaliseInOrder(lock);
    changed_.notify_all();
    return true;
  }
  return false;
}

void ParallelScan::Decode(Chunk& chunk, uint32_t index) {
  // A chunk begins where no 0xFF stands before it, so that it starts on a byte of its own.
  uint64_t from = Nominal(index), to = index + 1 < chunkCount_ ? Nominal(index + 1) : uint64_t(fileSize_);
  uint64_t readFrom = index == 0 ? from : from - 1;
  // With restart intervals a chunk reads on to the marker after the next chunk's nominal start.
  uint64_t search = intervalBlocks_ ? 2 * intervalBytes_ + 4096 : 0;
  uint64_t readTo = std::min<uint64_t>(uint64_t(fileSize_), to + kChunkMargin + 256 + search);
  std::vector<uint8_t>& raw = chunk.raw;
  try {
    raw.resize(readTo - readFrom);
  } catch (const std::bad_alloc&) {
    chunk.unreadable = true;
    return;
  }
  int64_t got = source_.ReadAt(readFrom, raw.data(), raw.size());
  if (got != int64_t(raw.size())) {
    chunk.unreadable = true;
    return;
  }
  auto adjusted = [&](uint64_t offset, bool first) -> uint64_t {
    if (first) return offset;
    while (offset < readTo && raw[offset - 1 - readFrom] == 0xFF) ++offset;
    return offset;
  };
  // Just after the first restart marker at or after `offset`, and its number; false when there is none
  // within the bytes read.
  auto afterRestart = [&](uint64_t offset, uint64_t& after, int& number) {
    for (uint64_t p = offset; p + 1 < readTo; ++p) {
      if (raw[p - readFrom] != 0xFF) continue;
      uint64_t q = p + 1;
      while (q < readTo && raw[q - readFrom] == 0xFF) ++q;
      if (q < readTo && raw[q - readFrom] >= 0xD0 && raw[q - readFrom] <= 0xD7) {
        after = q + 1;
        number = raw[q - readFrom] - 0xD0;
        return true;
      }
      p = q;
    }
    return false;
  };
  if (intervalBlocks_ == 0) {
    chunk.start = adjusted(from, index == 0);
    chunk.next = index + 1 < chunkCount_ ? adjusted(to, false) : uint64_t(fileSize_);
  } else {
    int ignored = 0;
    chunk.start = from;
    chunk.next = uint64_t(fileSize_);
    if ((index > 0 && !afterRestart(from, chunk.start, chunk.firstRestart)) ||
        (index + 1 < chunkCount_ && !afterRestart(to, chunk.next, ignored))) {
      chunk.unreadable = true;
      return;
    }
  }
  if (chunk.start >= readTo || chunk.next > readTo || chunk.start > chunk.next) {
    chunk.unreadable = true;
    return;
  }
  bool atFileEnd = readTo == uint64_t(fileSize_);
  size_t begin = size_t(chunk.start - readFrom);
  try {
    Unstuff(raw.data() + begin, raw.size() - begin, size_t(chunk.next - chunk.start), atFileEnd,
            intervalBlocks_ != 0, chunk.clean);
    chunk.endsHere = chunk.clean.dataEnds && chunk.clean.endBits == chunk.clean.dataBits;
    if (intervalBlocks_ != 0) {
      DecodeIntervals(chunk);
      return;
    }
    // A guess that runs into a code no table has, or past a block's end, is not the true path (the true
    // path only does so in damaged data, which the link then meets itself): it starts again a bit further.
    ScanCursor cursor;
    for (int guesses = 0;; ++guesses) {
      chunk.fault = DecodeBlocks(layout_, chunk.clean, cursor, chunk.own, UINT64_MAX, true);
      if (chunk.fault != BlockFault::kBadCode && chunk.fault != BlockFault::kRunPastEnd) break;
      if (guesses == kMostGuesses || cursor.bit + 1 >= chunk.clean.endBits) break;
      chunk.own.Clear();
      cursor = ScanCursor{cursor.bit + 1, 0, {}};
    }
    chunk.end = cursor;
  } catch (const std::bad_alloc&) {
    chunk.unreadable = true;
  }
}

// A chunk of restart intervals: each begins afresh after its marker, so the chunk's blocks are the true
// path's from its first bit; each interval must hold its count of MCUs and end at the next marker in turn.
void ParallelScan::DecodeIntervals(Chunk& chunk) {
  const CleanBytes& clean = chunk.clean;
  ScanCursor cursor;
  int expected = chunk.firstRestart < 0 ? 0 : (chunk.firstRestart + 1) % 8;
  for (size_t marker = 0;; ++marker) {
    uint64_t end = marker < clean.restarts.size() ? clean.restarts[marker].first : clean.dataBits;
    size_t before = chunk.own.size();
    chunk.fault = DecodeBlocks(layout_, clean, cursor, chunk.own, intervalBlocks_, true, end, end);
    if (chunk.fault != BlockFault::kNone) break;
    if (chunk.own.size() - before < intervalBlocks_ || marker == clean.restarts.size()) {
      // The scan's last interval, or one cut short: the true path's count tells which.
      chunk.fault = BlockFault::kPastData;
      break;
    }
    if (clean.restarts[marker].second != expected) {
      chunk.fault = BlockFault::kPastData;
      break;
    }
    expected = (expected + 1) % 8;
    cursor = ScanCursor{clean.restarts[marker].first, 0, {}};
    if (cursor.bit >= clean.endBits) break;
  }
  chunk.end = cursor;
}

void ParallelScan::Link(Chunk& chunk, ScanCursor start) {
  chunk.linkStart = start;
  ScanCursor cursor = start;
  const BlockList& own = chunk.own;
  size_t i = 0;
  try {
    while (cursor.bit < chunk.clean.endBits) {
      while (i < own.size() && own.startBit[i] < cursor.bit) ++i;
      if (i < own.size() && own.startBit[i] == cursor.bit && own.place[i] == cursor.place) {
        chunk.linkMet = true;
        chunk.linkMeets = i;
        chunk.linkMeeting = cursor;
        return;
      }
      if (DecodeBlocks(layout_, chunk.clean, cursor, chunk.link, 1, false) != BlockFault::kNone) return;
    }
  } catch (const std::bad_alloc&) {
  }
}

// Finalises the decoded chunks in order; one thread at a time does it, the lock let go meanwhile.
void ParallelScan::FinaliseInOrder(std::unique_lock<std::mutex>& lock) {
  if (finalising_) return;
  finalising_ = true;
  while (finalised_ < decodedUpTo_ && (finalised_ == 0 || linked_[finalised_]) && faultBlock_ == UINT64_MAX &&
         trueBlocks_ < layout_.totalBlocks && !stopping_) {
    Chunk* chunk = chunks_[finalised_].get();
    if (chunk == nullptr) break;
    lock.unlock();
    bool whole = Finalise(*chunk);
    lock.lock();
    trueBlocks_ = chunk->firstBlock + chunk->blockCount;
    ++finalised_;
    if (!whole) faultBlock_ = trueBlocks_;
    changed_.notify_all();
  }
  finalising_ = false;
}

// Finds where the true path meets the chunk's own decoding; false when the true path cannot be followed
// exactly past the chunk's blocks that it counts.
bool ParallelScan::Finalise(Chunk& chunk) {
  chunk.firstBlock = trueBlocks_;
  chunk.blockCount = 0;
  if (chunk.unreadable) return false;
  // A chunk of restart intervals begins where the true path stands only after the marker it expects.
  if (intervalBlocks_ != 0 && chunk.firstRestart >= 0 &&
      (trueBlocks_ % intervalBlocks_ != 0 ||
       int((trueBlocks_ / intervalBlocks_ + 7) % 8) != chunk.firstRestart))
    return false;
  const uint64_t total = layout_.totalBlocks;
  ScanCursor& cursor = truth_;
  const BlockList& own = chunk.own;
  size_t i = 0;
  bool met = false;
  if (chunk.linkMet && chunk.linkStart.bit == cursor.bit && chunk.linkStart.place == cursor.place) {
    // The link began where the true path stands: its blocks are the true path's, their DC values moved by
    // what the true path's predictions are there.
    for (int c = 0; c < layout_.components; ++c) {
      chunk.prefixOffset[c] =
          int32_t(uint32_t(cursor.prediction[c]) - uint32_t(chunk.linkStart.prediction[c]));
    }
    std::swap(chunk.prefix, chunk.link);
    std::array<int32_t, 4> offset = chunk.prefixOffset;
    cursor = chunk.linkMeeting;
    for (int c = 0; c < layout_.components; ++c) {
      cursor.prediction[c] = int32_t(uint32_t(cursor.prediction[c]) + uint32_t(offset[c]));
    }
    i = chunk.linkMeets;
    met = true;
    if (chunk.firstBlock + chunk.prefix.size() >= total) {
      chunk.blockCount = total - chunk.firstBlock;
      return true;
    }
  }
  try {
    while (!met && chunk.firstBlock + chunk.prefix.size() < total && cursor.bit < chunk.clean.endBits) {
      while (i < own.size() && own.startBit[i] < cursor.bit) ++i;
      if (i < own.size() && own.startBit[i] == cursor.bit && own.place[i] == cursor.place) {
        met = true;
        break;
      }
      if (DecodeBlocks(layout_, chunk.clean, cursor, chunk.prefix, 1, false) != BlockFault::kNone) {
        chunk.blockCount = chunk.prefix.size();
        return false;
      }
    }
  } catch (const std::bad_alloc&) {
    chunk.blockCount = chunk.prefix.size();
    return false;
  }
  uint64_t count = chunk.prefix.size();
  if (met) {
    // The DC values the chunk counted from zero, moved to the true path's at the meeting.
    std::array<bool, 4> found{};
    std::array<int32_t, 4> local{};
    for (size_t k = i; k-- > 0;) {
      int component = layout_.componentOf[own.place[k]];
      if (!found[component]) found[component] = true, local[component] = int32_t(own.words[own.at[k]]);
      if (found[0] && found[1] && found[2]) break;
    }
    for (int c = 0; c < layout_.components; ++c) {
      chunk.offset[c] = int32_t(uint32_t(cursor.prediction[c]) - uint32_t(local[c]));
    }
    chunk.ownFrom = i;
    uint64_t left = total - (chunk.firstBlock + count);
    chunk.ownTo = i + size_t(std::min<uint64_t>(own.size() - i, left));
    count += chunk.ownTo - i;
    if (count + chunk.firstBlock < total) {
      // The true path goes on past the chunk's own decoding: that stopped at its end or at a fault.
      if (chunk.fault != BlockFault::kNone) {
        chunk.blockCount = count;
        return false;
      }
      cursor = chunk.end;
      for (int c = 0; c < layout_.components; ++c) {
        cursor.prediction[c] = int32_t(uint32_t(cursor.prediction[c]) + uint32_t(chunk.offset[c]));
      }
    }
  }
  chunk.blockCount = count;
  if (chunk.firstBlock + count >= total) return true;
  // The next chunk takes the true path on from its own first bit.
  if (chunk.endsHere || cursor.bit < chunk.clean.endBits) return false;
  cursor.bit -= chunk.clean.endBits;
  return true;
}

void ParallelScan::Transform(uint32_t band, uint32_t firstChunk, Band& out) {
  const jpeg_decompress_struct& d = decompress_;
  // The finalised chunks hold the band's blocks; they stay until this band is made.
  uint64_t first = BlockStart(band), end = BlockEnd(band);
  uint32_t c = firstChunk;
  uint64_t inChunk = first - chunks_[c]->firstBlock;
  // A MCU's blocks are all set out before the first goes through the inverse DCT, whose wide loads would
  // otherwise wait on the narrow stores just made; they are kept zero but for the MCU in hand.
  alignas(32) JCOEF coefficients[10][DCTSIZE2] = {};
  bool useful[10];
  JSAMPROW rows[DCTSIZE];
  const int blocksInMcu = layout_.blocksInMcu;
  uint32_t imcuRow = band * geometry_.imcuRowsPerBand;
  uint64_t block = first;
  for (uint32_t r = 0; block < end; ++r) {
    for (uint32_t x = 0; x < mcusPerRow_; ++x, block += uint64_t(blocksInMcu)) {
      for (int b = 0; b < blocksInMcu; ++b, ++inChunk) {
        while (inChunk >= chunks_[c]->blockCount) inChunk -= chunks_[c]->blockCount, ++c;
        const Chunk& chunk = *chunks_[c];
        int component = layout_.componentOf[b];
        const jpeg_component_info* info = d.cur_comp_info[component];
        uint32_t column = x * uint32_t(info->MCU_width) + uint32_t(blockColumn_[b]);
        uint32_t row = (imcuRow + r) * uint32_t(info->MCU_height) + uint32_t(blockRow_[b]);
        useful[b] = column < info->width_in_blocks && row < info->height_in_blocks;
        const uint32_t* words;
        int32_t offset;
        if (inChunk < chunk.prefix.size()) {
          words = chunk.prefix.words.data() + chunk.prefix.at[inChunk];
          offset = chunk.prefixOffset[component];
        } else {
          words = chunk.own.words.data() + chunk.own.at[chunk.ownFrom + (inChunk - chunk.prefix.size())];
          offset = chunk.offset[component];
        }
        JCOEF* into = coefficients[b];
        into[0] = JCOEF(int32_t(words[0] + uint32_t(offset)));
        const uint32_t count = words[1];
        for (uint32_t k = 0; k < count; ++k) {
          uint32_t entry = words[2 + k];
          into[entry & 0xFF] = JCOEF(int16_t(uint16_t(entry >> 8)));
        }
      }
      for (int b = 0; b < blocksInMcu; ++b) {
        if (!useful[b]) continue;
        int component = layout_.componentOf[b];
        const jpeg_component_info* info = d.cur_comp_info[component];
        uint32_t column = x * uint32_t(info->MCU_width) + uint32_t(blockColumn_[b]);
        uint32_t rowInBand = r * uint32_t(info->MCU_height) + uint32_t(blockRow_[b]);
        if (keepCoefficients_) {
          JCOEF* to = out.coefficients[component].data() +
                      (size_t{rowInBand} * info->width_in_blocks + column) * DCTSIZE2;
          std::memcpy(to, coefficients[b], sizeof coefficients[b]);
          continue;
        }
        uint8_t* plane = out.planes[component].data();
        size_t stride = geometry_.stride[component];
        for (int k = 0; k < DCTSIZE; ++k) rows[k] = plane + stride * (rowInBand * DCTSIZE + uint32_t(k));
        d.idct->inverse_DCT[component](const_cast<j_decompress_ptr>(&d),
                                       const_cast<jpeg_component_info*>(info), coefficients[b], rows,
                                       column * DCTSIZE);
      }
      // Whole blocks cleared in wide stores cost less than the coefficients set, one by one.
      std::memset(coefficients, 0, sizeof coefficients[0] * size_t(blocksInMcu));
    }
  }
  if (!keepCoefficients_) out.Halve(geometry_, band);
}

const ParallelScan::Band* ParallelScan::Take(uint32_t index) {
  std::unique_lock lock(mutex_);
  size_t slot = index % ring_.size();
  for (;;) {
    if (transformed_[index] && ringBand_[slot] == index) return &ring_[slot];
    // A band past the point the true path could be followed to will not come.
    if (faultBlock_ != UINT64_MAX && BlockEnd(index) > faultBlock_) return nullptr;
    bool stalled = finalised_ == chunkCount_ && trueBlocks_ < BlockEnd(index);
    if (stalled || (noMoreChunks_ && finalised_ == nextDecode_ && decodedUpTo_ == nextDecode_ &&
                    trueBlocks_ < BlockEnd(index))) {
      return nullptr;
    }
    // The reader's thread lends a hand while it waits.
    if (!RunJob(lock)) changed_.wait(lock);
  }
}

void ParallelScan::Release(uint32_t index) {
  std::lock_guard lock(mutex_);
  ringBand_[index % ring_.size()] = UINT32_MAX;
  changed_.notify_all();
}

bool PlanesReader::Takes(const jpeg_decompress_struct& d) {
  if (d.data_precision != 8 || d.jpeg_color_space != JCS_YCbCr || d.num_components != 3) return false;
  const jpeg_component_info* c = d.comp_info;
  if (c[1].h_samp_factor != 1 || c[1].v_samp_factor != 1 || c[2].h_samp_factor != 1 ||
      c[2].v_samp_factor != 1)
    return false;
  int h = c[0].h_samp_factor, v = c[0].v_samp_factor;
  return (h == 2 && v == 2) || (h == 2 && v == 1) || (h == 1 && v == 1);
}

PlanesReader::PlanesReader(jpeg_decompress_struct& decompress, const Source& source, uint64_t scanOffset,
                           RawReader raw)
    : decompress_(decompress), source_(source), scanOffset_(scanOffset), raw_(std::move(raw)) {}

PlanesReader::~PlanesReader() = default;

CodecError PlanesReader::Start(unsigned maxWorkers, size_t chunkBytes) {
  if (chunkBytes == 0) chunkBytes = kChunkBytes;
  geometry_.reset(new (std::nothrow) Geometry(decompress_));
  band_.reset(new (std::nothrow) Band);
  if (!geometry_ || !band_) return CodecError::kOutOfMemory;
  if (CodecError error = band_->Allocate(*geometry_); error != CodecError::kNone) return error;
  if (maxWorkers > 0 && ParallelScan::Takes(decompress_, source_.Size(), scanOffset_, chunkBytes)) {
    grant_ = ThreadGrant(maxWorkers);
    // One thread does not pay: it would be the budget's last (on two CPUs), leaving the encoder to code
    // every stripe on the reading thread between reads; libjpeg reading here while an encoder's worker codes
    // is faster.
    if (grant_.count() > 1) {
      parallel_.reset(new (std::nothrow)
                          ParallelScan(decompress_, source_, scanOffset_, *geometry_, chunkBytes));
      if (parallel_ && parallel_->Start(grant_.count()) != CodecError::kNone) parallel_.reset();
    }
    grant_.Keep(parallel_ ? parallel_->Threads() : 0);
  }
  return CodecError::kNone;
}

CodecError PlanesReader::ReadRawBand() {
  const Geometry& g = *geometry_;
  JSAMPROW rows[3][2 * DCTSIZE];
  JSAMPARRAY planes[3] = {rows[0], rows[1], rows[2]};
  for (uint32_t k = 0; k < g.imcuRowsPerBand && rawBands_ * g.imcuRowsPerBand + k < g.imcuRows; ++k) {
    for (int c = 0; c < 3; ++c) {
      uint32_t perImcu = g.rows[c] / g.imcuRowsPerBand;
      for (uint32_t i = 0; i < perImcu; ++i)
        rows[c][i] = band_->planes[c].data() + g.stride[c] * (k * perImcu + i);
    }
    if (CodecError error = raw_(planes, JDIMENSION(g.maxV * DCTSIZE)); error != CodecError::kNone)
      return error;
  }
  band_->Halve(g, rawBands_);
  ++rawBands_;
  return CodecError::kNone;
}

// Makes band nextBand_ the current one: from the threads while they can make it, else from libjpeg, which
// first decodes again the bands already handed out.
CodecError PlanesReader::NextBand() {
  if (parallel_ && currentBand_ < nextBand_) parallel_->Release(currentBand_);
  currentBand_ = nextBand_++;
  rowInBand_ = 0;
  if (parallel_) {
    current_ = parallel_->Take(currentBand_);
    if (current_) {
      // The threads are done: the encoder may have them now.
      if (currentBand_ + 1 == geometry_->bandCount) parallel_->Stop(), grant_.Release();
      return CodecError::kNone;
    }
    parallel_.reset();
    grant_.Release();
  }
  while (rawBands_ <= currentBand_) {
    if (CodecError error = ReadRawBand(); error != CodecError::kNone) return error;
  }
  current_ = band_.get();
  return CodecError::kNone;
}

CodecError PlanesReader::Read(const Ycbcr420Band& band, uint32_t rowCount) {
  const Geometry& g = *geometry_;
  for (uint32_t i = 0; i < rowCount; ++i) {
    if (rowInBand_ == kBandRows || current_ == nullptr) {
      if (CodecError error = NextBand(); error != CodecError::kNone) return error;
    }
    std::memcpy(band.y + band.yStride * i, current_->Luma(g, rowInBand_), g.width);
    if (i % 2 == 0) {
      std::memcpy(band.cb + band.chromaStride * (i / 2), current_->Chroma(g, 0, rowInBand_ / 2),
                  g.chromaWidth);
      std::memcpy(band.cr + band.chromaStride * (i / 2), current_->Chroma(g, 1, rowInBand_ / 2),
                  g.chromaWidth);
    }
    ++rowInBand_;
  }
  return CodecError::kNone;
}

}  // namespace codecs

namespace codecs {

CodecError DecodeScanCoefficients(jpeg_decompress_struct& started, const Source& source, uint64_t scanOffset,
                                  unsigned workers, size_t chunkBytes,
                                  std::array<std::vector<JCOEF>, 3>& coefficients, uint32_t& bands) {
  bands = 0;
  if (!PlanesReader::Takes(started) || !ParallelScan::Takes(started, source.Size(), scanOffset, chunkBytes))
    return CodecError::kUnsupported;
  Geometry geometry(started);
  for (std::vector<JCOEF>& component : coefficients) component.clear();
  ParallelScan scan(started, source, scanOffset, geometry, chunkBytes);
  scan.keepCoefficients_ = true;
  if (CodecError error = scan.Start(workers); error != CodecError::kNone) return error;
  // Only the bands followed are kept, so that a picture taller than its data costs no more than the data.
  for (; bands < geometry.bandCount; ++bands) {
    const PlanesReader::Band* band = scan.Take(bands);
    if (band == nullptr) break;
    try {
      for (int c = 0; c < 3; ++c) {
        const jpeg_component_info& info = started.comp_info[c];
        uint32_t perBand = geometry.rows[c] / DCTSIZE, first = bands * perBand;
        uint32_t rows = std::min(perBand, info.height_in_blocks - std::min(first, info.height_in_blocks));
        const JCOEF* from = band->coefficients[c].data();
        coefficients[c].insert(coefficients[c].end(), from,
                               from + size_t{rows} * info.width_in_blocks * DCTSIZE2);
      }
    } catch (const std::bad_alloc&) {
      return CodecError::kOutOfMemory;
    }
    scan.Release(bands);
  }
  return CodecError::kNone;
}

}  // namespace codecs
