/*
 * Turns raw link-layer and IP-layer bytes into plain value structs and back. Each parse checks its
 * input before reading the fields and returns an error for what the struct can't represent, while
 * the matching emit writes the struct into a buffer the caller has already sized. Hop-by-hop
 * options work in two layers: the option parser takes one option off the front and hands back the
 * rest, and the list parser repeats this until the bytes run out. Emission mirrors that, each
 * option returning the part of the buffer behind it. No state is kept between calls.
 */
#include "klogger/klogger.h"
#include "ostrel/wire/ethernet.h"
#include "ostrel/wire/ip_repr.h"

namespace ostrel::wire {

namespace ethernet {

lib::fmt::Result EtherType::fmt_debug(lib::fmt::Formatter& f) const {
  switch (number) {
    case Ipv4:
      return f.write_str("IPv4");
    case Arp:
      return f.write_str("ARP");
    case Ipv6:
      return f.write_str("IPv6");
    default:
      // The width of 6 counts the 0x prefix, so 0x27 prints as 0x0027.
      return f.write_fmt("{:#06x}", number);
  }
}

// A frame of exactly HEADER_LEN bytes passes. The ethertype is copied without a check, so an
// unknown value is not an error at this level.
Result<Repr> Repr::parse(const Frame<const uint8_t>& frame) {
  if (frame.len() < HEADER_LEN) return lib::Err(Error{});
  return Repr{frame.src_addr(), frame.dst_addr(), frame.ethertype()};
}

// A short buffer is a caller's bug and panics instead of returning an error, so size the frame
// from buffer_len() first.
void Repr::emit(const Frame<uint8_t>& frame) const {
  if (frame.len() < buffer_len())
    LIB_PANIC("assertion failed: frame.buffer.as_ref().len() >= self.buffer_len()");
  frame.set_dst_addr(dst_addr);
  frame.set_src_addr(src_addr);
  frame.set_ethertype(ethertype);
}

}  // namespace ethernet

namespace arp {

lib::fmt::Result Operation::fmt_debug(lib::fmt::Formatter& f) const {
  switch (number) {
    case Request:
      return f.write_str("Request");
    case Reply:
      return f.write_str("Reply");
    default:
      return f.write_fmt("Unknown({})", number);
  }
}

Result<Repr> Repr::parse(const Packet<const uint8_t>& p) {
  // The buffer is checked again here, so the reads below don't depend on how the caller built the
  // packet.
  TRY(Packet<const uint8_t>::new_checked(p.buffer()));
  // Only Ethernet with IPv4 fits the struct. Address lengths of 6 and 4 also fix the layout: the
  // four addresses then start at offsets 8, 14, 18 and 24, just where emit writes them. The
  // operation is not tested, so an unknown one passes through.
  if (p.hardware_type() != HARDWARE_ETHERNET || p.protocol_type() != 0x0800 ||
      p.hardware_len() != 6 || p.protocol_len() != 4)
    return lib::Err(Error{});
  return Repr{p.operation(), ethernet::Address::from_bytes(p.source_hardware_addr()),
              ipv4::Address::from_bytes(p.source_protocol_addr()),
              ethernet::Address::from_bytes(p.target_hardware_addr()),
              ipv4::Address::from_bytes(p.target_protocol_addr())};
}

// Writes 28 bytes in all: 8 of fixed fields, then two pairs of a 6-byte and a 4-byte address.
void Repr::emit(const Packet<uint8_t>& p) const {
  lib::MutBytes b = p.buffer();
  put_be16(b, 0, HARDWARE_ETHERNET);
  put_be16(b, 2, 0x0800);
  put_u8(b, 4, 6);
  put_u8(b, 5, 4);
  put_be16(b, 6, operation.number);
  detail::copy_into(sub_mut(b, 8, 6), source_hardware_addr.as_bytes());
  detail::copy_into(sub_mut(b, 14, 4), source_protocol_addr.as_bytes());
  detail::copy_into(sub_mut(b, 18, 6), target_hardware_addr.as_bytes());
  detail::copy_into(sub_mut(b, 24, 4), target_protocol_addr.as_bytes());
}

}  // namespace arp

namespace ipv4 {

Result<Repr> Repr::parse(const Packet<const uint8_t>& p, const phy::ChecksumCapabilities& caps) {
  TRY(p.check_len());
  if (p.version() != 4) return lib::Err(Error{});
  if (phy::checksum_rx(caps.ipv4) && !p.verify_checksum()) return lib::Err(Error{});
  // There is no reassembly, so every fragment is refused. Both tests are needed: a first fragment
  // has offset 0 but more to come, and a last one has no more to come but a nonzero offset.
  if (p.more_frags() || p.frag_offset() != 0) return lib::Err(Error{});
  // The payload length comes from the header and not from the buffer, so trailing link padding is
  // left out, and so are IPv4 options: a total length of 60 with a 24-byte header gives 36.
  return Repr{p.src_addr(), p.dst_addr(), p.next_header(), size_t(p.total_len()) - p.header_len(),
              p.hop_limit()};
}

void Repr::emit(const Packet<uint8_t>& p, const phy::ChecksumCapabilities& caps) const {
  p.set_version_and_header_len(4, HEADER_LEN);
  p.set_dscp_ecn(0);
  // The cast keeps 16 bits, so payload_len + HEADER_LEN must not exceed 65535.
  p.set_total_len(uint16_t(payload_len + HEADER_LEN));
  p.set_ident(0);
  // Sets the don't-fragment bit with a fragment offset of zero.
  p.set_flags_and_frag(0x4000);
  p.set_hop_limit(hop_limit);
  p.set_next_header(next_header);
  p.set_src_addr(src_addr);
  p.set_dst_addr(dst_addr);
  // The sum covers the checksum field itself, so the field must be zero before the sum is taken.
  // It also stays zero when the capabilities leave the checksum to the device.
  p.set_checksum(0);
  if (phy::checksum_tx(caps.ipv4))
    p.set_checksum(uint16_t(~ip::checksum::data(sub(p.buffer(), 0, HEADER_LEN))));
}

}  // namespace ipv4

namespace ipv6 {

// IPv6 has no header checksum, hence no capabilities argument. The payload length is taken as it
// stands and includes any extension headers, the first of which next_header then names.
Result<Repr> Repr::parse(const Packet<const uint8_t>& p) {
  TRY(p.check_len());
  if (p.version() != 6) return lib::Err(Error{});
  return Repr{p.src_addr(), p.dst_addr(), p.next_header(), p.payload_len(), p.hop_limit()};
}

void Repr::emit(const Packet<uint8_t>& p) const {
  p.set_version_class_flow(6, 0, 0);
  // Only the low 16 bits are kept, so payload_len must be at most 65535.
  p.set_payload_len(uint16_t(payload_len));
  p.set_next_header(next_header);
  p.set_hop_limit(hop_limit);
  p.set_src_addr(src_addr);
  p.set_dst_addr(dst_addr);
}

}  // namespace ipv6

namespace ipv6ext_header {

Result<Repr> Repr::parse(const Header<const uint8_t>& h) {
  TRY(Header<const uint8_t>::new_checked(h.buffer()));
  return Repr{h.next_header(), h.length(), h.data()};
}

}  // namespace ipv6ext_header

namespace ipv6option {

lib::fmt::Result Type::fmt_display(lib::fmt::Formatter& f) const {
  switch (number) {
    case Pad1:
      return f.write_str("Pad1");
    case PadN:
      return f.write_str("PadN");
    case RouterAlert:
      return f.write_str("RouterAlert");
    case Rpl:
      return f.write_str("RPL");
    default:
      return f.write_fmt("{}", number);
  }
}

lib::fmt::Result RouterAlert::fmt_debug(lib::fmt::Formatter& f) const {
  switch (value) {
    case MulticastListenerDiscovery:
      return f.write_str("MulticastListenerDiscovery");
    case Rsvp:
      return f.write_str("Rsvp");
    case ActiveNetworks:
      return f.write_str("ActiveNetworks");
    default:
      return f.write_fmt("Unknown({})", value);
  }
}

// Takes one option off the front of bytes and points *rest at what follows. A router alert of the
// wrong length fails after *rest has been set, so callers must use *rest only on success.
Result<Repr> Repr::parse(lib::Bytes bytes, lib::Bytes* rest) {
  if (bytes.empty()) return lib::Err(Error{});
  uint8_t type = bytes[0];
  // Pad1 is a lone type byte with no length byte, so it must be handled before the second byte is
  // asked for.
  if (type == Type::Pad1) {
    *rest = bytes.slice_from(1);
    return Repr::pad1();
  }
  if (bytes.size() < 2) return lib::Err(Error{});
  uint8_t length = bytes[1];
  // The length byte doesn't count the two bytes before the data: a length of 2 needs 4 bytes, the
  // data is bytes 2 and 3, and the rest starts at 4.
  if (bytes.size() < 2 + size_t(length)) return lib::Err(Error{});
  lib::Bytes data = bytes.slice(2, 2 + length);
  *rest = bytes.slice_from(2 + length);
  // Only the length of the padding is kept; its contents are not looked at.
  if (type == Type::PadN) return Repr::padn(length);
  if (type == Type::RouterAlert) {
    if (length != 2) return lib::Err(Error{});
    return Repr::router_alert_(RouterAlert::from_value(get_be16(data, 0)));
  }
  // An unknown type is not an error: type and data are kept, so emit can write the option back as
  // it came.
  return Repr::unknown(type, data);
}

// Must agree with the bytes emit writes, because emit uses this value to find where the next
// option starts.
size_t Repr::buffer_len() const {
  switch (kind) {
    case Kind::Pad1:
      return 1;
    case Kind::RouterAlert:
      return 4;
    default:
      return 2 + size_t(length);
  }
}

// Writes the option at the front of buf and returns the remainder, which lets a list be written by
// passing each result to the next call.
lib::MutBytes Repr::emit(lib::MutBytes buf) const {
  switch (kind) {
    case Kind::Pad1:
      put_u8(buf, 0, 0);
      break;
    case Kind::PadN:
      put_u8(buf, 0, Type::PadN);
      put_u8(buf, 1, length);
      detail::zero_bytes(sub_mut(buf, 2, length).data(), length);
      break;
    case Kind::RouterAlert:
      put_u8(buf, 0, Type::RouterAlert);
      put_u8(buf, 1, 2);
      put_be16(buf, 2, router_alert.value);
      break;
    case Kind::Unknown:
      put_u8(buf, 0, type);
      put_u8(buf, 1, length);
      detail::copy_into(sub_mut(buf, 2, length), data);
      break;
  }
  return from_mut(buf, buffer_len());
}

// Compares just the fields that matter for the kind; for a router alert, say, the length field is
// ignored.
bool Repr::operator==(const Repr& o) const {
  if (kind != o.kind) return false;
  switch (kind) {
    case Kind::Pad1:
      return true;
    case Kind::PadN:
      return length == o.length;
    case Kind::RouterAlert:
      return router_alert == o.router_alert;
    case Kind::Unknown:
      return type == o.type && length == o.length && data == o.data;
  }
  return false;
}

lib::fmt::Result Repr::fmt_display(lib::fmt::Formatter& f) const {
  TRY(f.write_str("IPv6 Option "));
  switch (kind) {
    case Kind::Pad1:
      return f.write_str("Pad1 ");
    case Kind::PadN:
      return f.write_fmt("PadN length={} ", length);
    case Kind::RouterAlert:
      return f.write_fmt("RouterAlert value={:?}", router_alert);
    case Kind::Unknown:
      return f.write_fmt("{} length={} ", Type::from_number(type), length);
  }
  return lib::Ok();
}

}  // namespace ipv6option

namespace ipv6hbh {

Result<Repr> Repr::parse(lib::Bytes data) {
  if (data.empty()) return lib::Err(Error{});
  Repr r;
  // The loop ends because each parsed option uses up at least one byte.
  while (!data.empty()) {
    lib::Bytes rest;
    ipv6option::Repr opt = TRY(ipv6option::Repr::parse(data, &rest));
    // When the list refuses an option, parsing stops but still succeeds with the options gathered
    // so far. The bytes after that point are neither parsed nor checked.
    if (!r.push(opt)) {
      KLOG_TRACE("ostrel::wire::ipv6hbh", "error when parsing hop-by-hop options: {}", opt);
      break;
    }
    data = rest;
  }
  return r;
}

size_t Repr::buffer_len() const {
  size_t n = 0;
  for (const auto& o : opts()) n += o.buffer_len();
  return n;
}

// Writes the options back to back and adds no padding, so any alignment must come from padding
// options already in the list.
void Repr::emit(lib::MutBytes buf) const {
  for (const auto& o : opts()) buf = o.emit(buf);
}

}  // namespace ipv6hbh

namespace ip {

// Both addresses must be of the same family, which selects the header type. A mixed pair panics,
// so callers must choose a source that fits the destination beforehand.
Repr Repr::new_(const Address& src, const Address& dst, Protocol next_header, size_t payload_len,
                uint8_t hop_limit) {
  if (src.is_ipv4() && dst.is_ipv4())
    return Repr(ipv4::Repr{src.as_ipv4(), dst.as_ipv4(), next_header, payload_len, hop_limit});
  if (src.is_ipv6() && dst.is_ipv6())
    return Repr(ipv6::Repr{src.as_ipv6(), dst.as_ipv6(), next_header, payload_len, hop_limit});
  OSTREL_PANIC("IP version mismatch: src={:?} dst={:?}", src, dst);
}

}  // namespace ip

}  // namespace ostrel::wire
