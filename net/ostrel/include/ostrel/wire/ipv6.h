// The IPv6 header (RFC 8200), the generic extension header and the hop-by-hop options
// header with its options.
#pragma once

#include "ostrel/wire/ip.h"
#include "ostrel/wire/view.h"

namespace ostrel::wire {

namespace ipv6 {

inline constexpr size_t HEADER_LEN = 40;

template <class T = const uint8_t>
class Packet : public View<T> {
  using V = View<T>;

 public:
  using V::V;
  // A 40-byte header and the payload length it announces.
  static Result<Packet> new_checked(lib::Slice<T> b) { return checked_view<Packet>(b); }
  Result<void> check_len() const {
    if (V::len() < HEADER_LEN || V::len() < HEADER_LEN + size_t(payload_len()))
      return lib::Err(Error{});
    return lib::Ok();
  }
  uint8_t version() const { return V::u8(0) >> 4; }
  uint8_t traffic_class() const { return uint8_t(V::be16(0) >> 4); }
  uint32_t flow_label() const { return V::be32(0) & 0xFFFFF; }
  uint16_t payload_len() const { return V::be16(4); }
  ip::Protocol next_header() const { return ip::Protocol::from_number(V::u8(6)); }
  uint8_t hop_limit() const { return V::u8(7); }
  Address src_addr() const { return Address::from_bytes(sub(V::ro(), 8, 16)); }
  Address dst_addr() const { return Address::from_bytes(sub(V::ro(), 24, 16)); }
  lib::Slice<T> payload() const {
    return V::buf_.slice(HEADER_LEN, HEADER_LEN + size_t(payload_len()));
  }

  void set_version_class_flow(uint8_t version, uint8_t tclass,
                              uint32_t flow) const requires V::kMutable {
    V::set_be32(0, uint32_t(version) << 28 | uint32_t(tclass) << 20 | (flow & 0xFFFFF));
  }
  void set_payload_len(uint16_t v) const requires V::kMutable { V::set_be16(4, v); }
  void set_next_header(ip::Protocol p) const requires V::kMutable { V::set_u8(6, p.number); }
  void set_hop_limit(uint8_t v) const requires V::kMutable { V::set_u8(7, v); }
  void set_src_addr(const Address& a) const requires V::kMutable { V::set_bytes(8, a.as_bytes()); }
  void set_dst_addr(const Address& a) const requires V::kMutable { V::set_bytes(24, a.as_bytes()); }
  lib::MutBytes payload_mut() const requires V::kMutable {
    return V::rw().slice(HEADER_LEN, HEADER_LEN + size_t(payload_len()));
  }
};

struct Repr {
  Address src_addr;
  Address dst_addr;
  ip::Protocol next_header;
  size_t payload_len = 0;
  uint8_t hop_limit = 0;

  static Result<Repr> parse(const Packet<const uint8_t>& packet);
  static constexpr size_t buffer_len() { return HEADER_LEN; }
  void emit(const Packet<uint8_t>& packet) const;
  bool operator==(const Repr&) const = default;
  lib::fmt::Result fmt_display(lib::fmt::Formatter& f) const {
    return f.write_fmt("IPv6 src={} dst={} nxt_hdr={:?} hop_limit={}", src_addr, dst_addr,
                       next_header, hop_limit);
  }
};

}  // namespace ipv6

namespace ipv6ext_header {

// Next header (byte 0), length in 8-byte units past the first 8 (byte 1), data.
template <class T = const uint8_t>
class Header : public View<T> {
  using V = View<T>;

 public:
  using V::V;
  static Result<Header> new_checked(lib::Slice<T> b) {
    if (b.size() < 8) return lib::Err(Error{});
    Header h(b);
    if (b.size() < h.header_len()) return lib::Err(Error{});
    return h;
  }
  ip::Protocol next_header() const { return ip::Protocol::from_number(V::u8(0)); }
  uint8_t length() const { return V::u8(1); }
  size_t header_len() const { return 8 + 8 * size_t(length()); }
  lib::Slice<T> data() const { return V::buf_.slice(2, header_len()); }
  void set_next_header(ip::Protocol p) const requires V::kMutable { V::set_u8(0, p.number); }
  void set_length(uint8_t v) const requires V::kMutable { V::set_u8(1, v); }
};

struct Repr {
  ip::Protocol next_header;
  uint8_t length = 0;
  lib::Bytes data;

  static Result<Repr> parse(const Header<const uint8_t>& header);
  size_t header_len() const { return 2; }
};

}  // namespace ipv6ext_header

namespace ipv6option {

struct Type {
  enum Kind : uint8_t { Pad1 = 0, PadN = 1, RouterAlert = 5, Rpl = 0x63 };
  uint8_t number = 0;
  constexpr Type() = default;
  constexpr Type(Kind k) : number(k) {}
  static constexpr Type from_number(uint8_t n) {
    Type t;
    t.number = n;
    return t;
  }
  constexpr bool operator==(const Type&) const = default;
  // "Pad1", "PadN", "RouterAlert", "RPL" or the number.
  lib::fmt::Result fmt_display(lib::fmt::Formatter& f) const;
};

// What the two high bits of an unrecognised option's type ask for (RFC 8200).
enum class FailureType : uint8_t {
  Skip = 0x00,
  Discard = 0x40,
  DiscardSendAll = 0x80,
  DiscardSendUnicast = 0xC0,
};
inline FailureType failure_type(uint8_t type) { return FailureType(type & 0xC0); }

// RFC 2711 router-alert values.
struct RouterAlert {
  enum Kind : uint16_t { MulticastListenerDiscovery = 0, Rsvp = 1, ActiveNetworks = 2 };
  uint16_t value = 0;
  constexpr RouterAlert() = default;
  constexpr RouterAlert(Kind k) : value(k) {}
  static constexpr RouterAlert from_value(uint16_t v) {
    RouterAlert r;
    r.value = v;
    return r;
  }
  constexpr bool operator==(const RouterAlert&) const = default;
  lib::fmt::Result fmt_debug(lib::fmt::Formatter& f) const;
};

struct Repr {
  enum class Kind : uint8_t { Pad1, PadN, RouterAlert, Unknown };
  Kind kind = Kind::Pad1;
  uint8_t type = 0;    // the type byte (Unknown)
  uint8_t length = 0;  // PadN: the padding count; Unknown: the data length
  RouterAlert router_alert;
  lib::Bytes data;  // Unknown

  static Repr pad1() { return Repr{}; }
  static Repr padn(uint8_t n) { return Repr{Kind::PadN, Type::PadN, n, {}, {}}; }
  static Repr router_alert_(RouterAlert v) {
    return Repr{Kind::RouterAlert, Type::RouterAlert, 2, v, {}};
  }
  static Repr unknown(uint8_t type, lib::Bytes data) {
    return Repr{Kind::Unknown, type, uint8_t(data.size()), {}, data};
  }
  // Reads one option from the front of `bytes`; gives it and the bytes after it.
  static Result<Repr> parse(lib::Bytes bytes, lib::Bytes* rest);
  size_t buffer_len() const;
  // Writes the option at the front of `buf`; gives the bytes after it.
  lib::MutBytes emit(lib::MutBytes buf) const;
  bool operator==(const Repr& o) const;
  // "IPv6 Option Pad1 ", "IPv6 Option PadN length=4 ", "IPv6 Option RouterAlert value=Rsvp".
  lib::fmt::Result fmt_display(lib::fmt::Formatter& f) const;
};

}  // namespace ipv6option

namespace ipv6hbh {

inline constexpr size_t MAX_OPTIONS = 4;

struct Repr {
  ipv6option::Repr options[MAX_OPTIONS];
  size_t num_options = 0;

  // Over the extension header's data; keeps the first four options.
  static Result<Repr> parse(lib::Bytes data);
  size_t buffer_len() const;
  // The options only; the caller writes the next-header and length bytes.
  void emit(lib::MutBytes buf) const;
  bool push(const ipv6option::Repr& o) {
    if (num_options == MAX_OPTIONS) return false;
    options[num_options++] = o;
    return true;
  }
  lib::Slice<const ipv6option::Repr> opts() const { return {options, num_options}; }
  bool operator==(const Repr& o) const { return opts() == o.opts(); }
};

}  // namespace ipv6hbh

}  // namespace ostrel::wire
