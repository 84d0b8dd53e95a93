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

// Calls f with the active exception context (an Option<ExceptionContext&>).
template <class F>
decltype(auto) with_active_exception_context(F&& f) {
  return f(active_exception_context());
}

}  // namespace kcpu::active_exception_context
