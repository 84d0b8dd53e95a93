/*
 * Forwards the scheduler's public calls to the run queue or the current task, taking a run-queue
 * handle for the length of each queue operation. Initialization comes first, because it creates
 * the queue and current-task pointer that yields, exits and ticks use.
 */
#include "ktask/api.h"

#include <atomic>

#include "kcpu/instructions.h"
#include "klogger/klogger.h"
#include "sched.h"

namespace ktask::api {

namespace {
std::atomic<size_t> CPU_NUM{1};
}  // namespace

void init_scheduler() { init_scheduler_with_cpu_num(1); }

void init_scheduler_with_cpu_num(size_t cpu_num) {
  KLOG_INFO("ktask::api", "Initialize scheduling...");
  CPU_NUM.store(cpu_num, std::memory_order_release);
  init_run_queue();
  KLOG_INFO("ktask::api", "  use {} scheduler.", "Round-robin");
}

size_t active_cpu_num() { return CPU_NUM.load(std::memory_order_acquire); }

TaskRef spawn_task(TaskRef task) {
  // The queue consumes this reference; the caller keeps its own.
  TaskRef queued = task;
  {
    KRunQueueRef rq;
    rq->add_task(std::move(queued));
  }
  return task;
}

void yield_now() {
  CurrentRunQueueRef rq;
  rq->yield_current(false);
}

void yield_keep_turn() {
  CurrentRunQueueRef rq;
  rq->yield_current(true);
}

void yield_soon() {
  TaskInner& curr = current();
  // The idle task is never put on the ready list, so it has no turn to give up.
  if (curr.is_idle()) return;
  // No slice left: the preemption puts the task at the back of the ready list.
  curr.set_time_slice(0);
  curr.set_need_resched(true);
}

void exit(int32_t exit_code) {
  CurrentRunQueueRef rq;
  rq->exit_current(exit_code);
}

void device_halt(bool halted) { set_device_halt(halted); }

void on_timer_tick() {
  timers::check_events();
  RunQueueRef<kspin::NoOp> rq;
  // Runs after the timer events, so a task they woke can preempt in this same tick.
  rq->scheduler_timer_tick();
}

bool set_current_affinity(CpuMask mask) {
  if (mask == 0) return false;
  current().set_cpumask(mask);
  return true;
}

void run_idle() {
  for (;;) {
    // With nothing ready, the pick falls back to the idle task itself and this returns without a
    // switch, reaching the halt.
    yield_now();
    KLOG_TRACE("ktask::api", "idle task: waiting for IRQs...");
    kcpu::hlt();
  }
}

}  // namespace ktask::api
