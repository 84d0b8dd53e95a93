#include "kapi/file/locks.h"

#include "kapi/file/wait.h"
#include "ksync/mutex.h"

namespace kapi::file::locks {

using kerrno::KError;
using kerrno::KErrorKind;

namespace {

constexpr int32_t kEDEADLK = 35;
// Links of a chain of POSIX waiters followed before giving up (as Linux).
constexpr int kMaxDeadlockSteps = 10;

// A task sleeping for a POSIX or OFD range: the owner and request, on its stack, linked
// while it waits, for the deadlock search.
struct Waiter {
  const Record* req;
  FileLocks* file;
  Waiter* next;
};

// The one mutex of every lock list and of the waiter chain.
[[clang::no_destroy]] constinit ksync::RawMutex LOCKS_MU;
constinit Waiter* WAITERS KSPIN_GUARDED_BY(LOCKS_MU) = nullptr;
constinit std::atomic<size_t> POSIX_RECORDS{0};

struct Held {
  Held() KSPIN_ACQUIRE(LOCKS_MU) { LOCKS_MU.lock(); }
  ~Held() KSPIN_RELEASE(LOCKS_MU) { LOCKS_MU.unlock(); }
};

// Keeps the count of POSIX records across a change of one list.
size_t posix_in(const LockList& l) {
  size_t n = 0;
  for (const Record& r : l.records()) n += r.posix ? 1 : 0;
  return n;
}
void recount(size_t before, size_t after) {
  if (after > before) POSIX_RECORDS.fetch_add(after - before, std::memory_order_relaxed);
  if (before > after) POSIX_RECORDS.fetch_sub(before - after, std::memory_order_relaxed);
}

// Whether the POSIX owner of `req`, by waiting for `blocker`, would close a cycle: the
// chain of owners each waiting for a lock of the next leads back to it.
bool would_deadlock(const Record& req, const Record& blocker) KSPIN_REQUIRES(LOCKS_MU) {
  Record cur = blocker;
  for (int step = 0; step < kMaxDeadlockSteps; ++step) {
    if (!cur.posix) return false;
    if (cur.owner == req.owner && req.posix) return true;
    const Waiter* w = WAITERS;
    while (w != nullptr && !(w->req->posix && w->req->owner == cur.owner)) w = w->next;
    if (w == nullptr) return false;
    auto next = w->file->ranges.first_conflict(*w->req);
    if (next.is_none()) return false;
    cur = *next;
  }
  return false;
}

struct LockSlot {
  lib::Arc<FileLocks> locks;
};

}  // namespace

// ---- LockList ----

lib::Option<const Record&> LockList::first_conflict(const Record& req) const {
  // The lowest conflicting range, as Linux's list ordered by start reports it.
  const Record* found = nullptr;
  for (const Record& r : records_)
    if (r.conflicts(req) && (found == nullptr || r.start < found->start)) found = &r;
  if (found == nullptr) return lib::None;
  return *found;
}

KResult<void> LockList::apply(const Record& req) {
  // At most one lock is split in two and the request is added: two more records at most.
  if (records_.try_reserve(2).is_err()) return lib::Err(KErrorKind::NoMemory);
  Record add = req;
  for (size_t i = 0; i < records_.size();) {
    const Record r = records_[i];
    if (!r.same_owner(req)) {
      ++i;
      continue;
    }
    const bool adjacent = (r.last != TO_END && r.last + 1 == add.start) ||
                          (add.last != TO_END && add.last + 1 == r.start);
    if (req.type != UNLCK && r.type == req.type && (r.overlaps(add) || adjacent)) {
      // Merged into the request.
      if (r.start < add.start) add.start = r.start;
      if (r.last > add.last) add.last = r.last;
      (void)records_.swap_remove(i);
      continue;
    }
    if (!r.overlaps(req)) {
      ++i;
      continue;
    }
    (void)records_.swap_remove(i);
    // The parts outside the request keep their type (never merged: they differ from it).
    if (r.start < req.start) {
      Record left = r;
      left.last = req.start - 1;
      (void)records_.try_push(left);
    }
    if (r.last > req.last) {
      Record right = r;
      right.start = req.last + 1;
      (void)records_.try_push(right);
    }
  }
  if (req.type != UNLCK) (void)records_.try_push(add);
  return lib::Ok();
}

// ---- FileLocks ----

void FileLocks::register_waker(ktask::Context& cx, kpoll::IoEvents) {
  waiters.register_waker(cx.waker());
}

KResult<lib::Arc<FileLocks>> locks_of(const fs_ng_vfs::Location& l) {
  auto data = l.user_data();
  if (auto slot = data->get<LockSlot>()) return (*slot)->locks;
  auto made = lib::Arc<FileLocks>::try_make();
  if (made.is_err()) return lib::Err(KErrorKind::NoMemory);
  lib::Arc<FileLocks> f = std::move(*made);
  TRY(data->set(LockSlot{f}));
  return f;
}

lib::Option<lib::Arc<FileLocks>> existing_locks_of(const fs_ng_vfs::Location& l) {
  auto data = l.user_data();
  if (auto slot = data->get<LockSlot>()) return (*slot)->locks;
  return lib::None;
}

// ---- the calls ----

KResult<void> set_range(FileLocks& f, const Record& req, bool wait) {
  auto attempt = [&]() -> KResult<size_t> {
    Held h;
    if (req.type != UNLCK) {
      if (auto c = f.ranges.first_conflict(req); c.is_some()) {
        if (wait && would_deadlock(req, *c)) return lib::Err(KError(linux_sysno::Errno(kEDEADLK)));
        return lib::Err(KErrorKind::WouldBlock);
      }
    }
    const size_t before = posix_in(f.ranges);
    TRY(f.ranges.apply(req));
    recount(before, posix_in(f.ranges));
    // A release or a change of type may let a waiter in.
    f.waiters.wake();
    return size_t(0);
  };
  if (!wait) {
    TRY(attempt());
    return lib::Ok();
  }
  Waiter me{&req, &f, nullptr};
  {
    Held h;
    me.next = WAITERS;
    WAITERS = &me;
  }
  auto r = block_io(f, kpoll::IoEvents::IN, false, attempt);
  {
    Held h;
    Waiter** p = &WAITERS;
    while (*p != &me) p = &(*p)->next;
    *p = me.next;
  }
  TRY(std::move(r));
  return lib::Ok();
}

lib::Option<Record> test_range(FileLocks& f, const Record& req) {
  Held h;
  auto c = f.ranges.first_conflict(req);
  if (c.is_none()) return lib::None;
  return Record(*c);
}

KResult<void> set_flock(FileLocks& f, uintptr_t owner, int16_t type, bool wait) {
  Record req;
  req.owner = owner;
  req.posix = false;
  req.type = type;
  req.pid = -1;
  bool first = true;
  auto attempt = [&]() -> KResult<size_t> {
    Held h;
    if (first) {
      first = false;
      // The description's lock of another type goes before the new one is sought.
      bool same = false;
      const size_t gone = f.flocks.remove_if([&](const Record& r) {
        if (r.owner != owner) return false;
        if (r.type == type) {
          same = true;
          return false;
        }
        return true;
      });
      if (gone != 0) f.waiters.wake();
      if (same || type == UNLCK) return size_t(0);
    }
    if (f.flocks.first_conflict(req).is_some()) return lib::Err(KErrorKind::WouldBlock);
    if (f.flocks.apply(req).is_err()) return lib::Err(KErrorKind::NoMemory);
    return size_t(0);
  };
  if (wait)
    TRY(block_io(f, kpoll::IoEvents::IN, false, attempt));
  else
    TRY(attempt());
  return lib::Ok();
}

void release_posix(const fs_ng_vfs::Location& l, uintptr_t table) {
  auto f = existing_locks_of(l);
  if (f.is_none()) return;
  Held h;
  const size_t n =
      (*f)->ranges.remove_if([&](const Record& r) { return r.posix && r.owner == table; });
  if (n == 0) return;
  POSIX_RECORDS.fetch_sub(n, std::memory_order_relaxed);
  (*f)->waiters.wake();
}

void release_description(const fs_ng_vfs::Location& l, uintptr_t desc) {
  auto f = existing_locks_of(l);
  if (f.is_none()) return;
  Held h;
  size_t n = (*f)->ranges.remove_if([&](const Record& r) { return !r.posix && r.owner == desc; });
  n += (*f)->flocks.remove_if([&](const Record& r) { return r.owner == desc; });
  if (n != 0) (*f)->waiters.wake();
}

bool any_posix_locks() { return POSIX_RECORDS.load(std::memory_order_relaxed) != 0; }

}  // namespace kapi::file::locks
