// The band ring behind RunBands: its threads, the state of each slot and the order bands leave in.
#include "pipeline.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "guarded.h"
#include "threads.h"

namespace codecs {

namespace {

class Ring {
 public:
  Ring(BandWork& work, uint32_t bandCount) : work_(work), bandCount_(bandCount) {}
  ~Ring() { Stop(); }
  Ring(const Ring&) = delete;
  Ring& operator=(const Ring&) = delete;

  CodecError Run(unsigned maxWorkers);

 private:
  struct Slot {
    bool done = false;
    CodecError error = CodecError::kNone;
  };

  // Starts up to `workers` threads, as many as the budget grants; where the system refuses one, the ring
  // makes do with those it has. The slots are counted from the workers, so they are fixed only now: band 0,
  // made before, is in slot 0 whatever their count.
  void Start(unsigned workers) {
    grant_ = ThreadGrant(workers);
    for (unsigned i = 0; i < grant_.count(); ++i) {
      try {
        threads_.emplace_back([this] { Serve(); });
      } catch (const std::system_error&) {
        break;
      }
    }
    grant_.Keep(unsigned(threads_.size()));
    // Without workers a band is made, worked on and taken out before the next is made: one slot holds it.
    slots_.resize(threads_.empty() ? 1 : threads_.size() + 2);
    work_.WorkersStarted(unsigned(threads_.size()));
  }

  // Lets the workers finish the band in hand, then joins them.
  void Stop() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    workReady_.notify_all();
    for (std::thread& thread : threads_) thread.join();
    threads_.clear();
    grant_.Release();
  }

  size_t SlotOf(uint32_t band) const { return band % slots_.size(); }

  // Each step, on whichever thread: whatever it throws is its error.
  CodecError MakeNext(uint32_t band) {
    return GuardedDecode([&] { return work_.Make(SlotOf(band), band); });
  }
  CodecError WorkOn(uint32_t band) {
    return GuardedDecode([&] { return work_.Work(SlotOf(band), band); });
  }
  CodecError FinishNext(uint32_t band) {
    return GuardedDecode([&] { return work_.Finish(SlotOf(band), band); });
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

  // Hands on band `band`, just made with `error`: to the workers, or worked on here when there are none.
  // False when making or working on it failed, which makes it the last band made.
  bool HandOn(uint32_t band, CodecError error) {
    size_t target = SlotOf(band);
    bool threaded = !threads_.empty();
    if (error == CodecError::kNone && !threaded) error = WorkOn(band);
    {
      std::lock_guard lock(mutex_);
      if (error == CodecError::kNone && threaded) {
        slots_[target] = Slot{};
        queued_ = band + 1;
      } else {
        slots_[target] = Slot{true, error};
      }
    }
    if (threaded && error == CodecError::kNone) workReady_.notify_one();
    return error == CodecError::kNone;
  }

  BandWork& work_;
  const uint32_t bandCount_;
  std::vector<Slot> slots_ = std::vector<Slot>(1);
  ThreadGrant grant_;
  std::vector<std::thread> threads_;
  std::mutex mutex_;
  std::condition_variable workReady_;  // a band was queued, or the ring is stopping
  std::condition_variable bandDone_;   // a worker finished a band
  uint32_t queued_ = 0;                // bands made and waiting for, or under, a worker
  uint32_t claimed_ = 0;               // bands a worker has taken
  bool stopping_ = false;
};

CodecError Ring::Run(unsigned maxWorkers) {
  // The first band is made alone, in the ring's only slot so far. A worker is only of use while another band
  // is being made; one band alone is worked on here.
  CodecError first = MakeNext(0);
  if (first == CodecError::kNone) Start(std::min(maxWorkers, bandCount_ - 1));
  bool making = HandOn(0, first);
  uint32_t made = 1, finished = 0;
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
      if (CodecError error = FinishNext(finished); error != CodecError::kNone) return error;
      ++finished;
      continue;
    }
    if (making && made < bandCount_ && made - finished < slots_.size()) {
      // A band that failed to be made is the last one made; the bands before it still leave first.
      making = HandOn(made, MakeNext(made));
      ++made;
      continue;
    }
    std::unique_lock lock(mutex_);
    bandDone_.wait(lock, [&] { return slots_[slot].done; });
  }
  return CodecError::kNone;
}

}  // namespace

CodecError RunBands(BandWork& work, uint32_t bandCount, unsigned maxWorkers) {
  if (bandCount == 0) return CodecError::kNone;
  return GuardedDecode([&] {
    Ring ring(work, bandCount);
    return ring.Run(maxWorkers);
  });
}

}  // namespace codecs
