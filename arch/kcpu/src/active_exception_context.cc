// The active exception context lives in the per-CPU block.
#include "kcpu/active_exception_context.h"

#include "kcpu/percpu.h"

namespace kcpu::active_exception_context {

namespace {
ExceptionContext* current() {
  return reinterpret_cast<ExceptionContext*>(
      percpu::read_u64<PERCPU_ACTIVE_EXCEPTION_CONTEXT_PTR>());
}
void set_current(ExceptionContext* frame) {
  percpu::write_u64<PERCPU_ACTIVE_EXCEPTION_CONTEXT_PTR>(reinterpret_cast<uint64_t>(frame));
}
}  // namespace

// The member initialiser reads the old pointer before the body overwrites it, which lets guards
// nest. They must end in reverse order, or a stale frame is put back.
ExceptionContextGuard::ExceptionContextGuard(ExceptionContext* frame) : previous_(current()) {
  set_current(frame);
}

ExceptionContextGuard::~ExceptionContextGuard() { set_current(previous_); }

// Until the destructor restores the saved pointer, active_exception_context() gives None here,
// even inside a trap.
TaskSwitchScope::TaskSwitchScope() : saved_(current()) { set_current(nullptr); }

TaskSwitchScope::~TaskSwitchScope() { set_current(saved_); }

lib::Option<ExceptionContext&> active_exception_context() {
  ExceptionContext* frame = current();
  if (frame == nullptr) return lib::None;
  return *frame;
}

}  // namespace kcpu::active_exception_context
