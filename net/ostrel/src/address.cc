/*
 * Builds addresses from byte slices, prints them, and tests whether an address lies inside a
 * prefix, for IPv4, IPv6, Ethernet and raw hardware addresses. The `ip` code looks at the address
 * family first and forwards to the IPv4 or IPv6 version of the same operation. A slice or prefix
 * length of the wrong size is a caller fault and panics, so lengths taken from a packet must be
 * checked before they get here. Printing stops at the first formatter error and returns it.
 */
#include "ostrel/parsers.h"
#include "ostrel/wire/ip.h"

namespace ostrel::wire {

namespace ipv4 {

Address Address::from_bytes(lib::Bytes b) {
  if (b.size() != 4) LIB_PANIC("source slice length does not match destination slice length");
  return new_(b[0], b[1], b[2], b[3]);
}

lib::fmt::Result Address::fmt_display(lib::fmt::Formatter& f) const {
  return f.write_fmt("{}.{}.{}.{}", bytes[0], bytes[1], bytes[2], bytes[3]);
}

Cidr Cidr::new_(Address address, uint8_t prefix_len) {
  if (prefix_len > 32) LIB_PANIC("assertion failed: prefix_len <= 32");
  return Cidr{address, prefix_len};
}

bool Cidr::contains_addr(const Address& a) const {
  // A /0 matches everything and must leave here: the shift below would be by 32, which is
  // undefined for a 32-bit value.
  if (prefix_len == 0) return true;
  uint32_t diff = a.to_u32() ^ address.to_u32();
  return (diff >> (32 - prefix_len)) == 0;
}

}  // namespace ipv4

namespace ipv6 {

Address Address::from_bytes(lib::Bytes b) {
  if (b.size() != 16) LIB_PANIC("source slice length does not match destination slice length");
  Address r;
  for (int i = 0; i < 16; ++i) r.bytes[i] = b[i];
  return r;
}

// Maps a unicast address to its multicast group ff02::1:ffXX:XXXX by keeping its low 24 bits:
// fe80::1:2345:6789 gives ff02::1:ff45:6789. Addresses that share those bits share the group.
Address Address::solicited_node() const {
  if (!is_unicast()) LIB_PANIC("assertion failed: self.x_is_unicast()");
  Address r = from_groups(0xff02, 0, 0, 0, 0, 1, 0xff00, 0);
  r.bytes[13] = bytes[13];
  r.bytes[14] = bytes[14];
  r.bytes[15] = bytes[15];
  return r;
}

Address Address::mask(uint8_t prefix_len) const {
  if (prefix_len > 128) LIB_PANIC("assertion failed: mask <= 128");
  Address r;
  int whole = prefix_len / 8, rest = prefix_len % 8;
  for (int i = 0; i < whole; ++i) r.bytes[i] = bytes[i];
  // Keeps the top `rest` bits of the byte the prefix ends in: /20 copies 2 whole bytes, then masks
  // the third with 0xF0. For /128 `rest` is 0, so index 16 is not touched.
  if (rest) r.bytes[whole] = bytes[whole] & uint8_t(0xFF00 >> rest);
  return r;
}

lib::fmt::Result Address::fmt_display(lib::fmt::Formatter& f) const {
  if (is_ipv4_mapped())
    return f.write_fmt("::ffff:{}.{}.{}.{}", bytes[12], bytes[13], bytes[14], bytes[15]);
  // The longest run of zero groups, the first of equal runs, at least two long.
  int best = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (group(i) != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && group(j) == 0) ++j;
    // The strict comparison is what lets the first of equal runs win.
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  // A lone zero group is printed as "0". The stale `best_len` does no harm, since with `best` at
  // -1 the sum tested below is at most 0.
  if (best_len < 2) best = -1;
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      TRY(f.write_str("::"));
      // Goes to the last group of the run, and the loop's increment then leaves it. An all-zero
      // address ends here as "::".
      i += best_len - 1;
      continue;
    }
    // The group right after "::" takes no colon of its own. For 2001:db8::1 the run starts at 2
    // and is 5 long, so group 7 follows it directly.
    if (i != 0 && i != best + best_len) TRY(f.write_str(":"));
    TRY(f.write_fmt("{:x}", group(i)));
  }
  return lib::Ok();
}

Cidr Cidr::new_(Address address, uint8_t prefix_len) {
  if (prefix_len > 128) LIB_PANIC("assertion failed: mask <= 128");
  return Cidr{address, prefix_len};
}

bool Cidr::contains_addr(const Address& a) const {
  // `prefix_len` is checked again because a larger value would index past the 16 bytes.
  if (prefix_len > 128) LIB_PANIC("assertion failed: mask <= 128");
  int whole = prefix_len / 8, rest = prefix_len % 8;
  for (int i = 0; i < whole; ++i)
    if (a.bytes[i] != address.bytes[i]) return false;
  if (rest) {
    uint8_t m = uint8_t(0xFF00 >> rest);
    if ((a.bytes[whole] & m) != (address.bytes[whole] & m)) return false;
  }
  return true;
}

}  // namespace ipv6

namespace ip {

// The family of `a` decides the limit on `prefix_len`: 32 for IPv4, 128 for IPv6.
Cidr Cidr::new_(const Address& a, uint8_t prefix_len) {
  if (a.is_ipv4()) return Cidr(ipv4::Cidr::new_(a.as_ipv4(), prefix_len));
  return Cidr(ipv6::Cidr::new_(a.as_ipv6(), prefix_len));
}

bool Cidr::contains_addr(const Address& a) const {
  // Different families do not match, even for an IPv4-mapped IPv6 address. Past this test `a` has
  // the family that the conversion below needs.
  if (a.version() != version_) return false;
  return version_ == Version::Ipv4 ? v4_.contains_addr(a.as_ipv4())
                                   : v6_.contains_addr(a.as_ipv6());
}

lib::fmt::Result Protocol::fmt_debug(lib::fmt::Formatter& f) const {
  const char* name = nullptr;
  switch (number) {
    case HopByHop:
      name = "HopByHop";
      break;
    case Icmp:
      name = "Icmp";
      break;
    case Igmp:
      name = "Igmp";
      break;
    case Tcp:
      name = "Tcp";
      break;
    case Udp:
      name = "Udp";
      break;
    case Ipv6Route:
      name = "Ipv6Route";
      break;
    case Ipv6Frag:
      name = "Ipv6Frag";
      break;
    case IpSecEsp:
      name = "IpSecEsp";
      break;
    case IpSecAh:
      name = "IpSecAh";
      break;
    case Icmpv6:
      name = "Icmpv6";
      break;
    case Ipv6NoNxt:
      name = "Ipv6NoNxt";
      break;
    case Ipv6Opts:
      name = "Ipv6Opts";
      break;
    default:
      // Unlisted numbers return here, so `name` is set whenever the final write is reached.
      return f.write_fmt("Unknown({})", number);
  }
  return f.write_str(name);
}

}  // namespace ip

namespace ethernet {

Address Address::from_bytes(lib::Bytes b) {
  if (b.size() != 6) LIB_PANIC("source slice length does not match destination slice length");
  Address r;
  for (int i = 0; i < 6; ++i) r.bytes[i] = b[i];
  return r;
}

lib::fmt::Result Address::fmt_display(lib::fmt::Formatter& f) const {
  return f.write_fmt("{:02x}-{:02x}-{:02x}-{:02x}-{:02x}-{:02x}", bytes[0], bytes[1], bytes[2],
                     bytes[3], bytes[4], bytes[5]);
}

}  // namespace ethernet

// Accepts 0 to 6 bytes and records how many are in use. An empty slice is valid and prints as an
// empty string.
RawHardwareAddress RawHardwareAddress::from_bytes(lib::Bytes b) {
  if (b.size() > 6) LIB_PANIC("range end index out of range for slice of length 6");
  RawHardwareAddress r;
  for (size_t i = 0; i < b.size(); ++i) r.bytes[i] = b[i];
  r.len = uint8_t(b.size());
  return r;
}

RawHardwareAddress RawHardwareAddress::from_hardware(const HardwareAddress& a) {
  if (!a.is_ethernet()) LIB_PANIC("internal error: entered unreachable code");
  return from_bytes(a.ethernet_or_panic().as_bytes());
}

lib::fmt::Result RawHardwareAddress::fmt_display(lib::fmt::Formatter& f) const {
  for (uint8_t i = 0; i < len; ++i) {
    if (i) TRY(f.write_str(":"));
    TRY(f.write_fmt("{:02x}", bytes[i]));
  }
  return lib::Ok();
}

}  // namespace ostrel::wire
