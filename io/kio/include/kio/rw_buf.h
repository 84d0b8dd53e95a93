// The byte source and sink of a descriptor transfer: a `Read` that knows how much is left
// (`ReadBuf`, what a write takes from) and a `Write` that knows how much room is left
// (`WriteBuf`, what a read fills). Descriptor objects and sockets take them by reference.
#pragma once

#include "kio/io.h"
#include "kio/iobuf.h"
#include "lib/fn_ref.h"

namespace kio {

// A run of bytes lent rather than copied: `data` stays valid and unchanged until
// `release(ctx)` is called, once.
struct LentRun {
  const uint8_t* data = nullptr;
  size_t len = 0;
  void (*release)(void*) = nullptr;
  void* ctx = nullptr;
};

class ReadBuf : public Read, public IoBuf {
 public:
  // Hands the next bytes to `take` by reference, run by run, while it accepts them (true:
  // the run and its release are the taker's; false: nothing taken, the lending stops); the
  // count lent, which the source has then passed. 0 from a source that cannot lend: its
  // bytes are read.
  virtual size_t lend(lib::FnRef<bool(const LentRun&)> take) {
    (void)take;
    return 0;
  }
};
class WriteBuf : public Write, public IoBufMut {};

}  // namespace kio
