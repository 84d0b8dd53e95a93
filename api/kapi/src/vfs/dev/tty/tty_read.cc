// Blocking terminal reads: the attempts of tty.cc driven by poll_io, block_on and the
// VTIME timers (kernel only).
#include "kapi/vfs/dev/tty.h"
#include "kpoll/poll_io.h"
#include "ktask/api.h"
#include "ktask/timeout.h"

namespace kapi::vfs::dev {

using namespace kapi::terminal;
using kpoll::IoEvents;

KResult<size_t> Tty::wait_attempt(lib::Slice<uint8_t> buf, bool non_blocking) {
  return ktask::block_on(
      kpoll::poll_io(*this, IoEvents::IN, non_blocking, [&] { return read_at(buf, 0); }));
}

KResult<size_t> Tty::read(lib::Slice<uint8_t> buf, bool non_blocking) {
  lib::Arc<Termios2> t = terminal_->load_termios();
  if (is_ptm_ || t->canonical() || t->cc(VTIME) == 0 || non_blocking || buf.size() == 0)
    return wait_attempt(buf, non_blocking);
  const uint64_t tenths_ns = uint64_t(t->cc(VTIME)) * 100000000ull;
  auto deadline = [&] {
    return lib::Option<kplat::Duration>(
        kplat::Duration::from_nanos(kplat::timer::wall().as_nanos() + tenths_ns));
  };
  if (t->cc(VMIN) == 0) {
    // At most VTIME for one byte; nothing in time reads as 0.
    auto r = ktask::block_on(ktask::timeout_at(
        deadline(), kpoll::poll_io(*this, IoEvents::IN, false, [&] { return read_at(buf, 0); })));
    if (r.is_err()) return size_t(0);
    return std::move(r).unwrap();
  }
  // VMIN > 0: the first byte without a limit, then VTIME between bytes.
  auto available = [&]() -> KResult<size_t> {
    if (!terminal_->job_control().current_in_foreground()) return lib::Err(KErrorKind::WouldBlock);
    auto g = ldisc_.lock();
    size_t n = g->available();
    if (n == 0) return lib::Err(KErrorKind::WouldBlock);
    return n;
  };
  size_t seen = TRY(ktask::block_on(kpoll::poll_io(*this, IoEvents::IN, false, available)));
  for (;;) {
    // The attempt is complete once VMIN bytes are there; more bytes restart the timer.
    size_t grown = 0;
    auto step = [&]() -> KResult<size_t> {
      auto r = read_at(buf, 0);
      if (r.is_ok() || r.error() != KError(KErrorKind::WouldBlock)) return r;
      auto n = available();
      if (n.is_ok() && *n > seen) {
        grown = *n;
        return size_t(0);
      }
      return lib::Err(KErrorKind::WouldBlock);
    };
    auto r = ktask::block_on(
        ktask::timeout_at(deadline(), kpoll::poll_io(*this, IoEvents::IN, false, step)));
    if (r.is_err()) {
      // Elapsed: whatever is there, however little.
      if (!terminal_->job_control().current_in_foreground()) continue;
      auto g = ldisc_.lock();
      (void)g->poll_read();
      return g->take_any(buf);
    }
    KResult<size_t> inner = std::move(r).unwrap();
    if (inner.is_err()) return inner;
    if (grown == 0) return inner;
    seen = grown;
  }
}

}  // namespace kapi::vfs::dev
