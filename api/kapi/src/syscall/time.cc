// Time calls: clocks, CPU times, interval timers, sleeping, and the scheduling questions
// (priority, affinity). Clocks are read without locks or allocation; records are built on
// the stack and copied to the program once.
#include "kapi/time.h"

#include "kapi/syscall/handlers.h"
#include "kapi/user_buf.h"
#include "kcore/task.h"
#include "kcore/task_table.h"
#include "kcore/vdso.h"
#include "kcpu/userspace.h"
#include "kplat/kplat.h"
#include "ktask/api.h"
#include "ktask/interruptible.h"
#include "ktask/time.h"
#include "ktypes/once.h"
#include "lib/ordered_map.h"
#include "time_util.h"

namespace kapi::syscall {

using kapi::mm::UserConstPtr;
using kapi::mm::UserPtr;
using kapi::time::ClockKind;
using kapi::time::Itimerval;
using kapi::time::Timespec;
using kapi::time::Timeval;
using kcore::time::ITimerType;
using kcore::time::TimeManager;
using kcore::time::TimeValue;
using kerrno::KErrorKind;

namespace {

constexpr int32_t TIMER_ABSTIME = 1;

uint64_t read_clock(ClockKind k) {
  switch (k) {
    case ClockKind::Wall:
      return kcore::mm::read_clock_ns(true);
    case ClockKind::Monotonic:
      return kcore::mm::read_clock_ns(false);
    case ClockKind::ThreadCpu:
      break;
    case ClockKind::ProcessCpu: {
      auto [u, s] = process_cpu_ns(kcore::task::as_thread(ktask::current()));
      return u + s;
    }
  }
  auto [u, s] = thread_cpu_ns(kcore::task::as_thread(ktask::current()));
  return u + s;
}

lib::Option<ITimerType> itimer_of(int32_t which) {
  if (which < 0) return lib::None;
  return kcore::time::itimer_from_repr(uint64_t(which));
}

uint64_t nanos_of(const Timeval& tv) {
  return TimeValue{uint64_t(tv.tv_sec), uint32_t(tv.tv_usec) * 1000}.as_nanos_saturating();
}

// Linux's result of a call that restarts through restart_syscall when no handler runs.
constexpr int32_t ERESTART_RESTARTBLOCK = 516;

// What restart_syscall needs to go on with an interrupted relative sleep: its clock, its
// deadline on that clock and where the rest goes. One per thread (by id); entries of
// threads that are gone are dropped when another is stored.
struct RestartBlock {
  ClockKind clock;
  uint64_t deadline_ns;
  uint64_t rem;
};
using RestartBlocks = ksync::Mutex<lib::OrderedMap<uint64_t, RestartBlock>>;
constinit ktypes::Once<RestartBlocks*> RESTART_BLOCKS;
RestartBlocks& restart_blocks() {
  return *RESTART_BLOCKS.call_once([] { return lib::Box<RestartBlocks>::make().into_raw(); });
}

// False when the block cannot be kept (no memory): the sleep then ends with EINTR.
bool store_restart(const RestartBlock& b) {
  const uint64_t tid = ktask::current().id();
  auto g = restart_blocks().lock();
  lib::Vec<uint64_t> gone;
  for (auto [id, blk] : *g) {
    (void)blk;
    if (id != tid && kcore::task::get_task(uint32_t(id)).is_err() && gone.try_push(id).is_err())
      break;  // the rest go at a later call
  }
  for (uint64_t id : gone) g->remove(id);
  return g->try_insert(tid, b).is_ok();
}

lib::Option<RestartBlock> take_restart() {
  auto g = restart_blocks().lock();
  return g->remove(ktask::current().id());
}

// Sleeps `dur_ns` by `clock` under `interruptible`. Done: 0. Interrupted before the time was
// up: the rest goes to a non-null rem (when `write_rem`) and the call fails with Interrupted,
// or, for a relative sleep (`restart_block`), with ERESTART_RESTARTBLOCK after leaving the
// deadline for restart_syscall (a handler makes it EINTR as well).
Outcome sleep_impl(const char* name, uint64_t dur_ns, ClockKind clock, uint64_t rem, bool write_rem,
                   bool restart_block = false) {
  KLOG_DEBUG(LOG_TARGET, "sleep_impl <= {}.{:09}s", dur_ns / kapi::time::NANOS_PER_SEC,
             dur_ns % kapi::time::NANOS_PER_SEC);
  const uint64_t start = read_clock(clock);
  for (;;) {
    const uint64_t now = read_clock(clock);
    const uint64_t elapsed = now > start ? now - start : 0;
    if (elapsed >= dur_ns) return int64_t{0};
    const uint64_t left = dur_ns - elapsed;
    auto r = ktask::block_on(ktask::interruptible(ktask::sleep(kplat::Duration{
        left / kapi::time::NANOS_PER_SEC, uint32_t(left % kapi::time::NANOS_PER_SEC)})));
    if (r.is_ok()) continue;
    const uint64_t after = read_clock(clock);
    const uint64_t slept = after > start ? after - start : 0;
    if (slept >= dur_ns) return int64_t{0};
    const uint64_t rest = dur_ns - slept;
    KLOG_DEBUG(LOG_TARGET, "{} => rem: {}.{:09}s", name, rest / kapi::time::NANOS_PER_SEC,
               rest % kapi::time::NANOS_PER_SEC);
    if (write_rem && rem != 0)
      TRY(UserPtr<Timespec>(rem).write(kapi::time::timespec_from_nanos(rest)));
    if (!restart_block) return lib::Err(KErrorKind::Interrupted);
    uint64_t deadline = 0;
    if (__builtin_add_overflow(start, dur_ns, &deadline)) deadline = UINT64_MAX;
    if (!store_restart(RestartBlock{clock, deadline, write_rem ? rem : 0}))
      return lib::Err(KErrorKind::Interrupted);
    return lib::Err(kerrno::KError(linux_sysno::Errno(ERESTART_RESTARTBLOCK)));
  }
}

// Writes a two-word record (timespec, timeval) to the caller: two stores when the page is
// present and writable, which keeps the clock calls near a null call; otherwise (a page to
// fault in or copy, an address outside user space, a misaligned record) through the checked
// write, which resolves the fault or answers EFAULT.
template <class T>
[[gnu::noinline]] kerrno::KResult<void> put_pair_checked(uint64_t addr, const T& v) {
  return UserPtr<T>(addr).write(v);
}
template <class T>
[[gnu::always_inline]] inline kerrno::KResult<void> put_pair(uint64_t addr, const T& v) {
  static_assert(sizeof(T) == 16 && alignof(T) == 8);
  uint64_t w[2];
  __builtin_memcpy(w, &v, sizeof w);
  if (addr % 8 == 0 && osvm::check_access(addr, sizeof(T)).is_ok() &&
      kcpu::x86_64::userspace::user_store_2words(addr, w[0], w[1]))
    return lib::Ok();
  return put_pair_checked(addr, v);
}

kerrno::KResult<uint64_t> read_timespec_ns(uint64_t req) {
  const Timespec ts = TRY(UserConstPtr<Timespec>(req).get_as_ref());
  return TRY(kapi::time::try_into_time_value(ts)).as_nanos_saturating();
}

// A CPU-time clock of another thread or process, as clock_getcpuclockid(3) and
// pthread_getcpuclockid(3) make them: the negative id ~pid << 3 with the per-thread flag 4
// and the clock type in the low two bits (0 profiling: user + system, 1 virtual: user,
// 2 scheduler: user + system; 3 is no type). Id 0 is the caller. A thread clock names a
// thread of the caller's process; a process clock any living process. Else InvalidInput.
kerrno::KResult<uint64_t> read_cpu_clock(int32_t clockid) {
  const int32_t type = clockid & 3;
  const bool per_thread = (clockid & 4) != 0;
  const int32_t id = ~(clockid >> 3);
  if (type == 3 || id < 0) return lib::Err(KErrorKind::InvalidInput);
  kcore::task::Thread& me = kcore::task::as_thread(ktask::current());
  ktask::TaskRef target;
  kcore::task::Thread* th = &me;
  if (id != 0) {
    auto t = kcore::task::get_task(uint32_t(id));
    if (t.is_err()) return lib::Err(KErrorKind::InvalidInput);
    target = std::move(t).unwrap();
    th = kcore::task::thread_of(*target);
    if (th == nullptr) return lib::Err(KErrorKind::InvalidInput);
    if (per_thread && th->proc_data()->pid() != me.proc_data()->pid())
      return lib::Err(KErrorKind::InvalidInput);
    // A process clock names a process by its id: its first thread's.
    if (!per_thread && th->proc_data()->pid() != uint32_t(id))
      return lib::Err(KErrorKind::InvalidInput);
  }
  auto [u, s] = per_thread ? thread_cpu_ns(*th) : process_cpu_ns(*th);
  return type == 1 ? u : u + s;
}

}  // namespace

std::pair<uint64_t, uint64_t> thread_cpu_ns(kcore::task::Thread& th) {
  return with_time(th, [](TimeManager& tm) { return std::pair(tm.utime_ns(), tm.stime_ns()); });
}

std::pair<uint64_t, uint64_t> process_cpu_ns(kcore::task::Thread& th) {
  const kprocess::ProcessRef& proc = th.proc_data()->proc();
  const kprocess::CpuTimes ended = proc->cpu();
  uint64_t user = ended.user, system = ended.system;
  for (auto tid = proc->thread_after(0); tid.is_some(); tid = proc->thread_after(*tid)) {
    auto t = kcore::task::get_task(*tid);
    if (t.is_err()) continue;
    kcore::task::Thread* other = kcore::task::thread_of(**t);
    if (other == nullptr) continue;
    auto [u, s] = thread_cpu_ns(*other);
    user += u;
    system += s;
  }
  return {user, system};
}

// Wall-clock seconds since the epoch, also stored at a non-null pointer (glibc's time()
// without a vDSO).
Outcome KernelHandlers::sys_time(uint64_t tloc) {
  KAPI_SYSCALL_ARGS("sys_time", "tloc: {:#x}", tloc);
  const int64_t secs = static_cast<int64_t>(kcore::mm::read_clock_ns(true) / 1000000000);
  if (tloc != 0) TRY(kapi::mm::UserPtr<int64_t>(tloc).write(secs));
  return secs;
}

Outcome KernelHandlers::sys_clock_gettime(int32_t clockid, uint64_t tp) {
  if (clockid < 0) {
    const uint64_t ns = TRY(read_cpu_clock(clockid));
    TRY(put_pair(tp, kapi::time::timespec_from_nanos(ns)));
    return int64_t{0};
  }
  const lib::Option<ClockKind> k = kapi::time::clock_kind(clockid);
  if (!k) {
    KLOG_DEBUG_RATELIMITED(LOG_TARGET, "Called sys_clock_gettime for unsupported clock {}",
                           clockid);
    return lib::Err(KErrorKind::InvalidInput);
  }
  TRY(put_pair(tp, kapi::time::timespec_from_nanos(read_clock(*k))));
  return int64_t{0};
}

Outcome KernelHandlers::sys_clock_getres(int32_t clockid, uint64_t res) {
  if (clockid < 0) {
    TRY(read_cpu_clock(clockid));
  } else if (!kapi::time::clock_kind(clockid)) {
    KLOG_DEBUG_RATELIMITED(LOG_TARGET, "Called sys_clock_getres for unsupported clock {}", clockid);
    return lib::Err(KErrorKind::InvalidInput);
  }
  if (res != 0) TRY(put_pair(res, Timespec{0, kapi::time::CLOCK_RES_NS}));
  return int64_t{0};
}

// Only the wall clock can be set (any other clock, known or not, is EINVAL before the record
// is read), and it is the platform's own: the record is checked (EFAULT, EINVAL) and the
// change refused as for a process without the privilege (EPERM).
Outcome KernelHandlers::sys_clock_settime(int32_t clockid, uint64_t tp) {
  KAPI_SYSCALL_ARGS("sys_clock_settime", "clockid: {}, tp: {:#x}", clockid, tp);
  if (clockid != 0) return lib::Err(KErrorKind::InvalidInput);
  const Timespec ts = TRY(UserConstPtr<Timespec>(tp).get_as_ref());
  if (ts.tv_sec < 0 || ts.tv_nsec < 0 || ts.tv_nsec >= int64_t(kapi::time::NANOS_PER_SEC))
    return lib::Err(KErrorKind::InvalidInput);
  return lib::Err(KErrorKind::OperationNotPermitted);
}

// The time zone is not kept: only tv is written (a null tv writes nothing).
Outcome KernelHandlers::sys_gettimeofday(uint64_t tv, uint64_t tz) {
  if (tv != 0) {
    const uint64_t ns = kcore::mm::read_clock_ns(true);
    TRY(put_pair(tv, Timeval{int64_t(ns / kapi::time::NANOS_PER_SEC),
                             int64_t(ns % kapi::time::NANOS_PER_SEC / 1000)}));
  }
  // The kernel keeps no time zone: a zone record asked for reads UTC (west 0, no DST), and
  // one that cannot be written is EFAULT, as Linux.
  if (tz != 0) {
    struct Timezone {
      int32_t minuteswest, dsttime;
    };
    TRY(UserPtr<Timezone>(tz).write(Timezone{0, 0}));
  }
  return int64_t{0};
}

// CPU times of the calling process (every thread's) and of the reaped children in clock
// ticks. The result is the clock ticks since boot.
Outcome KernelHandlers::sys_times(uint64_t buf) {
  if (buf != 0) {
    kcore::task::Thread& th = kcore::task::as_thread(ktask::current());
    auto [u, s] = process_cpu_ns(th);
    const kprocess::CpuTimes c = th.proc_data()->proc()->children_cpu();
    const kapi::time::Tms t{kapi::time::ns_to_clock_ticks(u), kapi::time::ns_to_clock_ticks(s),
                            kapi::time::ns_to_clock_ticks(c.user),
                            kapi::time::ns_to_clock_ticks(c.system)};
    TRY(UserPtr<kapi::time::Tms>(buf).write(t));
  }
  return kapi::time::ns_to_clock_ticks(kplat::timer::now_ns());
}

Outcome KernelHandlers::sys_getitimer(int32_t which, uint64_t value) {
  const lib::Option<ITimerType> t = itimer_of(which);
  if (!t) return lib::Err(KErrorKind::InvalidInput);
  auto [interval, remaining] = with_time(kcore::task::as_thread(ktask::current()),
                                         [&](TimeManager& tm) { return tm.get_itimer(*t); });
  TRY(UserPtr<Itimerval>(value).write(Itimerval{kapi::time::timeval_from_time_value(interval),
                                                kapi::time::itimer_timeval(remaining)}));
  return int64_t{0};
}

// A null new disarms. A zero value disarms whatever the interval says (the interval is
// then dropped, so getitimer reads a disarmed timer as all zero).
Outcome KernelHandlers::sys_setitimer(int32_t which, uint64_t new_value, uint64_t old_value) {
  const lib::Option<ITimerType> t = itimer_of(which);
  if (!t) return lib::Err(KErrorKind::InvalidInput);
  uint64_t interval_ns = 0, value_ns = 0;
  if (new_value != 0) {
    const Itimerval nv = TRY(UserConstPtr<Itimerval>(new_value).get_as_ref());
    TRY(kapi::time::try_into_time_value(nv.it_interval));
    TRY(kapi::time::try_into_time_value(nv.it_value));
    value_ns = nanos_of(nv.it_value);
    interval_ns = value_ns == 0 ? 0 : nanos_of(nv.it_interval);
  }
  KAPI_SYSCALL_ARGS("sys_setitimer", "type: {:?}, interval: {}, remained: {}", *t, interval_ns,
                    value_ns);
  auto [interval, remaining] =
      TRY(with_time(kcore::task::as_thread(ktask::current()),
                    [&](TimeManager& tm) { return tm.set_itimer(*t, interval_ns, value_ns); }));
  if (old_value != 0)
    TRY(UserPtr<Itimerval>(old_value).write(Itimerval{kapi::time::timeval_from_time_value(interval),
                                                      kapi::time::itimer_timeval(remaining)}));
  return int64_t{0};
}

// ITIMER_REAL for `secs` seconds (0 disarms); the previous remaining time in seconds,
// rounded to the nearest, and at least 1 while one was pending.
Outcome KernelHandlers::sys_alarm(uint32_t secs) {
  KAPI_SYSCALL_ARGS("sys_alarm", "secs: {}", secs);
  auto [interval, remaining] =
      TRY(with_time(kcore::task::as_thread(ktask::current()), [&](TimeManager& tm) {
        return tm.set_itimer(ITimerType::Real, 0, uint64_t(secs) * kapi::time::NANOS_PER_SEC);
      }));
  (void)interval;
  uint64_t old = remaining.secs;
  if (remaining.nanos >= 500000000 || (old == 0 && remaining.nanos != 0)) ++old;
  return int64_t(old);
}

Outcome KernelHandlers::sys_nanosleep(uint64_t req, uint64_t rem) {
  const uint64_t ns = TRY(read_timespec_ns(req));
  KAPI_SYSCALL_ARGS("sys_nanosleep", "req: {}.{:09}s", ns / kapi::time::NANOS_PER_SEC,
                    ns % kapi::time::NANOS_PER_SEC);
  return sleep_impl("sys_nanosleep", ns, ClockKind::Monotonic, rem, true, true);
}

// Goes on with the relative sleep that a signal without a handler interrupted, to its
// deadline. Without one there is nothing to do: 0 (Linux answers EINTR, which here would be
// restarted again).
Outcome KernelHandlers::sys_restart_syscall() {
  const lib::Option<RestartBlock> b = take_restart();
  if (!b) return int64_t{0};
  const uint64_t now = read_clock(b->clock);
  const uint64_t dur = b->deadline_ns > now ? b->deadline_ns - now : 0;
  return sleep_impl("sys_restart_syscall", dur, b->clock, b->rem, true, true);
}

// CLOCK_REALTIME and CLOCK_MONOTONIC. An absolute sleep (TIMER_ABSTIME) never writes rem:
// the program may pass its deadline there, to be used again after an interruption.
Outcome KernelHandlers::sys_clock_nanosleep(int32_t clockid, int32_t flags, uint64_t req,
                                            uint64_t rem) {
  // The thread's CPU-time clock and the raw and coarse clocks have no sleep: EOPNOTSUPP,
  // as Linux (which knows them: their clock_gettime works).
  if (clockid >= 3 && clockid <= 6) return lib::Err(KErrorKind::OperationNotSupported);
  if (clockid != 0 && clockid != 1) {
    KLOG_DEBUG_RATELIMITED(LOG_TARGET, "Unsupported clock_id: {}", clockid);
    return lib::Err(KErrorKind::InvalidInput);
  }
  const ClockKind clock = clockid == 0 ? ClockKind::Wall : ClockKind::Monotonic;
  const uint64_t ns = TRY(read_timespec_ns(req));
  KAPI_SYSCALL_ARGS("sys_clock_nanosleep", "clock_id: {}, flags: {}, req: {}.{:09}s", clockid,
                    flags, ns / kapi::time::NANOS_PER_SEC, ns % kapi::time::NANOS_PER_SEC);
  const bool abs = (flags & TIMER_ABSTIME) != 0;
  uint64_t dur = ns;
  if (abs) {
    const uint64_t now = read_clock(clock);
    dur = ns > now ? ns - now : 0;
  }
  return sleep_impl("sys_clock_nanosleep", dur, clock, rem, !abs, !abs);
}

// The nice value is always 0, which the call reports as 20 - 0.
namespace {

// The processes a priority call names (which, who): PRIO_PROCESS one process, PRIO_PGRP a
// group's live members, PRIO_USER every process (only user 0 exists); who 0 is the caller's
// own. Calls f with each; NoSuchProcess when none is found.
template <class F>
kerrno::KResult<void> for_priority_targets(int32_t which, int32_t who, F&& f) {
  using kcore::task::ProcessDataRef;
  if (which < 0 || which > 2) return lib::Err(KErrorKind::InvalidInput);
  if (who < 0) return lib::Err(KErrorKind::NoSuchProcess);
  kcore::task::Thread& me = kcore::task::as_thread(ktask::current());
  bool found = false;
  switch (which) {
    case 0: {  // PRIO_PROCESS
      ProcessDataRef pd =
          who == 0 ? me.proc_data() : TRY(kcore::task::get_process_data(uint32_t(who)));
      found = true;
      f(*pd);
      break;
    }
    case 1: {  // PRIO_PGRP
      const uint32_t pgid = who == 0 ? me.proc_data()->proc()->pgid() : uint32_t(who);
      kprocess::ProcessGroupRef g = TRY(kcore::task::get_process_group(pgid));
      for (auto p = g->member_after(0); p.is_some(); p = g->member_after((*p)->pid())) {
        auto pd = kcore::task::get_process_data((*p)->pid());
        if (pd.is_err() || (*p)->is_zombie()) continue;
        found = true;
        f(**pd);
      }
      break;
    }
    default:  // PRIO_USER
      if (who != 0) return lib::Err(KErrorKind::NoSuchProcess);
      const lib::Vec<ProcessDataRef> all = TRY(kcore::task::processes());
      for (const ProcessDataRef& pd : all) {
        if (pd->proc()->is_zombie()) continue;
        found = true;
        f(*pd);
      }
      break;
  }
  if (!found) return lib::Err(KErrorKind::NoSuchProcess);
  return lib::Ok();
}

}  // namespace

// The highest priority of the named processes, as 20 - nice (1 to 40).
Outcome KernelHandlers::sys_getpriority(int32_t which, int32_t who) {
  KAPI_SYSCALL_ARGS("sys_getpriority", "which: {}, who: {}", which, who);
  int32_t best = 0;
  TRY(for_priority_targets(which, who, [&](kcore::task::ProcessData& pd) {
    const int32_t prio = 20 - pd.nice();
    if (prio > best) best = prio;
  }));
  return int64_t{best};
}

// The nice value (clamped to -20..19) of every named process. The one user is root, who may
// raise priorities; the value is kept and inherited, and the round-robin scheduler does not
// weigh it.
Outcome KernelHandlers::sys_setpriority(int32_t which, int32_t who, int32_t nice) {
  KAPI_SYSCALL_ARGS("sys_setpriority", "which: {}, who: {}, nice: {}", which, who, nice);
  const int32_t v = nice < -20 ? -20 : nice > 19 ? 19 : nice;
  TRY(for_priority_targets(which, who, [&](kcore::task::ProcessData& pd) { pd.set_nice(v); }));
  return int64_t{0};
}

namespace {

// The process of the thread with id `pid` (0: the caller) for the scheduling calls: a
// negative id is InvalidInput, an unknown one NoSuchProcess.
kerrno::KResult<kcore::task::ProcessDataRef> sched_target(int32_t pid) {
  if (pid < 0) return lib::Err(KErrorKind::InvalidInput);
  if (pid == 0) return kcore::task::as_thread(ktask::current()).proc_data();
  auto t = kcore::task::get_task(uint32_t(pid));
  if (t.is_err()) return lib::Err(KErrorKind::NoSuchProcess);
  kcore::task::Thread* th = kcore::task::thread_of(**t);
  if (th == nullptr) return lib::Err(KErrorKind::NoSuchProcess);
  return th->proc_data();
}

// The policies (sched(7)): SCHED_OTHER 0, FIFO 1, RR 2, BATCH 3, IDLE 5; the real-time two
// take priorities 1 to 99, the others 0. SCHED_RESET_ON_FORK may be or-ed into the policy.
constexpr int32_t SCHED_FIFO = 1, SCHED_RR = 2, SCHED_BATCH = 3, SCHED_IDLE = 5;
constexpr int32_t SCHED_RESET_ON_FORK = 0x40000000;

}  // namespace

// The policy kept for the process (SCHED_OTHER until set).
Outcome KernelHandlers::sys_sched_getscheduler(int32_t pid) {
  kcore::task::ProcessDataRef pd = TRY(sched_target(pid));
  const uint32_t w = pd->sched_policy();
  const bool reset = (w & kcore::task::ProcessData::kSchedResetOnFork) != 0;
  return int64_t{(w & 0xff) | (reset ? uint32_t(SCHED_RESET_ON_FORK) : 0)};
}

// struct sched_param: the one int sched_priority.
Outcome KernelHandlers::sys_sched_getparam(int32_t pid, uint64_t param) {
  if (param == 0 || pid < 0) return lib::Err(KErrorKind::InvalidInput);
  kcore::task::ProcessDataRef pd = TRY(sched_target(pid));
  TRY(UserPtr<int32_t>(param).write(int32_t((pd->sched_policy() >> 8) & 0xff)));
  return int64_t{0};
}

// The one user is root, so every policy and priority the man page allows is taken.
Outcome KernelHandlers::sys_sched_setscheduler(int32_t pid, int32_t policy, uint64_t param) {
  KAPI_SYSCALL_ARGS("sys_sched_setscheduler", "pid: {}, policy: {}", pid, policy);
  if (param == 0 || pid < 0) return lib::Err(KErrorKind::InvalidInput);
  const int32_t p = policy & ~SCHED_RESET_ON_FORK;
  if (p != 0 && p != SCHED_FIFO && p != SCHED_RR && p != SCHED_BATCH && p != SCHED_IDLE)
    return lib::Err(KErrorKind::InvalidInput);
  const int32_t prio = TRY(UserConstPtr<int32_t>(param).get_as_ref());
  kcore::task::ProcessDataRef pd = TRY(sched_target(pid));
  const bool realtime = p == SCHED_FIFO || p == SCHED_RR;
  if (realtime ? (prio < 1 || prio > 99) : prio != 0) return lib::Err(KErrorKind::InvalidInput);
  const uint32_t reset =
      (policy & SCHED_RESET_ON_FORK) != 0 ? kcore::task::ProcessData::kSchedResetOnFork : 0;
  pd->set_sched_policy(uint32_t(p) | (uint32_t(prio) << 8) | reset);
  return int64_t{0};
}

// One processor: the mask is one word (the size Linux reports for a machine of up to 64
// processors), bit 0 set. The size must hold that word and be a multiple of it.
Outcome KernelHandlers::sys_sched_getaffinity(int32_t pid, uint64_t cpusetsize, uint64_t mask) {
  if (cpusetsize == 0 || cpusetsize % 8 != 0) return lib::Err(KErrorKind::InvalidInput);
  // No thread has a negative id (ESRCH here, not EINVAL).
  if (pid < 0) return lib::Err(KErrorKind::NoSuchProcess);
  (void)TRY(sched_target(pid));
  const uint64_t m = ktask::current().cpumask() & 1;
  TRY(UserPtr<uint64_t>(mask).write(m));
  return int64_t{8};
}

// Only bit 0 (the one processor) counts: a mask without it is empty, EINVAL. The mask is
// the calling thread's whatever thread is named.
Outcome KernelHandlers::sys_sched_setaffinity(int32_t pid, uint64_t cpusetsize, uint64_t mask) {
  uint8_t m = 0;
  if (cpusetsize > 0) m = TRY(UserConstPtr<uint8_t>(mask).get_as_ref());
  if (pid < 0) return lib::Err(KErrorKind::NoSuchProcess);
  (void)TRY(sched_target(pid));
  if ((m & 1) == 0) return lib::Err(KErrorKind::InvalidInput);
  (void)ktask::api::set_current_affinity(1);
  return int64_t{0};
}

}  // namespace kapi::syscall
