// The band ring alone, over work that records what it is asked: bands made and finished in order on the
// calling thread, worked on by the ring's own threads, and a step that fails, on any thread and in any way,
// ending the run with its error at that band.
#include "pipeline.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "decoder_test_util.h"
#include "threads.h"

namespace {

using codecs::CodecError;

// Each band's value is made, doubled by the work and checked when it is finished. A step may be told to fail
// at one band, by an error or by throwing.
class RecordingWork final : public codecs::BandWork {
 public:
  enum class Failure { kNone, kError, kBadAlloc, kRuntimeError, kInteger };
  enum class Step { kMake, kWork, kFinish };

  explicit RecordingWork(unsigned slots) : values_(slots, 0), busy_(slots) {}

  void FailAt(Step step, uint32_t band, Failure failure) {
    failStep_ = step;
    failBand_ = band;
    failure_ = failure;
  }

  CodecError Make(size_t slot, uint32_t band) override {
    EXPECT_EQ(std::this_thread::get_id(), caller_);
    EXPECT_EQ(band, made_) << "bands are made in order";
    EXPECT_LT(slot, values_.size());
    EXPECT_FALSE(busy_[slot].exchange(true)) << "slot " << slot << " reused before it was finished";
    slotsUsed_ = std::max(slotsUsed_, slot + 1);
    ++made_;
    values_[slot] = band + 1;
    return Fail(Step::kMake, band);
  }

  CodecError Work(size_t slot, uint32_t band) override {
    {
      std::lock_guard lock(mutex_);
      workers_.insert(std::this_thread::get_id());
      worked_.push_back(band);
    }
    ++running_;
    // Long enough that bands overlap on the workers there are.
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    values_[slot] *= 2;
    --running_;
    return Fail(Step::kWork, band);
  }

  void WorkersStarted(unsigned workers) override {
    EXPECT_EQ(std::this_thread::get_id(), caller_);
    EXPECT_EQ(made_, 1u) << "told after the first band is made, before the second";
    EXPECT_EQ(started_, -1) << "told once";
    started_ = int(workers);
  }

  CodecError Finish(size_t slot, uint32_t band) override {
    EXPECT_EQ(std::this_thread::get_id(), caller_);
    EXPECT_EQ(band, finished_.size()) << "bands leave in order";
    EXPECT_EQ(values_[slot], 2 * (band + 1)) << "band " << band << " finished before it was worked on";
    finished_.push_back(band);
    busy_[slot] = false;
    return Fail(Step::kFinish, band);
  }

  uint32_t made() const { return made_; }
  size_t slotsUsed() const { return slotsUsed_; }
  int started() const { return started_; }
  const std::vector<uint32_t>& finished() const { return finished_; }
  std::vector<uint32_t> worked() {
    std::lock_guard lock(mutex_);
    return worked_;
  }
  size_t workerThreads() {
    std::lock_guard lock(mutex_);
    return workers_.size() - workers_.count(caller_);
  }
  bool workedOnCaller() {
    std::lock_guard lock(mutex_);
    return workers_.count(caller_) != 0;
  }
  int running() const { return running_; }

 private:
  CodecError Fail(Step step, uint32_t band) {
    if (failure_ == Failure::kNone || step != failStep_ || band != failBand_) return CodecError::kNone;
    switch (failure_) {
      case Failure::kError: return CodecError::kCorrupt;
      case Failure::kBadAlloc: throw std::bad_alloc();
      case Failure::kRuntimeError: throw std::runtime_error("a library's own");
      case Failure::kInteger: throw 7;
      case Failure::kNone: break;
    }
    return CodecError::kNone;
  }

  const std::thread::id caller_ = std::this_thread::get_id();
  std::vector<uint32_t> values_;
  std::vector<std::atomic<bool>> busy_;
  uint32_t made_ = 0;
  size_t slotsUsed_ = 0;
  int started_ = -1;  // the workers the ring said it has; -1 before it says
  std::vector<uint32_t> finished_;
  std::mutex mutex_;
  std::vector<uint32_t> worked_;
  std::set<std::thread::id> workers_;
  std::atomic<int> running_{0};
  Step failStep_ = Step::kMake;
  uint32_t failBand_ = 0;
  Failure failure_ = Failure::kNone;
};

constexpr unsigned kMaxWorkers = 4;

TEST(BandRing, MakesWorksAndFinishesEveryBandInOrder) {
  for (uint32_t bands : {0u, 1u, 2u, 7u, 100u}) {
    SCOPED_TRACE(std::to_string(bands) + " bands");
    RecordingWork work(kMaxWorkers + 2);
    ASSERT_EQ(codecs::RunBands(work, bands, kMaxWorkers), CodecError::kNone);
    EXPECT_EQ(work.made(), bands);
    std::vector<uint32_t> all(bands);
    for (uint32_t i = 0; i < bands; ++i) all[i] = i;
    EXPECT_EQ(work.finished(), all);
    std::vector<uint32_t> worked = work.worked();
    std::sort(worked.begin(), worked.end());
    EXPECT_EQ(worked, all) << "each band worked on once";
    EXPECT_LE(work.workerThreads(), kMaxWorkers);
    // The workers the ring said it started: a worker only for each band beside the first, and those the
    // work saw among them.
    if (bands > 0) {
      EXPECT_EQ(work.started(), int(std::min(kMaxWorkers, bands - 1)));
      EXPECT_LE(work.workerThreads(), size_t(work.started()));
    }
    // One band alone is worked on where it was made.
    if (bands == 1) {
      EXPECT_TRUE(work.workedOnCaller());
    }
  }
}

TEST(BandRing, WorksOnTheCallingThreadWhenTheBudgetHasNoThreads) {
  codecs::ThreadGrant everything(~0u);
  RecordingWork work(kMaxWorkers + 2);
  ASSERT_EQ(codecs::RunBands(work, 20, kMaxWorkers), CodecError::kNone);
  EXPECT_EQ(work.finished().size(), 20u);
  EXPECT_EQ(work.workerThreads(), 0u);
  EXPECT_EQ(work.started(), 0);
  EXPECT_TRUE(work.workedOnCaller());
  // Each band is taken out before the next is made, so one slot's buffers hold them all.
  EXPECT_EQ(work.slotsUsed(), 1u);
}

TEST(BandRing, GivesItsThreadsBackToTheBudget) {
  unsigned before = codecs::ThreadGrant(~0u).count();
  RecordingWork work(kMaxWorkers + 2);
  ASSERT_EQ(codecs::RunBands(work, 50, kMaxWorkers), CodecError::kNone);
  EXPECT_EQ(codecs::ThreadGrant(~0u).count(), before);
}

struct FailureCase {
  const char* name;
  RecordingWork::Step step;
  uint32_t band;
  RecordingWork::Failure failure;
  CodecError expected;
};

void PrintTo(const FailureCase& c, std::ostream* out) { *out << c.name; }

class BandRingFailureTest : public testing::TestWithParam<FailureCase> {};

// The run ends with the failing band's error (a throw is a clean refusal: out of memory for the system's
// refusals, corrupt for anything else); the bands before it still leave, none after it is made, and no step
// runs once the run is over.
TEST_P(BandRingFailureTest, EndsAtTheFailingBand) {
  const FailureCase& c = GetParam();
  constexpr uint32_t kBands = 40;
  RecordingWork work(kMaxWorkers + 2);
  work.FailAt(c.step, c.band, c.failure);
  EXPECT_EQ(codecs::RunBands(work, kBands, kMaxWorkers), c.expected);
  std::vector<uint32_t> before(c.band);
  for (uint32_t i = 0; i < c.band; ++i) before[i] = i;
  if (c.step == RecordingWork::Step::kFinish) before.push_back(c.band);
  EXPECT_EQ(work.finished(), before);
  if (c.step == RecordingWork::Step::kMake) {
    EXPECT_EQ(work.made(), c.band + 1);
  }
  EXPECT_LE(work.made(), c.band + kMaxWorkers + 2) << "bands made far past the failure";
  EXPECT_EQ(work.running(), 0);
  size_t worked = work.worked().size();
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(work.worked().size(), worked) << "a worker went on after the run";
}

using Step = RecordingWork::Step;
using Failure = RecordingWork::Failure;

INSTANTIATE_TEST_SUITE_P(
    Failures, BandRingFailureTest,
    testing::Values(
        FailureCase{"MakeFailsFirst", Step::kMake, 0, Failure::kError, CodecError::kCorrupt},
        FailureCase{"MakeFails", Step::kMake, 9, Failure::kError, CodecError::kCorrupt},
        FailureCase{"MakeThrowsBadAlloc", Step::kMake, 9, Failure::kBadAlloc, CodecError::kOutOfMemory},
        FailureCase{"WorkerFails", Step::kWork, 13, Failure::kError, CodecError::kCorrupt},
        FailureCase{"WorkerFailsFirst", Step::kWork, 0, Failure::kError, CodecError::kCorrupt},
        FailureCase{"WorkerThrowsBadAlloc", Step::kWork, 13, Failure::kBadAlloc, CodecError::kOutOfMemory},
        FailureCase{"WorkerThrowsALibrarysOwn", Step::kWork, 13, Failure::kRuntimeError,
                    CodecError::kCorrupt},
        FailureCase{"WorkerThrowsAnything", Step::kWork, 21, Failure::kInteger, CodecError::kCorrupt},
        FailureCase{"FinishFails", Step::kFinish, 5, Failure::kError, CodecError::kCorrupt},
        FailureCase{"FinishThrows", Step::kFinish, 5, Failure::kRuntimeError, CodecError::kCorrupt}),
    [](const testing::TestParamInfo<FailureCase>& info) { return info.param.name; });

}  // namespace
