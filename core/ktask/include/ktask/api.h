// The task subsystem's face to the rest of the kernel: scheduler start, spawning, the
// running task, yielding, exiting, the timer tick, processor affinity, and `block_on`.
//
//   auto t = ktask::api::spawn_task(ktask::TaskInner::make([] { work(); }, "worker", 0x40000));
//   int32_t code = t->join();
//   ktask::block_on(ktask::sleep(kplat::Duration::from_nanos(25000000)));
#pragma once

#include <cstddef>
#include <cstdint>

#include "ktask/block_on_core.h"
#include "ktask/future.h"
#include "ktask/task.h"

namespace ktask {

// block_on's view of the kernel scheduler (see ktask/block_on_core.h).
struct KernelSched {
  using Task = TaskInner;
  using TaskRef = ktask::TaskRef;
  static Task* current() { return &ktask::current(); }
  static TaskRef current_ref() { return ktask::current_ref(); }
  static WokeLock& wakes(Task& t) { return t.wakes(); }
  static void weak_acquire(Task* t) { (void)WeakTaskRef::clone_from(t).into_raw(); }
  static void weak_release(Task* t) { WeakTaskRef::from_raw(t).reset(); }
  static lib::Option<TaskRef> upgrade(Task* t) {
    WeakTaskRef w = WeakTaskRef::from_raw(t);
    lib::Option<TaskRef> r = w.upgrade();
    (void)w.into_raw();
    return r;
  }
  // Blocked -> Ready at the back of the ready list; never preempts the caller.
  static void unblock(TaskRef t);

  // The current processor's run queue under a NoPreemptIrqSave guard.
  class Rq {
   public:
    Rq();
    ~Rq();
    Rq(const Rq&) = delete;
    Rq& operator=(const Rq&) = delete;
    void yield_current();
    void blocked_resched(WokeGuard woke);

   private:
    uint64_t flags_;
  };
  static Rq lock_current() { return Rq(); }
};

// The waker of a kernel task.
using TaskWaker = BasicTaskWaker<KernelSched>;

// Runs `f` to completion on the calling task: polls it, sleeps while it is pending, polls
// again after a wake. Task context only, not on the idle task, and with preemption enabled
// wherever the wait can sleep.
template <class F>
OutputOf<F> block_on(F&& f) {
  return block_on_with<KernelSched>(std::forward<F>(f));
}

namespace api {

// Starts the scheduler: creates "idle", makes the running code the task "main" and
// creates the reaper "gc" (tasks 1, 2, 3).
void init_scheduler();
void init_scheduler_with_cpu_num(size_t cpu_num);
size_t active_cpu_num();

// Appends a Ready task to the ready list and returns a reference to it; the caller keeps
// running.
TaskRef spawn_task(TaskRef task);
// The running task (no reference counted).
inline TaskInner& current() { return ktask::current(); }
// Gives up the processor: behind every Ready task, with a fresh slice (a wait for another
// task's progress); returns when the task is chosen again.
void yield_now();
// Gives up the processor to the woken tasks, keeping what is left of its turn (sched_yield;
// a waker letting the waiters it woke run first): it goes on after them as a woken task
// would, ahead of tasks preempted with their turn unfinished, so a yielding task is not
// held behind a CPU-bound neighbour's rest of turn each time. With its slice used up it
// goes behind the others' turns like any task.
void yield_keep_turn();
// Gives up the processor at the running task's next preemption point (a guard's release
// with preemption enabled again, or an interrupt's end): its time slice ends now, so the
// tasks ready at that point run before it, each for its own slice (it goes behind them
// with a fresh one). For a task that just
// handed a lock to a waiter and should let it run first without switching away here.
void yield_soon();
// Ends the running task. The exit of "main" powers the machine off.
[[noreturn]] void exit(int32_t exit_code);
// Marks the running task as halted for a device (interrupts off around the change): while
// marked, the tick does not charge its turn, as the time is the device's, not computing.
void device_halt(bool halted);
// The timer tick: tick callbacks, expired timers, then the running task's time slice.
// Called by the timer interrupt with interrupts off.
void on_timer_tick();
// An empty mask: false, nothing changes. Otherwise stores it for the running task.
bool set_current_affinity(CpuMask mask);
// The idle task's body.
[[noreturn]] void run_idle();
// Task records whose resources (stack, body, extension) are not released yet: running,
// waiting, or exited and still referenced.
size_t live_task_count();
// Task ids are Linux's pids: below 32768 (pid_max), handed out upwards and, past the top,
// again from 300, skipping the ids of records not destroyed yet and those `in_use` names
// (ids that outlive their task: a process's, a group's, a session's). A task made when
// every id is held fails with WouldBlock (fork's EAGAIN).
void set_id_in_use_hook(bool (*in_use)(TaskId));
// Releases an ended task now instead of leaving it to the reaper: when `task` has exited
// (it is on the exited list and runs no more), the list's reference goes, so the record's
// resources go with the caller's reference unless something else still holds it. Task
// context; a task that has not exited yet is left as it is.
void release_exited(TaskRef task);
// Returns once the heap trim running now (another task's, preempted) is over, at once when
// none runs: for those that must trim after it (kalloc's trim_after_burst and
// trim_late_frees answer None meanwhile). Sleeps until the trimming task's trim-end hook
// wakes it. Task context, with preemption enabled.
void wait_heap_trim();

}  // namespace api

}  // namespace ktask
