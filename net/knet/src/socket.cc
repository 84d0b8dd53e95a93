/*
 * Reads and writes the options that socket types share, each kept in an atomic of its own, so no
 * lock is taken. TcpSocket handles its own option kinds first and passes the rest here.
 */
#include "knet/socket.h"

namespace knet {

// Writes the value through the pointer that belongs to `opt.kind`, which must be valid; false
// means the kind is not handled here and nothing was written.
bool GeneralOptions::get(const GetSocketOption& opt) const {
  switch (opt.kind) {
    case SocketOptionKind::NonBlocking:
      *opt.flag = nonblocking();
      return true;
    case SocketOptionKind::ReuseAddress:
      *opt.flag = reuse_address();
      return true;
    case SocketOptionKind::SendTimeout:
      *opt.time = Duration::from_nanos(send_timeout_nanos_.load(std::memory_order_relaxed));
      return true;
    case SocketOptionKind::ReceiveTimeout:
      *opt.time = Duration::from_nanos(recv_timeout_nanos_.load(std::memory_order_relaxed));
      return true;
    case SocketOptionKind::Linger: {
      // Switch and seconds share one word, so a single load yields a matching pair.
      const uint64_t v = linger_.load(std::memory_order_relaxed);
      *opt.linger = Linger{(v & LINGER_ON) != 0, uint32_t(v)};
      return true;
    }
    default:
      return false;
  }
}

bool GeneralOptions::set(const SetSocketOption& opt) {
  switch (opt.kind) {
    case SocketOptionKind::NonBlocking:
      set_nonblocking(*opt.flag);
      return true;
    case SocketOptionKind::ReuseAddress:
      reuse_address_.store(*opt.flag, std::memory_order_relaxed);
      return true;
    case SocketOptionKind::SendTimeout:
      send_timeout_nanos_.store(timeout_nanos(*opt.time), std::memory_order_relaxed);
      return true;
    case SocketOptionKind::ReceiveTimeout:
      recv_timeout_nanos_.store(timeout_nanos(*opt.time), std::memory_order_relaxed);
      return true;
    case SocketOptionKind::Linger: {
      // Turning it off keeps the time the last "on" set (Linux reads it back so).
      const uint64_t old = linger_.load(std::memory_order_relaxed);
      // On with 5 seconds, then off with 9, reads back as off and 5: the 9 is dropped.
      const uint64_t v = opt.linger->on ? LINGER_ON | opt.linger->secs : old & ~LINGER_ON;
      linger_.store(v, std::memory_order_relaxed);
      return true;
    }
    // An unknown kind changes nothing.
    default:
      return false;
  }
}

}  // namespace knet
