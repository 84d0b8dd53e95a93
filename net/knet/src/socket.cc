#include "knet/socket.h"

namespace knet {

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
    default:
      return false;
  }
}

}  // namespace knet
