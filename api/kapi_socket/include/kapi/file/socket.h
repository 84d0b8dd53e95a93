// Socket files: a descriptor's view of one socket of the socket layer. Read and write are the
// socket's receive and send without addresses, ancillary data or flags; readiness, the
// non-blocking flag (an option of the socket, so shared by every descriptor of it) and the
// waiting are the socket's own. A time-out that expires reaches programs as EAGAIN
// (socket(7)); a write on a broken stream socket raises SIGPIPE on the writing thread.
#pragma once

#include <atomic>
#include <cstdint>

#include "kapi/file/file_like.h"
#include "knet/socket.h"

namespace kapi::file {

class Socket final : public FileLike {
 public:
  static constexpr FileKind KIND = FileKind::Socket;
  static kerrno::KError mismatch(FileKind) { return kerrno::KErrorKind::NotASocket; }

  // Takes the socket; it closes when the last handle of this object goes.
  explicit Socket(knet::Socket inner);

  knet::Socket& inner() { return inner_; }
  // The number "socket:[N]" shows: unique among the sockets made since start-up.
  uint64_t number() const { return number_; }
  // The record of the collector of passed descriptors (kapi/syscall/passed_fds.h), used
  // under its lock: references in messages, and one collection's working values.
  struct InFlight {
    size_t count = 0;
    size_t refs = 0;
    uint8_t mark = 0;
  };
  InFlight& in_flight() { return in_flight_; }
  // The SOL_SOCKET flags kept here for getsockopt alone (kapi/syscall/socket_args.h).
  std::atomic<uint8_t>& kept_flags() { return kept_flags_; }

  FileKind kind() const override { return KIND; }
  kpoll::IoEvents poll() override { return inner_.poll(); }
  void register_waker(ktask::Context& cx, kpoll::IoEvents events) override {
    inner_.register_waker(cx, events);
  }
  KResult<size_t> read(WriteBuf& dst) override;
  KResult<size_t> write(ReadBuf& src) override;
  // The default record with mode 0o140777 (a socket, every permission).
  KResult<Kstat> stat() override;
  KResult<lib::String> path() override;
  // FIONREAD and TIOCOUTQ (Linux's SIOCINQ and SIOCOUTQ) where the kind answers them;
  // anything else is ENOTTY.
  KResult<size_t> ioctl(uint32_t cmd, uintptr_t arg) override;
  size_t kernel_bytes() override { return inner_.held_bytes(); }
  bool nonblocking() override;
  // ENOPROTOOPT (raw 92) when the socket's kind does not keep the flag.
  KResult<void> set_nonblocking(bool on) override;

 private:
  // A transfer's result as programs see it: TimedOut (an expired SO_RCVTIMEO/SO_SNDTIMEO)
  // becomes WouldBlock; Interrupted becomes a plain EINTR when `timeout` is set.
  KResult<size_t> program_result(KResult<size_t> r, knet::SocketOptionKind timeout);

  knet::Socket inner_;
  uint64_t number_;
  InFlight in_flight_;
  std::atomic<uint8_t> kept_flags_{0};
};

}  // namespace kapi::file
