// IPv6 ingress: header and destination checks, the hop-by-hop options header, the
// per-protocol dispatch, ICMPv6 replies and neighbour discovery; and the IPv6 source address
// choice that replies, sockets and neighbour solicitations use.
#include "iface_local.h"
#include "klogger/klogger.h"
#include "ostrel/iface/interface.h"

namespace ostrel {

using wire::ip::Address;
namespace ipv6 = wire::ipv6;
namespace icmpv6 = wire::icmpv6;
namespace ndisc = wire::ndisc;

using iface_local::REPLY_HOP_LIMIT;
using iface_local::T;

namespace {

// Routers lower the hop limit, so a packet that still has 255 was sent from this same link.
// Checked on receipt and set on the adverts sent.
constexpr uint8_t NDISC_HOP_LIMIT = 255;
// Where the parameter problems point: the first byte after the fixed header.
constexpr uint32_t PARAM_PROBLEM_POINTER = 40;
constexpr uint8_t RPL_OPTION = 0x63;

// fe80::/64.
bool is_link_local_64(const ipv6::Address& a) {
  // Compares all 64 bits, not just the 10 that define the link-local range: fe80::1 matches,
  // fe80:1::1 does not.
  static constexpr uint8_t prefix[8] = {0xfe, 0x80, 0, 0, 0, 0, 0, 0};
  for (int i = 0; i < 8; ++i)
    if (a.bytes[i] != prefix[i]) return false;
  return true;
}

// Scopes as numbers: 1 interface-local, 2 link-local, 4 admin-local, 5 site-local,
// 8 organization-local, 14 global, 255 unknown.
uint8_t scope_of(const ipv6::Address& a) {
  if (a.is_multicast()) {
    // The scope is the low four bits of the second byte: ff02::1 gives 2, ff0e::1 gives 14.
    uint8_t s = a.bytes[1] & 0x0F;
    switch (s) {
      case 1:
      case 2:
      case 4:
      case 5:
      case 8:
      case 14:
        return s;
      default:
        return 255;
    }
  }
  if (is_link_local_64(a)) return 2;
  // 2000::/3 is global unicast and fc00::/7 is unique local; both count as global here. Anything
  // else, loopback included, falls through to 255 and so ranks above every known scope.
  if ((a.bytes[0] & 0xE0) == 0x20 || (a.bytes[0] & 0xFE) == 0xFC) return 14;
  return 255;
}

// The quoted data is cut to MAX_ERROR_QUOTE bytes; the offending header travels separately in
// r.header.
icmpv6::Repr param_problem(icmpv6::ParamProblem code, const ipv6::Repr& header, lib::Bytes data) {
  icmpv6::Repr r;
  r.kind = icmpv6::Repr::Kind::ParamProblem;
  r.code = uint8_t(code);
  r.pointer = PARAM_PROBLEM_POINTER;
  r.header = header;
  r.data = data.first(icmpv6::MAX_ERROR_QUOTE);
  return r;
}

}  // namespace

// Counts the leading bits that a and the entry's address share, capped at the entry's prefix
// length. 2001:db8:: and 2001:db9:: share three bytes and then 7 bits, so 31; two equal addresses
// under a /64 give 64, not 128.
size_t common_prefix_length(const ipv6::Cidr& entry, const ipv6::Address& a) {
  size_t bits = 0;
  for (int i = 0; i < 16; ++i) {
    uint8_t diff = entry.address.bytes[i] ^ a.bytes[i];
    if (diff == 0) {
      bits += 8;
      continue;
    }
    // diff is not zero here, which __builtin_clz requires. It counts in 32 bits, so the 24 bits
    // above the byte are taken off: a diff of 0x01 gives 31 - 24 = 7.
    bits += size_t(__builtin_clz(uint32_t(diff)) - 24);
    break;
  }
  return bits < entry.prefix_len ? bits : entry.prefix_len;
}

// Picks the own IPv6 address to send from when talking to dst. It starts from the first one
// configured and lets each later candidate replace it by exact match, scope or longer shared
// prefix. Without any IPv6 address, or for a loopback destination, the answer is loopback.
ipv6::Address InterfaceInner::get_source_address_ipv6(const ipv6::Address& dst) const {
  lib::Option<ipv6::Cidr> choice;
  for (const auto& c : ip_addrs)
    if (c.version() == wire::ip::Version::Ipv6 && !choice)
      choice = ipv6::Cidr{c.address().as_ipv6(), c.prefix_len()};
  if (dst.is_loopback() || !choice) return ipv6::Address::loopback();
  // Reached only when there is an own IPv6 address; dst must then be a real destination.
  if (dst.is_unspecified()) LIB_PANIC("assertion failed: !dst_addr.is_unspecified()");

  const bool link_local_dst = is_link_local_64(dst);
  const uint8_t dst_scope = scope_of(dst);
  for (const auto& c : ip_addrs) {
    if (c.version() != wire::ip::Version::Ipv6) continue;
    const ipv6::Cidr addr{c.address().as_ipv6(), c.prefix_len()};
    // For a link-local destination only link-local candidates compete; otherwise multicast and
    // unspecified ones are left out. The starting choice is not filtered, so it stands if no
    // candidate qualifies.
    if (link_local_dst ? !is_link_local_64(addr.address)
                       : (addr.address.is_multicast() || addr.address.is_unspecified()))
      continue;
    // Same address as the destination.
    if (choice->address != dst && addr.address == dst) choice = addr;
    // Appropriate scope.
    const uint8_t cs = scope_of(choice->address), as = scope_of(addr.address);
    if (cs < as) {
      // The current scope is too small to reach dst and the candidate's is wider. With fe80::1 (2)
      // chosen and dst global (14), a 2001:db8::1 candidate (14) takes over.
      if (cs < dst_scope) choice = addr;
    } else if (as > dst_scope) {
      choice = addr;
    }
    // Longest matching prefix.
    if (common_prefix_length(addr, dst) > common_prefix_length(*choice, dst)) choice = addr;
  }
  return choice->address;
}

// Tells whether a is the solicited-node group of one of our addresses. That group is built from
// the last 24 bits: 2001:db8::12:3456 listens on ff02::1:ff12:3456. Loopback and non-unicast
// entries have no neighbours to answer and are skipped.
bool InterfaceInner::has_solicited_node(const ipv6::Address& a) const {
  for (const auto& c : ip_addrs) {
    if (c.version() != wire::ip::Version::Ipv6) continue;
    const ipv6::Address own = c.address().as_ipv6();
    if (own.is_loopback() || !own.is_unicast()) continue;
    if (own.solicited_node() == a) return true;
  }
  return false;
}

// Handles one IPv6 packet whose framing the caller has checked. Hop-by-hop options are dealt with
// first, then the destination, then raw sockets, and last the next header. Unlike in
// process_ipv4(), raw sockets see only packets that passed the destination check.
lib::Option<Packet> Interface::process_ipv6(SocketSet& sockets, const HardwareAddress& src_hw,
                                            lib::Bytes bytes) {
  ipv6::Packet<const uint8_t> pkt(bytes);
  auto parsed = ipv6::Repr::parse(pkt);
  if (parsed.is_err()) {
    MALFORMED("Ipv6Repr::parse(ipv6_packet)");
    return lib::None;
  }
  const ipv6::Repr received = parsed.unwrap();
  // Replies go back to this address, and get_source_address_ipv6() may panic on an unspecified
  // one, so it is ruled out here.
  if (!received.src_addr.is_unicast()) {
    KLOG_DEBUG(T, "non-unicast source address");
    return lib::None;
  }
  const lib::Bytes received_payload = pkt.payload();
  // Two views are kept: ip and payload change as the options header is removed, while received and
  // received_payload stay as they arrived, for quoting in errors.
  ipv6::Repr ip = received;
  lib::Bytes payload = received_payload;
  if (ip.next_header == wire::ip::Protocol::HopByHop) {
    HopByHopResponse r = process_hopbyhop(received, received_payload);
    // The response may be a parameter problem or nothing at all.
    if (r.discard) return r.response;
    ip.next_header = r.next_header;
    // Keeps the header in step with the shortened payload: 40 bytes with an 8-byte options header
    // become 32.
    ip.payload_len = r.payload.size();
    payload = r.payload;
  }

  const ipv6::Address dst = ip.dst_addr;
  bool ours = inner_.has_ip_addr(Address(dst)) || dst == ipv6::Address::link_local_all_nodes() ||
              inner_.has_solicited_node(dst) || dst.is_loopback();
  if (!ours && !inner_.accepts_foreign(Address(dst))) return lib::None;

  const wire::ip::Repr ip_any(ip);
  bool handled_by_raw = false;
  sockets.for_each_of(SocketSet::kind_bit(socket::Socket::Kind::Raw), [&](Item& item) {
    raw::Socket* s = item.socket.as_raw();
    if (s && s->accepts(ip_any)) {
      s->process(inner_, ip_any, payload);
      sockets.touch(item);
      handled_by_raw = true;
    }
    return true;
  });

  if (dst.is_unicast())
    inner_.neighbor_cache.reset_expiry_if_existing(Address(ip.src_addr), src_hw, inner_.now);

  return process_nxt_hdr(sockets, received, received_payload, ip, handled_by_raw, payload);
}

// Walks the hop-by-hop options and decides whether the packet goes on. With discard set, response
// holds the error to send, if there is one; otherwise next_header and payload describe what
// follows the options.
Interface::HopByHopResponse Interface::process_hopbyhop(const ipv6::Repr& ip, lib::Bytes payload) {
  HopByHopResponse discard{true, lib::None, {}, {}};
  auto hdr = wire::ipv6ext_header::Header<const uint8_t>::new_checked(payload);
  if (hdr.is_err()) {
    MALFORMED("Ipv6ExtHeader::new_checked(ip_payload)");
    return discard;
  }
  auto ext = wire::ipv6ext_header::Repr::parse(hdr.unwrap());
  if (ext.is_err()) {
    MALFORMED("Ipv6ExtHeaderRepr::parse(&ext_hdr)");
    return discard;
  }
  if (ext.unwrap().data.empty()) {
    MALFORMED("Ipv6HopByHopHeader::new_checked(ext_repr.data)");
    return discard;
  }
  auto hbh = wire::ipv6hbh::Repr::parse(ext.unwrap().data);
  if (hbh.is_err()) {
    MALFORMED("Ipv6HopByHopRepr::parse(&hbh_hdr)");
    return discard;
  }
  using Kind = wire::ipv6option::Repr::Kind;
  using Failure = wire::ipv6option::FailureType;
  for (const auto& opt : hbh.unwrap().opts()) {
    if (opt.kind != Kind::Unknown) continue;  // Pad1, PadN, router alert
    if (opt.type == RPL_OPTION) return discard;
    // An unknown option's type says what a node must do with it. Skip moves on to the next option;
    // any other outcome ends the walk, so the first such option decides.
    switch (wire::ipv6option::failure_type(opt.type)) {
      case Failure::Skip:
        continue;
      case Failure::Discard:
        return discard;
      case Failure::DiscardSendAll:
        break;
      case Failure::DiscardSendUnicast:
        // This kind of option forbids an error for a packet sent to a group; DiscardSendAll allows
        // it even then.
        if (ip.dst_addr.is_multicast()) return discard;
        break;
    }
    auto msg = param_problem(icmpv6::ParamProblem::UnrecognizedOption, ip, payload);
    return HopByHopResponse{true, icmpv6_reply(ip, msg), {}, {}};
  }
  return HopByHopResponse{false, lib::None, ext.unwrap().next_header,
                          payload.slice_from(hdr.unwrap().header_len())};
}

// Passes the packet on by next header. The transport handlers get the stripped header and payload;
// the error for an unknown protocol is built from the received ones.
lib::Option<Packet> Interface::process_nxt_hdr(SocketSet& sockets, const ipv6::Repr& received,
                                               lib::Bytes received_payload, const ipv6::Repr& ip,
                                               bool handled_by_raw, lib::Bytes payload) {
  switch (ip.next_header.number) {
    case wire::ip::Protocol::Tcp:
      return process_tcp(sockets, wire::ip::Repr(ip), payload);
    case wire::ip::Protocol::Udp:
      return process_udp(sockets, handled_by_raw, wire::ip::Repr(ip), payload);
    case wire::ip::Protocol::Icmpv6:
      return process_icmpv6(sockets, ip, payload);
    default: {
      // No error to a group (RFC 4443 2.4 e.3): one packet would draw an answer from every
      // member.
      if (handled_by_raw || received.dst_addr.is_multicast()) return lib::None;
      // The error quotes the packet as it arrived.
      auto msg =
          param_problem(icmpv6::ParamProblem::UnrecognizedNxtHdr, received, received_payload);
      return icmpv6_reply(received, msg);
    }
  }
}

// Like the ICMPv4 handler, shows the message to the ICMP sockets first and then answers on its
// own, whether or not a socket took it.
lib::Option<Packet> Interface::process_icmpv6(SocketSet& sockets, const ipv6::Repr& ip,
                                              lib::Bytes payload) {
  auto pkt = icmpv6::Packet<const uint8_t>::new_checked(payload);
  if (pkt.is_err()) {
    MALFORMED("Icmpv6Packet::new_checked(ip_payload)");
    return lib::None;
  }
  // ICMPv6, unlike ICMPv4, includes the IP addresses in its checksum.
  auto parsed = icmpv6::Repr::parse(ip.src_addr, ip.dst_addr, pkt.unwrap(), inner_.caps.checksum);
  if (parsed.is_err()) {
    MALFORMED(
        "Icmpv6Repr::parse(&ip_repr.src_addr, &ip_repr.dst_addr, &icmp_packet,\n"
        "&self.caps.checksum,)");
    return lib::None;
  }
  const icmpv6::Repr msg = parsed.unwrap();
  sockets.for_each_of(SocketSet::kind_bit(socket::Socket::Kind::Icmp), [&](Item& item) {
    icmp::Socket* s = item.socket.as_icmp();
    if (s && s->accepts_v6(inner_, ip, msg)) {
      s->process_v6(inner_, ip, msg);
      sockets.touch(item);
    }
    return true;
  });
  switch (msg.kind) {
    case icmpv6::Repr::Kind::EchoRequest: {
      icmpv6::Repr reply;
      reply.kind = icmpv6::Repr::Kind::EchoReply;
      reply.ident = msg.ident;
      reply.seq_no = msg.seq_no;
      reply.data = msg.data;
      return icmpv6_reply(ip, reply);
    }
    case icmpv6::Repr::Kind::Ndisc:
      // Neighbour discovery from beyond the link, or on a medium without link-layer addresses, is
      // ignored.
      if (ip.hop_limit == NDISC_HOP_LIMIT && inner_.caps.medium == phy::Medium::Ethernet)
        return process_ndisc(ip, msg.ndisc);
      return lib::None;
    default:
      return lib::None;
  }
}

// Addresses an ICMPv6 message to the sender of received. The three error kinds share the limiter
// with ICMPv4, so both draw on the same global tokens; echo replies are not limited.
lib::Option<Packet> Interface::icmpv6_reply(const ipv6::Repr& received, const icmpv6::Repr& msg) {
  if ((msg.kind == icmpv6::Repr::Kind::DstUnreachable ||
       msg.kind == icmpv6::Repr::Kind::TimeExceeded ||
       msg.kind == icmpv6::Repr::Kind::ParamProblem) &&
      !icmp_errors_.allow(inner_.now, wire::ip::Address(received.src_addr)))
    return lib::None;
  // A group address cannot be a source, so one of our own is chosen to suit the peer.
  ipv6::Address src = received.dst_addr.is_unicast()
                          ? received.dst_addr
                          : inner_.get_source_address_ipv6(received.src_addr);
  ipv6::Repr hdr{src, received.src_addr, wire::ip::Protocol::Icmpv6, msg.buffer_len(),
                 REPLY_HOP_LIMIT};
  return Packet{wire::ip::Repr(hdr), IpPayload::of_icmpv6(msg)};
}

// Updates the neighbour cache from adverts and solicitations, and answers solicitations for our
// own addresses.
lib::Option<Packet> Interface::process_ndisc(const ipv6::Repr& ip, const ndisc::Repr& msg) {
  // The link-layer address option as an address of the medium (Ethernet: 6 bytes).
  auto lladdr = [&](lib::Option<HardwareAddress>* out) -> bool {
    // The option may be absent: that is a success which leaves *out empty, so callers must test
    // for it separately.
    if (!msg.lladdr) return true;
    if (inner_.caps.medium != phy::Medium::Ethernet || msg.lladdr->len != 6) {
      MALFORMED("lladdr.parse(self.caps.medium)");
      return false;
    }
    *out = HardwareAddress(wire::ethernet::Address::from_bytes(msg.lladdr->as_bytes()));
    return true;
  };
  switch (msg.kind) {
    case ndisc::Repr::Kind::NeighborAdvert: {
      lib::Option<HardwareAddress> hw;
      if (!lladdr(&hw)) return lib::None;
      if (!hw) return lib::None;
      if (!hw->ethernet_or_panic().is_unicast() || !msg.target_addr.is_unicast()) return lib::None;
      bool have = inner_.neighbor_cache.lookup(Address(ip.src_addr), inner_.now).kind ==
                  neighbor::Answer::Kind::Found;
      // An advert without the override flag must not replace an address already known, but it may
      // fill a gap.
      if ((msg.flags & wire::ndisc::neighbor_flags::OVERRIDE) || !have)
        inner_.neighbor_cache.fill(Address(ip.src_addr), *hw, inner_.now);
      return lib::None;
    }
    case ndisc::Repr::Kind::NeighborSolicit: {
      lib::Option<HardwareAddress> hw;
      if (!lladdr(&hw)) return lib::None;
      // The solicitor's address is learned even if the question turns out not to be for us.
      if (hw) {
        if (!hw->ethernet_or_panic().is_unicast() || !msg.target_addr.is_unicast())
          return lib::None;
        inner_.neighbor_cache.fill(Address(ip.src_addr), *hw, inner_.now);
      }
      // The packet must have come to one of our solicited-node groups and ask for an address we
      // hold. The group alone is not enough, since different addresses can share their last 24
      // bits.
      if (!inner_.has_solicited_node(ip.dst_addr) || !inner_.has_ip_addr(Address(msg.target_addr)))
        return lib::None;
      icmpv6::Repr advert;
      advert.kind = icmpv6::Repr::Kind::Ndisc;
      advert.ndisc.kind = ndisc::Repr::Kind::NeighborAdvert;
      // Marks the advert as an answer to a solicitation. The override flag is not set, so the
      // advert does not ask the peer to replace an entry it already has.
      advert.ndisc.flags = wire::ndisc::neighbor_flags::SOLICITED;
      advert.ndisc.target_addr = msg.target_addr;
      advert.ndisc.lladdr = wire::RawHardwareAddress::from_hardware(inner_.hardware_addr);
      // Sent from the address that was asked about, so a peer that caches the sender learns the
      // right one. The hop limit has to be 255 here, or the peer would ignore the advert.
      ipv6::Repr hdr{msg.target_addr, ip.src_addr, wire::ip::Protocol::Icmpv6, advert.buffer_len(),
                     NDISC_HOP_LIMIT};
      return Packet{wire::ip::Repr(hdr), IpPayload::of_icmpv6(advert)};
    }
    default:
      return lib::None;
  }
}

}  // namespace ostrel
