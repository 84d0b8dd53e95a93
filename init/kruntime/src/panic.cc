// The panic handler: report, back trace, power-off.
#include "backtrace/backtrace.h"
#include "kcpu/instructions.h"
#include "klogger/klogger.h"
#include "kplat/kplat.h"
#include "kruntime/kruntime.h"

namespace kruntime {

namespace {
// How many panics are being reported at once. A panic inside the report starts the
// report again for the new panic; past the limit the machine is powered off without
// another report, so a report that itself always panics cannot recurse without end.
constexpr int MAX_PANIC_NESTING = 3;
int PANIC_DEPTH = 0;
}  // namespace

[[noreturn]] void panic(const char* message, lib::SourceLocation loc) {
  panic_args(lib::fmt::format_args("{}", message), loc);
}

[[noreturn]] void panic_args(const lib::fmt::Arguments& message, lib::SourceLocation loc) {
  if (++PANIC_DEPTH > MAX_PANIC_NESTING) {
    kplat::io::write_data("panicked while processing panic: powering off\n");
    kplat::sys::shutdown();
  }
  if (klogger::print_fmt("panicked at {}:{}:{}:\n{}\n", loc.file, loc.line, loc.column, message)
          .is_err())
    LIB_PANIC("failed to print the panic message");
  {
    const auto trace = backtrace::Backtrace::capture();
    if (klogger::print_fmt("{}\n", trace).is_err()) LIB_PANIC("failed to print the back trace");
  }
  kplat::sys::shutdown();
}

}  // namespace kruntime

namespace lib {
[[noreturn]] void panic_str(const char* msg, SourceLocation loc) { kruntime::panic(msg, loc); }
[[noreturn]] void panic_fmt(const fmt::Arguments& message, SourceLocation loc) {
  kruntime::panic_args(message, loc);
}
}  // namespace lib
