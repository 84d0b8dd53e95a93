// The IP header of an outgoing packet, IPv4 or IPv6 by the version of its addresses.
#pragma once

#include "ostrel/wire/ipv4.h"
#include "ostrel/wire/ipv6.h"

namespace ostrel::wire::ip {

class Repr {
 public:
  Repr(ipv4::Repr r) : version_(Version::Ipv4), v4_(r) {}
  Repr(ipv6::Repr r) : version_(Version::Ipv6), v6_(r) {}
  // Addresses of different versions are a caller fault.
  static Repr new_(const Address& src, const Address& dst, Protocol next_header, size_t payload_len,
                   uint8_t hop_limit);

  Version version() const { return version_; }
  Address src_addr() const { return is_v4() ? Address(v4_.src_addr) : Address(v6_.src_addr); }
  Address dst_addr() const { return is_v4() ? Address(v4_.dst_addr) : Address(v6_.dst_addr); }
  Protocol next_header() const { return is_v4() ? v4_.next_header : v6_.next_header; }
  size_t payload_len() const { return is_v4() ? v4_.payload_len : v6_.payload_len; }
  uint8_t hop_limit() const { return is_v4() ? v4_.hop_limit : v6_.hop_limit; }
  size_t header_len() const { return is_v4() ? ipv4::HEADER_LEN : ipv6::HEADER_LEN; }
  size_t buffer_len() const { return header_len() + payload_len(); }
  const ipv4::Repr& as_v4() const {
    if (!is_v4()) LIB_PANIC("not an IPv4 header");
    return v4_;
  }
  const ipv6::Repr& as_v6() const {
    if (is_v4()) LIB_PANIC("not an IPv6 header");
    return v6_;
  }
  // Writes the header at the front of `buf`.
  void emit(lib::MutBytes buf, const phy::ChecksumCapabilities& caps) const {
    if (is_v4())
      v4_.emit(ipv4::Packet<uint8_t>(buf), caps);
    else
      v6_.emit(ipv6::Packet<uint8_t>(buf));
  }

 private:
  bool is_v4() const { return version_ == Version::Ipv4; }
  Version version_;
  ipv4::Repr v4_{};
  ipv6::Repr v6_{};
};

}  // namespace ostrel::wire::ip
