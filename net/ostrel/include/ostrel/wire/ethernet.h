// Ethernet II frame headers and ARP for Ethernet and IPv4 (RFC 826).
#pragma once

#include "ostrel/wire/ip.h"
#include "ostrel/wire/view.h"

namespace ostrel::wire {

namespace ethernet {

// Gives typed access to Ethernet and ARP headers in two layers. The views, Frame and Packet, hold
// no fields of their own but read and write at fixed or computed offsets in a byte buffer. The
// Repr structs hold the same fields as plain values, with parse taking a read-only view and emit a
// mutable one. Received bytes should enter through new_checked, which establishes the lengths the
// accessors rely on.
struct EtherType {
  enum Kind : uint16_t { Ipv4 = 0x0800, Arp = 0x0806, Ipv6 = 0x86DD };
  uint16_t number = 0;
  constexpr EtherType() = default;
  constexpr EtherType(Kind k) : number(k) {}
  // Keeps a number that has no Kind, so an unknown type survives being read and written back.
  static constexpr EtherType from_number(uint16_t n) {
    EtherType t;
    t.number = n;
    return t;
  }
  constexpr bool operator==(const EtherType&) const = default;
  lib::fmt::Result fmt_debug(lib::fmt::Formatter& f) const;
  lib::fmt::Result fmt_display(lib::fmt::Formatter& f) const { return fmt_debug(f); }
};

// Two 6-byte addresses and the 2-byte type: offsets 0, 6 and 12.
inline constexpr size_t HEADER_LEN = 14;

template <class T = const uint8_t>
class Frame : public View<T> {
  using V = View<T>;

 public:
  using V::V;
  // A frame shorter than its header is an error.
  static Result<Frame> new_checked(lib::Slice<T> b) {
    // Only the length is tested; an unknown EtherType still passes, so callers must check
    // ethertype() themselves.
    if (b.size() < HEADER_LEN) return lib::Err(Error{});
    return Frame(b);
  }
  Address dst_addr() const { return Address::from_bytes(sub(V::ro(), 0, 6)); }
  Address src_addr() const { return Address::from_bytes(sub(V::ro(), 6, 6)); }
  EtherType ethertype() const { return EtherType::from_number(V::be16(12)); }
  // Runs to the end of the buffer, so any link padding after a short packet is included. The slice
  // has the frame's own constness: a mutable frame yields a writable payload.
  lib::Slice<T> payload() const { return V::buf_.slice_from(HEADER_LEN); }

  // The setters are const because they change the viewed bytes, not the view; the requires clause
  // removes them from read-only frames.
  void set_dst_addr(const Address& a) const requires V::kMutable { V::set_bytes(0, a.as_bytes()); }
  void set_src_addr(const Address& a) const requires V::kMutable { V::set_bytes(6, a.as_bytes()); }
  void set_ethertype(EtherType t) const requires V::kMutable { V::set_be16(12, t.number); }
};

struct Repr {
  Address src_addr;
  Address dst_addr;
  EtherType ethertype;

  static Result<Repr> parse(const Frame<const uint8_t>& frame);
  static constexpr size_t buffer_len() { return HEADER_LEN; }
  void emit(const Frame<uint8_t>& frame) const;
  bool operator==(const Repr&) const = default;
  lib::fmt::Result fmt_display(lib::fmt::Formatter& f) const {
    return f.write_fmt("EthernetII src={} dst={} type={}", src_addr, dst_addr, ethertype);
  }
};

}  // namespace ethernet

namespace arp {

struct Operation {
  enum Kind : uint16_t { Request = 1, Reply = 2 };
  uint16_t number = 0;
  constexpr Operation() = default;
  constexpr Operation(Kind k) : number(k) {}
  static constexpr Operation from_number(uint16_t n) {
    Operation o;
    o.number = n;
    return o;
  }
  constexpr bool operator==(const Operation&) const = default;
  lib::fmt::Result fmt_debug(lib::fmt::Formatter& f) const;
};

inline constexpr uint16_t HARDWARE_ETHERNET = 1;

template <class T = const uint8_t>
class Packet : public View<T> {
  using V = View<T>;

 public:
  using V::V;
  // At least the fixed 8 bytes and both address pairs their length fields announce.
  static Result<Packet> new_checked(lib::Slice<T> b) {
    // Must come first: the length fields read below sit at bytes 4 and 5.
    if (b.size() < 8) return lib::Err(Error{});
    Packet p(b);
    // With lengths 6 and 4 this needs 8 + 2 * 10 = 28 bytes. Longer buffers pass, and neither the
    // lengths nor the types are compared with the Ethernet and IPv4 values here.
    if (b.size() < 8 + 2 * (size_t(p.hardware_len()) + p.protocol_len())) return lib::Err(Error{});
    return p;
  }
  uint16_t hardware_type() const { return V::be16(0); }
  uint16_t protocol_type() const { return V::be16(2); }
  uint8_t hardware_len() const { return V::u8(4); }
  uint8_t protocol_len() const { return V::u8(5); }
  Operation operation() const { return Operation::from_number(V::be16(6)); }
  lib::Bytes source_hardware_addr() const { return sub(V::ro(), 8, hardware_len()); }
  lib::Bytes source_protocol_addr() const {
    return sub(V::ro(), 8 + size_t(hardware_len()), protocol_len());
  }
  lib::Bytes target_hardware_addr() const {
    return sub(V::ro(), 8 + size_t(hardware_len()) + protocol_len(), hardware_len());
  }
  // The last of four consecutive addresses, after both hardware addresses and the source protocol
  // address. With lengths 6 and 4 they start at 8, 14, 18 and 24.
  lib::Bytes target_protocol_addr() const {
    return sub(V::ro(), 8 + 2 * size_t(hardware_len()) + protocol_len(), protocol_len());
  }
};

struct Repr {
  Operation operation;
  ethernet::Address source_hardware_addr;
  ipv4::Address source_protocol_addr;
  ethernet::Address target_hardware_addr;
  ipv4::Address target_protocol_addr;

  // Ethernet and IPv4 only; the operation is kept whatever its number.
  static Result<Repr> parse(const Packet<const uint8_t>& packet);
  // The fixed 8 bytes plus two 6-byte and two 4-byte addresses.
  static constexpr size_t buffer_len() { return 28; }
  void emit(const Packet<uint8_t>& packet) const;
  bool operator==(const Repr&) const = default;
  lib::fmt::Result fmt_display(lib::fmt::Formatter& f) const {
    return f.write_fmt("ARP type=Ethernet+IPv4 src={}/{} tgt={}/{} op={:?}", source_hardware_addr,
                       source_protocol_addr, target_hardware_addr, target_protocol_addr, operation);
  }
};

}  // namespace arp

}  // namespace ostrel::wire
