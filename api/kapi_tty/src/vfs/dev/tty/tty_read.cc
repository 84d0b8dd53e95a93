// Blocking terminal reads and writes in the kernel: the attempts driven by poll_io and block_on,
// the VTIME deadlines by the wall clock's timers.
#include "kapi/vfs/dev/tty_read.h"

#include "kpoll/poll_io.h"
#include "ktask/api.h"
#include "ktask/timeout.h"

namespace kapi::vfs::dev {

namespace {
struct KernelWait {
  static kplat::Duration now() { return kplat::timer::wall(); }
  template <class Op>
  static KResult<size_t> wait(kpoll::Pollable& src, bool non_blocking,
                              lib::Option<kplat::Duration> deadline, Op op,
                              kpoll::IoEvents events = kpoll::IoEvents::IN) {
    auto r = ktask::block_on(
        ktask::timeout_at(deadline, kpoll::poll_io(src, events, non_blocking, std::move(op))));
    if (r.is_err()) return lib::Err(KErrorKind::TimedOut);
    return std::move(r).unwrap();
  }
};
}  // namespace

KResult<size_t> Tty::read(lib::Slice<uint8_t> buf, bool non_blocking) {
  return read_with<KernelWait>(buf, non_blocking);
}

KResult<size_t> Tty::write(lib::Slice<const uint8_t> buf, bool non_blocking) {
  return write_with<KernelWait>(buf, non_blocking);
}

}  // namespace kapi::vfs::dev
