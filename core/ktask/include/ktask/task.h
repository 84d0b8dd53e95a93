// Tasks: the kernel's unit of execution and scheduling. A task record (`TaskInner`) is
// also its scheduler entry (time slice and ready-list links) and carries its own reference
// counts: `TaskRef` is a counted reference, `WeakTaskRef` a weak one. The record's
// resources (stack, entry closure, wakers, extension) are released when the last TaskRef
// goes; its memory when the last weak reference goes too. The record is also the task's
// waker (ktask/block_on_core.h): a waker is a weak reference, so waiting never allocates.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>
#include <utility>

#include "kerrno/kerror.h"
#include "kspin/spin.h"
#include "ktask/block_on_core.h"
#include "ktask/context.h"
#include "ktask/future.h"
#include "ktask/round_robin.h"
#include "ktask/waker_cell.h"
#include "lib/box.h"
#include "lib/fmt.h"
#include "lib/intrusive_list.h"
#include "lib/option.h"
#include "lib/string.h"

namespace ktask {

using TaskId = uint64_t;

enum class TaskState : uint8_t { Running = 1, Ready = 2, Blocked = 3, Exited = 4 };
lib::fmt::Result fmt_debug(const TaskState& s, lib::fmt::Formatter& f);

// One bit per processor.
using CpuMask = uint64_t;

// The process layer's extension of a task: two opaque words, owned through TaskExt.
struct KTaskExt {
  void* words[2];
};

}  // namespace ktask

// Kernel stacks, provided by the memory layer: maps `size` bytes (a multiple of 4 KiB) with
// at least one unmapped page below and stores the lowest address; false when memory or
// the stack range is short. Any context; never sleeps.
extern "C" {
bool __KernelStack_alloc(size_t size, uintptr_t* bottom);
void __KernelStack_dealloc(uintptr_t bottom, size_t size);
}

// TaskExt: implemented once by the process layer on its thread record. `on_enter` and
// `on_leave` run inside the task switch with interrupts and preemption off. (Its fourth
// operation, `reflect`, turns the implementer's record into a KTaskExt; only the process
// layer calls it.)
extern "C" {
void ktask_TaskExt_drop(ktask::KTaskExt* ext) __asm__(
    "__extern_trait_ktask_0.1.0_ktask_TaskExt_drop");
void ktask_TaskExt_on_enter(const ktask::KTaskExt* ext) __asm__(
    "__extern_trait_ktask_0.1.0_ktask_TaskExt_on_enter");
void ktask_TaskExt_on_leave(const ktask::KTaskExt* ext) __asm__(
    "__extern_trait_ktask_0.1.0_ktask_TaskExt_on_leave");
}

namespace ktask {

struct ExitedTag {};

class TaskInner;
class WeakTaskRef;

class TaskRef {
 public:
  constexpr TaskRef() noexcept = default;
  TaskRef(const TaskRef& o) noexcept;
  TaskRef(TaskRef&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
  TaskRef& operator=(TaskRef o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ~TaskRef() { reset(); }

  // Gives up the reference without releasing it; from_raw takes it back.
  [[nodiscard]] TaskInner* into_raw() noexcept {
    TaskInner* p = p_;
    p_ = nullptr;
    return p;
  }
  static TaskRef from_raw(TaskInner* p) noexcept {
    TaskRef r;
    r.p_ = p;
    return r;
  }
  // A new counted reference to a task known to be alive.
  static TaskRef clone_from(TaskInner* p) noexcept;

  TaskInner* get() const noexcept { return p_; }
  TaskInner* operator->() const noexcept { return p_; }
  TaskInner& operator*() const noexcept { return *p_; }
  explicit operator bool() const noexcept { return p_ != nullptr; }
  size_t strong_count() const noexcept;
  WeakTaskRef downgrade() const noexcept;
  void reset() noexcept;

 private:
  TaskInner* p_ = nullptr;
};

class WeakTaskRef {
 public:
  constexpr WeakTaskRef() noexcept = default;
  WeakTaskRef(const WeakTaskRef& o) noexcept;
  WeakTaskRef(WeakTaskRef&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
  WeakTaskRef& operator=(WeakTaskRef o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ~WeakTaskRef() { reset(); }
  // A counted reference, unless the task record has been destroyed.
  lib::Option<TaskRef> upgrade() const noexcept;
  void reset() noexcept;

  // Gives up the weak reference without releasing it; from_raw takes it back.
  [[nodiscard]] TaskInner* into_raw() noexcept {
    TaskInner* p = p_;
    p_ = nullptr;
    return p;
  }
  static WeakTaskRef from_raw(TaskInner* p) noexcept { return WeakTaskRef(p); }
  // One more weak reference to a record known to exist.
  static WeakTaskRef clone_from(TaskInner* p) noexcept;

 private:
  friend class TaskRef;
  explicit WeakTaskRef(TaskInner* p) noexcept : p_(p) {}
  TaskInner* p_ = nullptr;
};

// A task's kernel stack: pages mapped in a range of their own with an unmapped guard page
// below, so an overflow faults (and ends in the double-fault report) instead of running
// into a neighbouring heap object.
class TaskStack {
 public:
  // `size` a multiple of 4 KiB; none when memory or the stack range is short.
  static lib::Option<TaskStack> try_alloc(size_t size);
  TaskStack(TaskStack&& o) noexcept : bottom_(o.bottom_), size_(o.size_) { o.bottom_ = 0; }
  TaskStack& operator=(TaskStack&& o) noexcept {
    std::swap(bottom_, o.bottom_);
    std::swap(size_, o.size_);
    return *this;
  }
  ~TaskStack();
  uintptr_t top() const { return bottom_ + size_; }
  uintptr_t bottom() const { return bottom_; }
  size_t size() const { return size_; }

 private:
  TaskStack(uintptr_t b, size_t s) : bottom_(b), size_(s) {}
  uintptr_t bottom_;
  size_t size_;
};

// The task body: a one-shot closure.
class TaskBody {
 public:
  virtual ~TaskBody() = default;
  virtual void run() = 0;
};
template <class F>
class TaskBodyFn final : public TaskBody {
 public:
  explicit TaskBodyFn(F f) : f_(std::move(f)) {}
  void run() override { f_(); }

 private:
  F f_;
};

// The display form "Task({id}, {name:?})".
struct IdName {
  const TaskInner* task;
  lib::fmt::Result fmt_display(lib::fmt::Formatter& f) const;
};

class TaskInner : public SchedEntry, public lib::ListNode<ExitedTag> {
 public:
  static constexpr size_t STACK_ALIGN = 16;

  // A new Ready task with a fresh id, a kernel stack of `stack_size` rounded up to 4 KiB
  // and `entry` as its body. The reference returned is the only one; the task runs once
  // spawned (api::spawn_task). `NoMemory` when the record, the body, the name or the stack
  // cannot be allocated (nothing is left allocated then); `InvalidInput` for a stack size
  // that cannot be rounded up.
  template <class F>
  static kerrno::KResult<TaskRef> try_make(F&& entry, lib::StrView name, size_t stack_size) {
    auto body = lib::Box<TaskBodyFn<std::decay_t<F>>>::try_make(std::forward<F>(entry));
    if (body.is_err()) return lib::Err(kerrno::KErrorKind::NoMemory);
    return try_make_boxed(lib::Box<TaskBody>(std::move(*body)), name, stack_size);
  }
  static kerrno::KResult<TaskRef> try_make_boxed(lib::Box<TaskBody> entry, lib::StrView name,
                                                 size_t stack_size);
  // The panicking form, for the kernel's own tasks made at start-up: stops the kernel when
  // memory is short.
  template <class F>
  static TaskRef make(F&& entry, lib::StrView name, size_t stack_size) {
    return make_boxed(
        lib::Box<TaskBody>(lib::Box<TaskBodyFn<std::decay_t<F>>>::make(std::forward<F>(entry))),
        name, stack_size);
  }
  static TaskRef make_boxed(lib::Box<TaskBody> entry, lib::StrView name, size_t stack_size);
  // The record of the boot context: no stack, no entry; its context is filled in by the
  // first switch away from it.
  static TaskRef new_init(lib::StrView name);

  TaskInner(const TaskInner&) = delete;
  TaskInner& operator=(const TaskInner&) = delete;
  ~TaskInner();

  TaskId id() const { return id_; }
  bool is_idle() const { return is_idle_; }
  bool is_init() const { return is_init_; }
  TaskState state() const;
  bool is_running() const { return state() == TaskState::Running; }
  bool is_ready() const { return state() == TaskState::Ready; }
  bool is_blocked() const { return state() == TaskState::Blocked; }
  bool is_exited() const { return state() == TaskState::Exited; }

  // A copy of the name.
  LIB_INFALLIBLE lib::String name() const;
  kerrno::KResult<lib::String> try_name() const;
  // The name is kept as it was when the copy cannot be made (a name is a label only).
  void set_name(lib::StrView name);
  void set_name(lib::String name);
  // Calls f with the name under its lock (no copy is made; f must not block).
  template <class F>
  void with_name(F&& f) const {
    auto g = name_.lock();
    f(g->as_str());
  }
  IdName id_name() const { return IdName{this}; }
  // Counted references alive.
  size_t ref_count() const { return strong_.load(std::memory_order_acquire); }

  // Waits until the task has exited and returns its exit code (task context only).
  int32_t join();
  // Marks the task Exited with `code` and wakes its joiner.
  void notify_exit(int32_t code);
  int32_t exit_code() const { return exit_code_.load(std::memory_order_acquire); }

  const lib::Option<KTaskExt>& task_ext() const { return task_ext_; }
  // Stores the extension; only before the task is spawned.
  void set_task_ext(KTaskExt ext) { task_ext_ = ext; }
  // Takes the extension out; with preemption off (the self-test executor swaps it).
  lib::Option<KTaskExt> take_task_ext() {
    lib::Option<KTaskExt> e = task_ext_;
    task_ext_ = lib::None;
    return e;
  }

  CpuMask cpumask() const { return *cpumask_.lock(); }
  void set_cpumask(CpuMask m) { *cpumask_.lock() = m; }
  uint32_t cpu_id() const { return cpu_id_.load(std::memory_order_relaxed); }

  // Sleeping with interrupts disabled is allowed while this count is not 0 (see
  // IrqsOffSleepAllowed); self-test images stop on any other such sleep.
  uint32_t irqs_off_sleep_allowed() const { return irqs_off_sleep_allowed_; }
  void allow_irqs_off_sleep(bool on) { irqs_off_sleep_allowed_ += on ? 1 : uint32_t(-1); }

  // The lock validator's record of the ranked sleeping locks the task holds.
  kspin::validator::HeldSet& held_locks() { return held_locks_; }

  // The wake counter of the task's waker (ktask/block_on_core.h).
  WokeLock& wakes() { return wakes_; }

  // Signal delivery and interruptible waits.
  std::atomic<bool>& interrupted() { return interrupted_; }
  AtomicWaker& interrupt_waker() { return interrupt_waker_; }

  // Scheduler state.
  void set_state(TaskState s) { state_.store(uint8_t(s), std::memory_order_release); }
  bool transition(TaskState from, TaskState to) {
    uint8_t f = uint8_t(from);
    return state_.compare_exchange_strong(f, uint8_t(to), std::memory_order_acq_rel);
  }
  bool need_resched() const { return need_resched_.load(std::memory_order_acquire); }
  void set_need_resched(bool v) { need_resched_.store(v, std::memory_order_release); }
  size_t preempt_count() const { return preempt_disable_count_.load(std::memory_order_acquire); }
  // Preemption is allowed when the count equals what the caller itself holds.
  bool can_preempt(size_t held) const { return preempt_count() == held; }
  void disable_preempt() { preempt_disable_count_.fetch_add(1, std::memory_order_acq_rel); }
  // True when the count dropped to 0.
  bool enable_preempt() {
    return preempt_disable_count_.fetch_sub(1, std::memory_order_acq_rel) == 1;
  }
  AtomicWaker& wait_for_exit() { return wait_for_exit_; }
  void set_exit_code(int32_t code) { exit_code_.store(code, std::memory_order_release); }
  TaskContext& ctx() { return ctx_; }
  const lib::Option<TaskStack>& kstack() const { return kstack_; }
  // The body, which the task keeps while it runs: a body that ends the task from inside
  // (every user thread does) never returns to free it, so it goes with the task.
  TaskBody* entry() { return entry_.get(); }
  // Frees the body of a task whose body returned.
  void drop_entry() { entry_.reset(); }
  bool has_entry() const { return bool(entry_); }

 private:
  friend class TaskRef;
  friend class WeakTaskRef;
  friend struct IdName;

  TaskInner(TaskId id, lib::String name, bool is_init);
  // The last TaskRef went: releases everything but the memory.
  void destroy();

  std::atomic<size_t> strong_{1};
  std::atomic<size_t> weak_{1};  // all strong references together hold one

  TaskId id_;
  mutable kspin::SpinLock<kspin::NoPreemptIrqSave, lib::String> name_;
  bool is_idle_;
  bool is_init_;
  lib::Box<TaskBody> entry_;
  std::atomic<uint8_t> state_;
  mutable kspin::SpinLock<kspin::NoPreemptIrqSave, CpuMask> cpumask_;
  std::atomic<uint32_t> cpu_id_{0};
  std::atomic<bool> need_resched_{false};
  std::atomic<size_t> preempt_disable_count_{0};
  WokeLock wakes_{0};
  uint32_t irqs_off_sleep_allowed_ = 0;
  kspin::validator::HeldSet held_locks_;
  std::atomic<bool> interrupted_{false};
  AtomicWaker interrupt_waker_;
  std::atomic<int32_t> exit_code_{0};
  AtomicWaker wait_for_exit_;
  lib::Option<TaskStack> kstack_;
  TaskContext ctx_;
  lib::Option<KTaskExt> task_ext_;
  // The record that pays this task's first turn (SchedEntry::start_on_credit), held by a
  // weak reference until the task is destroyed.
  TaskInner* payer_hold_ = nullptr;
  friend class RunQueue;
};

// A sanctioned path where the running task may sleep with interrupts disabled (they stay
// disabled for whatever runs until it is woken, and every tick waits meanwhile).
class [[nodiscard]] IrqsOffSleepAllowed;

// The running task, without counting a reference; before the scheduler starts the kernel
// stops with "current task is uninitialized".
TaskInner& current();
// The running task, or null before the scheduler starts.
TaskInner* current_ptr();
// A counted reference to the running task.
TaskRef current_ref();

// Carries out a preemption that fell due while preemption was disabled, once the running
// task's preemption count is 0.
void current_check_preempt_pending();

class IrqsOffSleepAllowed {
 public:
  IrqsOffSleepAllowed() : t_(&current()) { t_->allow_irqs_off_sleep(true); }
  ~IrqsOffSleepAllowed() { t_->allow_irqs_off_sleep(false); }
  IrqsOffSleepAllowed(const IrqsOffSleepAllowed&) = delete;
  IrqsOffSleepAllowed& operator=(const IrqsOffSleepAllowed&) = delete;

 private:
  TaskInner* t_;
};

// The routine every new task starts in.
[[noreturn]] void task_entry();

}  // namespace ktask
