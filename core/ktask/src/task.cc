#include "ktask/task.h"

#include <atomic>

#include "kcpu/instructions.h"
#include "klogger/klogger.h"
#include "ktask/api.h"
#include "lib/alloc.h"
#include "lib/kpanic.h"
#include "sched.h"

namespace ktask {

namespace {
// Task ids, as Linux's pids: from 1 up to PID_MAX - 1, then again from ID_WRAP_FLOOR, skipping
// the ids held. A bit per id whose record is not destroyed yet; the ids that tables above
// this layer still name (processes, groups, sessions) are asked of the hook once the ids
// wrapped (before that, no id at or above the cursor was ever handed out).
constexpr TaskId PID_MAX = 32768;
constexpr TaskId ID_WRAP_FLOOR = 300;
constinit std::atomic<uint64_t> ID_HELD[PID_MAX / 64]{};
constinit std::atomic<TaskId> NEXT_TASK_ID{1};
constinit std::atomic<bool> IDS_WRAPPED{false};
constinit std::atomic<bool (*)(TaskId)> ID_IN_USE{nullptr};

bool hold_id(TaskId id) {
  const uint64_t bit = uint64_t(1) << (id % 64);
  return (ID_HELD[id / 64].fetch_or(bit, std::memory_order_acq_rel) & bit) == 0;
}
void drop_id(TaskId id) {
  if (id < PID_MAX)
    ID_HELD[id / 64].fetch_and(~(uint64_t(1) << (id % 64)), std::memory_order_acq_rel);
}

// The next free id, or none when every id from the floor to PID_MAX - 1 is held.
lib::Option<TaskId> allocate_id() {
  for (TaskId tries = 0; tries < PID_MAX; ++tries) {
    TaskId id = NEXT_TASK_ID.load(std::memory_order_relaxed), next;
    do {
      next = id + 1 >= PID_MAX ? ID_WRAP_FLOOR : id + 1;
    } while (!NEXT_TASK_ID.compare_exchange_weak(id, next, std::memory_order_relaxed));
    if (next == ID_WRAP_FLOOR) IDS_WRAPPED.store(true, std::memory_order_relaxed);
    if (!hold_id(id)) continue;
    bool (*in_use)(TaskId) = ID_IN_USE.load(std::memory_order_acquire);
    if (IDS_WRAPPED.load(std::memory_order_relaxed) && in_use != nullptr && in_use(id)) {
      drop_id(id);
      continue;
    }
    return id;
  }
  return lib::None;
}
// Records made and not yet destroyed.
constinit std::atomic<size_t> LIVE_TASKS{0};
constexpr const char* LOG_TARGET = "ktask::task";
}  // namespace

lib::fmt::Result fmt_debug(const TaskState& s, lib::fmt::Formatter& f) {
  switch (s) {
    case TaskState::Running:
      return f.write_str("Running");
    case TaskState::Ready:
      return f.write_str("Ready");
    case TaskState::Blocked:
      return f.write_str("Blocked");
    case TaskState::Exited:
      return f.write_str("Exited");
  }
  return f.write_str("?");
}

lib::fmt::Result IdName::fmt_display(lib::fmt::Formatter& f) const {
  auto name = task->name_.lock();
  return f.write_fmt("Task({}, {:?})", task->id_, name->as_str());
}

// ---- references ----

TaskRef::TaskRef(const TaskRef& o) noexcept : p_(o.p_) {
  if (p_ && p_->strong_.fetch_add(1, std::memory_order_relaxed) > SIZE_MAX / 2)
    LIB_PANIC("task reference count overflow");
}

TaskRef TaskRef::clone_from(TaskInner* p) noexcept {
  if (p->strong_.fetch_add(1, std::memory_order_relaxed) > SIZE_MAX / 2)
    LIB_PANIC("task reference count overflow");
  return from_raw(p);
}

size_t TaskRef::strong_count() const noexcept {
  return p_ ? p_->strong_.load(std::memory_order_acquire) : 0;
}

WeakTaskRef TaskRef::downgrade() const noexcept {
  if (p_ && p_->weak_.fetch_add(1, std::memory_order_relaxed) > SIZE_MAX / 2)
    LIB_PANIC("task reference count overflow");
  return WeakTaskRef(p_);
}

void TaskRef::reset() noexcept {
  TaskInner* p = p_;
  p_ = nullptr;
  if (p == nullptr) return;
  // Read while this reference still keeps the record: once it is dropped, the reaper may
  // free the record at any moment.
  const bool exited = p->state_.load(std::memory_order_acquire) == uint8_t(TaskState::Exited);
  size_t was;
  if (exited) {
    // When only the exited lists hold it now, it goes back before the reaper, which frees
    // it without waiting for the next exit. Under the guard, so nothing frees the record
    // between the count and the move.
    kspin::ScopeGuard<kspin::NoPreemptIrqSave> g;
    was = p->strong_.fetch_sub(1, std::memory_order_acq_rel);
    if (was == 2) requeue_exited(*p);
  } else {
    was = p->strong_.fetch_sub(1, std::memory_order_acq_rel);
  }
  if (was == 1) {
    p->destroy();
    WeakTaskRef(p).reset();  // the weak reference all strong ones held
  } else if (was == 2 && exited) {
    wake_reaper();
  }
}

WeakTaskRef::WeakTaskRef(const WeakTaskRef& o) noexcept : p_(o.p_) {
  if (p_ && p_->weak_.fetch_add(1, std::memory_order_relaxed) > SIZE_MAX / 2)
    LIB_PANIC("task reference count overflow");
}

WeakTaskRef WeakTaskRef::clone_from(TaskInner* p) noexcept {
  if (p->weak_.fetch_add(1, std::memory_order_relaxed) > SIZE_MAX / 2)
    LIB_PANIC("task reference count overflow");
  return WeakTaskRef(p);
}

lib::Option<TaskRef> WeakTaskRef::upgrade() const noexcept {
  if (p_ == nullptr) return lib::None;
  size_t n = p_->strong_.load(std::memory_order_relaxed);
  while (n != 0) {
    if (n > SIZE_MAX / 2) LIB_PANIC("task reference count overflow");
    if (p_->strong_.compare_exchange_weak(n, n + 1, std::memory_order_acquire))
      return TaskRef::from_raw(p_);
  }
  return lib::None;
}

void WeakTaskRef::reset() noexcept {
  TaskInner* p = p_;
  p_ = nullptr;
  if (p && p->weak_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    p->~TaskInner();
    lib::dealloc(p, alignof(TaskInner));
  }
}

// ---- stacks ----

lib::Option<TaskStack> TaskStack::try_alloc(size_t size) {
  uintptr_t bottom = 0;
  if (size == 0 || !__KernelStack_alloc(size, &bottom)) return lib::None;
  return TaskStack(bottom, size);
}

TaskStack::~TaskStack() {
  if (bottom_ != 0) __KernelStack_dealloc(bottom_, size_);
}

// ---- the record ----

TaskInner::TaskInner(TaskId id, lib::String name, bool is_init)
    : id_(id),
      is_idle_(name.as_str() == lib::StrView("idle")),
      is_init_(is_init),
      state_(uint8_t(TaskState::Ready)),
      cpumask_(
          CpuMask((api::active_cpu_num() >= 64) ? ~0ull : ((1ull << api::active_cpu_num()) - 1))),
      ctx_(TaskContext::make()) {
  std::swap(*name_.lock(), name);
  LIVE_TASKS.fetch_add(1, std::memory_order_relaxed);
}

TaskInner::~TaskInner() = default;

kerrno::KResult<TaskRef> TaskInner::try_make_boxed(lib::Box<TaskBody> entry, lib::StrView name,
                                                   size_t stack_size) {
  size_t rounded;
  if (__builtin_add_overflow(stack_size, size_t(4095), &rounded))
    return lib::Err(kerrno::KErrorKind::InvalidInput);
  rounded &= ~size_t(4095);
  if (rounded == 0) return lib::Err(kerrno::KErrorKind::InvalidInput);
  auto owned_name = lib::String::try_from(name);
  if (owned_name.is_err()) return lib::Err(kerrno::KErrorKind::NoMemory);
  lib::Option<TaskStack> stack = TaskStack::try_alloc(rounded);
  if (stack.is_none()) return lib::Err(kerrno::KErrorKind::NoMemory);
  const lib::Option<TaskId> id = allocate_id();
  if (id.is_none()) return lib::Err(kerrno::KErrorKind::WouldBlock);
  void* mem = lib::try_alloc(sizeof(TaskInner), alignof(TaskInner));
  if (mem == nullptr) {
    drop_id(*id);
    return lib::Err(kerrno::KErrorKind::NoMemory);
  }
  TaskInner* t = ::new (mem) TaskInner(*id, std::move(*owned_name), false);
  KLOG_DEBUG(LOG_TARGET, "new task: {}", t->id_name());
  t->entry_ = std::move(entry);
  t->ctx_.init(reinterpret_cast<uintptr_t>(&task_entry), stack->top(), 0);
  t->kstack_ = std::move(stack);
  return TaskRef::from_raw(t);
}

TaskRef TaskInner::make_boxed(lib::Box<TaskBody> entry, lib::StrView name, size_t stack_size) {
  auto t = try_make_boxed(std::move(entry), name, stack_size);
  if (t.is_err()) KPANIC("failed to create the kernel task {:?}: {:?}", name, t.error());
  return std::move(*t);
}

TaskRef TaskInner::new_init(lib::StrView name) {
  const lib::Option<TaskId> id = allocate_id();
  if (id.is_none()) KPANIC("no task id left for {:?}", name);
  void* mem = lib::try_alloc(sizeof(TaskInner), alignof(TaskInner));
  if (mem == nullptr) lib::alloc_failed();
  return TaskRef::from_raw(::new (mem) TaskInner(*id, lib::String::from(name), true));
}

TaskState TaskInner::state() const {
  const uint8_t s = state_.load(std::memory_order_acquire);
  if (s < 1 || s > 4) KPANIC("invalid task state {}", s);
  return TaskState(s);
}

lib::String TaskInner::name() const { return name_.lock()->clone(); }

kerrno::KResult<lib::String> TaskInner::try_name() const {
  auto n = name_.lock()->try_clone();
  if (n.is_err()) return lib::Err(kerrno::KErrorKind::NoMemory);
  return std::move(n).unwrap();
}

void TaskInner::set_name(lib::StrView name) {
  auto fresh = lib::String::try_from(name);
  if (fresh.is_ok()) set_name(std::move(fresh).unwrap());
}

void TaskInner::set_name(lib::String name) {
  auto g = name_.lock();
  std::swap(*g, name);
}

void TaskInner::destroy() {
  KLOG_DEBUG(LOG_TARGET, "task drop: {}", id_name());
  {
    lib::String empty;
    auto g = name_.lock();
    std::swap(*g, empty);
  }
  entry_.reset();
  (void)interrupt_waker_.take();
  (void)wait_for_exit_.take();
  kstack_ = lib::None;
  if (task_ext_.is_some()) {
    KTaskExt ext = *task_ext_;
    task_ext_ = lib::None;
    ktask_TaskExt_drop(&ext);
  }
  if (payer_hold_ != nullptr) WeakTaskRef::from_raw(std::exchange(payer_hold_, nullptr)).reset();
  LIVE_TASKS.fetch_sub(1, std::memory_order_relaxed);
  // Nothing can reach the task any more: its id may name a new one.
  drop_id(id_);
}

size_t api::live_task_count() { return LIVE_TASKS.load(std::memory_order_relaxed); }

void api::set_id_in_use_hook(bool (*in_use)(TaskId)) {
  ID_IN_USE.store(in_use, std::memory_order_release);
}

void TaskInner::notify_exit(int32_t code) {
  set_exit_code(code);
  set_state(TaskState::Exited);
  wait_for_exit_.wake();
}

int32_t TaskInner::join() {
  return block_on(poll_fn([this](Context& cx) -> Poll<int32_t> {
    if (is_exited()) return Ready(exit_code());
    // One waker slot: a second joiner displaces the first, which is woken so that it polls
    // again and registers once more instead of sleeping for good.
    lib::Option<Waker> displaced = wait_for_exit_.register_waker(cx.waker());
    if (displaced.is_some()) std::move(*displaced).wake();
    if (is_exited()) return Ready(exit_code());
    return Pending;
  }));
}

// ---- the running task ----

TaskInner* current_ptr() { return percpu::current_task_ptr(); }

TaskInner& current() {
  TaskInner* t = percpu::current_task_ptr();
  if (t == nullptr) LIB_PANIC("current task is uninitialized");
  return *t;
}

TaskRef current_ref() { return TaskRef::clone_from(&current()); }

void task_entry() {
  kcpu::sti();
  if (TaskBody* body = current().entry()) {
    body->run();
    // What the body holds goes now, not when the task is destroyed.
    current().drop_entry();
  }
  api::exit(0);
}

}  // namespace ktask
