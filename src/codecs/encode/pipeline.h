// A picture's bands through three steps with a bounded ring between them: made in order on the calling
// thread, worked on by a few threads at once, taken out in order on the calling thread again.
#pragma once

#include <cstddef>
#include <cstdint>

#include "codec.h"

namespace codecs {

// The three steps of one kind of band work. Band `band` always lives in ring slot `band % slotCount`, and a
// slot is not reused before Finish has taken its band out, so the steps need no locking of their own.
class BandWork {
 public:
  virtual ~BandWork() = default;
  // Fills the slot with the band. On the calling thread, bands in order.
  virtual CodecError Make(size_t slot, uint32_t band) = 0;
  // Works on the band in the slot. On any thread, several slots at once.
  virtual CodecError Work(size_t slot, uint32_t band) = 0;
  // Takes the band's result out of the slot. On the calling thread, bands in order.
  virtual CodecError Finish(size_t slot, uint32_t band) = 0;
};

// How many threads beside the calling one are worth starting for band work here: none on one core.
unsigned BandWorkers();

// Runs `bandCount` bands through `work` with `slotCount` slots (at least one more than `workers`) and up
// to `workers` threads of its own; with none, each band is worked on the calling thread right after it is
// made. Returns the error of the first band, in picture order, whose step failed; bands after it are not
// made, and no step runs once this returns.
CodecError RunBands(BandWork& work, uint32_t bandCount, size_t slotCount, unsigned workers);

}  // namespace codecs
