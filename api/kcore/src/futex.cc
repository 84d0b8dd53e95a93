/*
 * Keeps the queues of waiters behind futex keys. A waiter is linked into a queue's list and holds
 * a pointer to that queue; a wake unlinks it and nulls the pointer, which is how the waiter learns
 * of it. Queues sit in reference-counted entries of a table, handed out as guards whose destructor
 * drops an idle entry. The tables sit in a map keyed by region, which is swept for idle ones.
 */
#include "kcore/futex.h"

#include "ktypes/once.h"
#include "lib/box.h"

namespace kcore::futex {

using detail::Waiter;

// Waiters hold raw pointers to their queue, so one left here would dangle.
WaitQueue::~WaitQueue() {
  if (!list_.lock()->is_empty()) LIB_PANIC("futex queue dropped with waiters");
}

void WaitQueue::leave(Waiter& w) {
  for (;;) {
    WaitQueue* q = w.queue.load(std::memory_order_acquire);
    if (q == nullptr) return;
    auto g = q->list_.lock();
    // The pointer was read before the lock was held, so a wake or requeue may have changed it; the
    // loop then starts again from the new value.
    if (w.queue.load(std::memory_order_relaxed) != q) continue;  // moved meanwhile
    g->remove(w);
    w.queue.store(nullptr, std::memory_order_relaxed);
    return;
  }
}

bool WaitQueue::check_woken(Waiter& w, const ktask::Waker& waker) {
  for (;;) {
    WaitQueue* q = w.queue.load(std::memory_order_acquire);
    if (q == nullptr) return true;
    auto g = q->list_.lock();
    if (w.queue.load(std::memory_order_relaxed) != q) continue;
    // Stored under the queue's lock, which `wake` also holds, so a wake either comes first and is
    // seen above or finds this waker.
    w.waker = waker;
    return false;
  }
}

// Wakes from the front and counts only matches: with bitsets 1 and 2 queued, wake(1, 2) passes
// over the first, wakes the second and returns 1.
size_t WaitQueue::wake(size_t n, uint32_t bitset) {
  size_t woken = 0;
  auto g = list_.lock();
  for (Waiter* w = g->front(); w != nullptr && woken < n;) {
    Waiter* next = g->next_of(*w);
    if ((w->bitset & bitset) != 0) {
      g->remove(*w);
      ktask::Waker waker = std::move(w->waker);
      w->woken_from = this;
      // Once this null is visible, `check_woken` returns true without the lock, so the waker and
      // woken_from are dealt with first and w is not touched again.
      w->queue.store(nullptr, std::memory_order_release);
      // The waiter cannot run before the lock is released: waking it here readies it
      // directly.
      std::move(waker).wake();
      ++woken;
    }
    w = next;
  }
  return woken;
}

// Keeps the order and ignores bitsets: moving 2 of [A, B, C] to [X] leaves [C] and [X, A, B].
size_t WaitQueue::requeue(size_t n, WaitQueue& other) {
  if (&other == this) return 0;
  // Taken out under this lock, appended under the other's; never both at once. A waiter
  // in between points at neither list: `leave` and `check_woken` retry until it lands.
  lib::IntrusiveList<Waiter, detail::WaiterTag> moving;
  {
    auto g = list_.lock();
    while (moving.len() < n) {
      Waiter* w = g->pop_front();
      if (w == nullptr) break;
      moving.push_back(*w);
    }
    for (Waiter* w = moving.front(); w != nullptr; w = moving.next_of(*w))
      w->queue.store(&other, std::memory_order_release);
  }
  const size_t moved = moving.len();
  if (moved == 0) return 0;
  auto g = other.list_.lock();
  while (Waiter* w = moving.pop_front()) g->push_back(*w);
  return moved;
}

bool WaitQueue::is_empty() { return list_.lock()->is_empty(); }
size_t WaitQueue::len() { return list_.lock()->len(); }

// ---- Tables ----

FutexGuard::~FutexGuard() {
  if (!inner_) return;  // moved from
  // Two references are the map's and this guard's own. These early tests run without the map lock,
  // so they are repeated under it.
  if (inner_.strong_count() > 2) return;
  if (!inner_->wq.is_empty()) return;
  auto g = table_->map_.lock();
  // Another guard may have been taken meanwhile; only an unused entry goes.
  auto e = g->get(key_);
  if (e.is_some() && lib::Arc<FutexEntry>::ptr_eq(*e, inner_) && inner_.strong_count() == 2 &&
      inner_->wq.is_empty())
    g->remove(key_);
}

lib::Option<FutexGuard> FutexTable::get(const FutexKey& key) {
  const uint64_t k = key.table_key();
  auto g = map_.lock();
  auto e = g->get(k);
  if (e.is_none()) return lib::None;
  return FutexGuard(this, *e, k);
}

lib::Option<FutexGuard> FutexTable::try_get_or_insert(const FutexKey& key) {
  const uint64_t k = key.table_key();
  auto g = map_.lock();
  if (auto e = g->get(k); e.is_some()) return FutexGuard(this, *e, k);
  auto fresh = lib::Arc<FutexEntry>::try_make();
  if (fresh.is_err() || g->try_insert(k, *fresh).is_err()) return lib::None;
  return FutexGuard(this, *fresh, k);
}

FutexGuard FutexTable::get_or_insert(const FutexKey& key) {
  auto g = try_get_or_insert(key);
  if (g.is_none()) lib::alloc_failed();
  return std::move(*g);
}

bool FutexTable::is_empty() { return map_.lock()->is_empty(); }
size_t FutexTable::len() { return map_.lock()->len(); }

lib::Option<lib::Arc<FutexTable>> FutexTables::try_get_or_insert(uintptr_t region) {
  auto g = inner_.lock();
  if (++g->operations >= SWEEP_EVERY) {
    g->operations = 0;
    // A count of 1 is the map's own reference, so no caller holds the table.
    g->map.retain([](const uintptr_t&, lib::Arc<FutexTable>& t) {
      return !(t.strong_count() == 1 && t->is_empty());
    });
  }
  if (auto t = g->map.get(region); t.is_some()) return *t;
  auto fresh = lib::Arc<FutexTable>::try_make();
  if (fresh.is_err() || g->map.try_insert(region, *fresh).is_err()) return lib::None;
  return std::move(*fresh);
}

lib::Arc<FutexTable> FutexTables::get_or_insert(uintptr_t region) {
  auto t = try_get_or_insert(region);
  if (t.is_none()) lib::alloc_failed();
  return std::move(*t);
}

size_t FutexTables::len() { return inner_.lock()->map.len(); }
size_t FutexTables::operations() { return inner_.lock()->operations; }
void FutexTables::set_operations(size_t n) { inner_.lock()->operations = n; }

namespace {
constinit ktypes::Once<FutexTables*> SHARED_FUTEX_TABLES;
}

FutexTables& shared_futex_tables() {
  // The raw pointer is never freed, so the reference stays valid for good.
  return *SHARED_FUTEX_TABLES.call_once([] { return lib::Box<FutexTables>::make().into_raw(); });
}

}  // namespace kcore::futex
