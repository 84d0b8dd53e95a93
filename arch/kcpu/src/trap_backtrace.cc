// The back trace of a trapped frame, for the fatal-trap reports.
#include "kcpu/ctx.h"

namespace kcpu::x86_64::ctx {

// Back traces are not linked into the images yet: the slot stays empty.
lib::fmt::Result TrapBacktrace::fmt_display(lib::fmt::Formatter&) const { return lib::Ok(); }

}  // namespace kcpu::x86_64::ctx
