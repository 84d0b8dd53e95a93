// The back trace of a trapped frame, for the fatal-trap reports.
#include "backtrace/backtrace.h"
#include "kcpu/ctx.h"

namespace kcpu::x86_64::ctx {

lib::fmt::Result TrapBacktrace::fmt_display(lib::fmt::Formatter& f) const {
  // Capturing needs the configuration (and the heap, which start-up sets up first).
  if (backtrace::CONFIG.get().is_none()) return f.write_str("Backtracing is not initialized.");
  return f.write_fmt("{}", backtrace::Backtrace::capture_trap(frame->rbp, frame->rip, 0));
}

}  // namespace kcpu::x86_64::ctx
