// Fixed-capacity storage of the stack's sockets: element rings, packet queues and the
// record of out-of-order TCP data. The storage is allocated by the creator (fallibly),
// except for byte rings made on demand, whose storage follows what they hold; nothing here
// locks (the caller holds the socket set).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>

#include "lib/fmt.h"
#include "lib/option.h"
#include "lib/result.h"
#include "lib/slice.h"
#include "lib/vec.h"
#include "ostrel/wire/base.h"

namespace ostrel::storage {

struct Full {
  constexpr bool operator==(const Full&) const = default;
  lib::fmt::Result fmt_debug(lib::fmt::Formatter& f) const { return f.write_str("Full"); }
};
struct Empty {
  constexpr bool operator==(const Empty&) const = default;
  lib::fmt::Result fmt_debug(lib::fmt::Formatter& f) const { return f.write_str("Empty"); }
};

namespace detail {
// Moves a run of elements: bytes through the bulk copy, other elements one by one.
template <class T>
void copy_run(T* dst, const T* src, size_t n) {
  if constexpr (std::is_same_v<T, uint8_t>)
    ostrel::detail::copy_bytes(dst, src, n);
  else
    for (size_t i = 0; i < n; ++i) dst[i] = src[i];
}
inline size_t min(size_t a, size_t b) { return a < b ? a : b; }
}  // namespace detail

// Storage handed over with its contents as the allocator left them (a ring of bytes only).
struct Unzeroed {};

// One bound over the storage of every on-demand ring that names it (TCP's, like Linux's
// tcp_mem): storage past `limit` is refused, and the ring then holds no more.
struct RingMemory {
  std::atomic<size_t> used{0};
  std::atomic<size_t> limit{SIZE_MAX};
  bool try_charge(size_t n) {
    size_t cur = used.load(std::memory_order_relaxed);
    do {
      if (n > limit.load(std::memory_order_relaxed) || cur > limit.load() - n) return false;
    } while (!used.compare_exchange_weak(cur, cur + n, std::memory_order_relaxed));
    return true;
  }
  void uncharge(size_t n) { used.fetch_sub(n, std::memory_order_relaxed); }
};

// A byte ring of `capacity` whose storage is allocated as bytes arrive (in chunks of at
// least MIN_CHUNK, doubling) and given back by `trim` once empty, charged to `memory`.
struct OnDemand {
  size_t capacity = 0;
  RingMemory* memory = nullptr;
};

// A circular buffer of elements over storage supplied by the creator.
//
// A byte ring may take storage it has not cleared (`Unzeroed`): zeroing a MiB ring up front
// costs more than a short connection does. The ring then keeps `clean_`, the length of
// the storage's prefix that holds only what its users wrote or zeros; nothing at or past
// it was ever written, so a write past it first zeroes the gap before it, and a run read
// past it (a length that counts bytes never written) is zeroed before it is handed out:
// stale memory never leaves the ring.
//
// A byte ring made `OnDemand` has a capacity (what its window offers) larger than its
// storage: writes grow the storage first (`reserve`), moving what it holds, in order, to
// the start of the larger one, and `trim` lets an empty ring's storage go. Its storage is
// charged to its RingMemory and to the holder's counter (`set_account`), which travels
// with the ring's place, not with storage exchanged by `grow_into`.
template <class T>
class RingBuffer {
 public:
  static constexpr size_t MIN_CHUNK = 4096;

  RingBuffer() = default;
  explicit RingBuffer(lib::Vec<T> storage)
      : storage_(std::move(storage)), cap_(storage_.size()), clean_(storage_.size()) {}
  RingBuffer(lib::Vec<T> storage, Unzeroed)
      : storage_(std::move(storage)), cap_(storage_.size()), clean_(0) {
    static_assert(std::is_same_v<T, uint8_t>, "only byte rings take unzeroed storage");
  }
  explicit RingBuffer(OnDemand d) : cap_(d.capacity), memory_(d.memory), on_demand_(true) {
    static_assert(std::is_same_v<T, uint8_t>, "only byte rings grow on demand");
  }
  RingBuffer(RingBuffer&& o) noexcept { take(o); }
  RingBuffer& operator=(RingBuffer&& o) noexcept {
    if (this != &o) {
      release_storage();
      set_account(nullptr);
      take(o);
    }
    return *this;
  }
  ~RingBuffer() {
    release_storage();
    set_account(nullptr);
  }

  void clear() {
    read_at_ = 0;
    length_ = 0;
  }
  size_t capacity() const { return cap_; }
  // Bytes of storage held now.
  size_t storage_bytes() const { return storage_.size() * sizeof(T); }
  // Storage `trim` would give back were the ring empty (an on-demand ring's).
  bool trims() const { return on_demand_ && storage_.size() != 0; }
  size_t len() const { return length_; }
  bool is_empty() const { return length_ == 0; }
  bool is_full() const { return length_ == capacity(); }
  // Free elements.
  size_t window() const { return capacity() - length_; }
  // Free elements after the write position before the end of the storage.
  size_t contiguous_window() const { return detail::min(room(), phys() - get_idx(length_)); }

  // Whether a write stores bytes now, without waiting on the memory bound: a third of the
  // storage held is free, or the ring holds none (its first chunk is always granted), or the
  // bound lets the storage double (up to the capacity). A ring the bound keeps at nearly
  // full storage takes no write until its own bytes leave, as Linux's send buffer, cut
  // down under memory pressure, is not writable.
  bool takes_writes() const {
    if (room() * 3 >= phys()) return true;
    if (!on_demand_ || phys() >= cap_) return false;
    const size_t size = phys() * 2 < cap_ ? phys() * 2 : cap_;
    if (memory_ == nullptr) return true;
    const size_t used = memory_->used.load(std::memory_order_relaxed);
    const size_t limit = memory_->limit.load(std::memory_order_relaxed);
    return used <= limit && size <= limit - used;
  }

  // Storage for the elements up to `upto` past the read position (clipped to the
  // capacity): false when it cannot be had (only an on-demand ring grows).
  bool reserve(size_t upto) {
    if (upto > cap_) upto = cap_;
    if (upto <= phys()) return true;
    if constexpr (std::is_same_v<T, uint8_t>) {
      if (!on_demand_) return false;
      size_t size = phys() * 2;
      if (size < MIN_CHUNK) size = MIN_CHUNK;
      if (size < hint_) size = hint_;
      while (size < upto) size *= 2;
      if (size > cap_) size = cap_;
      if (memory_ && !memory_->try_charge(size)) {
        const size_t chunk = cap_ < MIN_CHUNK ? cap_ : MIN_CHUNK;
        if (phys() == 0 && upto <= chunk) {
          // Past the bound a ring without storage still gets one chunk, so every
          // connection makes progress, as Linux forces the first buffer of a queue.
          size = chunk;
          memory_->used.fetch_add(size, std::memory_order_relaxed);
        } else if (size != upto && memory_->try_charge(upto)) {
          size = upto;  // short of the bound: exactly what is asked, when that fits
        } else {
          return false;
        }
      }
      auto v = lib::Vec<uint8_t>::try_with_capacity(size);
      if (v.is_err() || v->capacity() < size) {
        if (memory_) memory_->uncharge(size);
        return false;
      }
      v->set_len(size);
      // Everything the old storage holds moves, data past the stored length too (TCP
      // keeps out-of-order bytes there); what was never written is zeroed first.
      const size_t old = phys();
      expose(0, old);
      const size_t head = old - read_at_;
      ostrel::detail::copy_bytes(v->data(), storage_.data() + read_at_, head);
      ostrel::detail::copy_bytes(v->data() + head, storage_.data(), read_at_);
      release_storage();
      storage_ = std::move(*v);
      if (account_) account_->fetch_add(size, std::memory_order_relaxed);
      read_at_ = 0;
      clean_ = old;
      return true;
    } else {
      return false;
    }
  }
  // An empty on-demand ring gives its storage back (the next write allocates again, at the
  // size given back); the caller makes sure nothing is held past the stored length.
  void trim() {
    if (!on_demand_ || length_ != 0 || storage_.size() == 0) return;
    hint_ = storage_.size();
    release_storage();
    read_at_ = 0;
  }
  // The holder's counter of storage bytes: what is held moves from the old one to `a`.
  void set_account(std::atomic<size_t>* a) {
    if (a == account_) return;
    const size_t held = storage_bytes();
    if (account_ && on_demand_) account_->fetch_sub(held, std::memory_order_relaxed);
    account_ = a;
    if (account_ && on_demand_) account_->fetch_add(held, std::memory_order_relaxed);
  }
  std::atomic<size_t>* account() const { return account_; }
  // The bound an on-demand ring's storage is charged to (none: unbounded).
  RingMemory* memory() const { return memory_; }

  lib::Result<T*, Full> enqueue_one() {
    if (is_full() || !reserve(length_ + 1)) return lib::Err(Full{});
    const size_t i = get_idx(length_);
    written(i, i + 1);
    T* slot = &at(i);
    ++length_;
    return slot;
  }
  // Calls f on the free slot; the slot is added only when f succeeds. f's error type must
  // take Full.
  template <class F>
  auto enqueue_one_with(F&& f) -> decltype(f(std::declval<T&>())) {
    if (is_full() || !reserve(length_ + 1)) return lib::Err(Full{});
    const size_t i = get_idx(length_);
    auto r = f(at(i));
    if (r.is_ok()) {
      written(i, i + 1);
      ++length_;
    }
    return r;
  }
  lib::Result<T*, Empty> dequeue_one() {
    if (is_empty()) return lib::Err(Empty{});
    expose(read_at_, read_at_ + 1);
    T* slot = &at(read_at_);
    read_at_ = get_idx(1);
    --length_;
    return slot;
  }
  // Calls f on the oldest slot; it is removed only when f succeeds. f's error type must
  // take Empty.
  template <class F>
  auto dequeue_one_with(F&& f) -> decltype(f(std::declval<T&>())) {
    if (is_empty()) return lib::Err(Empty{});
    expose(read_at_, read_at_ + 1);
    auto r = f(at(read_at_));
    if (r.is_ok()) {
      read_at_ = get_idx(1);
      --length_;
    }
    return r;
  }

  // f gets the free run at the write position and returns (count filled, result). An
  // on-demand ring with no free storage grows first (`reserve` asks for more at once).
  template <class F>
  auto enqueue_many_with(F&& f) {
    if (length_ == 0) read_at_ = 0;
    if (room() == 0 && length_ < cap_) (void)reserve(length_ + 1);
    size_t start = get_idx(length_);
    lib::Slice<T> run(storage_.data() + start, contiguous_window());
    auto [count, result] = f(run);
    if (count > run.size()) LIB_PANIC("assertion failed: size <= max_size");
    written(start, start + count);
    length_ += count;
    return result;
  }
  // Takes back the last `n` elements enqueued.
  void unenqueue(size_t n) {
    if (n > length_) LIB_PANIC("assertion failed: n <= len");
    length_ -= n;
  }
  lib::Slice<T> enqueue_many(size_t n) {
    return enqueue_many_with([n](lib::Slice<T> run) {
      size_t k = detail::min(n, run.size());
      return std::pair<size_t, lib::Slice<T>>(k, run.first(k));
    });
  }
  // Copies what fits of `data`, in at most two runs; gives the count.
  size_t enqueue_slice(lib::Slice<const T> data) {
    (void)reserve(length_ + data.size());
    size_t done = 0;
    for (int piece = 0; piece < 2 && done < data.size(); ++piece) {
      done += enqueue_many_with([&](lib::Slice<T> run) {
        size_t k = detail::min(run.size(), data.size() - done);
        detail::copy_run(run.data(), data.data() + done, k);
        return std::pair<size_t, size_t>(k, k);
      });
    }
    return done;
  }

  // f gets the stored run at the read position and returns (count consumed, result).
  template <class F>
  auto dequeue_many_with(F&& f) {
    size_t max = detail::min(length_, phys() - read_at_);
    expose(read_at_, read_at_ + max);
    lib::Slice<T> run(storage_.data() + read_at_, max);
    auto [count, result] = f(run);
    if (count > max) LIB_PANIC("assertion failed: size <= max_size");
    read_at_ = get_idx(count);
    length_ -= count;
    return result;
  }
  lib::Slice<T> dequeue_many(size_t n) {
    return dequeue_many_with([n](lib::Slice<T> run) {
      size_t k = detail::min(n, run.size());
      return std::pair<size_t, lib::Slice<T>>(k, run.first(k));
    });
  }
  size_t dequeue_slice(lib::Slice<T> out) {
    size_t done = 0;
    for (int piece = 0; piece < 2 && done < out.size(); ++piece) {
      done += dequeue_many_with([&](lib::Slice<T> run) {
        size_t k = detail::min(run.size(), out.size() - done);
        detail::copy_run(out.data() + done, run.data(), k);
        return std::pair<size_t, size_t>(k, k);
      });
    }
    return done;
  }

  // The free run starting `offset` past the stored data (within the storage held).
  lib::Slice<T> get_unallocated(size_t offset, size_t size) {
    if (offset > room()) return {};
    size_t start = get_idx(length_ + offset);
    size_t n = detail::min(size, detail::min(room() - offset, phys() - start));
    return lib::Slice<T>(storage_.data() + start, n);
  }
  size_t write_unallocated(size_t offset, lib::Slice<const T> data) {
    (void)reserve(length_ + offset + data.size());
    lib::Slice<T> a = get_unallocated(offset, data.size());
    detail::copy_run(a.data(), data.data(), a.size());
    written(a);
    size_t done = a.size();
    if (done < data.size()) {
      lib::Slice<T> b = get_unallocated(offset + done, data.size() - done);
      detail::copy_run(b.data(), data.data() + done, b.size());
      written(b);
      done += b.size();
    }
    return done;
  }
  void enqueue_unallocated(size_t n) {
    if (n > room()) LIB_PANIC("assertion failed: count <= self.window()");
    length_ += n;
  }
  lib::Slice<const T> get_allocated(size_t offset, size_t size) const {
    if (offset > length_) return {};
    size_t start = get_idx(offset);
    size_t n = detail::min(size, detail::min(length_ - offset, phys() - start));
    expose(start, start + n);
    return lib::Slice<const T>(storage_.data() + start, n);
  }
  size_t read_allocated(size_t offset, lib::Slice<T> out) const {
    lib::Slice<const T> a = get_allocated(offset, out.size());
    detail::copy_run(out.data(), a.data(), a.size());
    size_t done = a.size();
    if (done < out.size()) {
      lib::Slice<const T> b = get_allocated(offset + done, out.size() - done);
      detail::copy_run(out.data() + done, b.data(), b.size());
      done += b.size();
    }
    return done;
  }
  void dequeue_allocated(size_t n) {
    if (n > length_) LIB_PANIC("assertion failed: count <= self.len()");
    read_at_ = get_idx(n);
    length_ -= n;
  }

  // Moves the stored elements, in order, into `bigger` (empty, and large enough) and takes
  // its storage in exchange: this ring then holds them from its start and `bigger` the old
  // storage. False, with nothing changed, when `bigger` cannot take them. Each ring keeps
  // its holder's counter.
  bool grow_into(RingBuffer& bigger) {
    if (!bigger.is_empty() || bigger.capacity() < length_) return false;
    if (!bigger.reserve(length_)) return false;
    size_t done = 0;
    for (int piece = 0; piece < 2 && done < length_; ++piece)
      done += bigger.enqueue_slice(get_allocated(done, length_ - done));
    if (done != length_) LIB_PANIC("assertion failed: the larger ring took every element");
    std::atomic<size_t>* mine = account_;
    std::atomic<size_t>* theirs = bigger.account_;
    set_account(nullptr);
    bigger.set_account(nullptr);
    std::swap(*this, bigger);
    set_account(mine);
    bigger.set_account(theirs);
    return true;
  }

  size_t read_at() const { return read_at_; }
  size_t get_idx(size_t i) const {
    size_t cap = phys();
    return cap == 0 ? 0 : (read_at_ + i) % cap;
  }

 private:
  T& at(size_t i) { return storage_[i]; }
  // Elements of storage held, and those of it free.
  size_t phys() const { return storage_.size(); }
  size_t room() const { return phys() - length_; }

  void take(RingBuffer& o) {
    storage_ = std::move(o.storage_);
    cap_ = o.cap_;
    read_at_ = o.read_at_;
    length_ = o.length_;
    clean_ = o.clean_;
    memory_ = o.memory_;
    account_ = o.account_;
    on_demand_ = o.on_demand_;
    hint_ = o.hint_;
    o.cap_ = o.read_at_ = o.length_ = o.clean_ = 0;
    o.account_ = nullptr;
    o.memory_ = nullptr;
    o.on_demand_ = false;
  }
  // Lets the storage go, uncharged.
  void release_storage() {
    if (on_demand_ && phys() != 0) {
      if (memory_) memory_->uncharge(storage_bytes());
      if (account_) account_->fetch_sub(storage_bytes(), std::memory_order_relaxed);
    }
    storage_ = lib::Vec<T>();
    clean_ = 0;
  }

  // Storage [begin, end) now holds written elements: a gap between the clean prefix and
  // `begin` is zeroed so that the prefix stays whole.
  void written(size_t begin, size_t end) {
    if (end <= clean_) return;
    if constexpr (std::is_same_v<T, uint8_t>)
      if (begin > clean_) ostrel::detail::zero_bytes(storage_.data() + clean_, begin - clean_);
    clean_ = end;
  }
  void written(lib::Slice<T> run) {
    if (!run.empty())
      written(size_t(run.data() - storage_.data()),
              size_t(run.data() - storage_.data()) + run.size());
  }
  // Storage [begin, end) is about to be read: whatever of it was never written becomes
  // zeros first. Under the ring's own accounting this never happens.
  void expose(size_t begin, size_t end) const {
    (void)begin;
    if (end <= clean_) return;
    if constexpr (std::is_same_v<T, uint8_t>) {
      ostrel::detail::zero_bytes(const_cast<T*>(storage_.data()) + clean_, end - clean_);
      clean_ = end;
    }
  }

  lib::Vec<T> storage_;
  size_t cap_ = 0;
  size_t read_at_ = 0;
  size_t length_ = 0;
  // Elements [0, clean_) of the storage were written or zeroed (see the class comment).
  mutable size_t clean_ = 0;
  RingMemory* memory_ = nullptr;
  std::atomic<size_t>* account_ = nullptr;
  bool on_demand_ = false;
  // The storage an on-demand ring last gave back: the size it starts with again.
  size_t hint_ = 0;
};

// One queued packet: its payload size and header; no header marks padding.
template <class H>
struct PacketMetadata {
  size_t size = 0;
  lib::Option<H> header;
};

// Whole packets with a header each: a descriptor ring and a byte ring, each packet's
// bytes contiguous.
template <class H>
class PacketBuffer {
 public:
  PacketBuffer(lib::Vec<PacketMetadata<H>> metadata, lib::Vec<uint8_t> payload)
      : metadata_ring_(std::move(metadata)), payload_ring_(std::move(payload)) {}

  bool is_empty() const { return metadata_ring_.is_empty(); }
  bool is_full() const { return metadata_ring_.is_full(); }
  size_t packet_capacity() const { return metadata_ring_.capacity(); }
  size_t payload_capacity() const { return payload_ring_.capacity(); }
  size_t payload_bytes_count() const { return payload_ring_.len(); }

  // Reserves `size` contiguous bytes for a packet with `header`, or Full.
  lib::Result<lib::MutBytes, Full> enqueue(size_t size, const H& header) {
    if (size > payload_ring_.capacity() || metadata_ring_.is_full()) return lib::Err(Full{});
    if (payload_ring_.is_empty()) payload_ring_.clear();
    size_t window = payload_ring_.window();
    size_t contig = payload_ring_.contiguous_window();
    if (window < size) return lib::Err(Full{});
    if (contig < size) {
      if (window - contig < size) return lib::Err(Full{});
      // The packet does not fit before the end: pad to the end and start at index 0.
      PacketMetadata<H>* pad = TRY(metadata_ring_.enqueue_one());
      *pad = PacketMetadata<H>{contig, lib::None};
      payload_ring_.enqueue_many(contig);
    }
    PacketMetadata<H>* meta = TRY(metadata_ring_.enqueue_one());
    *meta = PacketMetadata<H>{size, header};
    lib::Slice<uint8_t> bytes = payload_ring_.enqueue_many(size);
    if (bytes.size() != size) LIB_PANIC("packet buffer payload not contiguous");
    return lib::MutBytes(bytes.data(), bytes.size());
  }

  // Takes back the packet `enqueue` reserved last (`size` bytes); a padding entry before it
  // stays and is skipped like any other.
  void withdraw_last(size_t size) {
    metadata_ring_.unenqueue(1);
    payload_ring_.unenqueue(size);
  }

  // The oldest packet's header and bytes, removed.
  lib::Result<std::pair<H, lib::MutBytes>, Empty> dequeue() {
    auto r = peek();
    if (r.is_ok()) drop_head();
    return r;
  }
  // f(header, payload) decides: the packet goes only when f succeeds. f's error type must
  // take Empty.
  template <class F>
  auto dequeue_with(F&& f) -> decltype(f(std::declval<H&>(), std::declval<lib::MutBytes>())) {
    skip_padding();
    if (metadata_ring_.is_empty()) return lib::Err(Empty{});
    auto [meta, bytes] = head();
    auto r = f(*meta->header, bytes);
    if (r.is_ok()) drop_head();
    return r;
  }
  lib::Result<std::pair<H, lib::MutBytes>, Empty> peek() {
    skip_padding();
    if (metadata_ring_.is_empty()) return lib::Err(Empty{});
    auto [meta, bytes] = head();
    return std::pair<H, lib::MutBytes>(*meta->header, bytes);
  }
  void reset() {
    metadata_ring_.clear();
    payload_ring_.clear();
  }

 private:
  void skip_padding() {
    auto meta = metadata_ring_.get_allocated(0, 1);
    if (meta.size() == 1 && meta[0].header.is_none()) {
      size_t n = meta[0].size;
      (void)metadata_ring_.dequeue_one();
      payload_ring_.dequeue_allocated(n);
    }
  }
  std::pair<PacketMetadata<H>*, lib::MutBytes> head() {
    auto meta = metadata_ring_.get_allocated(0, 1);
    auto* m = const_cast<PacketMetadata<H>*>(meta.data());
    if (m->header.is_none()) LIB_PANIC("packet buffer: padding at the head after skipping");
    auto bytes = payload_ring_.get_allocated(0, m->size);
    if (bytes.size() != m->size) LIB_PANIC("packet buffer payload not contiguous");
    return {m, lib::MutBytes(const_cast<uint8_t*>(bytes.data()), bytes.size())};
  }
  void drop_head() {
    auto meta = metadata_ring_.dequeue_one();
    payload_ring_.dequeue_allocated((*meta)->size);
  }

  RingBuffer<PacketMetadata<H>> metadata_ring_;
  RingBuffer<uint8_t> payload_ring_;
};

struct TooManyHolesError {
  constexpr bool operator==(const TooManyHolesError&) const = default;
  lib::fmt::Result fmt_debug(lib::fmt::Formatter& f) const {
    return f.write_str("TooManyHolesError");
  }
};

// A run of data after a hole.
struct Contig {
  size_t hole_size = 0;
  size_t data_size = 0;
  bool has_data() const { return data_size != 0; }
  size_t total_size() const { return hole_size + data_size; }
  bool operator==(const Contig&) const = default;
};

// Which byte ranges past the in-order edge of a TCP receive window have arrived: at most
// four runs, each after its hole.
class Assembler {
 public:
  static constexpr size_t CONTIG_COUNT = 4;

  // Records `size` bytes at `offset` past the edge.
  lib::Result<void, TooManyHolesError> add(size_t offset, size_t size);
  // Slot 0's data when it has no hole (it is removed), else 0.
  size_t remove_front();
  // Bytes now in order at the edge after adding the run.
  lib::Result<size_t, TooManyHolesError> add_then_remove_front(size_t offset, size_t size);
  const Contig& front() const { return contigs_[0]; }
  void clear();
  bool is_empty() const { return !contigs_[0].has_data(); }
  const Contig& contig(size_t i) const { return contigs_[i]; }

  struct Range {
    size_t start, end;
    bool operator==(const Range&) const = default;
  };
  // The absolute [start, end) of each stored run, the edge being at `offset`.
  size_t ranges(size_t offset, Range (&out)[CONTIG_COUNT]) const;

  // "[ 4 (4) 2 ]": each run as its hole in parentheses (when not 0) and its size.
  lib::fmt::Result fmt_display(lib::fmt::Formatter& f) const;
  lib::fmt::Result fmt_debug(lib::fmt::Formatter& f) const { return fmt_display(f); }

 private:
  Contig contigs_[CONTIG_COUNT];
};

}  // namespace ostrel::storage
