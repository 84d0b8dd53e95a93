/*
 * Formats a message straight to the console, holding interrupts off until the function returns.
 */
#include "kplat/kplat.h"
#include "kspin/spin.h"

namespace kplat::io {

void sys_log_args(const lib::fmt::Arguments& msg) {
  kspin::ScopeGuard<kspin::IrqSave> irq_off;
  Logger out;
  if (lib::fmt::write_args(out, msg).is_err()) LIB_PANIC("failed to print the console message");
}

}  // namespace kplat::io
