// The two stack-buffer paths: one bounded transfer step, and a whole copy.
#include <cstdint>

#include "kio/copy.h"
#include "kio/iobuf.h"

namespace kio {

KResult<size_t> stack_buffer_transfer(Read& r, Write& w, size_t limit) {
  uint8_t storage[DEFAULT_BUF_SIZE];
  size_t n_max = limit < DEFAULT_BUF_SIZE ? limit : DEFAULT_BUF_SIZE;
  FillBuffer buf(lib::MutBytes(storage, n_max));
  TRY(r.read_buf(buf.unfilled()));
  if (buf.len() == 0) return size_t{0};
  return w.write(buf.filled());
}

KResult<uint64_t> stack_buffer_copy(Read& r, Write& w) {
  uint8_t storage[DEFAULT_BUF_SIZE];
  // The initialised count survives from pass to pass, so bytes are cleared once at most.
  FillBuffer buf(lib::MutBytes(storage, DEFAULT_BUF_SIZE));
  uint64_t len = 0;
  for (;;) {
    KResult<void> res = r.read_buf(buf.unfilled());
    if (res.is_err()) {
      if (is_interrupted(res.error())) continue;
      return lib::Err(res.error());
    }
    if (buf.len() == 0) return len;
    TRY(w.write_all(buf.filled()));
    len += buf.len();
    buf.clear();
  }
}

}  // namespace kio
