// The run queue: the round-robin ready list, picking and switching, and the transitions
// into it (block, unblock, preempt, yield, exit); the reaper; preemption control.
#include <atomic>

#include "kalloc/kalloc.h"
#include "kcpu/instructions.h"
#include "kcpu/percpu.h"
#include "klogger/klogger.h"
#include "kplat/kplat.h"
#include "kspin/checks.h"
#include "ktask/event.h"
#include "lib/kpanic.h"
#include "sched.h"

namespace ktask {

namespace {
constexpr const char* LOG_TARGET = "ktask::run_queue";

// The current-task pointer lives in the per-CPU block; the other per-processor values
// are ordinary globals while there is one processor.
constinit StaticCell<RunQueue> RUN_QUEUE;
constinit StaticCell<TaskRef> IDLE_TASK;
constinit StaticCell<ExitedList> EXITED_TASKS;
// Exited tasks the reaper found still held (a joiner, the process tables): it looks at
// them again only once the last other reference goes (requeue_exited), so an exit costs
// the same however many such tasks wait for their parents.
constinit StaticCell<ExitedList> HELD_TASKS;
constinit StaticCell<AtomicWaker> WAIT_FOR_EXIT;
// Notified at the end of every heap trim (kalloc's trim-end hook), for api::wait_heap_trim.
constinit StaticCell<Event> HEAP_TRIM_END;
constinit StaticCell<TimerRuntime> TIMER_RUNTIME;
constinit StaticCell<TimerCallbacks> TIMER_CALLBACKS;
constinit StaticCell<WeakTaskRef> GC_TASK;
// The running task is halted for a device: the tick leaves its slice as it is.
constinit bool DEVICE_HALT = false;

constexpr size_t IDLE_STACK_SIZE = 16384;
constexpr size_t GC_STACK_SIZE = 262144;

void check_cpu_index(size_t cpu_id) {
  if (cpu_id >= 1) KPANIC("processor {} is not a valid index of the processor mask", cpu_id);
}
}  // namespace

namespace percpu {
TaskInner* current_task_ptr() {
  return reinterpret_cast<TaskInner*>(kcpu::percpu::read_u64<PERCPU_CURRENT_TASK_PTR>());
}
void set_current_task_ptr(TaskInner* t) {
  kcpu::percpu::write_u64<PERCPU_CURRENT_TASK_PTR>(reinterpret_cast<uint64_t>(t));
}
StaticCell<RunQueue>& run_queue_cell() { return RUN_QUEUE; }
StaticCell<TaskRef>& idle_task_cell() { return IDLE_TASK; }
StaticCell<ExitedList>& exited_tasks_cell() { return EXITED_TASKS; }
StaticCell<AtomicWaker>& wait_for_exit_cell() { return WAIT_FOR_EXIT; }
StaticCell<TimerRuntime>& timer_runtime_cell() { return TIMER_RUNTIME; }
StaticCell<TimerCallbacks>& timer_callbacks_cell() { return TIMER_CALLBACKS; }
StaticCell<WeakTaskRef>& gc_task_cell() { return GC_TASK; }
}  // namespace percpu

// ---- run queue ----

RunQueue::RunQueue(size_t cpu_id) : cpu_id_(cpu_id) {
  TaskRef gc = TaskInner::make([] { block_on(poll_fn(&poll_gc)); }, "gc", GC_STACK_SIZE);
  check_cpu_index(cpu_id);
  gc->set_cpumask(CpuMask(1) << cpu_id);
  GC_TASK.init(gc.downgrade());
  scheduler_.lock()->add(*gc.into_raw());
}

void RunQueue::add_task(TaskRef task) {
  KLOG_DEBUG(LOG_TARGET, "task add: {} on run_queue {}", task->id_name(), cpu_id_);
  if (!task->is_ready()) LIB_PANIC("assertion failed: task.is_ready()");
  // A task made by a user thread (fork, clone) runs its first turn on its creator's credit
  // (SchedEntry::start_on_credit): it starts as a woken task whatever its creator has left,
  // and its ticks come out of the creator's turns, so a loop that forks gains no turns by
  // it. The new task keeps the payer's record (a weak reference) for as long as it lives.
  // Kernel tasks (made at start-up and by drivers) start with a whole turn of their own.
  TaskInner* curr = percpu::current_task_ptr();
  if (curr != nullptr && curr->task_ext().is_some() && curr != task.get() &&
      !kspin::checks::in_irq() && task->payer_hold_ == nullptr) {
    if (SchedEntry* payer = task->start_on_credit(*curr))
      task->payer_hold_ = WeakTaskRef::clone_from(static_cast<TaskInner*>(payer)).into_raw();
  }
  TaskInner* t = task.into_raw();
  if (!scheduler_.lock()->add(*t)) TaskRef::from_raw(t).reset();
}

// A woken task goes ahead of the tasks that used their turn (the woken band) and gets the
// processor within a tick: the tick preempts a running task while woken tasks wait. A wake
// from an interrupt (an I/O completion, a timer) preempts at the interrupt's end a running
// task that has already been charged a tick of its turn, so a task waiting for its disk
// beside a CPU-bound one is not held to the tick grid; a wake from task context leaves the
// waker its processor until the tick (its locks, its batch of work).
void RunQueue::unblock_task(TaskRef task, bool resched) {
  if (!task->transition(TaskState::Blocked, TaskState::Ready)) return;
  if (task->is_idle()) return;
  TaskInner* t = task.into_raw();
  if (!scheduler_.lock()->wake(*t)) {
    TaskRef::from_raw(t).reset();
    return;
  }
  KLOG_DEBUG(LOG_TARGET, "task unblock: {} on run_queue {}", t->id_name(), cpu_id_);
  TaskInner* curr = percpu::current_task_ptr();
  if (curr == nullptr || curr->is_idle()) return;
  if (resched || (kspin::checks::in_irq() && !curr->fresh_turn())) curr->set_need_resched(true);
}

void RunQueue::blocked_resched(WokeGuard woke) {
  TaskInner& curr = current();
  if (!curr.is_running()) LIB_PANIC("assertion failed: curr.is_running()");
  if (curr.is_idle()) LIB_PANIC("assertion failed: !curr.is_idle()");
  if (!curr.can_preempt(2)) LIB_PANIC("assertion failed: curr.can_preempt(2)");
  curr.set_state(TaskState::Blocked);
  { WokeGuard released = std::move(woke); }
  KLOG_DEBUG(LOG_TARGET, "task block: {}", curr.id_name());
  resched();
}

void RunQueue::preempt_resched() {
  TaskInner& curr = current();
  if (!curr.is_running()) LIB_PANIC("assertion failed: curr.is_running()");
  const bool allowed = curr.can_preempt(1);
  KLOG_TRACE(LOG_TARGET, "current task is to be preempted: {}, allow={}", curr.id_name(), allowed);
  if (!allowed) {
    curr.set_need_resched(true);
    return;
  }
  curr.set_state(TaskState::Ready);
  if (!curr.is_idle()) {
    TaskInner* t = TaskRef::clone_from(&curr).into_raw();
    if (!scheduler_.lock()->put_back(*t, true)) TaskRef::from_raw(t).reset();
  }
  resched();
}

void RunQueue::yield_current(bool keep_turn) {
  TaskInner& curr = current();
  KLOG_TRACE(LOG_TARGET, "task yield: {}", curr.id_name());
  if (!curr.is_running()) LIB_PANIC("assertion failed: curr.is_running()");
  curr.set_state(TaskState::Ready);
  if (!curr.is_idle()) {
    if (!keep_turn) curr.set_time_slice(0);  // behind every Ready task, refilled
    TaskInner* t = TaskRef::clone_from(&curr).into_raw();
    if (!scheduler_.lock()->put_back(*t, false)) TaskRef::from_raw(t).reset();
  }
  resched();
}

void RunQueue::exit_current(int32_t exit_code) {
  TaskInner& curr = current();
  KLOG_DEBUG(LOG_TARGET, "task exit: {}, exit_code={}", curr.id_name(), exit_code);
  if (!curr.is_running()) KPANIC("task is not running: {:?}", curr.state());
  if (curr.is_idle()) LIB_PANIC("assertion failed: !curr.is_idle()");
  if (curr.is_init()) {
    // Destroy the exited tasks nothing else holds, then power off.
    for (ExitedList* l : {&EXITED_TASKS.get(), &HELD_TASKS.get()})
      while (TaskInner* t = l->pop_front()) TaskRef::from_raw(t).reset();
    kplat::sys::shutdown();
  }
  curr.stop_paying();  // what it owes for the tasks it made is never paid back
  curr.notify_exit(exit_code);
  EXITED_TASKS.get().push_back(*TaskRef::clone_from(&curr).into_raw());
  WAIT_FOR_EXIT.get().wake();
  resched();
  LIB_PANIC("internal error: entered unreachable code: task exited!");
}

// Charges the running task; its turn ends when used up, and a woken task waiting ends it
// now (a preempted task with slice left goes on with its turn after the woken ones). A task
// halted for its device is not charged.
void RunQueue::scheduler_timer_tick() {
  TaskInner& curr = current();
  if (curr.is_idle()) return;
  if (DEVICE_HALT) {
    if (scheduler_.lock()->has_woken()) curr.set_need_resched(true);
    return;
  }
  const bool used_up = curr.tick();
  if (used_up || scheduler_.lock()->has_woken()) curr.set_need_resched(true);
}

void RunQueue::resched() {
  TaskInner* picked = scheduler_.lock()->pick_next();
  TaskRef next = picked ? TaskRef::from_raw(picked) : TaskRef(IDLE_TASK.get());
  if (!next->is_ready()) KPANIC("next {} is not ready: {:?}", next->id_name(), next->state());
  TaskInner* prev = percpu::current_task_ptr();
  if (prev == nullptr) LIB_PANIC("current task is uninitialized");
  if (kcpu::irqs_enabled()) LIB_PANIC("IRQs must be disabled during scheduling");
  KLOG_TRACE(LOG_TARGET, "context switch: {} -> {}", prev->id_name(), next->id_name());
  next->set_need_resched(false);
  next->set_state(TaskState::Running);
  if (next.get() == prev) return;
  if (prev->task_ext().is_some()) ktask_TaskExt_on_leave(&*prev->task_ext());
  if (next->task_ext().is_some()) ktask_TaskExt_on_enter(&*next->task_ext());
  // The running task must stay alive through the switch: something besides the
  // current-task pointer (the ready list, a waiter, the exited list) holds it.
  if (prev->ref_count() <= 1) LIB_PANIC("assertion failed: Arc::strong_count(prev) > 1");
  TaskInner* nxt = next.into_raw();
  TaskRef::from_raw(prev).reset();  // the current-task pointer's reference
  percpu::set_current_task_ptr(nxt);
  TaskContext::switch_to(&prev->ctx(), &nxt->ctx());
}

// ---- run-queue handles for block_on ----

KernelSched::Rq::Rq() : flags_(kspin::NoPreemptIrqSave::acquire()) { (void)RUN_QUEUE.get(); }
KernelSched::Rq::~Rq() { kspin::NoPreemptIrqSave::release(flags_); }
// A wake that came during the poll: the task goes where a woken task goes (the back of the
// woken band with the slice it has), not behind a task preempted with its turn unfinished.
void KernelSched::Rq::yield_current() { RUN_QUEUE.get().yield_current(true); }
void KernelSched::Rq::blocked_resched(WokeGuard woke) {
  // A task that sleeps with interrupts off keeps them off for whatever runs before it is
  // woken and delays every tick meanwhile; self-test images stop on it.
  if (kspin::checks::enabled() && (flags_ & kcpu::RFLAGS_IF) == 0 &&
      ktask::current().irqs_off_sleep_allowed() == 0)
    KPANIC("{} blocks with interrupts disabled", ktask::current().id_name());
  RUN_QUEUE.get().blocked_resched(std::move(woke));
}
void KernelSched::unblock(TaskRef t) {
  KRunQueueRef rq;
  rq->unblock_task(std::move(t), false);
}

// ---- start ----

void init_run_queue() {
  const size_t cpu_id = 0;
  // The boot context runs on the kernel's tables here: every kernel task made from now on
  // starts on them, whichever process is current when it is made.
  TaskContext::set_kernel_root(kcpu::read_cr3() & ~uint64_t(0xfff));
  TaskRef idle = TaskInner::make([] { api::run_idle(); }, "idle", IDLE_STACK_SIZE);
  check_cpu_index(cpu_id);
  idle->set_cpumask(CpuMask(1) << cpu_id);
  IDLE_TASK.init(std::move(idle));

  TaskRef main_task = TaskInner::new_init("main");
  main_task->set_state(TaskState::Running);
  if (!main_task->is_init()) LIB_PANIC("assertion failed: init_task.is_init()");
  percpu::set_current_task_ptr(main_task.into_raw());

  EXITED_TASKS.init();
  HELD_TASKS.init();
  WAIT_FOR_EXIT.init();
  HEAP_TRIM_END.init();
  kalloc::global_allocator().set_trim_end_hook([] { (void)HEAP_TRIM_END.get().notify_all(); });
  TIMER_RUNTIME.init();
  TIMER_CALLBACKS.init();
  RUN_QUEUE.init(cpu_id);
}

// ---- reaper ----

// Destroys the exited tasks that only the exited list still holds, then sleeps until the
// next exit. A task that someone else still references (a joiner, the process tables)
// moves to the held list; dropping the last of those references moves it back and wakes
// the reaper again (TaskRef::reset, requeue_exited). Tasks destroyed after the end of a
// burst of reaping (a child that finished its exit after its parent reaped it) give their
// heap pages back too: the burst's own trim ran before these frees.
Poll<Unit> poll_gc(Context& cx) {
  // Registered first: an exit after this point wakes the reaper.
  (void)WAIT_FOR_EXIT.get().register_waker(cx.waker());
  ExitedList& exited = EXITED_TASKS.get();
  bool destroyed = false;
  for (;;) {
    TaskRef t;
    {
      kspin::ScopeGuard<kspin::NoPreemptIrqSave> g;
      TaskInner* p = exited.pop_front();
      if (p == nullptr) break;
      t = TaskRef::from_raw(p);
      if (t.strong_count() > 1) {
        HELD_TASKS.get().push_back(*t.into_raw());
        continue;
      }
    }
    // The last reference: the task is destroyed here, outside the guard.
    destroyed = true;
  }
  if (destroyed)
    while (kalloc::global_allocator().trim_late_frees().is_none()) api::wait_heap_trim();
  return Pending;
}

void api::wait_heap_trim() {
  // Registered before the test: a trim that ends in between notifies this listener.
  Listener l = HEAP_TRIM_END.get().listen();
  if (kalloc::global_allocator().trim_running()) block_on(l);
}

void requeue_exited(TaskInner& task) {
  if (HELD_TASKS.is_init() && HELD_TASKS.get().remove_if_linked(task))
    EXITED_TASKS.get().push_back(task);
}

void api::release_exited(TaskRef task) {
  TaskRef listed;
  {
    kspin::ScopeGuard<kspin::NoPreemptIrqSave> g;
    if (task->state() == TaskState::Exited &&
        (EXITED_TASKS.get().remove_if_linked(*task) || HELD_TASKS.get().remove_if_linked(*task)))
      listed = TaskRef::from_raw(task.get());
  }
  // Both references go here, outside the guard; the last one destroys the task.
}

void set_device_halt(bool halted) { DEVICE_HALT = halted; }

void wake_reaper() {
  if (WAIT_FOR_EXIT.is_init()) WAIT_FOR_EXIT.get().wake();
}

// ---- preemption control ----

void current_check_preempt_pending() {
  TaskInner& curr = current();
  if (!curr.need_resched() || curr.preempt_count() != 0) return;
  CurrentRunQueueRef rq;
  if (curr.need_resched()) rq->preempt_resched();
}

}  // namespace ktask

extern "C" void __KernelGuardIf_disable_preempt() {
  if (ktask::TaskInner* t = ktask::percpu::current_task_ptr()) t->disable_preempt();
}

extern "C" void __KernelGuardIf_enable_preempt() {
  if (ktask::TaskInner* t = ktask::percpu::current_task_ptr()) {
    if (t->enable_preempt()) ktask::current_check_preempt_pending();
  }
}
