/*
 * Forwards file calls to the wrapped socket and translates the outcome for programs. Reads and
 * writes both pass through program_result, which rewrites time-out and interruption errors. The
 * number shown in the path comes from a counter shared by all these objects.
 */
#include "kapi/file/socket.h"

#include <atomic>

#include "kapi/file/file_env.h"
#include "lib/fmt.h"
#include "osvm/osvm.h"

namespace kapi::file {

namespace {
// Numbers for "socket:[N]": kernel addresses stay out of what user space sees.
constinit std::atomic<uint64_t> NEXT_SOCKET_NUMBER{1};
}  // namespace

// Relaxed order is enough: the atomic increment alone makes numbers distinct, and no other data is
// published through it.
Socket::Socket(knet::Socket inner)
    : inner_(std::move(inner)),
      number_(NEXT_SOCKET_NUMBER.fetch_add(1, std::memory_order_relaxed)) {}

KResult<size_t> Socket::ioctl(uint32_t cmd, uintptr_t arg) {
  constexpr uint32_t TIOCOUTQ = 0x5411, FIONREAD = 0x541B;
  if (cmd != FIONREAD && cmd != TIOCOUTQ) return lib::Err(kerrno::KErrorKind::NotATty);
  size_t n = 0;
  const auto kind =
      cmd == FIONREAD ? knet::SocketOptionKind::InQueue : knet::SocketOptionKind::OutQueue;
  // A failed query passes its own error on; a false answer becomes ENOTTY.
  if (!TRY(inner_.get_option_inner(knet::GetSocketOption::of_size(kind, n))))
    return lib::Err(kerrno::KErrorKind::NotATty);
  // Clamped so that a program reading a signed int never sees a negative count: 0x80000000 is
  // stored as 0x7fffffff.
  const uint32_t v = n > 0x7fffffff ? 0x7fffffff : uint32_t(n);
  if (osvm::VirtMutPtr<uint32_t>(arg).write_vm(v).is_err())
    return lib::Err(kerrno::KErrorKind::BadAddress);
  return size_t(0);
}

KResult<size_t> Socket::read(WriteBuf& dst) {
  return program_result(inner_.recv(dst, knet::RecvOptions{}),
                        knet::SocketOptionKind::ReceiveTimeout);
}

KResult<size_t> Socket::write(ReadBuf& src) {
  auto r = inner_.send(src, knet::SendOptions{});
  // The signal depends on the untranslated error, so this check comes before program_result; other
  // socket kinds get the error alone.
  if (r.is_err() && r.unwrap_err() == kerrno::KError(kerrno::KErrorKind::BrokenPipe) &&
      inner_.is_stream()) {
    env::raise_sigpipe();
  }
  return program_result(std::move(r), knet::SocketOptionKind::SendTimeout);
}

KResult<size_t> Socket::program_result(KResult<size_t> r, knet::SocketOptionKind timeout) {
  if (r.is_ok()) return r;
  const kerrno::KError e = r.unwrap_err();
  if (e == kerrno::KError(kerrno::KErrorKind::TimedOut))
    return lib::Err(kerrno::KErrorKind::WouldBlock);
  // A wait bounded by a time-out that a signal ends is EINTR, never restarted (signal(7)).
  if (e == kerrno::KError(kerrno::KErrorKind::Interrupted)) {
    // Zero seconds and nanoseconds mean no time-out; then, or if the query fails, Interrupted is
    // returned unchanged.
    knet::Duration d;
    if (inner_.get_option(knet::GetSocketOption::of_time(timeout, d)).is_ok() &&
        (d.secs != 0 || d.nanos != 0)) {
      return lib::Err(kerrno::KError(kerrno::Errno(4)));
    }
  }
  return r;
}

KResult<Kstat> Socket::stat() {
  Kstat k;
  k.mode = 0140777;
  return k;
}

KResult<lib::String> Socket::path() {
  auto s = lib::try_format("socket:[{}]", number_);
  if (s.is_err()) return lib::Err(kerrno::KErrorKind::NoMemory);
  return std::move(s).unwrap();
}

bool Socket::nonblocking() {
  // Stays false, meaning blocking, if the query does not fill it in.
  bool on = false;
  (void)inner_.get_option_inner(knet::GetSocketOption::non_blocking(on));
  return on;
}

KResult<void> Socket::set_nonblocking(bool on) {
  return inner_.set_option(knet::SetSocketOption::non_blocking(on));
}

}  // namespace kapi::file
