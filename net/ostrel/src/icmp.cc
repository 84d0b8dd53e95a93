/*
 * Converts ICMPv4 and ICMPv6 messages between wire bytes and Repr values, including neighbor
 * discovery with its options and multicast listener messages. On input, icmpv6::Repr::parse checks
 * length and checksum, then hands the packet to ndisc or mld by type, and ndisc passes its options
 * to ndiscoption. For output, the caller sizes a buffer with buffer_len and emit fills it, with
 * the checksum last because it covers the whole message. Parsed payloads are views into the
 * packet, so its buffer must outlive the Repr. buffer_len and emit must change together, as they
 * describe the same layout.
 */
#include "ostrel/wire/icmp.h"

#include "ostrel/wire/icmpv4.h"
#include "ostrel/wire/icmpv6.h"

namespace ostrel::wire {

namespace icmpv4 {

// Echo messages must carry code 0, while the two error types keep their code for the caller. Other
// types are an error, and the checksum is tested only if caps ask for it on receive.
Result<Repr> Repr::parse(const Packet<const uint8_t>& p, const phy::ChecksumCapabilities& caps) {
  TRY(Packet<const uint8_t>::new_checked(p.buffer()));
  if (phy::checksum_rx(caps.icmpv4) && !p.verify_checksum()) return lib::Err(Error{});
  switch (p.msg_type()) {
    case Message::EchoRequest:
    case Message::EchoReply:
      if (p.msg_code() != 0) return lib::Err(Error{});
      return echo(p.msg_type() == Message::EchoRequest ? Kind::EchoRequest : Kind::EchoReply,
                  p.echo_ident(), p.echo_seq_no(), p.data());
    case Message::DstUnreachable:
    case Message::TimeExceeded: {
      // The quoted header's fields are read through an unchecked Packet below, so a full IPv4
      // header without options has to be present first.
      if (p.len() < HEADER_LEN + ipv4::HEADER_LEN) return lib::Err(Error{});
      // The quoted datagram may be cut short: only its header lengths are checked.
      ipv4::Packet<const uint8_t> q(p.data());
      size_t hl = q.header_len();
      if (hl < ipv4::HEADER_LEN || q.len() < hl || q.total_len() < hl) return lib::Err(Error{});
      // Eight bytes must follow the quoted header; for TCP and UDP they hold the ports that tell
      // which socket the error belongs to.
      if (q.len() < hl + 8) return lib::Err(Error{});
      // Data starts after any IPv4 options, which are dropped: with hl 24, quoted bytes 20 to 23
      // end up in neither header nor data. The length stored in header is that of the bytes at
      // hand, not the one the quoted datagram claims.
      lib::Bytes data = from(q.buffer(), hl);
      ipv4::Repr header{q.src_addr(), q.dst_addr(), q.next_header(), data.size(), q.hop_limit()};
      return error(
          p.msg_type() == Message::DstUnreachable ? Kind::DstUnreachable : Kind::TimeExceeded,
          p.msg_code(), header, data);
    }
    default:
      return lib::Err(Error{});
  }
}

// Errors count a quoted IPv4 header without options, the form in which parse keeps it.
size_t Repr::buffer_len() const {
  if (kind == Kind::EchoRequest || kind == Kind::EchoReply) return HEADER_LEN + data.size();
  return HEADER_LEN + ipv4::HEADER_LEN + data.size();
}

void Repr::emit(const Packet<uint8_t>& p, const phy::ChecksumCapabilities& caps) const {
  lib::MutBytes b = p.buffer();
  switch (kind) {
    case Kind::EchoRequest:
    case Kind::EchoReply: {
      p.set_msg_type(kind == Kind::EchoRequest ? Message::EchoRequest : Message::EchoReply);
      p.set_msg_code(0);
      p.set_echo_ident(ident);
      p.set_echo_seq_no(seq_no);
      lib::MutBytes out = from_mut(b, HEADER_LEN);
      // Copies the shorter of the two lengths: a small buffer cuts the payload, and the spare end
      // of a large one keeps its old contents.
      size_t n = data.size() < out.size() ? data.size() : out.size();
      detail::copy_bytes(out.data(), data.data(), n);
      break;
    }
    case Kind::DstUnreachable:
    case Kind::TimeExceeded:
      p.set_msg_type(kind == Kind::DstUnreachable ? Message::DstUnreachable
                                                  : Message::TimeExceeded);
      p.set_msg_code(code);
      // Repr has no field for this word, so it is zeroed instead of sending what the buffer held
      // before.
      put_be32(b, 4, 0);
      header.emit(ipv4::Packet<uint8_t>(from_mut(b, HEADER_LEN)), caps);
      detail::copy_into(from_mut(b, HEADER_LEN + ipv4::HEADER_LEN), data);
      break;
  }
  // The field stays zero when caps turn the software checksum off. Filling it has to follow all
  // other writes to the message.
  p.set_checksum(0);
  if (phy::checksum_tx(caps.icmpv4)) p.fill_checksum();
}

// code is not compared for echo messages, because parse accepts and emit writes only 0 there.
bool Repr::operator==(const Repr& o) const {
  if (kind != o.kind || !(data == o.data)) return false;
  if (kind == Kind::EchoRequest || kind == Kind::EchoReply)
    return ident == o.ident && seq_no == o.seq_no;
  return code == o.code && header == o.header;
}

lib::fmt::Result Repr::fmt_display(lib::fmt::Formatter& f) const {
  switch (kind) {
    case Kind::EchoRequest:
      return f.write_fmt("ICMPv4 echo request id={} seq={} len={}", ident, seq_no, data.size());
    case Kind::EchoReply:
      return f.write_fmt("ICMPv4 echo reply id={} seq={} len={}", ident, seq_no, data.size());
    case Kind::DstUnreachable:
      return f.write_fmt("ICMPv4 destination unreachable ({})", code);
    case Kind::TimeExceeded:
      return f.write_fmt("ICMPv4 time exceeded ({})", code);
  }
  return lib::Ok();
}

}  // namespace icmpv4

namespace icmpv6 {

namespace {
// One known message type; header_len is its fixed part in bytes, counted from the type byte.
struct TypeRow {
  uint8_t type;
  const char* name;
  uint8_t header_len;
};
// A type needs a row here to be printed by name and to be parsed. The lengths of 133 to 137 also
// appear in ndisc::body_len, and the two must agree.
constexpr TypeRow kTypes[] = {
    {1, "destination unreachable", 8},
    {2, "packet too big", 8},
    {3, "time exceeded", 8},
    {4, "parameter problem", 8},
    {128, "echo request", 8},
    {129, "echo reply", 8},
    {130, "multicast listener query", 28},
    {133, "router solicitation", 8},
    {134, "router advertisement", 16},
    {135, "neighbor solicitation", 24},
    {136, "neighbor advert", 24},
    {137, "redirect", 40},
    {143, "multicast listener report", 8},
    {155, "RPL control message", 4},
};
// Returns nullptr for an unlisted type. Otherwise the pointer leads into a static table and stays
// valid.
const TypeRow* row_of(uint8_t type) {
  for (const auto& r : kTypes)
    if (r.type == type) return &r;
  return nullptr;
}
}  // namespace

// Unlisted types fall back to 4, the type, code and checksum bytes that start every ICMPv6
// message.
size_t header_len_of(uint8_t type) {
  const TypeRow* r = row_of(type);
  return r ? r->header_len : 4;
}

// RPL control messages have a row for their name and length but no Repr kind, so they are turned
// away along with unlisted types.
bool is_parsed_type(uint8_t type) {
  const TypeRow* r = row_of(type);
  return r && type != uint8_t(Message::RplControl);
}

lib::fmt::Result MessageName::fmt_display(lib::fmt::Formatter& f) const {
  if (const TypeRow* r = row_of(type)) return f.write_str(r->name);
  return f.write_fmt("{}", type);
}

// Picks the layout from byte 0, so the message type must be written before this runs. Types
// without a case panic, router advertisement among them.
void clear_reserved_bytes(lib::MutBytes b) {
  switch (Message(get_u8(b, 0))) {
    case Message::RouterSolicit:
    case Message::NeighborSolicit:
    case Message::NeighborAdvert:
    case Message::Redirect:
      // In a neighbor advertisement this word also holds the flags, so they must be written after
      // the clearing.
      put_be32(b, 4, 0);
      break;
    case Message::MldQuery:
      put_be16(b, 6, 0);
      // Keeps the low four bits, which are the s_flag bit and the three qrv bits.
      put_u8(b, 24, get_u8(b, 24) & 0x0F);
      break;
    case Message::MldReport:
      put_be16(b, 4, 0);
      break;
    default:
      OSTREL_PANIC("Message type `{}` does not have any reserved fields.",
                   MessageName{get_u8(b, 0)});
  }
}

Result<Repr> Repr::parse(const ipv6::Address& src, const ipv6::Address& dst,
                         const Packet<const uint8_t>& p, const phy::ChecksumCapabilities& caps) {
  // The length test comes first because the type number is itself read from the packet.
  if (p.len() < 4 || !is_parsed_type(p.msg_type_number())) return lib::Err(Error{});
  TRY(p.check_len());
  // The ICMPv6 checksum also covers a pseudo-header with both IPv6 addresses, which is why src and
  // dst are passed in.
  if (phy::checksum_rx(caps.icmpv6) && !p.verify_checksum(src, dst)) return lib::Err(Error{});
  Repr r;
  r.code = p.msg_code();
  switch (p.msg_type()) {
    case Message::DstUnreachable:
      r.kind = Kind::DstUnreachable;
      break;
    case Message::PktTooBig:
      if (r.code != 0) return lib::Err(Error{});
      r.kind = Kind::PktTooBig;
      r.mtu = p.word1();
      break;
    case Message::TimeExceeded:
      r.kind = Kind::TimeExceeded;
      break;
    case Message::ParamProblem:
      r.kind = Kind::ParamProblem;
      r.pointer = p.word1();
      break;
    case Message::EchoRequest:
    case Message::EchoReply:
      if (r.code != 0) return lib::Err(Error{});
      r.kind = p.msg_type() == Message::EchoRequest ? Kind::EchoRequest : Kind::EchoReply;
      r.ident = p.echo_ident();
      r.seq_no = p.echo_seq_no();
      r.data = from(p.bytes(), HEADER_LEN);
      return r;
    case Message::MldQuery:
    case Message::MldReport:
      if (r.code != 0) return lib::Err(Error{});
      r.kind = Kind::Mld;
      r.mld = TRY(mld::Repr::parse(p));
      return r;
    // Just the neighbor discovery types 133 to 137 get here: the other listed types have a case
    // above, and is_parsed_type has refused the rest. A new row in kTypes would land here too
    // unless it gets its own case.
    default:
      if (r.code != 0) return lib::Err(Error{});
      r.kind = Kind::Ndisc;
      r.ndisc = TRY(ndisc::Repr::parse(p));
      return r;
  }
  // The four errors: the contained packet's header, then whatever of it follows.
  lib::Bytes contained = from(p.bytes(), HEADER_LEN);
  if (contained.size() < ipv6::HEADER_LEN) return lib::Err(Error{});
  ipv6::Packet<const uint8_t> q(contained);
  // payload_len is what the quoted header claims, while data is what arrived. If a packet with a
  // 1400-byte payload was quoted up to 500 bytes of it, payload_len is 1400 and data.size() is
  // 500.
  r.header =
      ipv6::Repr{q.src_addr(), q.dst_addr(), q.next_header(), q.payload_len(), q.hop_limit()};
  r.data = from(contained, ipv6::HEADER_LEN);
  return r;
}

size_t Repr::buffer_len() const {
  switch (kind) {
    case Kind::DstUnreachable:
    case Kind::PktTooBig:
    case Kind::TimeExceeded:
    case Kind::ParamProblem: {
      // The cap applies to the whole ICMPv6 message, its own header and the quoted one included.
      // emit derives its room from the same constants, so both cut at the same byte.
      size_t n = HEADER_LEN + ipv6::HEADER_LEN + data.size();
      return n < MAX_ERROR_PACKET_LEN ? n : MAX_ERROR_PACKET_LEN;
    }
    case Kind::EchoRequest:
    case Kind::EchoReply:
      return HEADER_LEN + data.size();
    case Kind::Ndisc:
      return ndisc.buffer_len();
    case Kind::Mld:
      return mld.buffer_len();
  }
  return 0;
}

void Repr::emit(const ipv6::Address& src, const ipv6::Address& dst, const Packet<uint8_t>& p,
                const phy::ChecksumCapabilities& caps) const {
  lib::MutBytes b = p.bytes_mut();
  switch (kind) {
    case Kind::DstUnreachable:
    case Kind::PktTooBig:
    case Kind::TimeExceeded:
    case Kind::ParamProblem: {
      Message m = kind == Kind::DstUnreachable ? Message::DstUnreachable
                  : kind == Kind::PktTooBig    ? Message::PktTooBig
                  : kind == Kind::TimeExceeded ? Message::TimeExceeded
                                               : Message::ParamProblem;
      p.set_msg_type(m);
      p.set_msg_code(kind == Kind::PktTooBig ? 0 : code);
      // Destination unreachable and time exceeded do not use this word and send it as zero.
      p.set_word1(kind == Kind::PktTooBig ? mtu : kind == Kind::ParamProblem ? pointer : 0);
      header.emit(ipv6::Packet<uint8_t>(from_mut(b, HEADER_LEN)));
      size_t room = MAX_ERROR_PACKET_LEN - HEADER_LEN - ipv6::HEADER_LEN;
      // Only the data is cut to fit. header is written as it stands, so its payload_len may exceed
      // the bytes that follow.
      size_t n = data.size() < room ? data.size() : room;
      detail::copy_into(from_mut(b, HEADER_LEN + ipv6::HEADER_LEN), data.first(n));
      break;
    }
    case Kind::EchoRequest:
    case Kind::EchoReply: {
      p.set_msg_type(kind == Kind::EchoRequest ? Message::EchoRequest : Message::EchoReply);
      p.set_msg_code(0);
      p.set_echo_ident(ident);
      p.set_echo_seq_no(seq_no);
      lib::MutBytes out = from_mut(b, HEADER_LEN);
      size_t n = data.size() < out.size() ? data.size() : out.size();
      detail::copy_bytes(out.data(), data.data(), n);
      break;
    }
    // ndisc and mld write the type, code and body themselves; the checksum is left to the shared
    // end of this method.
    case Kind::Ndisc:
      ndisc.emit(p);
      break;
    case Kind::Mld:
      mld.emit(p);
      break;
  }
  p.set_checksum(0);
  if (phy::checksum_tx(caps.icmpv6)) p.fill_checksum(src, dst);
}

bool Repr::operator==(const Repr& o) const {
  if (kind != o.kind) return false;
  switch (kind) {
    case Kind::EchoRequest:
    case Kind::EchoReply:
      return ident == o.ident && seq_no == o.seq_no && data == o.data;
    case Kind::Ndisc:
      return ndisc == o.ndisc;
    case Kind::Mld:
      return mld == o.mld;
    // Covers the four errors. mtu and pointer are compared for all of them, so a field that a kind
    // does not use must still hold the same value on both sides, as it does after parse.
    default:
      return code == o.code && mtu == o.mtu && pointer == o.pointer && header == o.header &&
             data == o.data;
  }
}

}  // namespace icmpv6

namespace ndiscoption {

// b starts at the option's type byte and may run past its end. The length byte counts units of
// eight bytes, type and length included. A length of 0 passes the size test, so each case checks
// the length again before relying on it.
Result<Repr> Repr::parse(lib::Bytes b) {
  if (b.size() < 8) return lib::Err(Error{});
  uint8_t type = b[0], length = b[1];
  if (b.size() < size_t(length) * 8) return lib::Err(Error{});
  Repr r;
  switch (Type(type)) {
    case Type::SourceLinkLayerAddr:
    case Type::TargetLinkLayerAddr:
      if (length == 0) return lib::Err(Error{});
      r.kind = Type(type) == Type::SourceLinkLayerAddr ? Kind::SourceLinkLayerAddr
                                                       : Kind::TargetLinkLayerAddr;
      // The address is always the six bytes at 2 to 7, which even the shortest option of eight
      // bytes contains.
      r.lladdr = RawHardwareAddress::from_bytes(b.slice(2, 8));
      return r;
    case Type::PrefixInformation:
      if (length != 4) return lib::Err(Error{});
      r.kind = Kind::PrefixInformation;
      r.prefix_info.prefix_len = b[2];
      // Keeps the two top flag bits; the other six are dropped and so go out as zero if a parsed
      // option is emitted again.
      r.prefix_info.flags = b[3] & 0xC0;
      r.prefix_info.valid_lifetime = time::Duration::from_secs(get_be32(b, 4));
      r.prefix_info.preferred_lifetime = time::Duration::from_secs(get_be32(b, 8));
      r.prefix_info.prefix = ipv6::Address::from_bytes(b.slice(16, 32));
      return r;
    case Type::RedirectedHeader: {
      // Six units are 48 bytes: eight before the contained packet and 40 for its IPv6 header.
      if (length < 6) return lib::Err(Error{});
      lib::Bytes contained = b.slice(8, size_t(length) * 8);
      ipv6::Packet<const uint8_t> q(contained);
      r.redirected.header = TRY(ipv6::Repr::parse(q));
      // Cutting at the inner payload length drops the padding. With length 7, contained has 48
      // bytes; a payload_len of 5 gives 5 bytes of data and leaves 3 of padding.
      r.redirected.data =
          contained.slice(ipv6::HEADER_LEN, ipv6::HEADER_LEN + r.redirected.header.payload_len);
      r.kind = Kind::RedirectedHeader;
      return r;
    }
    case Type::Mtu:
      if (length != 1) return lib::Err(Error{});
      r.kind = Kind::Mtu;
      r.mtu = get_be32(b, 4);
      return r;
    default:
      // With length 0 the slice below would end before it starts.
      if (length == 0) return lib::Err(Error{});
      r.kind = Kind::Unknown;
      // The raw type and length are kept so that emit can reproduce an option this code does not
      // understand.
      r.type = type;
      r.length = length;
      r.data = b.slice(2, size_t(length) * 8);
      return r;
  }
}

size_t Repr::buffer_len() const {
  switch (kind) {
    case Kind::SourceLinkLayerAddr:
    case Kind::TargetLinkLayerAddr:
      // Two bytes of type and length plus the address, rounded up to eight: a 6-byte address gives
      // 15 / 8 * 8 = 8, an 8-byte one 17 / 8 * 8 = 16.
      return (size_t(lladdr.len) + 9) / 8 * 8;
    case Kind::PrefixInformation:
      return 32;
    case Kind::RedirectedHeader:
      // 55 is 8 bytes before the contained packet, 40 of IPv6 header and 7 to round up. Five data
      // bytes give 60 / 8 * 8 = 56.
      return (redirected.data.size() + 55) / 8 * 8;
    case Kind::Mtu:
      return 8;
    case Kind::Unknown:
      // For a parsed option this equals length * 8. A hand-built one must keep length and data in
      // step, since emit writes length as given.
      return 2 + data.size();
  }
  return 0;
}

void Repr::emit(lib::MutBytes b) const {
  size_t len = buffer_len();
  // o spans exactly this option, so the clearing below cannot reach what follows it in b.
  lib::MutBytes o = sub_mut(b, 0, len);
  switch (kind) {
    case Kind::SourceLinkLayerAddr:
    case Kind::TargetLinkLayerAddr:
      // An address that does not fill the last unit leaves padding, which must not carry old
      // buffer contents.
      detail::zero_bytes(o.data(), len);
      put_u8(o, 0,
             uint8_t(kind == Kind::SourceLinkLayerAddr ? Type::SourceLinkLayerAddr
                                                       : Type::TargetLinkLayerAddr));
      put_u8(o, 1, uint8_t(len / 8));
      detail::copy_into(from_mut(o, 2), lladdr.as_bytes());
      break;
    case Kind::PrefixInformation:
      put_u8(o, 0, uint8_t(Type::PrefixInformation));
      put_u8(o, 1, 4);
      put_u8(o, 2, prefix_info.prefix_len);
      put_u8(o, 3, prefix_info.flags);
      put_be32(o, 4, uint32_t(prefix_info.valid_lifetime.secs()));
      put_be32(o, 8, uint32_t(prefix_info.preferred_lifetime.secs()));
      put_be32(o, 12, 0);
      detail::copy_into(from_mut(o, 16), prefix_info.prefix.as_bytes());
      break;
    case Kind::RedirectedHeader: {
      // parse finds the end of the data by payload_len, so with a mismatch the reader would lose
      // bytes or take padding for data.
      if (redirected.data.size() != redirected.header.payload_len)
        LIB_PANIC("redirected header data length differs from its payload length");
      // Clears the six bytes after the length, which are not written otherwise, and the padding
      // behind the data.
      detail::zero_bytes(o.data(), len);
      put_u8(o, 0, uint8_t(Type::RedirectedHeader));
      put_u8(o, 1, uint8_t(len / 8));
      redirected.header.emit(ipv6::Packet<uint8_t>(from_mut(o, 8)));
      detail::copy_into(from_mut(o, 8 + ipv6::HEADER_LEN), redirected.data);
      break;
    }
    case Kind::Mtu:
      put_u8(o, 0, uint8_t(Type::Mtu));
      put_u8(o, 1, 1);
      put_be16(o, 2, 0);
      put_be32(o, 4, mtu);
      break;
    case Kind::Unknown:
      put_u8(o, 0, type);
      put_u8(o, 1, length);
      detail::copy_into(from_mut(o, 2), data);
      break;
  }
}

}  // namespace ndiscoption

namespace ndisc {

namespace {

using icmpv6::Message;

// Length of the fixed part, which is also the offset where the options start.
size_t body_len(Repr::Kind k) {
  switch (k) {
    case Repr::Kind::RouterSolicit:
      return 8;
    case Repr::Kind::RouterAdvert:
      return 16;
    case Repr::Kind::NeighborSolicit:
    case Repr::Kind::NeighborAdvert:
      return 24;
    case Repr::Kind::Redirect:
      return 40;
  }
  return 8;
}

// Used for both sizing and writing, so buffer_len and emit work from the same option value.
ndiscoption::Repr lladdr_option(ndiscoption::Repr::Kind k, const RawHardwareAddress& a) {
  ndiscoption::Repr o;
  o.kind = k;
  o.lladdr = a;
  return o;
}

}  // namespace

// Collects options into locals whatever the message kind; the last switch then takes those the
// kind carries and silently drops the others. The message code is not looked at here, as
// icmpv6::Repr::parse has already required 0.
Result<Repr> Repr::parse(const icmpv6::Packet<const uint8_t>& p) {
  Repr r;
  switch (p.msg_type()) {
    case Message::RouterSolicit:
      r.kind = Kind::RouterSolicit;
      break;
    case Message::RouterAdvert:
      r.kind = Kind::RouterAdvert;
      break;
    case Message::NeighborSolicit:
      r.kind = Kind::NeighborSolicit;
      break;
    case Message::NeighborAdvert:
      r.kind = Kind::NeighborAdvert;
      break;
    case Message::Redirect:
      r.kind = Kind::Redirect;
      break;
    default:
      return lib::Err(Error{});
  }
  lib::Bytes b = p.bytes();
  size_t hl = body_len(r.kind);
  // The fixed offsets read in the last switch all lie below hl, so this one test covers them.
  if (b.size() < hl) return lib::Err(Error{});
  lib::Option<RawHardwareAddress> src_ll, tgt_ll;
  lib::Option<uint32_t> mtu;
  lib::Option<ndiscoption::PrefixInformation> prefix;
  lib::Option<ndiscoption::RedirectedHeader> redirected;
  lib::Bytes opts = from(b, hl);
  while (!opts.empty()) {
    // Options come in whole units of eight bytes, so a shorter tail fails the whole message.
    if (opts.size() < 8) return lib::Err(Error{});
    uint8_t type = opts[0];
    size_t len = size_t(opts[1]) * 8;
    if (len > opts.size()) return lib::Err(Error{});
    // A length too small for its type fails the message. Zero has to, because opts would never
    // advance. Other unexpected lengths pass: a prefix option of length 5 gets through, is refused
    // by its own parser and is skipped.
    if (type == uint8_t(ndiscoption::Type::PrefixInformation)  ? opts[1] < 4
        : type == uint8_t(ndiscoption::Type::RedirectedHeader) ? opts[1] < 6
                                                               : opts[1] == 0)
      return lib::Err(Error{});
    // An option that fails its own checks is skipped.
    auto parsed = ndiscoption::Repr::parse(opts.first(len));
    if (parsed.is_ok()) {
      const ndiscoption::Repr& o = parsed.value();
      switch (o.kind) {
        // A repeated option overwrites the earlier one, so the last one that parsed counts.
        case ndiscoption::Repr::Kind::SourceLinkLayerAddr:
          src_ll = o.lladdr;
          break;
        case ndiscoption::Repr::Kind::TargetLinkLayerAddr:
          tgt_ll = o.lladdr;
          break;
        case ndiscoption::Repr::Kind::PrefixInformation:
          prefix = o.prefix_info;
          break;
        case ndiscoption::Repr::Kind::RedirectedHeader:
          redirected = o.redirected;
          break;
        case ndiscoption::Repr::Kind::Mtu:
          mtu = o.mtu;
          break;
        case ndiscoption::Repr::Kind::Unknown:
          break;
      }
    }
    // Moves on by the stated length even if the option was skipped.
    opts = opts.slice_from(len);
  }
  switch (r.kind) {
    case Kind::RouterSolicit:
      r.lladdr = src_ll;
      break;
    case Kind::RouterAdvert:
      r.hop_limit = b[4];
      r.flags = b[5] & 0xC0;
      r.router_lifetime = time::Duration::from_secs(get_be16(b, 6));
      r.reachable_time = time::Duration::from_millis(get_be32(b, 8));
      r.retrans_time = time::Duration::from_millis(get_be32(b, 12));
      r.lladdr = src_ll;
      r.mtu = mtu;
      r.prefix_info = prefix;
      break;
    case Kind::NeighborSolicit:
      r.target_addr = ipv6::Address::from_bytes(b.slice(8, 24));
      r.lladdr = src_ll;
      break;
    case Kind::NeighborAdvert:
      r.flags = b[4] & 0xE0;
      r.target_addr = ipv6::Address::from_bytes(b.slice(8, 24));
      r.lladdr = tgt_ll;
      break;
    case Kind::Redirect:
      r.target_addr = ipv6::Address::from_bytes(b.slice(8, 24));
      r.dest_addr = ipv6::Address::from_bytes(b.slice(24, 40));
      r.lladdr = tgt_ll;
      r.redirected_hdr = redirected;
      break;
  }
  return r;
}

// Has to match what emit writes, padding included. A router advertisement with a 6-byte link-layer
// address, an MTU and a prefix takes 16 + 8 + 8 + 32 = 64 bytes.
size_t Repr::buffer_len() const {
  size_t n = body_len(kind);
  auto ll = [&](ndiscoption::Repr::Kind k) {
    if (lladdr) n += lladdr_option(k, *lladdr).buffer_len();
  };
  switch (kind) {
    case Kind::RouterSolicit:
    case Kind::NeighborSolicit:
      ll(ndiscoption::Repr::Kind::SourceLinkLayerAddr);
      break;
    case Kind::RouterAdvert:
      ll(ndiscoption::Repr::Kind::SourceLinkLayerAddr);
      if (mtu) n += 8;
      if (prefix_info) n += 32;
      break;
    case Kind::NeighborAdvert:
      ll(ndiscoption::Repr::Kind::TargetLinkLayerAddr);
      break;
    case Kind::Redirect:
      ll(ndiscoption::Repr::Kind::TargetLinkLayerAddr);
      // The same rounding as in ndiscoption::Repr::buffer_len, by which emit advances; the two
      // must agree.
      if (redirected_hdr) n += (redirected_hdr->data.size() + 48 + 7) / 8 * 8;
      break;
  }
  return n;
}

void Repr::emit(const icmpv6::Packet<uint8_t>& p) const {
  lib::MutBytes b = p.bytes_mut();
  Message m = kind == Kind::RouterSolicit     ? Message::RouterSolicit
              : kind == Kind::RouterAdvert    ? Message::RouterAdvert
              : kind == Kind::NeighborSolicit ? Message::NeighborSolicit
              : kind == Kind::NeighborAdvert  ? Message::NeighborAdvert
                                              : Message::Redirect;
  p.set_msg_type(m);
  p.set_msg_code(0);
  // Router advertisement is left out because its second word carries the hop limit, flags and
  // lifetime, and clear_reserved_bytes panics for it. This runs before the switch, which puts the
  // neighbor advertisement's flags into the cleared word.
  if (kind != Kind::RouterAdvert) p.clear_reserved();
  lib::MutBytes opts = from_mut(b, body_len(kind));
  // Writes one option and moves opts past it, so options are packed in the order of the calls.
  auto put = [&](const ndiscoption::Repr& o) {
    o.emit(opts);
    opts = from_mut(opts, o.buffer_len());
  };
  switch (kind) {
    case Kind::RouterSolicit:
      if (lladdr) put(lladdr_option(ndiscoption::Repr::Kind::SourceLinkLayerAddr, *lladdr));
      break;
    case Kind::RouterAdvert: {
      put_u8(b, 4, hop_limit);
      put_u8(b, 5, flags);
      put_be16(b, 6, uint16_t(router_lifetime.secs()));
      put_be32(b, 8, uint32_t(reachable_time.total_millis()));
      put_be32(b, 12, uint32_t(retrans_time.total_millis()));
      if (lladdr) put(lladdr_option(ndiscoption::Repr::Kind::SourceLinkLayerAddr, *lladdr));
      if (mtu) {
        ndiscoption::Repr o;
        o.kind = ndiscoption::Repr::Kind::Mtu;
        o.mtu = *mtu;
        put(o);
      }
      if (prefix_info) {
        ndiscoption::Repr o;
        o.kind = ndiscoption::Repr::Kind::PrefixInformation;
        o.prefix_info = *prefix_info;
        put(o);
      }
      break;
    }
    case Kind::NeighborSolicit:
      detail::copy_into(sub_mut(b, 8, 16), target_addr.as_bytes());
      if (lladdr) put(lladdr_option(ndiscoption::Repr::Kind::SourceLinkLayerAddr, *lladdr));
      break;
    case Kind::NeighborAdvert:
      put_u8(b, 4, flags);
      detail::copy_into(sub_mut(b, 8, 16), target_addr.as_bytes());
      if (lladdr) put(lladdr_option(ndiscoption::Repr::Kind::TargetLinkLayerAddr, *lladdr));
      break;
    case Kind::Redirect:
      detail::copy_into(sub_mut(b, 8, 16), target_addr.as_bytes());
      detail::copy_into(sub_mut(b, 24, 16), dest_addr.as_bytes());
      if (lladdr) put(lladdr_option(ndiscoption::Repr::Kind::TargetLinkLayerAddr, *lladdr));
      if (redirected_hdr) {
        ndiscoption::Repr o;
        o.kind = ndiscoption::Repr::Kind::RedirectedHeader;
        o.redirected = *redirected_hdr;
        put(o);
      }
      break;
  }
}

}  // namespace ndisc

namespace mld {

// Yields Query or Report; ReportRecordReprs is a form for sending. What follows the fixed part
// stays undecoded in data.
Result<Repr> Repr::parse(const icmpv6::Packet<const uint8_t>& p) {
  lib::Bytes b = p.bytes();
  Repr r;
  switch (p.msg_type()) {
    case icmpv6::Message::MldQuery:
      if (b.size() < QUERY_LEN) return lib::Err(Error{});
      r.kind = Kind::Query;
      r.max_resp_code = get_be16(b, 4);
      r.mcast_addr = ipv6::Address::from_bytes(b.slice(8, 24));
      // Byte 24 packs two fields: 0x0A gives s_flag true and qrv 2. Its top four bits are ignored.
      r.s_flag = b[24] & 0x08;
      r.qrv = b[24] & 0x07;
      r.qqic = b[25];
      r.num_srcs = get_be16(b, 26);
      r.data = from(b, QUERY_LEN);
      return r;
    case icmpv6::Message::MldReport:
      if (b.size() < 8) return lib::Err(Error{});
      r.kind = Kind::Report;
      r.nr_mcast_addr_rcrds = get_be16(b, 6);
      r.data = from(b, 8);
      return r;
    default:
      return lib::Err(Error{});
  }
}

size_t Repr::buffer_len() const {
  switch (kind) {
    case Kind::Query:
      return QUERY_LEN + data.size();
    case Kind::Report:
      return 8 + data.size();
    case Kind::ReportRecordReprs:
      // Counts the record headers alone, which is all that emit writes for each record.
      return 8 + RECORD_HEADER_LEN * records.size();
  }
  return 0;
}

void Repr::emit(const icmpv6::Packet<uint8_t>& p) const {
  lib::MutBytes b = p.bytes_mut();
  switch (kind) {
    case Kind::Query:
      p.set_msg_type(icmpv6::Message::MldQuery);
      p.set_msg_code(0);
      p.clear_reserved();
      put_be16(b, 4, max_resp_code);
      detail::copy_into(sub_mut(b, 8, 16), mcast_addr.as_bytes());
      // qrv has three bits on the wire; 8 would set the s_flag bit instead.
      if (qrv >= 8) LIB_PANIC("assertion failed: value < 8");
      put_u8(b, 24, uint8_t((s_flag ? 0x08 : 0) | qrv));
      put_u8(b, 25, qqic);
      put_be16(b, 26, num_srcs);
      detail::copy_into(from_mut(b, QUERY_LEN), data);
      break;
    case Kind::Report:
      p.set_msg_type(icmpv6::Message::MldReport);
      p.set_msg_code(0);
      p.clear_reserved();
      put_be16(b, 6, nr_mcast_addr_rcrds);
      detail::copy_into(from_mut(b, 8), data);
      break;
    case Kind::ReportRecordReprs: {
      p.set_msg_type(icmpv6::Message::MldReport);
      p.set_msg_code(0);
      p.clear_reserved();
      // The count comes from records itself; nr_mcast_addr_rcrds plays no part in this kind.
      put_be16(b, 6, uint16_t(records.size()));
      size_t at = 8;
      for (const auto& rec : records) {
        // A non-multicast address panics instead of returning an error, so the caller has to make
        // sure of the addresses beforehand.
        if (!rec.mcast_addr.is_multicast()) LIB_PANIC("assertion failed: addr.is_multicast()");
        lib::MutBytes o = sub_mut(b, at, RECORD_HEADER_LEN);
        put_u8(o, 0, uint8_t(rec.record_type));
        put_u8(o, 1, rec.aux_data_len);
        put_be16(o, 2, rec.num_srcs);
        detail::copy_into(from_mut(o, 4), rec.mcast_addr.as_bytes());
        at += RECORD_HEADER_LEN;
      }
      break;
    }
  }
}

// Only the fields that belong to the kind take part, so leftovers in others do not matter. A
// Report and a ReportRecordReprs are unequal even if both would emit the same bytes.
bool Repr::operator==(const Repr& o) const {
  if (kind != o.kind) return false;
  switch (kind) {
    case Kind::Query:
      return max_resp_code == o.max_resp_code && mcast_addr == o.mcast_addr && s_flag == o.s_flag &&
             qrv == o.qrv && qqic == o.qqic && num_srcs == o.num_srcs && data == o.data;
    case Kind::Report:
      return nr_mcast_addr_rcrds == o.nr_mcast_addr_rcrds && data == o.data;
    case Kind::ReportRecordReprs:
      return records.data() == o.records.data() && records.size() == o.records.size();
  }
  return false;
}

}  // namespace mld

}  // namespace ostrel::wire
