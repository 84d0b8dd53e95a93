// Epoll: readiness pushed, not scanned. Each interest owns one InterestWaker (made once,
// counted by the wakers that copies of it live in); a watched object's poll set wakes it,
// and it puts the interest once on the instance's ready queue. A wait looks only at the
// queue and decides there between level, edge and one-shot reporting.
//
// Every interest also watches ERR and HUP, as Linux does. An instance cannot watch itself
// (InvalidInput); a cycle of instances, or a chain of more than 5 instances watching one
// another, is FilesystemLoop.
#pragma once

#include <atomic>
#include <cstdint>

#include "kapi/file/file_like.h"
#include "kpoll/poll_set.h"
#include "kspin/spin.h"
#include "lib/arc.h"
#include "lib/hash_map.h"
#include "lib/slice.h"
#include "lib/vec.h"
#include "lib/vec_deque.h"

namespace kapi::file::epoll {

inline constexpr uint32_t EPOLLONESHOT = 0x40000000;
inline constexpr uint32_t EPOLLET = 0x80000000;
// The longest chain of instances watching one another.
inline constexpr int MAX_CHAIN = 5;

// struct epoll_event of Linux x86-64.
struct __attribute__((packed)) LinuxEpollEvent {
  uint32_t events;
  uint64_t data;
};
static_assert(sizeof(LinuxEpollEvent) == 12);

struct EntryKey {
  lib::Weak<FileLike> file;
  const FileLike* addr;  // for the hash only; identity is the weak handle's
  int32_t fd;
  bool operator==(const EntryKey& o) const { return fd == o.fd && file.ptr_eq(o.file); }
  size_t hash() const {
    return lib::hash_mix(uint64_t(reinterpret_cast<uintptr_t>(addr)) * 31 + uint32_t(fd));
  }
};

struct EpollEvent {
  uint64_t user_data;
  kpoll::IoEvents events;
};

struct TriggerMode {
  enum class Kind : uint8_t { Level, Edge, OneShot };
  Kind kind = Kind::Level;
  bool fired = false;
  static TriggerMode from_flags(uint32_t flags) {
    if (flags & EPOLLONESHOT) return {Kind::OneShot, false};
    if (flags & EPOLLET) return {Kind::Edge, false};
    return {Kind::Level, false};
  }
};

class EpollInner;
class EpollInterest;

// The waker of one interest: weak handles of the instance and the interest, so it keeps
// neither alive. Counted by hand, since a Waker is two words.
class InterestWaker {
 public:
  InterestWaker(lib::Weak<EpollInner> epoll, lib::Weak<EpollInterest> interest)
      : epoll_(std::move(epoll)), interest_(std::move(interest)) {}
  static InterestWaker* create(lib::Weak<EpollInner> epoll, lib::Weak<EpollInterest> interest);
  // A Waker over one more count.
  ktask::Waker waker();
  void wake();
  void acquire() { refs_.fetch_add(1, std::memory_order_relaxed); }
  void release();

 private:
  lib::Weak<EpollInner> epoll_;
  lib::Weak<EpollInterest> interest_;
  std::atomic<size_t> refs_{1};
};

class EpollInterest {
 public:
  // Counted among the watches while it lives.
  EpollInterest(EntryKey key, EpollEvent event, TriggerMode mode);
  ~EpollInterest();
  EntryKey key;
  EpollEvent event;
  kspin::SpinLock<kspin::NoPreempt, TriggerMode> mode;
  std::atomic<bool> in_ready_queue{false};
  // The wait that re-queued this level-triggered interest (stops that wait's loop there).
  std::atomic<uint64_t> requeued_round{0};
  InterestWaker* waker = nullptr;
};
using InterestRef = lib::Arc<EpollInterest>;

// The watches of all instances (Linux's max_user_watches, for the one user): an add past
// the limit is StorageFull (ENOSPC). The limit is Linux's rule, 4 % of RAM over 200 bytes
// a watch (429,496 in 2 GiB); a watch here takes about twice that (WATCH_BYTES).
size_t max_user_watches();
size_t watches();
// A watch's kernel memory: its record, waker, map entry and queue slot.
inline constexpr size_t WATCH_BYTES = sizeof(EpollInterest) + sizeof(InterestWaker) + 96;

class EpollInner {
 public:
  // Queue pushes may come from poll sets woken in interrupt handlers; the queue's capacity
  // is kept at the number of interests, so a push never allocates.
  kspin::SpinLock<kspin::NoPreemptIrqSave, lib::VecDeque<lib::Weak<EpollInterest>>> ready_queue;
  kspin::SpinLock<kspin::NoPreempt, lib::HashMap<EntryKey, InterestRef>> interests;
  kpoll::PollSet poll_ready;
  std::atomic<uint64_t> round{0};
  // The instances watching this one (one entry per interest), for the nesting check.
  kspin::SpinLock<kspin::NoPreempt, lib::Vec<lib::Weak<EpollInner>>> watchers;
};

class Epoll final : public FileLike {
 public:
  static constexpr FileKind KIND = FileKind::Epoll;

  explicit Epoll(lib::Arc<EpollInner> inner) : inner_(std::move(inner)) {}
  static KResult<lib::Arc<Epoll>> new_();

  // `events` is the interest mask (IoEvents bits), `flags` EPOLLET/EPOLLONESHOT.
  KResult<void> add(int32_t fd, uint64_t user_data, kpoll::IoEvents events, uint32_t flags);
  KResult<void> modify(int32_t fd, uint64_t user_data, kpoll::IoEvents events, uint32_t flags);
  KResult<void> remove(int32_t fd);
  // The system call's name for remove.
  KResult<void> delete_(int32_t fd) { return remove(fd); }
  // Fills `out` from the ready queue; WouldBlock when nothing is ready. A wait that fills
  // several slices in turn passes the same `round` (0 on the first call, which sets it), so
  // no level-triggered interest is reported twice by one wait.
  KResult<size_t> poll_events(lib::Slice<LinuxEpollEvent> out);
  KResult<size_t> poll_events(lib::Slice<LinuxEpollEvent> out, uint64_t& round);

  FileKind kind() const override { return KIND; }
  kpoll::IoEvents poll() override;
  void register_waker(ktask::Context& cx, kpoll::IoEvents events) override;
  KResult<lib::String> path() override;
  size_t kernel_bytes() override;

  const lib::Arc<EpollInner>& inner() const { return inner_; }

 private:
  KResult<InterestRef> make_interest(int32_t fd, uint64_t user_data, kpoll::IoEvents events,
                                     uint32_t flags, FileLikeRef& file);
  KResult<void> check_nesting(const FileLikeRef& file);
  void arm(const InterestRef& interest, bool check);
  void drop_queued(const InterestRef& interest);
  void forget_watcher(const FileLikeRef& file);

  lib::Arc<EpollInner> inner_;
};

}  // namespace kapi::file::epoll
