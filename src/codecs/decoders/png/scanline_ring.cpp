// The ring of inflated scanlines between the inflating thread and the unfiltering one.
#include "scanline_ring.h"

#include <algorithm>
#include <cstring>
#include <system_error>

#include "guarded.h"

namespace codecs::png {

namespace {

// The ring holds about this many bytes of scanlines, at least four: enough that neither side waits for the
// other's every scanline, little enough to stay in the cache the two share.
constexpr size_t kRingBytes = 512 * 1024;
constexpr uint32_t kFewestSlots = 4, kMostSlots = 256;

}  // namespace

ScanlineRing::ScanlineRing(ImageData& data, std::span<const Pass> passes, uint8_t firstFilter,
                           std::function<CodecError()> finish)
    : data_(data),
      passes_(passes.begin(), passes.end()),
      firstFilter_(firstFilter),
      finish_(std::move(finish)) {
  for (const Pass& pass : passes_) total_ += pass.height;
}

bool ScanlineRing::Start(size_t widest) {
  // Rows are unfiltered in place, with a few bytes to spare after them; each slot starts on a cache line.
  slotBytes_ = (widest + 8 + 63) / 64 * 64;
  slots_ = static_cast<uint32_t>(std::clamp<size_t>(kRingBytes / slotBytes_, kFewestSlots, kMostSlots));
  if (memory_.Allocate(slotBytes_, slots_) != CodecError::kNone) return false;
  try {
    filters_.resize(slots_);
    thread_ = std::thread([this] { Produce(); });
  } catch (const std::bad_alloc&) {
    return false;
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

void ScanlineRing::Stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  released_.notify_one();
  if (thread_.joinable()) thread_.join();
}

void ScanlineRing::Produce() {
  CodecError error = GuardedDecode([this] { return ProduceAll(); });
  bool stopping;
  {
    std::lock_guard lock(mutex_);
    ended_ = true;
    endError_ = error;
    stopping = stopping_;
  }
  produced_.notify_one();
  if (error != CodecError::kNone || stopping) return;
  CodecError finished = GuardedDecode([this] { return finish_(); });
  {
    std::lock_guard lock(mutex_);
    finished_ = true;
    finishError_ = finished;
  }
  produced_.notify_one();
}

// Every scanline with the next one's filter byte, as the decoder reads them on one thread. Once the ring is
// full this waits for a quarter of it to come free, so the two threads wake each other seldom.
CodecError ScanlineRing::ProduceAll() {
  const uint32_t batch = std::max<uint32_t>(1, slots_ / 4);
  uint8_t filter = firstFilter_;
  uint64_t index = 0;
  for (const Pass& pass : passes_) {
    for (uint32_t i = 0; i < pass.height; ++i, ++index) {
      {
        std::unique_lock lock(mutex_);
        while (!stopping_ && index >= freed_ + slots_) {
          makerWaitsFor_ = index - slots_ + batch;
          released_.wait(lock);
        }
        if (stopping_) return CodecError::kNone;
      }
      const bool last = index + 1 == total_;
      const uint8_t* bytes;
      if (CodecError error = data_.Take(pass.bytes + (last ? 0 : 1), bytes); error != CodecError::kNone)
        return error;
      uint8_t next = last ? 0 : bytes[pass.bytes];
      if (next > 4) return CodecError::kCorrupt;
      size_t slot = index % slots_;
      std::memcpy(memory_.Row(static_cast<uint32_t>(slot)), bytes, pass.bytes);
      filters_[slot] = filter;
      filter = next;
      bool wake;
      {
        std::lock_guard lock(mutex_);
        made_ = index + 1;
        wake = takerWaitsFor_ != 0 && made_ >= takerWaitsFor_;
        if (wake) takerWaitsFor_ = 0;
      }
      if (wake) produced_.notify_one();
    }
  }
  return CodecError::kNone;
}

CodecError ScanlineRing::Next(uint8_t*& row, uint8_t& filter) {
  const uint64_t index = taken_;
  if (index >= total_) return CodecError::kCorrupt;
  const uint32_t batch = std::max<uint32_t>(1, slots_ / 4);
  bool wake = false;
  {
    std::unique_lock lock(mutex_);
    // Scanlines before the previous one are done with.
    freed_ = std::max<uint64_t>(freed_, index == 0 ? 0 : index - 1);
    if (makerWaitsFor_ != 0 && freed_ >= makerWaitsFor_) {
      makerWaitsFor_ = 0;
      wake = true;
    }
    while (made_ <= index) {
      if (ended_) return endError_ != CodecError::kNone ? endError_ : CodecError::kCorrupt;
      takerWaitsFor_ = std::min<uint64_t>(index + batch, total_);
      if (wake) {
        released_.notify_one();
        wake = false;
      }
      produced_.wait(lock);
    }
  }
  if (wake) released_.notify_one();
  size_t slot = index % slots_;
  row = memory_.Row(static_cast<uint32_t>(slot));
  filter = filters_[slot];
  ++taken_;
  return CodecError::kNone;
}

CodecError ScanlineRing::Finish() {
  CodecError error;
  {
    std::unique_lock lock(mutex_);
    produced_.wait(lock, [this] { return finished_ || (ended_ && endError_ != CodecError::kNone); });
    error = finished_ ? finishError_ : endError_;
  }
  thread_.join();
  return error;
}

}  // namespace codecs::png
