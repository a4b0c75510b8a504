// A PNG's scanlines inflated on a thread of their own, a bounded ring of them ahead of the thread that
// unfilters them, so that a picture takes as long as the slower of the two rather than their sum. The
// inflating thread reads the scanlines exactly as the decoder reads them on one thread (ImageData, the next
// filter byte checked), so a damaged file fails at the same scanline with the same error.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "codec.h"
#include "frame_buffer.h"
#include "image_data.h"
#include "rows.h"

namespace codecs::png {

class ScanlineRing {
 public:
  // The scanlines of `passes` (every pass with rows, in order), read through `data`, whose first filter
  // byte was `firstFilter`; after the last one, `finish` (the rest of the file) runs on the same thread.
  ScanlineRing(ImageData& data, std::span<const Pass> passes, uint8_t firstFilter,
               std::function<CodecError()> finish);
  ~ScanlineRing() { Stop(); }
  ScanlineRing(const ScanlineRing&) = delete;
  ScanlineRing& operator=(const ScanlineRing&) = delete;

  // Takes the ring's memory, for scanlines of up to `widest` bytes, and starts the thread. False when
  // either cannot be had: nothing has been read then, and the scanlines are to be read on the caller's
  // thread instead.
  bool Start(size_t widest);

  // The next scanline, filtered as stored, with a few bytes to spare after it, to be unfiltered in place;
  // the one before it stays where it is until the next call. The first error, at the scanline it stops.
  CodecError Next(uint8_t*& row, uint8_t& filter);
  // After the last scanline: what the rest of the file said. The thread has ended when this returns.
  CodecError Finish();

 private:
  void Produce();
  CodecError ProduceAll();
  void Stop();

  ImageData& data_;
  const std::vector<Pass> passes_;
  const uint8_t firstFilter_;
  const std::function<CodecError()> finish_;
  uint64_t total_ = 0;  // scanlines in all

  FrameBuffer memory_;
  size_t slotBytes_ = 0;
  uint32_t slots_ = 0;
  std::vector<uint8_t> filters_;
  std::thread thread_;

  std::mutex mutex_;
  std::condition_variable produced_, released_;
  uint64_t made_ = 0;           // scanlines in the ring, counted from the first
  uint64_t freed_ = 0;          // scanlines whose slots the unfiltering thread gave back
  uint64_t makerWaitsFor_ = 0;  // the freed count at which the inflating thread, waiting, wants waking
  uint64_t takerWaitsFor_ = 0;  // the made count at which the unfiltering thread, waiting, wants waking
  bool ended_ = false;          // no more scanlines will come
  CodecError endError_ = CodecError::kNone;  // why, when they stopped short
  bool finished_ = false;                    // finish_ ran
  CodecError finishError_ = CodecError::kNone;
  bool stopping_ = false;

  uint64_t taken_ = 0;  // scanlines handed out, on the unfiltering thread
};

}  // namespace codecs::png
