// Shared by the TCP and UDP kinds: address conversions and error values.
#pragma once

#include "knet/inet.h"
#include "knet/network.h"
#include "knet/socket_wait.h"

namespace knet::inet {

using ostrel::SocketHandle;
using ostrel::wire::ip::Endpoint;
using ostrel::wire::ip::ListenEndpoint;

inline KError raw(int32_t e) { return KError(kerrno::Errno(e)); }

inline IpAddress to_ip(const IpSocketAddr& a) {
  if (a.version == IpSocketAddr::Version::V4)
    return IpAddress(ostrel::wire::ipv4::Address::new_(a.addr[0], a.addr[1], a.addr[2], a.addr[3]));
  return IpAddress(ostrel::wire::ipv6::Address::from_bytes(lib::Bytes(a.addr, 16)));
}

inline Endpoint to_endpoint(const IpSocketAddr& a) { return Endpoint{to_ip(a), a.port}; }

// An unspecified address is kept as none (any local address).
inline ListenEndpoint to_listen(const IpSocketAddr& a) {
  const IpAddress ip = to_ip(a);
  if (ip.is_unspecified()) return ListenEndpoint{lib::None, a.port};
  return ListenEndpoint{ip, a.port};
}

inline IpSocketAddr from_ip(const IpAddress& ip, uint16_t port) {
  IpSocketAddr a;
  a.port = port;
  if (ip.is_ipv4()) {
    a.version = IpSocketAddr::Version::V4;
    for (int i = 0; i < 4; ++i) a.addr[i] = ip.as_ipv4().bytes[i];
  } else {
    a.version = IpSocketAddr::Version::V6;
    for (int i = 0; i < 16; ++i) a.addr[i] = ip.as_ipv6().bytes[i];
  }
  return a;
}

inline SocketAddrEx addr_of(const Endpoint& e) {
  return SocketAddrEx::of_ip(from_ip(e.addr, e.port));
}

// A local endpoint without address reads as 0.0.0.0.
inline SocketAddrEx addr_of(const ListenEndpoint& e) {
  return SocketAddrEx::of_ip(from_ip(
      e.addr.is_some() ? *e.addr : IpAddress(ostrel::wire::ipv4::Address::unspecified()), e.port));
}

// A destination of 0.0.0.0 means this host (ip(7), as Linux routes it): the socket's own
// address when it is bound to one, else 127.0.0.1.
inline IpAddress local_if_any(const IpAddress& dst, const lib::Option<IpAddress>& bound) {
  if (!dst.is_ipv4() || !dst.is_unspecified()) return dst;
  if (bound.is_some() && bound->is_ipv4() && !bound->is_unspecified()) return *bound;
  return IpAddress(ostrel::wire::ipv4::Address::new_(127, 0, 0, 1));
}

// SO_SNDBUF and SO_RCVBUF as Linux keeps them (socket(7)): the value asked for, at most
// the system's maximum, doubled; at least the minimum of the direction.
inline constexpr size_t BUFFER_MAX = 212992;
inline size_t buffer_option(size_t v, bool send) {
  if (v > BUFFER_MAX) v = BUFFER_MAX;
  v *= 2;
  const size_t least = send ? 4608 : 2304;
  return v < least ? least : v;
}

inline bool is_would_block(const KError& e) { return e == KError(kerrno::KErrorKind::WouldBlock); }

}  // namespace knet::inet
