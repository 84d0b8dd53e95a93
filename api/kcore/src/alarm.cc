#include "kcore/alarm.h"

#include <utility>

#include "kcore/task.h"
#include "kcore/vdso.h"
#include "kplat/kplat.h"
#include "ksync/mutex.h"
#include "ktask/api.h"
#include "ktask/event.h"
#include "ktask/time.h"
#include "ktypes/once.h"
#include "lib/ordered_map.h"
#include "lib/panic.h"

namespace kcore::time {

namespace {

// (deadline in wall-clock nanoseconds, sequence number): the earliest deadline first.
using Key = std::pair<uint64_t, uint64_t>;

struct Entry {
  ktask::WeakTaskRef task;
  ITimerType kind;
};

struct AlarmList {
  lib::OrderedMap<Key, Entry> heap;
  uint64_t next_seq = 1;
};

// The thread a time record belongs to: the task that first armed one of its timers.
struct Owner {
  ktask::WeakTaskRef task;
};

struct Globals {
  ksync::Mutex<AlarmList> alarm_list;
  ktask::Event event_new_timer;
};
constinit ktypes::Once<Globals*> GLOBALS;
Globals& globals() {
  return *GLOBALS.call_once([] { return lib::Box<Globals>::make().into_raw(); });
}
#define ALARM_LIST (globals().alarm_list)
#define EVENT_NEW_TIMER (globals().event_new_timer)

void poll_entry(ktask::TaskInner& task, ITimerType kind, uint64_t seq) {
  task::Thread* th = task::thread_of(task);
  if (th == nullptr) return;
  auto b = th->time().try_borrow_mut();
  if (b.is_none()) return;
  TimeManager& tm = **b;
  tm.poll([&](ksignal::Signo s) { task::send_kernel_signal(task, s); });
  // A Virtual or Prof timer that has not used up its time yet: a new deadline for the
  // rest, unless the poll re-armed it already.
  const size_t k = uint8_t(kind);
  if (tm.alarm_seq[k] == seq && tm.remained_ns(kind) != 0)
    (void)alarm_arm(tm, kind, tm.remained_ns(kind));
}

void alarm_body() {
  for (;;) {
    lib::Option<std::pair<Key, Entry>> top;
    {
      auto g = ALARM_LIST.lock();
      auto it = g->heap.begin();
      if (it != g->heap.end()) {
        auto [k, e] = *it;
        top = std::pair<Key, Entry>(k, e);
      }
    }
    if (top.is_none()) {
      ktask::Listener l(EVENT_NEW_TIMER);
      bool empty = ALARM_LIST.lock()->heap.is_empty();
      if (empty) ktask::block_on(ktask::poll_fn([&](ktask::Context& cx) { return l.poll(cx); }));
      continue;
    }
    const Key key = top->first;
    if (key.first <= kplat::timer::wall_ns()) {
      ALARM_LIST.lock()->heap.remove(key);
      auto t = top->second.task.upgrade();
      if (t.is_some()) poll_entry(**t, top->second.kind, key.second);
      continue;
    }
    ktask::Listener l(EVENT_NEW_TIMER);
    {
      auto g = ALARM_LIST.lock();
      auto it = g->heap.begin();
      if (it == g->heap.end() || (*it).first != key) continue;
    }
    // Interval timers end at their deadline, not on the next tick (setitimer(2)).
    auto sleep = ktask::precise_sleep_until(kplat::Duration::from_nanos(key.first));
    ktask::block_on(ktask::poll_fn([&](ktask::Context& cx) -> ktask::Poll<ktask::Unit> {
      if (l.poll(cx).is_ready() || sleep.poll(cx).is_ready()) return ktask::Ready();
      return ktask::Pending;
    }));
  }
}

}  // namespace

// The platform's clock, read inline from the time page (the same figure, one call less on the
// two polls of every system call).
uint64_t clock_now_ns() { return kcore::mm::read_clock_ns(false); }

kerrno::KResult<void> alarm_arm(TimeManager& tm, ITimerType kind, uint64_t ns) {
  const size_t k = uint8_t(kind);
  if (tm.alarm_owner == nullptr) {
    if (ns == 0) return lib::Ok();
    tm.alarm_owner =
        TRY(lib::Box<Owner>::try_make(Owner{ktask::current_ref().downgrade()})).into_raw();
  }
  const Owner& owner = *static_cast<Owner*>(tm.alarm_owner);
  uint64_t deadline = 0;
  if (ns != 0 && __builtin_add_overflow(kplat::timer::wall_ns(), ns, &deadline))
    LIB_PANIC("overflow when adding durations");
  bool notify = false;
  {
    auto g = ALARM_LIST.lock();
    // The new deadline first: a failure leaves the old one in place.
    const uint64_t seq = ns != 0 ? g->next_seq++ : 0;
    if (ns != 0) TRY(g->heap.try_insert(Key(deadline, seq), Entry{owner.task, kind}));
    if (tm.alarm_seq[k] != 0) g->heap.remove(Key(tm.alarm_deadline[k], tm.alarm_seq[k]));
    tm.alarm_seq[k] = seq;
    if (ns != 0) {
      // The alarm task learns of a deadline that is now the earliest.
      notify = (*g->heap.begin()).first == Key(deadline, seq);
      tm.alarm_deadline[k] = deadline;
    }
  }
  if (notify) EVENT_NEW_TIMER.notify(1);
  return lib::Ok();
}

// Runs wherever the thread record goes, perhaps with interrupts off: no lock is taken. Its
// deadlines stay until they come due and then find no task.
void alarm_release(TimeManager& tm) {
  (void)lib::Box<Owner>::from_raw(static_cast<Owner*>(tm.alarm_owner));
  tm.alarm_owner = nullptr;
}

void poll_timer(ktask::TaskInner& task) {
  task::Thread* th = task::thread_of(task);
  if (th == nullptr) return;
  auto b = th->time().try_borrow_mut();
  if (b.is_none()) return;
  (*b)->poll([&](ksignal::Signo s) { task::send_kernel_signal(task, s); });
}

size_t alarm_list_len() { return ALARM_LIST.lock()->heap.len(); }

void spawn_alarm_task() {
  static constinit ktypes::Once<bool> started;
  started.call_once([] {
    (void)ktask::api::spawn_task(ktask::TaskInner::make(alarm_body, "alarm_task", 0x40000));
    return true;
  });
}

}  // namespace kcore::time
