// Futex wait queues and tables. A key names a futex: a private key is the user address in
// one process, a shared key the backing object of the memory (shared pages, or a mapped
// file's page cache) and the offset in that object, so every mapping of the object, in any
// process and at any address, meets on one queue. A table maps keys to entries with a wait queue;
// an entry lives while a guard or a waiter needs it. Waiters live on the waiting task's stack on
// intrusive lists: a wait never allocates.
#pragma once

#include <atomic>
#include <cstdint>

#include "kspin/spin.h"
#include "ksync/mutex.h"
#include "ktask/future.h"
#include "lib/arc.h"
#include "lib/hash_map.h"
#include "lib/intrusive_list.h"
#include "lib/option.h"
#include "lib/panic.h"

namespace kcore::futex {

struct FutexKey {
  enum class Kind : uint8_t { Private, Shared };
  Kind kind;
  uint64_t address;  // Private: the user address
  uintptr_t region;  // Shared: the backing object's identity
  uint64_t offset;   // Shared: the offset in the backing object

  static FutexKey private_(uint64_t address) { return {Kind::Private, address, 0, 0}; }
  static FutexKey shared(uintptr_t region, uint64_t offset) {
    return {Kind::Shared, 0, region, offset};
  }
  // The key of a user address of the calling process (kernel; a kernel task stops the
  // kernel with "kernel task").
  static FutexKey new_current(uint64_t address);
  // The number the key has in its table.
  uint64_t table_key() const { return kind == Kind::Private ? address : offset; }
  bool operator==(const FutexKey&) const = default;
};

class WaitQueue;

namespace detail {
struct WaiterTag {};
// One waiting task, on its own stack.
struct Waiter : lib::ListNode<WaiterTag> {
  ktask::Waker waker;
  uint32_t bitset = 0;
  std::atomic<WaitQueue*> queue{nullptr};  // the queue holding it; null once woken
  WaitQueue* woken_from = nullptr;         // the queue whose wake took it
};
}  // namespace detail

// What a wait condition answers: wait, do not wait, or (for a user word that must be
// faulted in first) try again after `fault_in` outside the queue's lock.
enum class Cond : uint8_t { Wait, NoWait, Retry };

class WaitQueue {
 public:
  constexpr WaitQueue() = default;
  WaitQueue(const WaitQueue&) = delete;
  WaitQueue& operator=(const WaitQueue&) = delete;
  ~WaitQueue();

  // The future of one wait: completes with true when woken through a queue, false when
  // the condition did not hold (the task was never queued). Dropping it before it
  // completes leaves whatever queue holds it.
  template <class C, class R>
  class WaitIf {
   public:
    using Output = bool;
    WaitIf(WaitQueue* q, uint32_t bitset, C cond, R fault_in)
        : q_(q), cond_(std::move(cond)), fault_in_(std::move(fault_in)) {
      w_.bitset = bitset;
    }
    WaitIf(WaitIf&& o) noexcept
        : q_(o.q_), cond_(std::move(o.cond_)), fault_in_(std::move(o.fault_in_)) {
      if (o.started_) LIB_PANIC("a started futex wait cannot move");
      w_.bitset = o.w_.bitset;
    }
    // A wait dropped after a wake it never saw (a signal or time-out ended it at the same
    // moment) passes that wake on to the next waiter of its own queue, which the caller's
    // guard keeps alive, so the wake is not lost.
    ~WaitIf() {
      if (!started_) return;
      q_->leave(w_);
      if (w_.woken_from == q_) q_->wake(1, w_.bitset);
    }
    ktask::Poll<bool> poll(ktask::Context& cx) {
      if (!started_) {
        for (;;) {
          switch (q_->enqueue_if(w_, cx.waker(), cond_)) {
            case Cond::Wait:
              started_ = true;
              return ktask::Pending;
            case Cond::NoWait:
              return ktask::Ready(false);
            case Cond::Retry:
              if (!fault_in_()) return ktask::Ready(false);
              continue;
          }
        }
      }
      if (!q_->check_woken(w_, cx.waker())) return ktask::Pending;
      started_ = false;
      return ktask::Ready(true);
    }

   private:
    WaitQueue* q_;
    C cond_;
    R fault_in_;
    detail::Waiter w_;
    bool started_ = false;
  };

  // A wait that is queued only if cond() holds under the queue's lock (see Cond).
  template <class C, class R>
  WaitIf<C, R> wait_if(uint32_t bitset, C cond, R fault_in) {
    return WaitIf<C, R>(this, bitset, std::move(cond), std::move(fault_in));
  }
  template <class C>
  auto wait_if(uint32_t bitset, C cond) {
    return wait_if(bitset, std::move(cond), [] { return false; });
  }

  // Wakes up to n waiters, front first, whose bitset shares a bit with `bitset`.
  size_t wake(size_t n, uint32_t bitset);
  // Moves up to n waiters, front first, to the back of `other`.
  size_t requeue(size_t n, WaitQueue& other);
  bool is_empty();
  size_t len();

 private:
  template <class C>
  Cond enqueue_if(detail::Waiter& w, const ktask::Waker& waker, C& cond) {
    auto g = list_.lock();
    Cond c = cond();
    if (c == Cond::Wait) {
      w.waker = waker;
      w.queue.store(this, std::memory_order_relaxed);
      g->push_back(w);
    }
    return c;
  }
  bool check_woken(detail::Waiter& w, const ktask::Waker& waker);
  // Unlinks w from the queue holding it, if any.
  static void leave(detail::Waiter& w);

  kspin::SpinNoIrq<lib::IntrusiveList<detail::Waiter, detail::WaiterTag>> list_;
};

struct FutexEntry {
  WaitQueue wq;
  std::atomic<bool> owner_dead{false};
};

class FutexTable;

// Holds an entry in its table; the last guard of an entry without waiters removes it.
class FutexGuard {
 public:
  FutexGuard(FutexTable* table, lib::Arc<FutexEntry> inner, uint64_t key)
      : table_(table), inner_(std::move(inner)), key_(key) {}
  FutexGuard(FutexGuard&& o) noexcept = default;
  FutexGuard& operator=(FutexGuard&&) = delete;
  ~FutexGuard();
  FutexEntry& operator*() const { return *inner_; }
  FutexEntry* operator->() const { return inner_.get(); }
  const lib::Arc<FutexEntry>& entry() const { return inner_; }

 private:
  FutexTable* table_;
  lib::Arc<FutexEntry> inner_;
  uint64_t key_;
};

class FutexTable {
 public:
  FutexTable() = default;
  lib::Option<FutexGuard> get(const FutexKey& key);
  // The entry, made when absent; none when it cannot be made.
  lib::Option<FutexGuard> try_get_or_insert(const FutexKey& key);
  LIB_INFALLIBLE FutexGuard get_or_insert(const FutexKey& key);
  bool is_empty();
  size_t len();

 private:
  friend class FutexGuard;
  ksync::Mutex<lib::HashMap<uint64_t, lib::Arc<FutexEntry>>> map_;
};

// The registry of the tables of shared futexes, one table per backing object. Every 100th
// lookup sweeps out tables that only the registry holds and that have no entries.
class FutexTables {
 public:
  static constexpr size_t SWEEP_EVERY = 100;
  lib::Option<lib::Arc<FutexTable>> try_get_or_insert(uintptr_t region);
  LIB_INFALLIBLE lib::Arc<FutexTable> get_or_insert(uintptr_t region);
  size_t len();
  size_t operations();
  // For tests: the counter's value.
  void set_operations(size_t n);

 private:
  struct Inner {
    lib::HashMap<uintptr_t, lib::Arc<FutexTable>> map;
    size_t operations = 0;
  };
  ksync::Mutex<Inner> inner_;
};

// The system's registry.
FutexTables& shared_futex_tables();

}  // namespace kcore::futex
