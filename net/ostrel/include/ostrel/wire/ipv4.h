// The IPv4 header (RFC 791): no options written, options skipped, fragments refused.
#pragma once

#include "ostrel/wire/checksum.h"
#include "ostrel/wire/ip.h"
#include "ostrel/wire/view.h"

namespace ostrel::wire::ipv4 {

// Reads and writes the IPv4 header through Packet, a view over the bytes, and Repr, the few fields
// the stack keeps. For received bytes, new_checked() comes first, because the accessors and
// payload() trust the lengths it has checked. For writing, the header and total lengths must be
// set before payload_mut() and fill_checksum(), which read them back from the buffer.
inline constexpr size_t HEADER_LEN = 20;

template <class T = const uint8_t>
class Packet : public View<T> {
  using V = View<T>;

 public:
  using V::V;
  // The length checks: a 20-byte header, a header length of at least 20 inside the buffer,
  // a total length of at least the header length inside the buffer.
  static Result<Packet> new_checked(lib::Slice<T> b) { return checked_view<Packet>(b); }
  // The order matters: the 20-byte test must pass before the length fields can be read. A first
  // byte of 0x44 claims a 16-byte header and is refused. With 60 bytes and a total length of 40
  // the check passes, and payload() leaves out the 20 trailing bytes. The version isn't looked at.
  Result<void> check_len() const {
    size_t n = V::len();
    if (n < HEADER_LEN) return lib::Err(Error{});
    size_t hl = header_len();
    if (hl < HEADER_LEN || n < hl) return lib::Err(Error{});
    if (total_len() < hl || n < total_len()) return lib::Err(Error{});
    return lib::Ok();
  }

  uint8_t version() const { return V::u8(0) >> 4; }
  // The low four bits count 4-byte words: 0x45 gives 20, and the most is 60.
  size_t header_len() const { return size_t(V::u8(0) & 0x0F) * 4; }
  uint8_t dscp_ecn() const { return V::u8(1); }
  uint16_t total_len() const { return V::be16(2); }
  uint16_t ident() const { return V::be16(4); }
  bool dont_frag() const { return V::u8(6) & 0x40; }
  bool more_frags() const { return V::u8(6) & 0x20; }
  // The low 13 bits count units of 8 bytes: 0x2003 has more_frags() set and an offset of 24. The
  // largest, 8191 * 8 = 65528, still fits.
  uint16_t frag_offset() const { return uint16_t((V::be16(6) & 0x1FFF) * 8); }
  uint8_t hop_limit() const { return V::u8(8); }
  ip::Protocol next_header() const { return ip::Protocol::from_number(V::u8(9)); }
  uint16_t checksum() const { return V::be16(10); }
  Address src_addr() const { return Address::from_bytes(sub(V::ro(), 12, 4)); }
  Address dst_addr() const { return Address::from_bytes(sub(V::ro(), 16, 4)); }
  bool verify_checksum() const {
    return ip::checksum::data(sub(V::ro(), 0, header_len())) == 0xFFFF;
  }
  // The bytes between the header and the total length.
  lib::Slice<T> payload() const { return V::buf_.slice(header_len(), total_len()); }

  // Takes the length in bytes, a multiple of 4 up to 60; version 4 with 20 gives 0x45.
  void set_version_and_header_len(uint8_t version, size_t len) const requires V::kMutable {
    V::set_u8(0, uint8_t(version << 4 | ((len / 4) & 0x0F)));
  }
  void set_dscp_ecn(uint8_t v) const requires V::kMutable { V::set_u8(1, v); }
  void set_total_len(uint16_t v) const requires V::kMutable { V::set_be16(2, v); }
  void set_ident(uint16_t v) const requires V::kMutable { V::set_be16(4, v); }
  void set_flags_and_frag(uint16_t v) const requires V::kMutable { V::set_be16(6, v); }
  void set_hop_limit(uint8_t v) const requires V::kMutable { V::set_u8(8, v); }
  void set_next_header(ip::Protocol p) const requires V::kMutable { V::set_u8(9, p.number); }
  void set_checksum(uint16_t v) const requires V::kMutable { V::set_be16(10, v); }
  void set_src_addr(const Address& a) const requires V::kMutable { V::set_bytes(12, a.as_bytes()); }
  void set_dst_addr(const Address& a) const requires V::kMutable { V::set_bytes(16, a.as_bytes()); }
  // Covers the header alone, so it must follow every header setter but doesn't depend on the
  // payload.
  void fill_checksum() const requires V::kMutable {
    set_checksum(0);
    set_checksum(uint16_t(~ip::checksum::data(sub(V::ro(), 0, header_len()))));
  }
  lib::MutBytes payload_mut() const requires V::kMutable {
    return V::rw().slice(header_len(), total_len());
  }
};

struct Repr {
  Address src_addr;
  Address dst_addr;
  ip::Protocol next_header;
  // Excludes the header, unlike the wire's total length. That field has 16 bits, which leaves at
  // most 65515 bytes after a 20-byte header.
  size_t payload_len = 0;
  uint8_t hop_limit = 0;

  static Result<Repr> parse(const Packet<const uint8_t>& packet,
                            const phy::ChecksumCapabilities& caps);
  // The header only; payload_len isn't added.
  static constexpr size_t buffer_len() { return HEADER_LEN; }
  // A 20-byte header, identification 0, don't-fragment set.
  void emit(const Packet<uint8_t>& packet, const phy::ChecksumCapabilities& caps) const;
  bool operator==(const Repr&) const = default;
  lib::fmt::Result fmt_display(lib::fmt::Formatter& f) const {
    return f.write_fmt("IPv4 src={} dst={} proto={:?} len={} ttl={}", src_addr, dst_addr,
                       next_header, payload_len, hop_limit);
  }
};

}  // namespace ostrel::wire::ipv4
