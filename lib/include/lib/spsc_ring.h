// A lock-free single-producer single-consumer byte ring of fixed capacity, split at creation
// into its two ends. Each end belongs to one user at a time (the producer end to whoever
// fills the ring, the consumer end to whoever drains it); the ends may live on different
// tasks or in interrupt context. Runs of bytes move with the kernel's word-wise copy.
//
//   auto [tx, rx] = lib::SpscRing::make(80);
//   size_t n = tx.push_slice(bytes);      // as many as fit
//   size_t m = rx.pop_slice(buf);         // as many as are there
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "kcpu/bulk.h"
#include "lib/arc.h"
#include "lib/slice.h"
#include "lib/vec.h"

namespace lib {

namespace detail {
struct SpscRingInner {
  // `buf` still empty: the maker gives it its `cap` bytes.
  explicit SpscRingInner(size_t cap) : capacity(cap) {}
  Vec<uint8_t> buf;
  size_t capacity;
  // Free-running counters: `head` is advanced by the consumer, `tail` by the producer;
  // tail - head is the number of bytes held.
  std::atomic<size_t> head{0};
  std::atomic<size_t> tail{0};
};
}  // namespace detail

class SpscProducer;
class SpscConsumer;

class SpscRing {
 public:
  // A new empty ring of `capacity` bytes (at least 1), as its producer and consumer ends.
  LIB_INFALLIBLE static std::pair<SpscProducer, SpscConsumer> make(size_t capacity);
  static Result<std::pair<SpscProducer, SpscConsumer>, AllocError> try_make(size_t capacity);
};

class SpscProducer {
 public:
  SpscProducer(SpscProducer&&) noexcept = default;
  SpscProducer& operator=(SpscProducer&&) noexcept = default;

  size_t capacity() const { return r_->capacity; }
  size_t len() const {
    return r_->tail.load(std::memory_order_relaxed) - r_->head.load(std::memory_order_acquire);
  }
  size_t free_len() const { return capacity() - len(); }
  bool is_full() const { return free_len() == 0; }

  // Appends as many leading bytes of `src` as there is room for; returns how many.
  size_t push_slice(Slice<const uint8_t> src) {
    const size_t tail = r_->tail.load(std::memory_order_relaxed);
    const size_t head = r_->head.load(std::memory_order_acquire);
    size_t n = r_->capacity - (tail - head);
    if (n > src.size()) n = src.size();
    if (n == 0) return 0;
    const size_t at = tail % r_->capacity;
    const size_t first = (r_->capacity - at) < n ? (r_->capacity - at) : n;
    kcpu::copy_bytes(r_->buf.data() + at, src.data(), first);
    if (n > first) kcpu::copy_bytes(r_->buf.data(), src.data() + first, n - first);
    r_->tail.store(tail + n, std::memory_order_release);
    return n;
  }
  bool try_push(uint8_t b) { return push_slice(Slice<const uint8_t>(&b, 1)) == 1; }

 private:
  friend class SpscRing;
  explicit SpscProducer(Arc<detail::SpscRingInner> r) : r_(std::move(r)) {}
  Arc<detail::SpscRingInner> r_;
};

class SpscConsumer {
 public:
  SpscConsumer(SpscConsumer&&) noexcept = default;
  SpscConsumer& operator=(SpscConsumer&&) noexcept = default;

  size_t capacity() const { return r_->capacity; }
  size_t len() const {
    return r_->tail.load(std::memory_order_acquire) - r_->head.load(std::memory_order_relaxed);
  }
  bool is_empty() const { return len() == 0; }

  // Takes as many bytes as are held and fit into `dst`; returns how many.
  size_t pop_slice(Slice<uint8_t> dst) {
    const size_t head = r_->head.load(std::memory_order_relaxed);
    const size_t tail = r_->tail.load(std::memory_order_acquire);
    size_t n = tail - head;
    if (n > dst.size()) n = dst.size();
    if (n == 0) return 0;
    const size_t at = head % r_->capacity;
    const size_t first = (r_->capacity - at) < n ? (r_->capacity - at) : n;
    kcpu::copy_bytes(dst.data(), r_->buf.data() + at, first);
    if (n > first) kcpu::copy_bytes(dst.data() + first, r_->buf.data(), n - first);
    r_->head.store(head + n, std::memory_order_release);
    return n;
  }
  // Drops every byte held now; returns how many.
  size_t clear() {
    const size_t head = r_->head.load(std::memory_order_relaxed);
    const size_t tail = r_->tail.load(std::memory_order_acquire);
    r_->head.store(tail, std::memory_order_release);
    return tail - head;
  }

 private:
  friend class SpscRing;
  explicit SpscConsumer(Arc<detail::SpscRingInner> r) : r_(std::move(r)) {}
  Arc<detail::SpscRingInner> r_;
};

inline Result<std::pair<SpscProducer, SpscConsumer>, AllocError> SpscRing::try_make(
    size_t capacity) {
  if (capacity == 0) capacity = 1;
  auto inner = TRY(Arc<detail::SpscRingInner>::try_make(capacity));
  TRY(inner->buf.try_reserve_exact(capacity));
  (void)inner->buf.try_resize(capacity, 0);  // room reserved
  return std::pair<SpscProducer, SpscConsumer>(SpscProducer(inner), SpscConsumer(inner));
}

inline std::pair<SpscProducer, SpscConsumer> SpscRing::make(size_t capacity) {
  return detail::ok_or_panic(try_make(capacity));
}

}  // namespace lib
