// Scheduler internals: the per-processor values and the run queue.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <utility>

#include "kspin/spin.h"
#include "ktask/api.h"
#include "ktask/round_robin.h"
#include "ktask/task.h"
#include "ktask/time.h"
#include "lib/intrusive_list.h"
#include "lib/panic.h"
#include "lib/vec.h"

namespace ktask {

// A value set once at run time and never destroyed (a global without constructor or
// destructor).
template <class T>
class StaticCell {
 public:
  constexpr StaticCell() noexcept : buf_{} {}
  template <class... A>
  T& init(A&&... args) {
    if (init_) LIB_PANIC("Already initialized");
    T* p = ::new (static_cast<void*>(buf_)) T(std::forward<A>(args)...);
    init_ = true;
    return *p;
  }
  T& get() {
    if (!init_) LIB_PANIC("use of an uninitialized per-CPU value");
    return *std::launder(reinterpret_cast<T*>(buf_));
  }
  bool is_init() const { return init_; }

 private:
  alignas(T) unsigned char buf_[sizeof(T)];
  bool init_ = false;
};

class RunQueue;
using ExitedList = lib::IntrusiveList<TaskInner, ExitedTag>;
using TimerCallbacks = lib::Vec<lib::Box<TimerCallback>>;

// This processor's values. Kept behind accessors so that their storage (ordinary globals
// while there is one processor) is decided in one place.
namespace percpu {
TaskInner* current_task_ptr();
void set_current_task_ptr(TaskInner* t);
StaticCell<RunQueue>& run_queue_cell();
StaticCell<TaskRef>& idle_task_cell();
StaticCell<ExitedList>& exited_tasks_cell();
StaticCell<AtomicWaker>& wait_for_exit_cell();
StaticCell<TimerRuntime>& timer_runtime_cell();
StaticCell<TimerCallbacks>& timer_callbacks_cell();
// The reaper, for tests.
StaticCell<WeakTaskRef>& gc_task_cell();
}  // namespace percpu

class RunQueue {
 public:
  // Creates the reaper "gc" as the first entry of the ready list.
  explicit RunQueue(size_t cpu_id);

  size_t cpu_id() const { return cpu_id_; }

  void add_task(TaskRef task);
  void unblock_task(TaskRef task, bool resched);
  void blocked_resched(WokeGuard woke);
  void preempt_resched();
  // keep_turn: at the back of the woken band, keeping the slice; otherwise behind every
  // Ready task with a fresh slice.
  void yield_current(bool keep_turn);
  [[noreturn]] void exit_current(int32_t exit_code);
  void scheduler_timer_tick();

 private:
  void resched();

  size_t cpu_id_;
  kspin::SpinLock<kspin::NoOp, RoundRobin<TaskInner>> scheduler_;
};

// A run-queue handle: holds the guard kind's condition for its whole life.
template <class G>
class RunQueueRef {
 public:
  RunQueueRef() : state_(G::acquire()), rq_(&percpu::run_queue_cell().get()) {}
  ~RunQueueRef() { G::release(state_); }
  RunQueueRef(const RunQueueRef&) = delete;
  RunQueueRef& operator=(const RunQueueRef&) = delete;
  RunQueue* operator->() const { return rq_; }

 private:
  typename G::State state_;
  RunQueue* rq_;
};
using CurrentRunQueueRef = RunQueueRef<kspin::NoPreemptIrqSave>;
using KRunQueueRef = RunQueueRef<kspin::NoPreemptIrqSave>;

// Whether the running task is halted for a device (api::device_halt).
void set_device_halt(bool halted);

// Creates the idle task, the init task and the run queue of this processor.
void init_run_queue();

// The reaper's poll.
Poll<Unit> poll_gc(Context& cx);
// Wakes the reaper (once the scheduler runs): an exited task may be free to destroy.
void wake_reaper();
// Puts an exited task the reaper set aside as held back before the reaper's eyes: only
// the exited list holds it now. Called with preemption and interrupts off.
void requeue_exited(TaskInner& task);

}  // namespace ktask
