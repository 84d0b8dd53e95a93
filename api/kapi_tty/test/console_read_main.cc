// The test scenario "console-read": a canonical read of the console terminal while the
// check types on the serial input, then the line's bytes.
#include "kapi/vfs/dev/tty.h"
#include "klogger/klogger.h"

namespace scenario {

int console_read() {
  lib::Arc<kapi::vfs::dev::Tty> tty = kapi::vfs::dev::n_tty();
  (void)klogger::print_fmt("console reader waiting\n");
  uint8_t buf[64];
  auto r = tty->read(lib::Slice<uint8_t>(buf, sizeof buf), false);
  if (r.is_err()) {
    (void)klogger::print_fmt("console read failed: {:?}\n", r.error());
    return 1;
  }
  (void)klogger::print_fmt("\nconsole read {} bytes:", *r);
  for (size_t i = 0; i < *r; ++i) (void)klogger::print_fmt(" {:02x}", buf[i]);
  (void)klogger::print_fmt("\n");
  return 0;
}

}  // namespace scenario
