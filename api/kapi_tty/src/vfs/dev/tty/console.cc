// The console terminal over the platform's serial console.
#include "kapi/vfs/dev/tty.h"
#include "klogger/klogger.h"
#include "kplat/kplat.h"
#include "kpoll/irq_waker.h"
#include "lib/once.h"

namespace kapi::vfs::dev {

using namespace kapi::terminal;

size_t Console::read(lib::Slice<uint8_t> buf) {
  return kplat::io::read_data(buf.data(), buf.size());
}

// Line by line between the kernel's log records (klogger::write_output).
size_t Console::write(lib::Slice<const uint8_t> bytes) {
  klogger::write_output(bytes.data(), bytes.size());
  return bytes.size();
}

lib::Arc<Tty> new_n_tty() {
  auto console = lib::Arc<Console>::make();
  ProcessMode mode = ProcessMode::manual();
  if (lib::Option<size_t> irq = kplat::io::interrupt_id(); irq.is_some()) {
    const size_t line = *irq;
    mode = ProcessMode::external(
        make_registrar([line](const ktask::Waker& w) { kpoll::register_irq_waker(line, w); }));
  }
  return Tty::new_(Terminal::make_default(),
                   TtyConfig{lib::Arc<TtyRead>(console), lib::Arc<TtyWrite>(console), mode});
}

namespace {
// The console terminal's handle, kept for the kernel's life.
constinit lib::Once<lib::Arc<Tty>*> N_TTY;
}  // namespace

lib::Arc<Tty> n_tty() {
  return *N_TTY.call_once([] { return new lib::Arc<Tty>(new_n_tty()); });
}

}  // namespace kapi::vfs::dev
