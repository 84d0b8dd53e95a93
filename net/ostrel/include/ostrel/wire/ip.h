// Addresses, prefixes, endpoints and link-layer addresses of the stack, with their text
// forms, and the IP protocol numbers.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lib/fmt.h"
#include "lib/option.h"
#include "lib/slice.h"
#include "ostrel/wire/base.h"

namespace ostrel::wire {

namespace ipv4 {

// Holds the stack's address types as small values, with bytes kept in wire order so that
// as_bytes() can go straight into a header. The ipv4 and ipv6 types do the real work, and
// ip::Address and ip::Cidr wrap one of the two behind a version tag and pass calls on to it.
// Endpoint and ListenEndpoint add a port to an ip::Address, Protocol keeps a raw protocol number,
// and the hardware address types do the same job for the link layer. Each type that prints offers
// a display form and a debug form, which are often the same text.
struct Address {
  uint8_t bytes[4] = {};

  static constexpr Address new_(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
    return Address{{a, b, c, d}};
  }
  // The most significant byte comes first: 0x0A00020F gives 10.0.2.15. to_u32() is the inverse.
  static constexpr Address from_u32(uint32_t v) {
    return new_(uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v));
  }
  // Exactly 4 bytes; another length is a caller fault.
  static Address from_bytes(lib::Bytes b);
  static constexpr Address unspecified() { return {}; }
  static constexpr Address broadcast() { return new_(255, 255, 255, 255); }

  // Widening before the shift keeps a first byte of 128 or more out of an int's sign bit.
  constexpr uint32_t to_u32() const {
    return uint32_t(bytes[0]) << 24 | uint32_t(bytes[1]) << 16 | uint32_t(bytes[2]) << 8 | bytes[3];
  }
  lib::Bytes as_bytes() const { return lib::Bytes(bytes, 4); }
  constexpr bool is_unspecified() const { return to_u32() == 0; }
  constexpr bool is_broadcast() const { return to_u32() == 0xFFFFFFFF; }
  // The top four bits must be 1110, which is 224 to 239 in the first byte; 240 gives 0xF0 and
  // fails.
  constexpr bool is_multicast() const { return (bytes[0] & 0xF0) == 0xE0; }
  constexpr bool is_loopback() const { return bytes[0] == 127; }
  constexpr bool is_link_local() const { return bytes[0] == 169 && bytes[1] == 254; }
  constexpr bool is_unicast() const {
    return !(is_broadcast() || is_multicast() || is_unspecified());
  }
  constexpr bool operator==(const Address&) const = default;

  lib::fmt::Result fmt_display(lib::fmt::Formatter& f) const;
  lib::fmt::Result fmt_debug(lib::fmt::Formatter& f) const { return fmt_display(f); }
};

struct Cidr {
  Address address;
  uint8_t prefix_len = 0;

  // A prefix length above 32 is a caller fault.
  static Cidr new_(Address address, uint8_t prefix_len);
  bool contains_addr(const Address& a) const;
  constexpr bool operator==(const Cidr&) const = default;

  lib::fmt::Result fmt_display(lib::fmt::Formatter& f) const {
    return f.write_fmt("{}/{}", address, prefix_len);
  }
  lib::fmt::Result fmt_debug(lib::fmt::Formatter& f) const {
    return f.debug_struct("Cidr")
        .field("address", address)
        .field("prefix_len", prefix_len)
        .finish();
  }
};

}  // namespace ipv4

namespace ipv6 {

struct Address {
  uint8_t bytes[16] = {};

  // Exactly 16 bytes; another length is a caller fault.
  static Address from_bytes(lib::Bytes b);
  // Each group is split high byte first, so group i fills bytes 2i and 2i+1: 0xff02 as the first
  // group gives 0xff, 0x02.
  static constexpr Address from_groups(uint16_t a, uint16_t b, uint16_t c, uint16_t d, uint16_t e,
                                       uint16_t f, uint16_t g, uint16_t h) {
    const uint16_t w[8] = {a, b, c, d, e, f, g, h};
    Address r;
    for (int i = 0; i < 8; ++i) {
      r.bytes[2 * i] = uint8_t(w[i] >> 8);
      r.bytes[2 * i + 1] = uint8_t(w[i]);
    }
    return r;
  }
  static constexpr Address unspecified() { return {}; }
  static constexpr Address loopback() { return from_groups(0, 0, 0, 0, 0, 0, 0, 1); }
  static constexpr Address link_local_all_nodes() {
    return from_groups(0xff02, 0, 0, 0, 0, 0, 0, 1);
  }
  static constexpr Address link_local_all_routers() {
    return from_groups(0xff02, 0, 0, 0, 0, 0, 0, 2);
  }
  // The IPv4-mapped form ::ffff:a.b.c.d.
  static constexpr Address from_ipv4_mapped(ipv4::Address v4) {
    Address r;
    r.bytes[10] = r.bytes[11] = 0xFF;
    for (int i = 0; i < 4; ++i) r.bytes[12 + i] = v4.bytes[i];
    return r;
  }

  // The inverse of from_groups() for one group. The index must be 0 to 7 and isn't checked.
  constexpr uint16_t group(int i) const {
    return uint16_t(uint16_t(bytes[2 * i]) << 8 | bytes[2 * i + 1]);
  }
  lib::Bytes as_bytes() const { return lib::Bytes(bytes, 16); }
  constexpr bool is_unspecified() const {
    for (uint8_t b : bytes)
      if (b) return false;
    return true;
  }
  constexpr bool is_loopback() const { return *this == loopback(); }
  constexpr bool is_multicast() const { return bytes[0] == 0xFF; }
  // IPv6 has no broadcast, so there is none to exclude; loopback and link-local addresses count as
  // unicast.
  constexpr bool is_unicast() const { return !(is_multicast() || is_unspecified()); }
  // Tests the ten bits of fe80::/10. The mask keeps the top two bits of the second byte, so fe80
  // to febf match, while fec0 gives 0xC0 and doesn't.
  constexpr bool is_link_local() const { return bytes[0] == 0xFE && (bytes[1] & 0xC0) == 0x80; }
  constexpr bool is_ipv4_mapped() const {
    for (int i = 0; i < 10; ++i)
      if (bytes[i]) return false;
    return bytes[10] == 0xFF && bytes[11] == 0xFF;
  }
  // ff02::1:ffXX:XXXX from the last three bytes; a caller fault for a non-unicast address.
  Address solicited_node() const;
  // The address with all but the first `prefix_len` bits cleared (at most 128).
  Address mask(uint8_t prefix_len) const;
  constexpr bool operator==(const Address&) const = default;

  // RFC 5952: lower case, the longest run (two or more, the first of equal ones) of zero
  // groups as "::", an IPv4-mapped address as ::ffff: and a dotted quad.
  lib::fmt::Result fmt_display(lib::fmt::Formatter& f) const;
  lib::fmt::Result fmt_debug(lib::fmt::Formatter& f) const { return fmt_display(f); }
};

// As with the IPv4 form, host bits are stored and take part in equality.
struct Cidr {
  Address address;
  uint8_t prefix_len = 0;

  // A prefix length above 128 is a caller fault.
  static Cidr new_(Address address, uint8_t prefix_len);
  bool contains_addr(const Address& a) const;
  constexpr bool operator==(const Cidr&) const = default;

  lib::fmt::Result fmt_display(lib::fmt::Formatter& f) const {
    return f.write_fmt("{}/{}", address, prefix_len);
  }
  lib::fmt::Result fmt_debug(lib::fmt::Formatter& f) const {
    return f.debug_struct("Cidr")
        .field("address", address)
        .field("prefix_len", prefix_len)
        .finish();
  }
};

}  // namespace ipv6

namespace ip {

// These are tags, not the version number of a packet's first byte (4 or 6), so the two can't be
// compared directly.
enum class Version : uint8_t { Ipv4 = 0, Ipv6 = 1 };

// A tagged union: version_ says which member is live, and only that one may be read. The inner
// types have default initializers, so the union can't start itself and each constructor has to
// name the member it begins with. A new constructor must set the tag and the matching member
// together.
class Address {
 public:
  constexpr Address() : version_(Version::Ipv4), v4_() {}
  // This and the next constructor are implicit, so an ipv4 or ipv6 address can be passed wherever
  // an ip::Address is taken.
  constexpr Address(ipv4::Address a) : version_(Version::Ipv4), v4_(a) {}
  constexpr Address(ipv6::Address a) : version_(Version::Ipv6), v6_(a) {}
  static constexpr Address v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
    return Address(ipv4::Address::new_(a, b, c, d));
  }

  constexpr Version version() const { return version_; }
  constexpr bool is_ipv4() const { return version_ == Version::Ipv4; }
  constexpr bool is_ipv6() const { return version_ == Version::Ipv6; }
  // The inner address; asking for the other version is a caller fault.
  const ipv4::Address& as_ipv4() const {
    // Stops before the member that isn't live could be read.
    if (!is_ipv4()) LIB_PANIC("not an IPv4 address");
    return v4_;
  }
  const ipv6::Address& as_ipv6() const {
    if (!is_ipv6()) LIB_PANIC("not an IPv6 address");
    return v6_;
  }
  lib::Bytes as_bytes() const { return is_ipv4() ? v4_.as_bytes() : v6_.as_bytes(); }
  bool is_unicast() const { return is_ipv4() ? v4_.is_unicast() : v6_.is_unicast(); }
  bool is_multicast() const { return is_ipv4() ? v4_.is_multicast() : v6_.is_multicast(); }
  bool is_unspecified() const { return is_ipv4() ? v4_.is_unspecified() : v6_.is_unspecified(); }
  bool is_broadcast() const { return is_ipv4() && v4_.is_broadcast(); }

  // Tags are compared first, as the members can only be compared when both sides hold the same
  // one. An IPv4 address therefore never equals its IPv4-mapped IPv6 form.
  friend bool operator==(const Address& a, const Address& b) {
    if (a.version_ != b.version_) return false;
    return a.is_ipv4() ? a.v4_ == b.v4_ : a.v6_ == b.v6_;
  }

  lib::fmt::Result fmt_display(lib::fmt::Formatter& f) const {
    return is_ipv4() ? v4_.fmt_display(f) : v6_.fmt_display(f);
  }
  // "Ipv4(10.0.2.15)".
  lib::fmt::Result fmt_debug(lib::fmt::Formatter& f) const {
    if (is_ipv4()) return f.debug_tuple("Ipv4").field(v4_).finish();
    return f.debug_tuple("Ipv6").field(v6_).finish();
  }

 private:
  Version version_;
  union {
    ipv4::Address v4_;
    ipv6::Address v6_;
  };
};

class Cidr {
 public:
  constexpr Cidr() : version_(Version::Ipv4), v4_() {}
  constexpr Cidr(ipv4::Cidr c) : version_(Version::Ipv4), v4_(c) {}
  constexpr Cidr(ipv6::Cidr c) : version_(Version::Ipv6), v6_(c) {}
  // By the address's version; prefix length limits as the inner constructors.
  static Cidr new_(const Address& a, uint8_t prefix_len);

  constexpr Version version() const { return version_; }
  // Returned by value, because what is stored is the inner address type and the wrapper is made
  // here.
  Address address() const {
    return version_ == Version::Ipv4 ? Address(v4_.address) : Address(v6_.address);
  }
  uint8_t prefix_len() const { return version_ == Version::Ipv4 ? v4_.prefix_len : v6_.prefix_len; }
  bool contains_addr(const Address& a) const;

  friend bool operator==(const Cidr& a, const Cidr& b) {
    if (a.version_ != b.version_) return false;
    return a.version_ == Version::Ipv4 ? a.v4_ == b.v4_ : a.v6_ == b.v6_;
  }
  lib::fmt::Result fmt_display(lib::fmt::Formatter& f) const {
    return version_ == Version::Ipv4 ? v4_.fmt_display(f) : v6_.fmt_display(f);
  }
  lib::fmt::Result fmt_debug(lib::fmt::Formatter& f) const {
    if (version_ == Version::Ipv4) return f.debug_tuple("Ipv4").field(v4_).finish();
    return f.debug_tuple("Ipv6").field(v6_).finish();
  }

 private:
  Version version_;
  union {
    ipv4::Cidr v4_;
    ipv6::Cidr v6_;
  };
};

struct Endpoint {
  Address addr;
  uint16_t port = 0;

  friend bool operator==(const Endpoint&, const Endpoint&) = default;
  // Address, ":", port; no brackets around an IPv6 address.
  lib::fmt::Result fmt_display(lib::fmt::Formatter& f) const {
    return f.write_fmt("{}:{}", addr, port);
  }
  lib::fmt::Result fmt_debug(lib::fmt::Formatter& f) const { return fmt_display(f); }
};

struct ListenEndpoint {
  lib::Option<Address> addr;  // none: any local address
  uint16_t port = 0;          // 0: any port

  friend bool operator==(const ListenEndpoint&, const ListenEndpoint&) = default;
  lib::fmt::Result fmt_display(lib::fmt::Formatter& f) const {
    if (addr) return f.write_fmt("{}:{}", *addr, port);
    return f.write_fmt("*:{}", port);
  }
  lib::fmt::Result fmt_debug(lib::fmt::Formatter& f) const { return fmt_display(f); }
};

// The protocol field of IPv4 and the next-header field of IPv6.
struct Protocol {
  // Unscoped, so that Protocol::Tcp can be written directly and turns into a Protocol through the
  // implicit constructor.
  enum Kind : uint8_t {
    HopByHop = 0,
    Icmp = 1,
    Igmp = 2,
    Tcp = 6,
    Udp = 17,
    Ipv6Route = 43,
    Ipv6Frag = 44,
    IpSecEsp = 50,
    IpSecAh = 51,
    Icmpv6 = 58,
    Ipv6NoNxt = 59,
    Ipv6Opts = 60,
  };
  // Any byte is kept as it is, so an unlisted protocol survives being read and written again. The
  // default 0 is the same value as HopByHop and can't serve as "not set".
  uint8_t number = 0;

  constexpr Protocol() = default;
  constexpr Protocol(Kind k) : number(k) {}
  static constexpr Protocol from_number(uint8_t n) {
    Protocol p;
    p.number = n;
    return p;
  }
  constexpr bool is_known() const;
  constexpr bool operator==(const Protocol&) const = default;
  // The variant name; an unknown number as "Unknown(n)".
  lib::fmt::Result fmt_debug(lib::fmt::Formatter& f) const;
  lib::fmt::Result fmt_display(lib::fmt::Formatter& f) const { return fmt_debug(f); }
};

// The cases repeat the values of Kind by number, so an enumerator added there needs its case here
// too. The definition must stay in the header for constant expressions to use it.
constexpr bool Protocol::is_known() const {
  switch (number) {
    case 0:
    case 1:
    case 2:
    case 6:
    case 17:
    case 43:
    case 44:
    case 50:
    case 51:
    case 58:
    case 59:
    case 60:
      return true;
    default:
      return false;
  }
}

}  // namespace ip

namespace ethernet {

struct Address {
  uint8_t bytes[6] = {};

  // Exactly 6 bytes; another length is a caller fault.
  static Address from_bytes(lib::Bytes b);
  static constexpr Address broadcast() { return Address{{0xff, 0xff, 0xff, 0xff, 0xff, 0xff}}; }
  lib::Bytes as_bytes() const { return lib::Bytes(bytes, 6); }
  constexpr bool is_broadcast() const { return *this == broadcast(); }
  // The lowest bit of the first byte marks a group address. Broadcast has it set as well, so it is
  // also multicast and is_unicast() is false for it. 52-54-00-12-34-56 starts with 0x52, whose low
  // bit is clear, so it is unicast.
  constexpr bool is_multicast() const { return bytes[0] & 1; }
  constexpr bool is_unicast() const { return !is_multicast(); }
  constexpr bool operator==(const Address&) const = default;

  // "52-54-00-12-34-56".
  lib::fmt::Result fmt_display(lib::fmt::Formatter& f) const;
  lib::fmt::Result fmt_debug(lib::fmt::Formatter& f) const { return fmt_display(f); }
};

}  // namespace ethernet

// The link-layer address of the medium: none (an IP medium) or Ethernet.
class HardwareAddress {
 public:
  // On an IP medium eth_ is merely zeroed and has no meaning; ethernet_ must be checked before it
  // is used.
  constexpr HardwareAddress() : ethernet_(false), eth_() {}
  constexpr HardwareAddress(ethernet::Address a) : ethernet_(true), eth_(a) {}
  static constexpr HardwareAddress ip() { return HardwareAddress(); }
  constexpr bool is_ethernet() const { return ethernet_; }
  const ethernet::Address& ethernet_or_panic() const {
    if (!ethernet_) LIB_PANIC("HardwareAddress is not Ethernet.");
    return eth_;
  }
  // eth_ is compared only when both sides are Ethernet. Two IP-medium addresses are equal, and
  // neither equals an all-zero Ethernet address.
  friend bool operator==(const HardwareAddress& a, const HardwareAddress& b) {
    return a.ethernet_ == b.ethernet_ && (!a.ethernet_ || a.eth_ == b.eth_);
  }
  lib::fmt::Result fmt_display(lib::fmt::Formatter& f) const {
    if (ethernet_) return eth_.fmt_display(f);
    return f.write_str("no hardware addr");
  }
  lib::fmt::Result fmt_debug(lib::fmt::Formatter& f) const {
    if (ethernet_) return f.debug_tuple("Ethernet").field(eth_).finish();
    return f.write_str("Ip");
  }

 private:
  bool ethernet_;
  ethernet::Address eth_;
};

// Up to 6 link-layer address bytes as a neighbour-discovery option carries them.
struct RawHardwareAddress {
  // Equality covers all six bytes as well as len, so bytes past len must stay zero, or two equal
  // addresses would compare as different.
  uint8_t bytes[6] = {};
  uint8_t len = 0;

  // At most 6 bytes; more is a caller fault.
  static RawHardwareAddress from_bytes(lib::Bytes b);
  // The Ethernet address's bytes; the IP medium has none (caller fault).
  static RawHardwareAddress from_hardware(const HardwareAddress& a);
  lib::Bytes as_bytes() const { return lib::Bytes(bytes, len); }
  constexpr bool operator==(const RawHardwareAddress&) const = default;
  lib::fmt::Result fmt_display(lib::fmt::Formatter& f) const;
  lib::fmt::Result fmt_debug(lib::fmt::Formatter& f) const { return fmt_display(f); }
};

}  // namespace ostrel::wire
