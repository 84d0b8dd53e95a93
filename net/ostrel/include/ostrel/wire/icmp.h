// An ICMP message of either IP version, as ICMP sockets hold one.
#pragma once

#include "ostrel/wire/icmpv4.h"
#include "ostrel/wire/icmpv6.h"

namespace ostrel::wire::icmp {

// Holds an ICMPv4 or ICMPv6 message behind one type, with the constructor argument choosing the
// version. Callers check version() before as_v4() or as_v6(), since asking for the other one
// panics.
class Repr {
 public:
  Repr(const icmpv4::Repr& r) : version_(ip::Version::Ipv4), v4_(r) {}
  Repr(const icmpv6::Repr& r) : version_(ip::Version::Ipv6), v6_(r) {}

  ip::Version version() const { return version_; }
  const icmpv4::Repr& as_v4() const {
    if (version_ != ip::Version::Ipv4) LIB_PANIC("not an ICMPv4 message");
    return v4_;
  }
  const icmpv6::Repr& as_v6() const {
    if (version_ != ip::Version::Ipv6) LIB_PANIC("not an ICMPv6 message");
    return v6_;
  }
  size_t buffer_len() const {
    return version_ == ip::Version::Ipv4 ? v4_.buffer_len() : v6_.buffer_len();
  }
  friend bool operator==(const Repr& a, const Repr& b) {
    // Must precede the comparison below, which picks the member by a's version alone.
    if (a.version_ != b.version_) return false;
    return a.version_ == ip::Version::Ipv4 ? a.v4_ == b.v4_ : a.v6_ == b.v6_;
  }

 private:
  // Tells which member below holds the message; the other stays value-initialized.
  ip::Version version_;
  icmpv4::Repr v4_{};
  icmpv6::Repr v6_{};
};

}  // namespace ostrel::wire::icmp
