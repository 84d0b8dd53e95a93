// Tty::read_with: a whole terminal read over the attempts of Tty::read_at, with the VTIME
// rules of non-canonical mode; Tty::write_with: a whole write over the attempts of
// Tty::write_at. The waiting policy is the kernel's (tty_read.cc) or a test's fake clock.
#pragma once

#include "kapi/vfs/dev/tty.h"
#include "kplat/kplat.h"

namespace kapi::vfs::dev {

template <class W>
KResult<size_t> Tty::read_with(lib::Slice<uint8_t> buf, bool non_blocking) {
  using kapi::terminal::VMIN;
  using kapi::terminal::VTIME;
  lib::Arc<kapi::terminal::Termios2> t = terminal_->load_termios();
  auto attempt = [&] { return read_at(buf, 0); };
  if (is_ptm_ || t->canonical() || t->cc(VTIME) == 0 || non_blocking || buf.size() == 0)
    return W::wait(*this, non_blocking, lib::None, attempt);
  const uint64_t tenths_ns = uint64_t(t->cc(VTIME)) * 100000000ull;
  auto deadline = [&] {
    return lib::Option<kplat::Duration>(
        kplat::Duration::from_nanos(W::now().as_nanos() + tenths_ns));
  };
  auto timed_out = [](const KResult<size_t>& r) {
    return r.is_err() && r.error() == KError(KErrorKind::TimedOut);
  };
  if (t->cc(VMIN) == 0) {
    // At most VTIME for one byte; nothing in time reads as 0.
    KResult<size_t> r = W::wait(*this, false, deadline(), attempt);
    if (timed_out(r)) return size_t(0);
    return r;
  }
  // VMIN > 0: the first byte without a limit, then at most VTIME between bytes.
  auto available = [&]() -> KResult<size_t> {
    if (slave_hung_up()) return size_t(0);
    TRY(check_job_control(ksignal::Signo::SIGTTIN));
    auto g = ldisc_.lock();
    size_t n = g->available();
    if (n == 0) return lib::Err(KErrorKind::WouldBlock);
    return n;
  };
  size_t seen = TRY(W::wait(*this, false, lib::None, available));
  for (;;) {
    // Complete once VMIN bytes are there; a new byte restarts the timer.
    size_t grown = 0;
    auto step = [&]() -> KResult<size_t> {
      KResult<size_t> r = read_at(buf, 0);
      if (r.is_ok() || r.error() != KError(KErrorKind::WouldBlock)) return r;
      KResult<size_t> n = available();
      if (n.is_ok() && *n > seen) {
        grown = *n;
        return size_t(0);
      }
      return lib::Err(KErrorKind::WouldBlock);
    };
    KResult<size_t> r = W::wait(*this, false, deadline(), step);
    if (timed_out(r)) {
      // Whatever is there, however little.
      TRY(check_job_control(ksignal::Signo::SIGTTIN));
      auto g = ldisc_.lock();
      (void)g->poll_read();
      return g->take_any(buf);
    }
    if (r.is_err() || grown == 0) return r;
    seen = grown;
  }
}

template <class W>
KResult<size_t> Tty::write_with(lib::Slice<const uint8_t> buf, bool non_blocking) {
  size_t done = 0;
  for (;;) {
    const size_t before = done;
    KResult<size_t> r = W::wait(
        *this, non_blocking, lib::None,
        [&]() -> KResult<size_t> { return write_at(buf.slice_from(done), 0); },
        kpoll::IoEvents::OUT);
    if (r.is_err()) {
      // Bytes already accepted are reported; the error would make a caller write them again.
      if (done > 0) return done;
      return r;
    }
    done += *r;
    if (done == buf.size() || non_blocking || done == before) return done;
  }
}

}  // namespace kapi::vfs::dev
