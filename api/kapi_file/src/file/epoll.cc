/*
 * Turns the readiness of watched files into events through a queue of weak references to
 * interests. Adding or modifying a descriptor builds an interest with its own waker, stores it in
 * the instance's map and arms it on the file. A wake-up puts it on ready_queue and wakes the
 * pollers; poll_events pops it, polls the file again and either reports it or arms it anew. The
 * in_ready_queue flag keeps an interest from being queued twice, so it has to be cleared before
 * each re-arming. Map, queue and mode have separate locks, taken one at a time.
 */
#include "kapi/file/epoll.h"

#include <new>

#include "kalloc/kalloc.h"
#include "kapi/file/fd_table.h"
#include "klogger/klogger.h"
#include "lib/vec.h"

namespace kapi::file::epoll {

using kerrno::KErrorKind;
using kpoll::IoEvents;

namespace {

// A clone is the same pointer with one more reference; the vtable's wake and drop each give one
// back, while wake_by_ref leaves the count alone.
const void* waker_clone(const void* d) {
  static_cast<InterestWaker*>(const_cast<void*>(d))->acquire();
  return d;
}
void waker_wake(const void* d) {
  auto* w = static_cast<InterestWaker*>(const_cast<void*>(d));
  w->wake();
  w->release();
}
void waker_wake_by_ref(const void* d) { static_cast<InterestWaker*>(const_cast<void*>(d))->wake(); }
void waker_drop(const void* d) { static_cast<InterestWaker*>(const_cast<void*>(d))->release(); }
constexpr ktask::RawWakerVTable INTEREST_VTABLE{&waker_clone, &waker_wake, &waker_wake_by_ref,
                                                &waker_drop};

constinit std::atomic<size_t> WATCHES{0};
// The limit of a machine too small for the rule (and of host tests, whose heap has no pages).
constexpr size_t MIN_WATCHES = 1024;

// Levels of instances at and below `top` (1 when it watches no instance), or -1 when
// `self` is among them or the chain passes `budget` levels.
int levels_below(const lib::Arc<EpollInner>& top, const EpollInner* self, int budget) {
  if (budget <= 0) return -1;
  // Strong references are collected under the lock and the recursion runs after it is released, so
  // a child's map is not locked while the parent's is held. A failed reservation also yields -1.
  lib::Vec<FileLikeRef> watched;
  {
    auto m = top->interests.lock();
    if (watched.try_reserve(m->len()).is_err()) return -1;
    for (auto&& [key, interest] : *m) {
      auto f = key.file.upgrade();
      if (f.is_some() && (*f)->kind() == FileKind::Epoll) watched.push(std::move(*f));
    }
  }
  int deepest = 0;
  for (auto& f : watched) {
    const lib::Arc<EpollInner>& child = (*downcast<Epoll>(f))->inner();
    if (child.get() == self) return -1;
    const int below = levels_below(child, self, budget - 1);
    if (below < 0) return -1;
    if (below > deepest) deepest = below;
  }
  return deepest + 1;
}

// Levels of instances watching `bottom` (0 when none does), or -1 past `budget` levels.
int levels_above(const lib::Arc<EpollInner>& bottom, int budget) {
  if (budget < 0) return -1;
  lib::Vec<lib::Arc<EpollInner>> up;
  {
    auto w = bottom->watchers.lock();
    if (up.try_reserve(w->len()).is_err()) return -1;
    for (auto& weak : *w) {
      auto s = weak.upgrade();
      if (s.is_some()) up.push(std::move(*s));
    }
  }
  int highest = 0;
  for (auto& parent : up) {
    const int above = levels_above(parent, budget - 1);
    if (above < 0) return -1;
    if (above + 1 > highest) highest = above + 1;
  }
  return highest;
}

}  // namespace

InterestWaker* InterestWaker::create(lib::Weak<EpollInner> epoll,
                                     lib::Weak<EpollInterest> interest) {
  return new (std::nothrow) InterestWaker(std::move(epoll), std::move(interest));
}

ktask::Waker InterestWaker::waker() {
  acquire();
  return ktask::Waker::from_raw(this, &INTEREST_VTABLE);
}

void InterestWaker::release() {
  if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
}

// Both references are weak, so a waker that a file still keeps after the interest was destroyed or
// the instance went away does nothing.
void InterestWaker::wake() {
  auto ep = epoll_.upgrade();
  if (ep.is_none()) return;
  auto interest = interest_.upgrade();
  if (interest.is_none()) return;
  // The exchange lets just one of several concurrent wake-ups queue the interest; the others find
  // the flag set and leave.
  if ((*interest)->in_ready_queue.exchange(true, std::memory_order_acq_rel)) return;
  bool queued;
  {
    auto q = (*ep)->ready_queue.lock();
    queued = q->try_push_back(interest_).is_ok();
  }
  // Without the reset the interest would count as queued for good and later wake-ups would be
  // dropped.
  if (!queued) {
    (*interest)->in_ready_queue.store(false, std::memory_order_release);
    return;
  }
  KLOG_TRACE("kapi::file::epoll", "Epoll: fd={} added to ready queue, events={} wake up poller",
             (*interest)->key.fd, (*interest)->event.events);
  (*ep)->poll_ready.wake();
}

EpollInterest::EpollInterest(EntryKey key, EpollEvent event, TriggerMode mode)
    : key(std::move(key)), event(event), mode(mode) {
  // Counted from construction and given back by the destructor, so an add that fails later
  // restores the total by itself.
  WATCHES.fetch_add(1, std::memory_order_relaxed);
}

EpollInterest::~EpollInterest() {
  if (waker != nullptr) waker->release();
  WATCHES.fetch_sub(1, std::memory_order_relaxed);
}

size_t max_user_watches() {
  // One GiB of pages gives 1073741824 / 25 / 200 = 214748 watches; under 5120000 bytes the floor
  // of 1024 applies.
  const size_t n = kalloc::global_allocator().total_pages() * kalloc::PAGE_SIZE / 25 / 200;
  return n > MIN_WATCHES ? n : MIN_WATCHES;
}

size_t watches() { return WATCHES.load(std::memory_order_relaxed); }

size_t Epoll::kernel_bytes() {
  auto m = inner_->interests.try_lock();
  return m.is_some() ? (*m)->len() * WATCH_BYTES : 0;
}

KResult<lib::Arc<Epoll>> Epoll::new_() {
  auto inner = lib::Arc<EpollInner>::try_make();
  if (inner.is_err()) return lib::Err(KErrorKind::NoMemory);
  auto e = lib::Arc<Epoll>::try_make(std::move(inner).unwrap());
  if (e.is_err()) return lib::Err(KErrorKind::NoMemory);
  return std::move(e).unwrap();
}

KResult<InterestRef> Epoll::make_interest(int32_t fd, uint64_t user_data, IoEvents events,
                                          uint32_t flags, FileLikeRef& file) {
  EntryKey key{file.downgrade(), file.get(), fd};
  // ERR and HUP are always of interest.
  EpollEvent ev{user_data, events | IoEvents::ALWAYS_POLL};
  auto made = lib::Arc<EpollInterest>::try_make(std::move(key), ev, TriggerMode::from_flags(flags));
  if (made.is_err()) return lib::Err(KErrorKind::NoMemory);
  InterestRef interest = std::move(made).unwrap();
  // Made after the interest because it needs a reference to it. That one is weak, since the
  // interest owns the waker and a strong one would keep both alive for good.
  interest->waker = InterestWaker::create(inner_.downgrade(), interest.downgrade());
  if (interest->waker == nullptr) return lib::Err(KErrorKind::NoMemory);
  return interest;
}

KResult<void> Epoll::check_nesting(const FileLikeRef& file) {
  auto other = downcast<Epoll>(file);
  if (other.is_none()) return lib::Ok();
  const lib::Arc<EpollInner>& target = (*other)->inner();
  if (target.get() == inner_.get()) return lib::Err(KErrorKind::InvalidInput);
  const int below = levels_below(target, inner_.get(), MAX_CHAIN - 1);
  if (below < 0) return lib::Err(KErrorKind::FilesystemLoop);
  // The chain is the watchers above, this instance and the levels below. One watcher above and a
  // target that watches no instance give 1 + 1 + 1 = 3 levels to hold against MAX_CHAIN.
  const int above = levels_above(inner_, MAX_CHAIN - 1 - below);
  if (above < 0 || above + 1 + below > MAX_CHAIN) return lib::Err(KErrorKind::FilesystemLoop);
  return lib::Ok();
}

// Registers the interest's waker with its file. With check set, readiness that is already there
// queues the interest at once; poll_events passes false after consuming one, so an edge-triggered
// interest waits for a new wake-up.
void Epoll::arm(const InterestRef& interest, bool check) {
  auto file = interest->key.file.upgrade();
  if (file.is_none()) return;
  {
    auto m = interest->mode.lock();
    // A fired one-shot stays unregistered and silent until modify replaces it with a fresh
    // interest.
    if (m->kind == TriggerMode::Kind::OneShot && m->fired) return;
  }
  const IoEvents events = interest->event.events;
  ktask::Waker w = interest->waker->waker();
  if (check && !((*file)->poll() & events).is_empty()) {
    w.wake_by_ref();
    return;
  }
  ktask::Context cx(w);
  (*file)->register_waker(cx, events);
  // The file may have become ready between the first poll and the registration, when no waker was
  // in place; the second poll catches that.
  if (check && !((*file)->poll() & events).is_empty()) w.wake_by_ref();
}

void Epoll::drop_queued(const InterestRef& interest) {
  const lib::Weak<EpollInterest> gone = interest.downgrade();
  auto q = inner_->ready_queue.lock();
  // Matches by identity, since a replacement from modify shares the key. Stale entries would take
  // up room reserved for members and make poll report IN for nothing.
  q->retain([&](lib::Weak<EpollInterest>& w) { return !w.ptr_eq(gone); });
}

void Epoll::forget_watcher(const FileLikeRef& file) {
  auto child = downcast<Epoll>(file);
  if (child.is_none()) return;
  const lib::Weak<EpollInner> me = inner_.downgrade();
  auto w = (*child)->inner()->watchers.lock();
  // Removes one entry only: each add pushed its own, so an instance watched through two
  // descriptors keeps the other.
  for (size_t i = 0; i < w->len(); ++i) {
    if ((*w)[i].ptr_eq(me)) {
      (void)w->swap_remove(i);
      return;
    }
  }
}

KResult<void> Epoll::add(int32_t fd, uint64_t user_data, IoEvents events, uint32_t flags) {
  FileLikeRef file = TRY(get_file_like(fd));
  TRY(check_nesting(file));
  if (watches() >= max_user_watches()) return lib::Err(KErrorKind::StorageFull);
  InterestRef interest = TRY(make_interest(fd, user_data, events, flags, file));
  size_t members;
  {
    auto m = inner_->interests.lock();
    if (m->contains_key(interest->key)) return lib::Err(KErrorKind::AlreadyExists);
    if (m->try_insert(interest->key, interest).is_err()) return lib::Err(KErrorKind::NoMemory);
    members = m->len();
  }
  // Room on the queue for every member (each is queued at most once), so a wake-up never
  // allocates; and the watched instance learns who watches it, for the nesting check. The
  // interest is not armed yet, so nothing queues it before this is done.
  bool ready = false;
  {
    auto q = inner_->ready_queue.lock();
    ready = q->capacity() >= members || q->try_reserve_exact(members - q->len()).is_ok();
  }
  if (auto child = downcast<Epoll>(file); ready && child.is_some()) {
    auto w = (*child)->inner()->watchers.lock();
    w->retain([](lib::Weak<EpollInner>& e) { return e.strong_count() > 0; });
    ready = w->try_push(inner_.downgrade()).is_ok();
  }
  if (!ready) {
    lib::Option<InterestRef> undone;
    {
      auto m = inner_->interests.lock();
      undone = m->remove(interest->key);
    }
    return lib::Err(KErrorKind::NoMemory);
  }
  KLOG_TRACE("kapi::file::epoll", "Epoll add fd: {} interest {} ", fd, events);
  arm(interest, true);
  return lib::Ok();
}

KResult<void> Epoll::modify(int32_t fd, uint64_t user_data, IoEvents events, uint32_t flags) {
  FileLikeRef file = TRY(get_file_like(fd));
  // The steps that can fail come before the swap, so on an error the old interest stays in place.
  InterestRef interest = TRY(make_interest(fd, user_data, events, flags, file));
  lib::Option<InterestRef> old;
  {
    auto m = inner_->interests.lock();
    auto slot = m->get(interest->key);
    if (slot.is_none()) return lib::Err(KErrorKind::NotFound);
    old = std::move(*slot);
    *slot = interest;
  }
  drop_queued(*old);
  KLOG_TRACE("kapi::file::epoll", "Epoll: modify fd={}, events={}", fd, events);
  arm(interest, true);
  return lib::Ok();
}

KResult<void> Epoll::remove(int32_t fd) {
  FileLikeRef file = TRY(get_file_like(fd));
  EntryKey key{file.downgrade(), file.get(), fd};
  lib::Option<InterestRef> old;
  {
    auto m = inner_->interests.lock();
    old = m->remove(key);
  }
  if (old.is_none()) return lib::Err(KErrorKind::NotFound);
  // The file may still hold the old waker. Its weak references fail to upgrade once the interest
  // is destroyed, so it needs no unregistering.
  drop_queued(*old);
  forget_watcher(file);
  KLOG_TRACE("kapi::file::epoll", "Epoll: delete fd={}", fd);
  return lib::Ok();
}

KResult<size_t> Epoll::poll_events(lib::Slice<LinuxEpollEvent> out) {
  uint64_t round = 0;
  return poll_events(out, round);
}

KResult<size_t> Epoll::poll_events(lib::Slice<LinuxEpollEvent> out, uint64_t& round) {
  KLOG_TRACE("kapi::file::epoll", "Epoll: poll_events called, out.len()={}", out.size());
  // A round of 0 asks for a new number, which the caller gets back through the reference; passing
  // it again lets a later call of the same wait recognise interests already reported.
  if (round == 0) round = inner_->round.fetch_add(1, std::memory_order_relaxed) + 1;
  size_t count = 0;
  while (count < out.size()) {
    lib::Option<lib::Weak<EpollInterest>> entry;
    {
      auto q = inner_->ready_queue.lock();
      entry = q->pop_front();
    }
    if (entry.is_none()) break;
    auto found = entry->upgrade();
    if (found.is_none()) continue;  // deleted or replaced
    InterestRef interest = std::move(*found);
    // With level-triggered A and B ready and four slots, both are reported and requeued; A then
    // comes up again with this round's number, goes back to the front and ends the loop with a
    // count of 2.
    if (interest->requeued_round.load(std::memory_order_relaxed) == round) {
      // Back round to an interest this wait reported already.
      auto q = inner_->ready_queue.lock();
      (void)q->try_push_front(std::move(*entry));
      break;
    }
    auto file = interest->key.file.upgrade();
    if (file.is_none()) {
      lib::Option<InterestRef> gone;
      {
        auto m = inner_->interests.lock();
        auto slot = m->get(interest->key);
        // The map may hold a replacement under the same key by now, so the entry goes only if it
        // is this very interest.
        if (slot.is_some() && slot->get() == interest.get()) gone = m->remove(interest->key);
      }
      interest->in_ready_queue.store(false, std::memory_order_release);
      continue;
    }
    KLOG_TRACE("kapi::file::epoll", "Epoll: consuming ready interest for fd={}, events={}",
               interest->key.fd, interest->event.events);
    // A wake-up is just a hint: another reader may have taken the data since, so the file is asked
    // again.
    const IoEvents ready = (*file)->poll() & interest->event.events;
    bool notify = false;
    // Set only when ready is non-empty; it is read below only if notify is true, which implies
    // that.
    TriggerMode::Kind kind;
    if (!ready.is_empty()) {
      auto m = interest->mode.lock();
      kind = m->kind;
      if (m->kind != TriggerMode::Kind::OneShot) {
        notify = true;
      } else if (!m->fired) {
        m->fired = true;
        notify = true;
      }
    }
    if (!ready.is_empty())
      KLOG_TRACE("kapi::file::epoll", "consume fd: {} matches {} should notify: {} ",
                 interest->key.fd, ready, notify);
    if (!notify) {
      // Cleared before arming: a wake-up from the new registration that still found the flag set
      // would be dropped and the event lost.
      interest->in_ready_queue.store(false, std::memory_order_release);
      arm(interest, false);
      continue;
    }
    out[count++] = LinuxEpollEvent{ready.bits(), interest->event.user_data};
    // A level-triggered interest goes to the back with its flag still set and is not armed; a
    // later wait polls it again and arms it once the file is no longer ready.
    if (kind == TriggerMode::Kind::Level) {
      interest->requeued_round.store(round, std::memory_order_relaxed);
      auto q = inner_->ready_queue.lock();
      (void)q->try_push_back(std::move(*entry));
    } else {
      interest->in_ready_queue.store(false, std::memory_order_release);
      arm(interest, false);
    }
  }
  if (count == 0) return lib::Err(KErrorKind::WouldBlock);
  return count;
}

IoEvents Epoll::poll() {
  auto q = inner_->ready_queue.lock();
  // A queued interest may turn out not to be ready, so IN can be followed by WouldBlock from
  // poll_events.
  return q->is_empty() ? IoEvents() : IoEvents::IN;
}

void Epoll::register_waker(ktask::Context& cx, IoEvents events) {
  if (events.contains(IoEvents::IN)) inner_->poll_ready.register_waker(cx.waker());
}

KResult<lib::String> Epoll::path() {
  auto s = lib::String::try_from("anon_inode:[eventpoll]");
  if (s.is_err()) return lib::Err(KErrorKind::NoMemory);
  return std::move(s).unwrap();
}

}  // namespace kapi::file::epoll
