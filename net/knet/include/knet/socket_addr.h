// Socket addresses of every family the socket layer knows (IP, Unix domain, vsock) as plain
// values over lib only; the system-call layer reads and writes them in the Linux layouts.
#pragma once

#include <cstdint>
#include <utility>

#include "kerrno/kerror.h"
#include "lib/arc.h"
#include "lib/string.h"
#include "lib/vec.h"

namespace knet {

// EAFNOSUPPORT, a raw Linux error number: an address or family the operation cannot take.
inline constexpr int32_t ERRNO_AFNOSUPPORT = 97;
inline kerrno::KError af_not_supported() {
  return kerrno::KError(kerrno::Errno(ERRNO_AFNOSUPPORT));
}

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

// An address of any family: Ip, Unix or Vsock (in that order).
struct SocketAddrEx {
  enum class Kind : uint8_t { Ip, Unix, Vsock };
  Kind kind = Kind::Ip;
  IpSocketAddr ip;
  UnixAddr unix_addr;
  VsockAddr vsock;

  static SocketAddrEx of_ip(const IpSocketAddr& a) {
    SocketAddrEx s;
    s.kind = Kind::Ip;
    s.ip = a;
    return s;
  }
  static SocketAddrEx of_unix(UnixAddr a) {
    SocketAddrEx s;
    s.kind = Kind::Unix;
    s.unix_addr = std::move(a);
    return s;
  }
  static SocketAddrEx of_vsock(const VsockAddr& a) {
    SocketAddrEx s;
    s.kind = Kind::Vsock;
    s.vsock = a;
    return s;
  }

  // The IP address this is; a Unix or vsock address is released and gives raw 97.
  kerrno::KResult<IpSocketAddr> into_ip() && {
    if (kind != Kind::Ip) {
      unix_addr = UnixAddr{};
      return lib::Err(af_not_supported());
    }
    return ip;
  }
};

}  // namespace knet
