// poll, select and epoll. Each wait collects its file objects once, then loops: a readiness
// pass over every entry; if nothing is ready, the task's waker is registered on every
// entry and a second pass decides whether to sleep. A signal ends the wait (EINTR, or a
// restart the dispatcher decides), the deadline is looked at only after the pass, so a zero
// time-out still reports what is ready. Results are gathered in kernel memory and written
// once at the end.
#include "kapi/file/epoll.h"
#include "kapi/file/fd_table.h"
#include "kapi/file/file.h"
#include "kapi/signal.h"
#include "kapi/syscall/fs_records.h"
#include "kapi/syscall/handlers.h"
#include "kapi/time.h"
#include "kapi/user_buf.h"
#include "kcore/task.h"
#include "kplat/kplat.h"
#include "ktask/api.h"
#include "ktask/future.h"
#include "ktask/interruptible.h"
#include "ktask/timeout.h"
#include "lib/small_vec.h"

namespace kapi::syscall {

using kapi::file::FileLikeRef;
using kapi::file::epoll::Epoll;
using kapi::file::epoll::LinuxEpollEvent;
using kerrno::KErrorKind;
using kerrno::KResult;
using kplat::Duration;
using kpoll::IoEvents;

namespace {

// Rebuilds the checked TimeValue as the platform's Duration, field by field, so seconds and
// nanoseconds pass through unscaled.
Duration dur(kapi::time::TimeValue v) { return Duration{v.secs, v.nanos}; }

// Linux's select classes: a descriptor is readable on input, end of file or error,
// writable on room or error, and exceptional on priority data.
constexpr uint32_t SEL_IN = 0x1 | 0x40 | 0x80 | 0x10 | 0x8;
// Hang-up (0x10) is in SEL_IN but not here: a peer that has closed makes a descriptor readable,
// since a read returns at once, without making it writable.
constexpr uint32_t SEL_OUT = 0x4 | 0x100 | 0x200 | 0x8;
constexpr uint32_t SEL_EX = 0x2;

// One watched descriptor. The entry owns a reference to the file object, so the waits go on using
// that object even if another thread closes or reuses the descriptor number meanwhile.
struct PollEntry {
  FileLikeRef file;
  // Handed to the file as the wake-up interest. do_poll also filters its answer with it, while
  // do_select tests its own sets again instead.
  uint32_t events;  // what the entry is registered for
  uint32_t slot;    // poll: the record's index; select: the descriptor
};
using Entries = lib::SmallVec<PollEntry, 16>;

// Runs `pass` (giving KResult<int64_t>, a count of ready results) until it counts some,
// a signal comes or the time-out passes (0).
template <class Pass>
Outcome wait_ready(const Entries& entries, lib::Option<Duration> timeout, Pass& pass) {
  // Filled on the first run of the closure and kept across later runs, so the current task is
  // looked up once per wait.
  lib::Option<ktask::CurrentTask::Handle> task;
  auto fut = ktask::poll_fn([&](ktask::Context& cx) -> ktask::Poll<Outcome> {
    if (task.is_none()) task = ktask::CurrentTask::current();
    // Tested before the pass, so an interrupt taken here ends the wait even if a descriptor is
    // ready at the same moment.
    if (ktask::detail::take_interrupt(*task, cx))
      return ktask::Ready(Outcome(lib::Err(KErrorKind::Interrupted)));
    Outcome n = pass();
    // An error from the pass ends the wait just as a count above zero does; a count of 0 goes on
    // to registration.
    if (n.is_err() || *n > 0) return ktask::Ready(std::move(n));
    for (const PollEntry& e : entries)
      e.file->register_waker(cx, IoEvents::from_bits_retain(e.events));
    // Closes the gap between the first pass and the registration. A file that became ready in
    // between had no waker to call, so without this second look the task could sleep through that
    // event.
    n = pass();
    if (n.is_err() || *n > 0) return ktask::Ready(std::move(n));
    return ktask::Pending;
  });
  auto r = ktask::block_on(ktask::timeout(timeout, std::move(fut)));
  // Here the error is the deadline's own; an interrupt arrives inside the successful value. A
  // time-out is therefore reported as a count of 0.
  if (r.is_err()) return 0;
  return std::move(r).unwrap();
}

// The callers pass values of zero or more, as a negative one would turn into a huge unsigned
// number. 1500 ms gives 1,500,000,000 ns, and the 64-bit product holds the largest int32_t.
Duration from_millis(int32_t ms) { return Duration::from_nanos(uint64_t(ms) * 1000000); }

// The time left of `total` after the wait that began at `start`.
Duration time_left(Duration total, Duration start) {
  // The comparison below comes before the subtraction so that an overrun gives 0 and does not
  // wrap. With a total of 5 s, 2 s spent leaves 3 s, and 6 s spent leaves 0.
  const uint64_t spent = kplat::timer::wall().as_nanos() - start.as_nanos();
  const uint64_t t = total.as_nanos();
  return Duration::from_nanos(spent >= t ? 0 : t - spent);
}

// Keeps three cases apart: a null address gives an empty option (no time limit), an unreadable or
// invalid record gives an error, and a zero time gives a limit that has already passed.
KResult<lib::Option<Duration>> read_timespec(uint64_t addr) {
  if (addr == 0) return lib::Option<Duration>();
  auto ts = TRY(kapi::mm::UserConstPtr<kapi::time::Timespec>(addr).get_as_ref());
  return lib::Option<Duration>(dur(TRY(kapi::time::try_into_time_value(ts))));
}

// The time not slept goes back to the caller's record, as Linux does; a record that cannot
// be written is left alone (the call itself succeeded).
void put_timespec_left(uint64_t addr, lib::Option<Duration> total, Duration start) {
  // With no record or no limit there is nothing to count down, so the caller's memory is not
  // touched.
  if (addr == 0 || total.is_none()) return;
  const Duration left = time_left(*total, start);
  (void)kapi::mm::UserPtr<kapi::time::Timespec>(addr).write(
      kapi::time::Timespec{int64_t(left.secs), int64_t(left.nanos)});
}

// Reads the mask as one 64-bit word. The length the caller states is not seen here, so the system
// calls check it themselves.
KResult<lib::Option<ksignal::SignalSet>> read_sigmask(uint64_t addr) {
  if (addr == 0) return lib::Option<ksignal::SignalSet>();
  const uint64_t bits = TRY(kapi::mm::UserConstPtr<uint64_t>(addr).get_as_ref());
  return lib::Option<ksignal::SignalSet>(ksignal::SignalSet(bits));
}

// Gives the soft limit (`current`), read afresh on each call, so a change made by setrlimit counts
// from the next poll on.
uint64_t nofile_limit() {
  kcore::task::Thread& t = kcore::task::as_thread(ktask::current());
  auto r = t.proc_data()->rlim().read();
  return (*r)[kcore::task::RLIMIT_NOFILE].current;
}

// ---- poll ----

Outcome do_poll(uint64_t fds, uint64_t nfds, lib::Option<Duration> timeout,
                lib::Option<ksignal::SignalSet> mask) {
  // Must come before the loop below: it bounds how many records are allocated, keeps the byte
  // count from overflowing and lets the later loops count in 32 bits.
  if (nfds > nofile_limit() || nfds > kapi::file::FD_MAX) return lib::Err(KErrorKind::InvalidInput);
  lib::SmallVec<fsrec::LinuxPollFd, 32> recs;
  for (uint64_t i = 0; i < nfds; ++i)
    if (recs.try_push(fsrec::LinuxPollFd{}).is_err()) return lib::Err(KErrorKind::NoMemory);
  // With no records the address is not looked at, so poll(NULL, 0, ms) works as a plain sleep.
  if (nfds != 0) {
    // A pollfd starts with a 32-bit descriptor and so needs 4-byte alignment; a misaligned array
    // is answered like an unreadable one.
    if (fds % 4 != 0) return lib::Err(KErrorKind::BadAddress);
    osvm::MemImpl vm;
    if (vm.read_mem(fds, recs.data(), nfds * sizeof(fsrec::LinuxPollFd)).is_err())
      return lib::Err(KErrorKind::BadAddress);
  }
  KAPI_SYSCALL_ARGS("do_poll", "fds={:#x} nfds={} timeout={:?}", fds, nfds,
                    timeout.map([](Duration d) { return d.as_nanos(); }));
  Entries entries;
  // Entries are pushed in rising record order and skipped records leave gaps in `slot`. The pass
  // below depends on both.
  for (uint32_t i = 0; i < nfds; ++i) {
    fsrec::LinuxPollFd& r = recs[i];
    // Clears whatever the caller left in the field. If a signal ends the wait before the first
    // pass, these zeros are what is written back.
    r.revents = 0;
    if (r.fd < 0) continue;  // ignored, reports 0
    auto f = kapi::file::get_file_like(r.fd);
    if (f.is_err()) continue;  // reported NVAL by every pass
    // Reached only for an open descriptor: a refused bit on a closed or negative one does not fail
    // the call.
    if (r.events & fsrec::POLLBIT_REFUSED) return lib::Err(KErrorKind::InvalidInput);
    // Error and hang-up are added whatever the caller asked for, because poll reports them
    // unrequested. Without them the filter in the pass would drop them and no wake-up would be
    // asked for.
    if (entries
            .try_push(PollEntry{std::move(f).unwrap(),
                                uint32_t(r.events) | fsrec::POLLBIT_ERR | fsrec::POLLBIT_HUP, i})
            .is_err())
      return lib::Err(KErrorKind::NoMemory);
  }
  // One pass: every record's revents, counting the invalid and the ready ones.
  auto pass = [&]() -> Outcome {
    int64_t n = 0;
    // Index of the next unused entry; records and entries are walked together, so no search is
    // needed. For descriptors {3, -1, 99} with 99 closed there is one entry, for slot 0: record 0
    // asks the file, record 1 gets 0 and record 2 gets NVAL.
    size_t next = 0;
    for (uint32_t i = 0; i < nfds; ++i) {
      fsrec::LinuxPollFd& r = recs[i];
      if (next < entries.size() && entries[next].slot == i) {
        const PollEntry& e = entries[next++];
        r.revents = uint16_t(fsrec::poll_revents(e.file->poll().bits(), e.events));
      } else {
        // An invalid descriptor counts as a result, so a list that holds one ends the wait in the
        // first pass, even with no time limit.
        r.revents = r.fd < 0 ? 0 : fsrec::POLLBIT_NVAL;
      }
      if (r.revents != 0) ++n;
    }
    return n;
  };
  Outcome res = kapi::signal::with_replacen_blocked(
      mask, [&]() -> Outcome { return wait_ready(entries, timeout, pass); });
  // An interrupt falls through to the write below and is returned after it. Other errors leave
  // here with the caller's array unchanged.
  if (res.is_err() &&
      !(res.error().to_kind().is_ok() && *res.error().to_kind() == KErrorKind::Interrupted))
    return res;
  // Written back whole, as Linux does (also when a signal ended the wait).
  if (nfds != 0) {
    osvm::MemImpl vm;
    // A failed copy replaces the result, be it a count or an interrupt, with EFAULT.
    if (vm.write_mem(fds, recs.data(), nfds * sizeof(fsrec::LinuxPollFd)).is_err())
      return lib::Err(KErrorKind::BadAddress);
  }
  return res;
}

// ---- select ----

struct SelectSets {
  uint64_t addr[3];  // read, write, except (0: not given)
};

Outcome do_select(int32_t nfds, const SelectSets& sets, lib::Option<Duration> timeout,
                  lib::Option<ksignal::SignalSet> mask) {
  // Keeps the copies below inside `raw`, which holds FDSET_BITS bits.
  if (nfds < 0 || uint32_t(nfds) > fsrec::FDSET_BITS) return lib::Err(KErrorKind::InvalidInput);
  const uint32_t n = uint32_t(nfds);
  // The same length serves for reading and for writing back, so memory past the part of the sets
  // that nfds covers is not touched.
  const size_t bytes = fsrec::FdSet::user_bytes(n);
  fsrec::FdSet in[3];
  for (int k = 0; k < 3; ++k) {
    // A set that was not given stays empty in `in`, so the passes find no descriptor in it.
    if (sets.addr[k] == 0) continue;
    uint8_t raw[fsrec::FDSET_BITS / 8];
    osvm::MemImpl vm;
    if (vm.read_mem(sets.addr[k], raw, bytes).is_err()) return lib::Err(KErrorKind::BadAddress);
    in[k] = fsrec::FdSet::from_user(raw, n);
  }
  KAPI_SYSCALL_ARGS("sys_select",
                    "nfds: {} sets: [read: {:?}, write: {:?}, except: {:?}] timeout: {:?}", n,
                    in[0], in[1], in[2], timeout.map([](Duration d) { return d.as_nanos(); }));
  Entries entries;
  {
    // One read lock covers all the lookups, so the whole selection is resolved against a single
    // state of the table. The block ends before the wait, or other threads could not open or close
    // descriptors while this one sleeps.
    kapi::file::FdTableRef table = FD_TABLE.get();
    auto t = table->read();
    for (uint32_t w = 0; w < (n + 31) / 32; ++w) {
      // Joins the three sets, so a descriptor named in several of them still gets one entry, with
      // its classes combined.
      uint32_t bits = in[0].word(w) | in[1].word(w) | in[2].word(w);
      while (bits != 0) {
        // Takes the lowest set bit, and the next line clears it. If word 1 holds binary 1010, the
        // loop visits descriptors 33 and 35 and then stops.
        const uint32_t fd = w * 32 + uint32_t(__builtin_ctz(bits));
        bits &= bits - 1;
        auto f = (*t)->get(int32_t(fd));
        // Unlike poll, which marks the one record, select fails as a whole on a closed descriptor,
        // before any set is written.
        if (f.is_err()) return lib::Err(KErrorKind::BadFileDescriptor);
        uint32_t ev = 0;
        if (in[0].contains(fd)) ev |= SEL_IN;
        if (in[1].contains(fd)) ev |= SEL_OUT;
        if (in[2].contains(fd)) ev |= SEL_EX;
        if (entries.try_push(PollEntry{std::move(f).unwrap(), ev, fd}).is_err())
          return lib::Err(KErrorKind::NoMemory);
      }
    }
  }
  // Needs no clearing between passes: a pass that inserts a bit also counts it, and a count above
  // zero ends the wait.
  fsrec::FdSet out[3];
  auto pass = [&]() -> Outcome {
    int64_t count = 0;
    for (const PollEntry& e : entries) {
      const uint32_t ready = e.file->poll().bits();
      const uint32_t cls[3] = {SEL_IN, SEL_OUT, SEL_EX};
      for (int k = 0; k < 3; ++k) {
        // Tests the class against what the caller asked for in that set, as `ready` may carry bits
        // for the others. A descriptor ready for both reading and writing adds 2 to the count.
        if (!in[k].contains(e.slot) || (ready & cls[k]) == 0 || out[k].contains(e.slot)) continue;
        out[k].insert(e.slot);
        ++count;
      }
    }
    return count;
  };
  Outcome res = kapi::signal::with_replacen_blocked(
      mask, [&]() -> Outcome { return wait_ready(entries, timeout, pass); });
  // Also taken when a signal ends the wait: the caller's sets keep their input, where do_poll
  // would write its records back.
  if (res.is_err()) return res;
  for (int k = 0; k < 3; ++k) {
    if (sets.addr[k] == 0) continue;
    uint8_t raw[fsrec::FDSET_BITS / 8];
    // After a time-out `out` is empty, so the given sets are written back cleared.
    out[k].to_user(raw, n);
    osvm::MemImpl vm;
    if (vm.write_mem(sets.addr[k], raw, bytes).is_err()) return lib::Err(KErrorKind::BadAddress);
  }
  return res;
}

// ---- epoll ----

Outcome do_epoll_wait(int32_t epfd, uint64_t events, int32_t maxevents,
                      lib::Option<Duration> timeout, uint64_t sigmask, uint64_t sigsetsize) {
  // Zero is accepted beside 8, the size of the mask, so callers that pass no mask need not state a
  // length.
  if (sigsetsize != 0 && sigsetsize != 8) return lib::Err(KErrorKind::InvalidInput);
  KAPI_SYSCALL_ARGS("sys_epoll_wait", "epfd: {}, maxevents: {}, timeout: {:?}", epfd, maxevents,
                    timeout.map([](Duration d) { return d.as_nanos(); }));
  // Comes before the checks on maxevents and the buffer, so a bad descriptor is the error reported
  // when several arguments are wrong.
  lib::Arc<Epoll> ep = TRY(kapi::file::from_fd<Epoll>(epfd));
  if (maxevents <= 0 || maxevents > fsrec::EPOLL_MAX_EVENTS)
    return lib::Err(KErrorKind::InvalidInput);
  // Looks at the whole output range before anything is gathered, so a bad address is refused
  // before the wait. The bound on maxevents just above keeps the product small.
  if (events == 0 ||
      osvm::check_access(events, size_t(maxevents) * fsrec::EPOLL_EVENT_SIZE).is_err())
    return lib::Err(KErrorKind::BadAddress);
  auto mask = TRY(read_sigmask(sigmask));
  // Events are gathered a stack buffer at a time: the first once the wait ends, then more
  // buffers of the same round, copied out between them, while any are ready.
  constexpr size_t BATCH = 64;
  uint64_t round = 0;
  LinuxEpollEvent buf[BATCH];
  // The first gathering takes no more than the caller has room for: with maxevents 10 the slice
  // holds 10 events, with 1000 it holds 64.
  const size_t cap = size_t(maxevents) < BATCH ? size_t(maxevents) : BATCH;
  lib::Slice<LinuxEpollEvent> slice(buf, cap);
  Outcome res = kapi::signal::with_replacen_blocked(mask, [&]() -> Outcome {
    lib::Option<ktask::CurrentTask::Handle> task;
    auto fut = ktask::poll_fn([&](ktask::Context& cx) -> ktask::Poll<Outcome> {
      if (task.is_none()) task = ktask::CurrentTask::current();
      if (ktask::detail::take_interrupt(*task, cx))
        return ktask::Ready(Outcome(lib::Err(KErrorKind::Interrupted)));
      // WouldBlock is how poll_events says that nothing is ready. It leads to a sleep, while other
      // errors end the wait.
      auto would_block = [](const KResult<size_t>& r) {
        return r.is_err() && r.error().to_kind().is_ok() &&
               *r.error().to_kind() == KErrorKind::WouldBlock;
      };
      auto n = ep->poll_events(slice, round);
      if (would_block(n)) {
        // Registers with the epoll object alone, not with the files it watches. The look that
        // follows catches an event that came before the registration.
        ep->register_waker(cx, IoEvents::IN);
        round = 0;
        n = ep->poll_events(slice, round);
        if (would_block(n)) return ktask::Pending;
      }
      if (n.is_err()) return ktask::Ready(Outcome(lib::Err(n.unwrap_err())));
      return ktask::Ready(Outcome(int64_t(*n)));
    });
    auto r = ktask::block_on(ktask::timeout(timeout, std::move(fut)));
    if (r.is_err()) return 0;
    return std::move(r).unwrap();
  });
  int64_t n = TRY(std::move(res));
  // A time-out gives 0, and nothing is written to the caller's buffer.
  if (n <= 0) return n;
  osvm::MemImpl vm;
  if (vm.write_mem(events, buf, size_t(n) * sizeof(LinuxEpollEvent)).is_err())
    return lib::Err(KErrorKind::BadAddress);
  // A full buffer hints that more may be ready. With maxevents 100 and 64 events in the first
  // batch, want is 36 and a second batch follows; a first batch of 40 ends here, since 40 is not a
  // multiple of 64.
  while (size_t(n) % BATCH == 0 && n < int64_t(maxevents)) {
    const size_t want = size_t(maxevents) - size_t(n);
    auto more =
        ep->poll_events(lib::Slice<LinuxEpollEvent>(buf, want < BATCH ? want : BATCH), round);
    // Nothing sleeps here. An error, WouldBlock included, just ends the gathering, because events
    // already copied out have to be reported.
    if (more.is_err() || *more == 0) break;
    if (vm.write_mem(events + uint64_t(n) * sizeof(LinuxEpollEvent), buf,
                     *more * sizeof(LinuxEpollEvent))
            .is_err())
      break;
    // Grows only after the batch has reached the caller, so the result counts events that really
    // are in the buffer.
    n += int64_t(*more);
  }
  return n;
}

}  // namespace

Outcome KernelHandlers::sys_poll(uint64_t fds, uint64_t nfds, int32_t timeout) {
  lib::Option<Duration> t;
  // A negative time-out leaves `t` empty, which waits without limit; 0 gives a deadline that has
  // already passed.
  if (timeout >= 0) t = from_millis(timeout);
  return do_poll(fds, nfds, t, lib::None);
}

Outcome KernelHandlers::sys_ppoll(uint64_t fds, uint64_t nfds, uint64_t tmo_p, uint64_t sigmask,
                                  uint64_t sigsetsize) {
  // Refuses counts that do not fit a positive int before the time-out or the mask is read from the
  // caller.
  if ((sigsetsize != 0 && sigsetsize != 8) || int32_t(nfds) < 0 || nfds > uint64_t(INT32_MAX))
    return lib::Err(KErrorKind::InvalidInput);
  const lib::Option<Duration> t = TRY(read_timespec(tmo_p));
  auto mask = TRY(read_sigmask(sigmask));
  const Duration start = kplat::timer::wall();
  Outcome r = do_poll(fds, nfds, t, mask);
  // Runs whatever do_poll returned, so an interrupted caller also learns how much of its time was
  // left.
  put_timespec_left(tmo_p, t, start);
  return r;
}

Outcome KernelHandlers::sys_select(int32_t nfds, uint64_t readfds, uint64_t writefds,
                                   uint64_t exceptfds, uint64_t timeout) {
  lib::Option<Duration> t;
  // A null pointer means no limit; a record holding zero means one look without sleeping.
  if (timeout != 0) {
    auto tv = TRY(kapi::mm::UserConstPtr<kapi::time::Timeval>(timeout).get_as_ref());
    t = dur(TRY(kapi::time::try_into_time_value(tv)));
  }
  const Duration start = kplat::timer::wall();
  Outcome r = do_select(nfds, SelectSets{{readfds, writefds, exceptfds}}, t, lib::None);
  // The remainder is cut to whole microseconds. With a limit of 2.5 s and 1.2 s spent, 1 s and
  // 300000 µs are written back.
  if (t.is_some()) {
    const Duration left = time_left(*t, start);
    (void)kapi::mm::UserPtr<kapi::time::Timeval>(timeout).write(
        kapi::time::Timeval{int64_t(left.secs), int64_t(left.nanos / 1000)});
  }
  return r;
}

Outcome KernelHandlers::sys_pselect6(int32_t nfds, uint64_t readfds, uint64_t writefds,
                                     uint64_t exceptfds, uint64_t timeout, uint64_t sig) {
  const lib::Option<Duration> t = TRY(read_timespec(timeout));
  lib::Option<ksignal::SignalSet> mask;
  if (sig != 0) {
    // Linux passes at most six arguments to a system call, so the last one points to this pair of
    // mask address and mask length.
    struct SigArg {
      uint64_t ss;
      uint64_t ss_len;
    };
    const SigArg a = TRY(kapi::mm::UserConstPtr<SigArg>(sig).get_as_ref());
    // The length is checked even when `ss` is null; a null `ss` then gives no mask.
    if (a.ss_len != 0 && a.ss_len != 8) return lib::Err(KErrorKind::InvalidInput);
    mask = TRY(read_sigmask(a.ss));
  }
  const Duration start = kplat::timer::wall();
  Outcome r = do_select(nfds, SelectSets{{readfds, writefds, exceptfds}}, t, mask);
  put_timespec_left(timeout, t, start);
  return r;
}

Outcome KernelHandlers::sys_epoll_create1(int32_t flags) {
  KAPI_SYSCALL_ARGS("sys_epoll_create1", "flags: {:#x}", flags);
  // With every other bit refused here, `flags != 0` below can only mean close-on-exec.
  if (uint32_t(flags) & ~fsrec::EPOLL_CREATE_CLOEXEC) return lib::Err(KErrorKind::InvalidInput);
  lib::Arc<Epoll> ep = TRY(Epoll::new_());
  return int64_t(TRY(kapi::file::add_file_like(FileLikeRef(std::move(ep)), flags != 0)));
}

Outcome KernelHandlers::sys_epoll_ctl(int32_t epfd, int32_t op, int32_t fd, uint64_t event) {
  // Fails for a descriptor that is not an epoll object, before the target or the event is looked
  // at.
  lib::Arc<Epoll> ep = TRY(kapi::file::from_fd<Epoll>(epfd));
  KAPI_SYSCALL_ARGS("sys_epoll_ctl", "epfd: {}, op: {}, fd: {}", epfd, op, fd);
  constexpr int32_t ADD = 1, DEL = 2, MOD = 3;
  // A descriptor opened with O_PATH names a file only: EBADF for every operation, as Linux.
  if (auto t = kapi::file::get_file_like(fd); t.is_ok()) {
    if (auto f = kapi::file::downcast<kapi::file::File>(*t); f.is_some() && (*f)->is_path_only())
      return lib::Err(KErrorKind::BadFileDescriptor);
    if (auto d = kapi::file::downcast<kapi::file::Directory>(*t);
        d.is_some() && (*d)->is_path_only())
      return lib::Err(KErrorKind::BadFileDescriptor);
    if (auto d = kapi::file::downcast<kapi::file::DummyFd>(*t);
        d.is_some() && (*d)->watch() == kapi::file::DummyFd::Watch::PathOnly)
      return lib::Err(KErrorKind::BadFileDescriptor);
  }
  // Handled before the event is read, so a caller may pass a null event pointer when deleting.
  if (op == DEL) {
    TRY(ep->delete_(fd));
    return 0;
  }
  // Unknown operations are refused before the caller's memory is read.
  if (op != ADD && op != MOD) return lib::Err(KErrorKind::InvalidInput);
  LinuxEpollEvent e;
  {
    osvm::MemImpl vm;
    if (vm.read_mem(event, &e, sizeof e).is_err()) return lib::Err(KErrorKind::BadAddress);
  }
  const uint32_t bits = e.events;
  if (bits & fsrec::EPOLL_REFUSED) return lib::Err(KErrorKind::InvalidInput);
  // The caller's word is split in two: the conditions to watch for, and the modes that govern how
  // they are reported.
  const IoEvents ready = IoEvents::from_bits_retain(bits & fsrec::EPOLL_READINESS);
  const uint32_t modes = bits & fsrec::EPOLL_MODES;
  // The tests of the file's kind belong to adding; a modification goes straight to the epoll
  // object with the new bits and data.
  if (op == ADD) {
    // Regular files, directories and devices without readiness of their own (/dev/zero)
    // are always ready and cannot be watched (EPERM).
    FileLikeRef target = TRY(kapi::file::get_file_like(fd));
    if (target->kind() == kapi::file::FileKind::Directory)
      return lib::Err(KErrorKind::OperationNotPermitted);
    if (auto d = kapi::file::downcast<kapi::file::DummyFd>(target);
        d.is_some() && (*d)->watch() == kapi::file::DummyFd::Watch::NotPollable)
      return lib::Err(KErrorKind::OperationNotPermitted);
    if (auto f = kapi::file::downcast<kapi::file::File>(target);
        f.is_some() && ((*f)->location().entry().node_type() == fs_ng_vfs::NodeType::RegularFile ||
                        (*f)->location().flags().contains(fs_ng_vfs::NodeFlags::NO_POLL)))
      return lib::Err(KErrorKind::OperationNotPermitted);
    // The caller's `data` is handed over with no meaning given to it here.
    TRY(ep->add(fd, e.data, ready, modes));
  } else {
    TRY(ep->modify(fd, e.data, ready, modes));
  }
  return 0;
}

Outcome KernelHandlers::sys_epoll_pwait(int32_t epfd, uint64_t events, int32_t maxevents,
                                        int32_t timeout, uint64_t sigmask, uint64_t sigsetsize) {
  lib::Option<Duration> t;
  // Of the negative values -1 alone is accepted; it leaves `t` empty, so the wait has no limit.
  if (timeout < -1) return lib::Err(KErrorKind::InvalidInput);
  if (timeout >= 0) t = from_millis(timeout);
  return do_epoll_wait(epfd, events, maxevents, t, sigmask, sigsetsize);
}

Outcome KernelHandlers::sys_epoll_pwait2(int32_t epfd, uint64_t events, int32_t maxevents,
                                         uint64_t timeout, uint64_t sigmask, uint64_t sigsetsize) {
  // Takes a timespec in place of milliseconds. Unlike ppoll, the time left is not written back to
  // it.
  const lib::Option<Duration> t = TRY(read_timespec(timeout));
  return do_epoll_wait(epfd, events, maxevents, t, sigmask, sigsetsize);
}

}  // namespace kapi::syscall
