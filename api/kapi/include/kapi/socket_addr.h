// Socket addresses: the kernel's values (IP, Unix, vsock) and their conversion from and to
// the Linux sockaddr layouts in user memory. The value types depend on nothing but lib, so
// the socket layer takes them as they are. User memory is read and written through the
// fault-tolerant accessor only.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kerrno/kerror.h"
#include "lib/arc.h"
#include "lib/string.h"
#include "lib/vec.h"

namespace kapi::socket {

using kerrno::KResult;

inline constexpr uint16_t AF_UNIX = 1;
inline constexpr uint16_t AF_INET = 2;
inline constexpr uint16_t AF_INET6 = 10;
inline constexpr uint16_t AF_VSOCK = 40;
// Largest address a caller may pass (sizeof(struct sockaddr_storage)).
inline constexpr uint32_t MAX_ADDRLEN = 128;
inline constexpr int32_t ERRNO_AFNOSUPPORT = 97;

struct IpSocketAddr {
  enum class Version : uint8_t { V4, V6 };
  Version version = Version::V4;
  uint8_t addr[16] = {};  // V4 uses the first four bytes, network order
  uint16_t port = 0;      // host order
  uint32_t flowinfo = 0;  // V6 only, host order
  uint32_t scope_id = 0;  // V6 only
  bool operator==(const IpSocketAddr&) const = default;
};

struct UnixAddr {
  enum class Kind : uint8_t { Unbound, Abstract, Path };
  Kind kind = Kind::Unbound;
  lib::Arc<lib::Vec<uint8_t>> abstract_name;  // Abstract
  lib::Arc<lib::String> path;                 // Path
};

struct VsockAddr {
  uint64_t cid = 0;
  uint32_t port = 0;
  bool operator==(const VsockAddr&) const = default;
};

struct SocketAddrEx {
  enum class Kind : uint8_t { Ip, Unix, Vsock };
  Kind kind = Kind::Ip;
  IpSocketAddr ip;
  UnixAddr unix_addr;
  VsockAddr vsock;
};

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

template <class T>
KResult<T> read_from_user(uintptr_t addr, uint32_t addrlen) {
  return SocketAddrExt<T>::read_from_user(addr, addrlen);
}
template <class T>
KResult<void> write_to_user(const T& a, uintptr_t addr, uint32_t& addrlen) {
  return SocketAddrExt<T>::write_to_user(a, addr, addrlen);
}

}  // namespace kapi::socket
