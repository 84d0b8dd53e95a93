// Byte queues as I/O ends: a DequeReader drains a lib::VecDeque<uint8_t> from its front
// (Read and BufRead: fill_buf shows the first contiguous run), a DequeWriter appends to its
// back, growing it. copy() from a DequeReader writes the two runs straight out, with no
// intermediate buffer.
//
//   lib::VecDeque<uint8_t> q;
//   kio::DequeWriter(q).write_all(bytes);
//   kio::DequeReader r(q);  uint64_t n = TRY(kio::copy(r, sink));
#pragma once

#include <cstddef>
#include <cstdint>

#include "kio/bufread.h"
#include "kio/copy.h"
#include "kio/io.h"
#include "kio/iobuf.h"
#include "lib/vec_deque.h"

namespace kio {

class DequeReader final : public Read, public IoBuf, public BufRead<DequeReader> {
 public:
  explicit DequeReader(lib::VecDeque<uint8_t>& q) : q_(&q) {}
  lib::VecDeque<uint8_t>& get() const noexcept { return *q_; }

  KResult<size_t> read(lib::MutBytes buf) override { return q_->drain_into(buf); }
  KResult<lib::Bytes> fill_buf() { return lib::Bytes(q_->as_slices().first); }
  // `n` must not exceed what fill_buf returned.
  void consume(size_t n) { q_->consume_front(n); }
  size_t remaining() const override { return q_->len(); }

 private:
  lib::VecDeque<uint8_t>* q_;
};

class DequeWriter final : public Write, public IoBufMut {
 public:
  explicit DequeWriter(lib::VecDeque<uint8_t>& q) : q_(&q) {}
  lib::VecDeque<uint8_t>& get() const noexcept { return *q_; }

  // Grows the queue to take all of `buf` (NoMemory when it cannot).
  KResult<size_t> write(lib::Bytes buf) override {
    if (q_->try_reserve(buf.size()).is_err()) return lib::Err(KErrorKind::NoMemory);
    return q_->extend_within_capacity(buf);
  }
  KResult<void> flush() override { return lib::Ok(); }
  size_t remaining_mut() const override { return SIZE_MAX >> 1; }

 private:
  lib::VecDeque<uint8_t>* q_;
};

// The copy fast path: both runs written as they lie, consumed once written.
template <>
struct BufferedReaderSpec<DequeReader> {
  static size_t buffer_size(const DequeReader&) { return SIZE_MAX; }
  template <class W>
  static KResult<uint64_t> copy_to(DequeReader& r, W& w) {
    auto&& out = detail::as_write(w);
    uint64_t total = 0;
    while (!r.get().is_empty()) {
      lib::Bytes run = lib::Bytes(r.get().as_slices().first);
      TRY(out.write_all(run));
      r.consume(run.size());
      total += run.size();
    }
    return total;
  }
};

}  // namespace kio
