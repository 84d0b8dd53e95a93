/*
 * Converts socket addresses between their layout in user memory and kernel values. A read first
 * takes the family word through read_family, then the reader for that family copies the layout
 * into a local buffer and decodes it. A write builds the full layout locally and passes it to put,
 * which cuts it to the caller's room. No state outlives a call, and user memory is reached only
 * through copy_in and copy_out, which turn a failed access into BadAddress. Ports and the IPv6
 * flowinfo are in network byte order, the other numbers little-endian.
 */
#include "kapi/socket_addr.h"

#include "lib/str.h"
#include "osvm/osvm.h"

namespace kapi::socket {

using kerrno::KErrorKind;

namespace {

kerrno::KError afnosupport() { return kerrno::KError(linux_sysno::Errno(ERRNO_AFNOSUPPORT)); }

KResult<void> copy_in(uintptr_t addr, void* dst, size_t len) {
  osvm::MemImpl vm;
  if (vm.read_mem(addr, dst, len).is_err()) return lib::Err(KErrorKind::BadAddress);
  return lib::Ok();
}

KResult<void> copy_out(uintptr_t addr, const void* src, size_t len) {
  osvm::MemImpl vm;
  if (vm.write_mem(addr, src, len).is_err()) return lib::Err(KErrorKind::BadAddress);
  return lib::Ok();
}

// The family word, after the length checks every family shares.
KResult<uint16_t> read_family(uintptr_t addr, uint32_t addrlen) {
  // Two bytes are the least that hold a family. The upper bound also serves read_unix, which
  // copies addrlen - 2 bytes into a buffer of MAX_ADDRLEN bytes and makes no length check of its
  // own.
  if (addrlen < 2 || addrlen > MAX_ADDRLEN) return lib::Err(KErrorKind::InvalidInput);
  if (addr % 2 != 0) return lib::Err(KErrorKind::BadAddress);
  uint16_t family;
  TRY(copy_in(addr, &family, 2));
  return family;
}

// The bytes 0x1f 0x90 give 0x1f90, port 8080, whatever the byte order of the machine.
uint16_t be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
uint32_t be32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
void put_be16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}
void put_be32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (24 - 8 * i));
}
void put_le16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}
void put_le32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
uint32_t le32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// `unspec_as_inet`: a family of AF_UNSPEC reads as AF_INET.
KResult<IpSocketAddr> read_ip(uintptr_t addr, uint32_t addrlen, uint16_t family,
                              bool unspec_as_inet = false) {
  // Every family but AF_INET is sized and decoded as IPv6, so callers must pass just AF_INET or
  // AF_INET6. The length has to match exactly; a longer one is refused too.
  const uint32_t want = family == AF_INET ? 16 : 28;
  if (addrlen != want) return lib::Err(KErrorKind::InvalidInput);
  if (addr % 4 != 0) return lib::Err(KErrorKind::BadAddress);
  uint8_t b[28];
  TRY(copy_in(addr, b, want));
  // Read once: the family in the copy is the one the address is built from.
  const uint16_t got = uint16_t(b[0] | b[1] << 8);
  // User memory can change between the fetch in read_family and this copy, so the family is
  // compared again; otherwise bytes of one layout could be decoded as another. AF_UNSPEC gets
  // through only when the caller asked for it and expects AF_INET.
  if (got != family && !(unspec_as_inet && family == AF_INET && got == AF_UNSPEC))
    return lib::Err(afnosupport());
  IpSocketAddr a;
  a.port = be16(b + 2);
  if (family == AF_INET) {
    a.version = IpSocketAddr::Version::V4;
    for (int i = 0; i < 4; ++i) a.addr[i] = b[4 + i];
  } else {
    a.version = IpSocketAddr::Version::V6;
    a.flowinfo = be32(b + 4);
    for (int i = 0; i < 16; ++i) a.addr[i] = b[8 + i];
    a.scope_id = le32(b + 24);
  }
  return a;
}

KResult<UnixAddr> read_unix(uintptr_t addr, uint32_t addrlen) {
  UnixAddr a;
  // A bare family word names nothing, so the address keeps its defaults. Returning here also means
  // that n is at least 1 below, so b[0] is a byte that was really copied.
  if (addrlen == 2) return a;
  uint8_t b[MAX_ADDRLEN];
  TRY(copy_in(addr + 2, b, addrlen - 2));
  const size_t n = addrlen - 2;
  // A leading NUL selects an abstract name, whose extent comes from addrlen alone and which may
  // hold further NULs. With addrlen 6 and the bytes 0, 'a', 'b', 0 after the family, n is 4 and
  // the name is the three bytes 'a', 'b', 0.
  if (b[0] == 0) {
    auto v = TRY(lib::Arc<lib::Vec<uint8_t>>::try_make());
    if (v->try_reserve(n - 1).is_err()) return lib::Err(KErrorKind::NoMemory);
    for (size_t i = 1; i < n; ++i) (void)v->try_push(b[i]);  // room reserved
    a.kind = UnixAddr::Kind::Abstract;
    a.abstract_name = std::move(v);
    return a;
  }
  // A path stops at its first NUL or at the end given by addrlen, so an unterminated path is
  // accepted.
  size_t len = 0;
  while (len < n && b[len] != 0) ++len;
  // A path is a byte string like any file name: every byte but NUL, whatever its encoding.
  auto str = lib::String::try_from(lib::StrView(lib::Bytes(b, len)));
  if (str.is_err()) return lib::Err(KErrorKind::NoMemory);
  a.kind = UnixAddr::Kind::Path;
  a.path = TRY(lib::Arc<lib::String>::try_make(std::move(str).unwrap()));
  return a;
}

KResult<VsockAddr> read_vsock(uintptr_t addr, uint32_t addrlen) {
  if (addrlen != 16) return lib::Err(KErrorKind::InvalidInput);
  if (addr % 4 != 0) return lib::Err(KErrorKind::BadAddress);
  uint8_t b[16];
  TRY(copy_in(addr, b, 16));
  if (uint16_t(b[0] | b[1] << 8) != AF_VSOCK) return lib::Err(afnosupport());
  return VsockAddr{le32(b + 8), le32(b + 4)};
}

// Writes min(room, full) bytes of the layout and reports the full size.
KResult<void> put(const uint8_t* layout, uint32_t full, uintptr_t addr, uint32_t& addrlen) {
  // An IPv4 address with room for 8 bytes stores the first 8 and sets addrlen to 16, which lets
  // the caller see that it was cut. addrlen changes only after the copy has succeeded.
  const uint32_t n = addrlen < full ? addrlen : full;
  TRY(copy_out(addr, layout, n));
  addrlen = full;
  return lib::Ok();
}

KResult<void> write_ip(const IpSocketAddr& a, uintptr_t addr, uint32_t& addrlen) {
  // Zeroing matters for IPv4: bytes 8 to 15 are not set below, and stack contents would otherwise
  // reach user memory.
  uint8_t b[28] = {};
  if (a.version == IpSocketAddr::Version::V4) {
    put_le16(b, AF_INET);
    put_be16(b + 2, a.port);
    for (int i = 0; i < 4; ++i) b[4 + i] = a.addr[i];
    return put(b, 16, addr, addrlen);
  }
  put_le16(b, AF_INET6);
  put_be16(b + 2, a.port);
  put_be32(b + 4, a.flowinfo);
  for (int i = 0; i < 16; ++i) b[8 + i] = a.addr[i];
  put_le32(b + 24, a.scope_id);
  return put(b, 28, addr, addrlen);
}

KResult<void> write_unix(const UnixAddr& a, uintptr_t addr, uint32_t& addrlen) {
  lib::Vec<uint8_t> b;
  // Both named forms need one more byte than the name: the leading NUL of an abstract name or the
  // closing NUL of a path. The path "/a" takes 2 + 3 = 5 bytes in all, and an unbound address just
  // the 2 of its family.
  const size_t body = a.kind == UnixAddr::Kind::Unbound    ? 0
                      : a.kind == UnixAddr::Kind::Abstract ? a.abstract_name->len() + 1
                                                           : a.path->len() + 1;
  if (b.try_resize(2 + body).is_err()) return lib::Err(KErrorKind::NoMemory);
  put_le16(b.data(), AF_UNIX);
  if (a.kind == UnixAddr::Kind::Abstract) {
    b[2] = 0;
    for (size_t i = 0; i < a.abstract_name->len(); ++i) b[3 + i] = (*a.abstract_name)[i];
  } else if (a.kind == UnixAddr::Kind::Path) {
    for (size_t i = 0; i < a.path->len(); ++i) b[2 + i] = uint8_t(a.path->as_str().data()[i]);
    b[2 + a.path->len()] = 0;
  }
  return put(b.data(), uint32_t(b.len()), addr, addrlen);
}

KResult<void> write_vsock(const VsockAddr& a, uintptr_t addr, uint32_t& addrlen) {
  uint8_t b[16] = {};
  put_le16(b, AF_VSOCK);
  put_le32(b + 4, a.port);
  put_le32(b + 8, uint32_t(a.cid));
  return put(b, 16, addr, addrlen);
}

}  // namespace

KResult<IpSocketAddr> SocketAddrExt<IpSocketAddr>::read_from_user(uintptr_t addr,
                                                                  uint32_t addrlen) {
  const uint16_t family = TRY(read_family(addr, addrlen));
  if (family != AF_INET && family != AF_INET6) return lib::Err(afnosupport());
  return read_ip(addr, addrlen, family);
}
KResult<void> SocketAddrExt<IpSocketAddr>::write_to_user(const IpSocketAddr& a, uintptr_t addr,
                                                         uint32_t& addrlen) {
  return write_ip(a, addr, addrlen);
}

KResult<UnixAddr> SocketAddrExt<UnixAddr>::read_from_user(uintptr_t addr, uint32_t addrlen) {
  const uint16_t family = TRY(read_family(addr, addrlen));
  if (family != AF_UNIX) return lib::Err(afnosupport());
  return read_unix(addr, addrlen);
}
KResult<void> SocketAddrExt<UnixAddr>::write_to_user(const UnixAddr& a, uintptr_t addr,
                                                     uint32_t& addrlen) {
  return write_unix(a, addr, addrlen);
}

KResult<VsockAddr> SocketAddrExt<VsockAddr>::read_from_user(uintptr_t addr, uint32_t addrlen) {
  const uint16_t family = TRY(read_family(addr, addrlen));
  if (family != AF_VSOCK) return lib::Err(afnosupport());
  return read_vsock(addr, addrlen);
}
KResult<void> SocketAddrExt<VsockAddr>::write_to_user(const VsockAddr& a, uintptr_t addr,
                                                      uint32_t& addrlen) {
  return write_vsock(a, addr, addrlen);
}

KResult<SocketAddrEx> SocketAddrExt<SocketAddrEx>::read_from_user(uintptr_t addr,
                                                                  uint32_t addrlen) {
  const uint16_t family = TRY(read_family(addr, addrlen));
  SocketAddrEx a;
  switch (family) {
    case AF_UNIX:
      a.kind = SocketAddrEx::Kind::Unix;
      a.unix_addr = TRY(read_unix(addr, addrlen));
      return a;
    case AF_INET:
    case AF_INET6:
      a.kind = SocketAddrEx::Kind::Ip;
      a.ip = TRY(read_ip(addr, addrlen, family));
      return a;
    case AF_VSOCK:
      a.kind = SocketAddrEx::Kind::Vsock;
      a.vsock = TRY(read_vsock(addr, addrlen));
      return a;
    default:
      return lib::Err(afnosupport());
  }
}
// Reads a destination under the rules of the given domain. AF_UNIX answers another family with
// InvalidInput, not with the unsupported-family error of the general reader. AF_INET takes
// AF_UNSPEC as IPv4, still under the 16-byte length and alignment rules of read_ip. The other
// cases go to the general reader, which fetches the family afresh.
KResult<SocketAddrEx> read_datagram_dest(uintptr_t addr, uint32_t addrlen, uint16_t domain) {
  const uint16_t family = TRY(read_family(addr, addrlen));
  if (domain == AF_UNIX && family != AF_UNIX) return lib::Err(KErrorKind::InvalidInput);
  if (domain == AF_INET && family == AF_UNSPEC) {
    SocketAddrEx a;
    a.kind = SocketAddrEx::Kind::Ip;
    a.ip = TRY(read_ip(addr, addrlen, AF_INET, true));
    return a;
  }
  return SocketAddrExt<SocketAddrEx>::read_from_user(addr, addrlen);
}

KResult<void> SocketAddrExt<SocketAddrEx>::write_to_user(const SocketAddrEx& a, uintptr_t addr,
                                                         uint32_t& addrlen) {
  switch (a.kind) {
    case SocketAddrEx::Kind::Ip:
      return write_ip(a.ip, addr, addrlen);
    case SocketAddrEx::Kind::Unix:
      return write_unix(a.unix_addr, addr, addrlen);
    case SocketAddrEx::Kind::Vsock:
      return write_vsock(a.vsock, addr, addrlen);
  }
  return lib::Err(KErrorKind::InvalidInput);
}

}  // namespace kapi::socket
