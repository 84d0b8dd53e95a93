// A fixed-capacity least-recently-used cache of N values in slots that never move. The
// nodes form a doubly linked list through 16-bit slot indices: from the most recent node
// (mru_idx), `next` leads to less recently used ones and `prev` to more recent ones; the
// `next` of the least recent node and the `prev` of the most recent one are never followed.
// A full cache reuses the least recent node's slot in place.
//
//   LruCache<Entry, 32> c;
//   if (!c.access([&](const Entry& e) { return e.key == k; })) TRY(c.put(load(k)));
//   Entry& e = *c.front();   // the one just found or put
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

#include "kerrno/kerror.h"
#include "lib/option.h"
#include "lib/vec.h"

namespace kcore {

template <class T, size_t N>
class LruCache {
  static_assert(N > 0 && N <= 0xffff, "slot indices are 16 bits");

 public:
  struct CacheNode {
    T payload;
    uint16_t prev;
    uint16_t next;
  };

  constexpr LruCache() = default;
  LruCache(const LruCache&) = delete;
  LruCache& operator=(const LruCache&) = delete;

  size_t len() const { return storage_.len(); }
  bool is_empty() const { return storage_.is_empty(); }
  static constexpr size_t capacity() { return N; }

  // Makes value the most recent one; a full cache hands back the least recent value it
  // evicted. NoMemory when the slots cannot be allocated (the value is dropped).
  kerrno::KResult<lib::Option<T>> put(T value) {
    const size_t n = storage_.len();
    if (n < N) {
      if (storage_.try_reserve_exact(N - n).is_err())
        return lib::Err(kerrno::KError(kerrno::KErrorKind::NoMemory));
      const uint16_t s = uint16_t(n);
      storage_.push(CacheNode{std::move(value), 0, 0});
      if (s == 0) {
        mru_idx_ = lru_idx_ = 0;
      } else {
        storage_[s].next = mru_idx_;
        storage_[mru_idx_].prev = s;
        mru_idx_ = s;
      }
      return lib::Option<T>();
    }
    const uint16_t s = lru_idx_;
    CacheNode& node = storage_[s];
    lib::Option<T> evicted(std::move(node.payload));
    node.payload = std::move(value);
    if (s != mru_idx_) {  // with N = 1 the one node stays where it is
      lru_idx_ = node.prev;
      node.next = mru_idx_;
      storage_[mru_idx_].prev = s;
      mru_idx_ = s;
    }
    return evicted;
  }

  // Promotes the first node, in slot order, whose payload satisfies pred.
  template <class P>
  bool access(P&& pred) {
    for (size_t s = 0; s < storage_.len(); ++s) {
      if (pred(static_cast<const T&>(storage_[s].payload))) {
        promote(uint16_t(s));
        return true;
      }
    }
    return false;
  }

  // The most recently used value.
  lib::Option<T&> front() {
    if (storage_.is_empty()) return lib::None;
    return storage_[mru_idx_].payload;
  }

  // Removes every node; the next put starts again at slot 0.
  void flush() { storage_.clear(); }

  // Most to least recently used.
  class Iter {
   public:
    Iter(const LruCache* c, bool done, uint16_t at) : c_(c), done_(done), at_(at) {}
    const T& operator*() const { return c_->storage_[at_].payload; }
    Iter& operator++() {
      if (at_ == c_->lru_idx_)
        done_ = true;
      else
        at_ = c_->storage_[at_].next;
      return *this;
    }
    bool operator!=(const Iter& o) const { return done_ != o.done_ || (!done_ && at_ != o.at_); }

   private:
    const LruCache* c_;
    bool done_;
    uint16_t at_;
  };
  Iter begin() const { return Iter(this, storage_.is_empty(), mru_idx_); }
  Iter end() const { return Iter(this, true, 0); }

  // Slot-level view for tests: (mru_idx, lru_idx) and a node.
  std::pair<uint16_t, uint16_t> ends() const { return {mru_idx_, lru_idx_}; }
  const CacheNode& node(size_t s) const { return storage_[s]; }

 private:
  void promote(uint16_t s) {
    if (s == mru_idx_) return;
    CacheNode& node = storage_[s];
    const uint16_t p = node.prev;
    storage_[p].next = node.next;
    if (s == lru_idx_)
      lru_idx_ = p;
    else
      storage_[node.next].prev = p;
    node.next = mru_idx_;
    storage_[mru_idx_].prev = s;
    mru_idx_ = s;
  }

  lib::Vec<CacheNode> storage_;
  uint16_t mru_idx_ = 0;
  uint16_t lru_idx_ = 0;
};

}  // namespace kcore
