// Socket addresses: the socket layer's values (IP, Unix, vsock; knet/socket_addr.h) and their
// conversion from and to the Linux sockaddr layouts in user memory. User memory is read and written
// through the fault-tolerant accessor only.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kerrno/kerror.h"
#include "knet/socket_addr.h"
#include "lib/arc.h"
#include "lib/string.h"
#include "lib/vec.h"

namespace kapi::socket {

using kerrno::KResult;

inline constexpr uint16_t AF_UNSPEC = 0;
inline constexpr uint16_t AF_UNIX = 1;
inline constexpr uint16_t AF_INET = 2;
inline constexpr uint16_t AF_INET6 = 10;
inline constexpr uint16_t AF_VSOCK = 40;
// Largest address a caller may pass (sizeof(struct sockaddr_storage)).
inline constexpr uint32_t MAX_ADDRLEN = 128;
using knet::ERRNO_AFNOSUPPORT;

// The value types are the socket layer's own.
using knet::IpSocketAddr;
using knet::SocketAddrEx;
using knet::UnixAddr;
using knet::VsockAddr;

// read_from_user / write_to_user for each value type. read: addrlen is what the caller
// passed (InvalidInput below 2, above MAX_ADDRLEN, or wrong for the family; raw errno 97
// for an unknown family). write: *addrlen holds the room offered and receives the full
// size; at most that room is written.
template <class T>
struct SocketAddrExt;

template <>
struct SocketAddrExt<IpSocketAddr> {
  static KResult<IpSocketAddr> read_from_user(uintptr_t addr, uint32_t addrlen);
  static KResult<void> write_to_user(const IpSocketAddr& a, uintptr_t addr, uint32_t& addrlen);
};
template <>
struct SocketAddrExt<UnixAddr> {
  static KResult<UnixAddr> read_from_user(uintptr_t addr, uint32_t addrlen);
  static KResult<void> write_to_user(const UnixAddr& a, uintptr_t addr, uint32_t& addrlen);
};
template <>
struct SocketAddrExt<VsockAddr> {
  static KResult<VsockAddr> read_from_user(uintptr_t addr, uint32_t addrlen);
  static KResult<void> write_to_user(const VsockAddr& a, uintptr_t addr, uint32_t& addrlen);
};
template <>
struct SocketAddrExt<SocketAddrEx> {
  static KResult<SocketAddrEx> read_from_user(uintptr_t addr, uint32_t addrlen);
  static KResult<void> write_to_user(const SocketAddrEx& a, uintptr_t addr, uint32_t& addrlen);
};

// A datagram's destination on a socket of family `domain` (AF_INET or AF_UNIX): as
// read_from_user<SocketAddrEx>, but AF_UNSPEC stands for AF_INET on an IP socket (as
// Linux keeps for old programs) and another family than AF_UNIX is InvalidInput on a
// Unix one.
KResult<SocketAddrEx> read_datagram_dest(uintptr_t addr, uint32_t addrlen, uint16_t domain);

template <class T>
KResult<T> read_from_user(uintptr_t addr, uint32_t addrlen) {
  return SocketAddrExt<T>::read_from_user(addr, addrlen);
}
template <class T>
KResult<void> write_to_user(const T& a, uintptr_t addr, uint32_t& addrlen) {
  return SocketAddrExt<T>::write_to_user(a, addr, addrlen);
}

}  // namespace kapi::socket
