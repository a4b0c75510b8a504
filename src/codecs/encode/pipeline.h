// A picture's bands through three steps with a bounded ring between them: made in order on the calling
// thread, worked on by a few threads at once, taken out in order on the calling thread again.
#pragma once

#include <cstddef>
#include <cstdint>

#include "codec.h"

namespace codecs {

// The three steps of one kind of band work. Each band lives in one ring slot, below maxWorkers + 2 (see
// RunBands), and a slot is not reused before Finish has taken its band out, so the steps need no locking of
// their own.
class BandWork {
 public:
  virtual ~BandWork() = default;
  // Fills the slot with the band. On the calling thread, bands in order.
  virtual CodecError Make(size_t slot, uint32_t band) = 0;
  // Works on the band in the slot. On any thread, several slots at once.
  virtual CodecError Work(size_t slot, uint32_t band) = 0;
  // Takes the band's result out of the slot. On the calling thread, bands in order.
  virtual CodecError Finish(size_t slot, uint32_t band) = 0;
  // How many workers the ring has: told on the calling thread once they are started, after the first band
  // is made and before the second is.
  virtual void WorkersStarted(unsigned /*workers*/) {}
};

// Runs `bandCount` bands through `work` on up to `maxWorkers` threads of its own, taken from the process's
// thread budget once the first band has been made (so that a decoder that starts threads of its own, which
// it does as the first rows are asked for, takes them first); with none, each band is worked on the calling
// thread right after it is made, and taken out before the next is made. The ring has two slots more than it
// has workers: each worker holds a band, one more is being made, one waits to be finished; without workers it
// has one. Returns the error of the first band, in picture order,
// whose step failed (whatever a step throws is an error too); bands after it are not made, and no step runs
// once this returns.
CodecError RunBands(BandWork& work, uint32_t bandCount, unsigned maxWorkers);

}  // namespace codecs
