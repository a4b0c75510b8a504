// The band ring behind RunBands: its threads, the state of each slot and the order bands leave in.
#include "pipeline.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#if defined(__linux__)
#include <sched.h>
#endif

namespace codecs {

namespace {

// Decoding is one thread's work; a few encoders keep up with it, and more would only hold more bands.
constexpr unsigned kMaxWorkers = 4;

class Ring {
 public:
  Ring(BandWork& work, uint32_t bandCount, size_t slotCount)
      : work_(work), bandCount_(bandCount), slots_(slotCount) {}
  ~Ring() { Stop(); }
  Ring(const Ring&) = delete;
  Ring& operator=(const Ring&) = delete;

  // Starts up to `workers` threads; where the system refuses one, the ring makes do with those it has.
  void Start(unsigned workers) {
    for (unsigned i = 0; i < workers; ++i) {
      try {
        threads_.emplace_back([this] { Serve(); });
      } catch (const std::system_error&) {
        break;
      }
    }
  }

  CodecError Run();

  // Lets the workers finish the band in hand, then joins them.
  void Stop() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    workReady_.notify_all();
    for (std::thread& thread : threads_) thread.join();
    threads_.clear();
  }

 private:
  struct Slot {
    bool done = false;
    CodecError error = CodecError::kNone;
  };

  size_t SlotOf(uint32_t band) const { return band % slots_.size(); }

  CodecError WorkOn(uint32_t band) {
    try {
      return work_.Work(SlotOf(band), band);
    } catch (const std::bad_alloc&) {
      return CodecError::kOutOfMemory;
    }
  }

  void Serve() {
    std::unique_lock lock(mutex_);
    for (;;) {
      workReady_.wait(lock, [this] { return stopping_ || claimed_ < queued_; });
      if (stopping_) return;
      uint32_t band = claimed_++;
      lock.unlock();
      CodecError error = WorkOn(band);
      lock.lock();
      slots_[SlotOf(band)] = Slot{true, error};
      bandDone_.notify_all();
    }
  }

  BandWork& work_;
  const uint32_t bandCount_;
  std::vector<Slot> slots_;
  std::vector<std::thread> threads_;
  std::mutex mutex_;
  std::condition_variable workReady_;  // a band was queued, or the ring is stopping
  std::condition_variable bandDone_;   // a worker finished a band
  uint32_t queued_ = 0;                // bands made and waiting for, or under, a worker
  uint32_t claimed_ = 0;               // bands a worker has taken
  bool stopping_ = false;
};

CodecError Ring::Run() {
  bool threaded = !threads_.empty();
  uint32_t made = 0, finished = 0;
  bool making = true;
  while (finished < bandCount_) {
    size_t slot = SlotOf(finished);
    bool nextDone;
    {
      std::lock_guard lock(mutex_);
      nextDone = finished < made && slots_[slot].done;
    }
    if (nextDone) {
      // Written only before the band was queued or by the worker that marked it done.
      if (slots_[slot].error != CodecError::kNone) return slots_[slot].error;
      if (CodecError error = work_.Finish(slot, finished); error != CodecError::kNone) return error;
      ++finished;
      continue;
    }
    if (making && made < bandCount_ && made - finished < slots_.size()) {
      size_t target = SlotOf(made);
      CodecError error = work_.Make(target, made);
      if (error == CodecError::kNone && !threaded) error = WorkOn(made);
      {
        std::lock_guard lock(mutex_);
        if (error == CodecError::kNone && threaded) {
          slots_[target] = Slot{};
          queued_ = made + 1;
        } else {
          slots_[target] = Slot{true, error};
        }
      }
      if (threaded && error == CodecError::kNone) workReady_.notify_one();
      // A band that failed to be made is the last one made; the bands before it still leave first.
      making = error == CodecError::kNone;
      ++made;
      continue;
    }
    std::unique_lock lock(mutex_);
    bandDone_.wait(lock, [&] { return slots_[slot].done; });
  }
  return CodecError::kNone;
}

}  // namespace

unsigned BandWorkers() {
  unsigned cores = std::thread::hardware_concurrency();
#if defined(__linux__)
  // The cores this process may run on, which taskset or a container may have narrowed.
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof allowed, &allowed) == 0) cores = static_cast<unsigned>(CPU_COUNT(&allowed));
#endif
  return cores <= 1 ? 0 : std::min(cores - 1, kMaxWorkers);
}

CodecError RunBands(BandWork& work, uint32_t bandCount, size_t slotCount, unsigned workers) {
  if (bandCount == 0) return CodecError::kNone;
  if (slotCount == 0) return CodecError::kOutOfMemory;
  try {
    Ring ring(work, bandCount, slotCount);
    // A worker is only of use while another band is being made; one band alone is made and worked here.
    ring.Start(std::min<unsigned>({workers, bandCount - 1, static_cast<unsigned>(slotCount - 1)}));
    CodecError error = ring.Run();
    ring.Stop();
    return error;
  } catch (const std::bad_alloc&) {
    return CodecError::kOutOfMemory;
  }
}

}  // namespace codecs
