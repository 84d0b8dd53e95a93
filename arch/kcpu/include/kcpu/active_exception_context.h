// The kernel trap being handled on this processor, if any. Kernel traps nest only when a
// handler itself faults; each guard restores the pointer it found, so they stack.
#pragma once

#include "kcpu/ctx.h"
#include "lib/option.h"

namespace kcpu::active_exception_context {

using kcpu::x86_64::ctx::ExceptionContext;

class [[nodiscard]] ExceptionContextGuard {
 public:
  // Makes `frame` the active exception context until the guard is dropped.
  explicit ExceptionContextGuard(ExceptionContext* frame);
  ~ExceptionContextGuard();
  ExceptionContextGuard(const ExceptionContextGuard&) = delete;
  ExceptionContextGuard& operator=(const ExceptionContextGuard&) = delete;

 private:
  ExceptionContext* previous_;
};

lib::Option<ExceptionContext&> active_exception_context();

// The trap being handled belongs to the task that is in it: a task switched out inside a
// trap (an interrupt's preemption, a fault that waits) takes it along. Held across a task
// switch: the next task runs with none (or its own, put back by its own scope), and this
// task's comes back when it runs again.
class [[nodiscard]] TaskSwitchScope {
 public:
  TaskSwitchScope();
  ~TaskSwitchScope();
  TaskSwitchScope(const TaskSwitchScope&) = delete;
  TaskSwitchScope& operator=(const TaskSwitchScope&) = delete;

 private:
  ExceptionContext* saved_;
};

// Calls f with the active exception context (an Option<ExceptionContext&>).
template <class F>
decltype(auto) with_active_exception_context(F&& f) {
  return f(active_exception_context());
}

}  // namespace kcpu::active_exception_context
