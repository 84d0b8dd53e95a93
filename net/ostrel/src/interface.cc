// The interface: creation, the poll loop, ingress (IP, Ethernet, ARP, IPv4, ICMPv4, TCP and
// UDP demultiplexing) and egress (packet emission into the device's transmit buffer).
#include "ostrel/iface/interface.h"

#include "iface_local.h"
#include "klogger/klogger.h"

namespace ostrel {

using wire::ip::Address;
namespace ipv4 = wire::ipv4;
namespace icmpv4 = wire::icmpv4;
namespace tcp_w = wire::tcp;
namespace udp_w = wire::udp;

using iface_local::REPLY_HOP_LIMIT;
using iface_local::T;

namespace {

// The most of an offending datagram an ICMPv4 error quotes: 576 - 20 - 20 - 8.
constexpr size_t IPV4_ERROR_QUOTE = 528;

}  // namespace

// Builds the reset for a segment no socket took, with the ports and addresses swapped. The
// sequence number echoes the peer's ACK number, or is 0 when it sent none. Only a SYN without an
// ACK gets an ACK number in the reset: a bare SYN with sequence 1000 and no payload gives 1001,
// since the SYN itself takes one number.
Packet rst_reply(const wire::ip::Repr& ip, const tcp_w::Repr& seg) {
  tcp_w::Repr r;
  r.src_port = seg.dst_port;
  r.dst_port = seg.src_port;
  r.control = tcp_w::Control::Rst;
  r.seq_number = seg.ack_number.unwrap_or(tcp_w::SeqNumber(0));
  if (seg.control == tcp_w::Control::Syn && seg.ack_number.is_none())
    r.ack_number = seg.seq_number + (seg.payload.size() + 1);
  auto hdr = wire::ip::Repr::new_(ip.dst_addr(), ip.src_addr(), wire::ip::Protocol::Tcp,
                                  r.buffer_len(), REPLY_HOP_LIMIT);
  return Packet{hdr, IpPayload::of_tcp(r)};
}

// Reads the device's capabilities once; the poll loop and the emit code use this stored copy.
// Panics when the kind of hardware address does not fit the medium, because the Ethernet paths
// later call ethernet_or_panic() on that address.
Interface::Interface(const Config& config, phy::Device& device, Instant now)
    : inner_(device.capabilities(), now, config.random_seed, config.hardware_addr) {
  bool eth = inner_.caps.medium == phy::Medium::Ethernet;
  if (eth != config.hardware_addr.is_ethernet())
    LIB_PANIC("The hardware address does not match the medium of the interface.");
  inner_.isn_key = config.isn_key;
  // Draws until a non-zero value comes up and keeps none of them. The loop's lasting effect is on
  // the generator's state, so removing it shifts every later random number for a given seed.
  while (inner_.rand.rand_u16() == 0) {
  }
  // For packets a device vouched for: the same rules without the transport checks.
  auto unchecked = [](phy::Checksum c) {
    return c == phy::Checksum::Both ? phy::Checksum::Tx
                                    : (c == phy::Checksum::Rx ? phy::Checksum::None : c);
  };
  // A copy, so the device's own rules stay as they were. Only the TCP, UDP and ICMPv4 entries lose
  // their receive check; the transmit half survives, as Both turns into Tx and Rx into None.
  rx_trusted_ = inner_.caps.checksum;
  rx_trusted_.tcp = unchecked(rx_trusted_.tcp);
  rx_trusted_.udp = unchecked(rx_trusted_.udp);
  rx_trusted_.icmpv4 = unchecked(rx_trusted_.icmpv4);
}

// Panics on a multicast or broadcast entry. The unspecified address is let through, so an
// interface may hold it as a placeholder.
void Interface::check_ip_addrs() const {
  for (const auto& c : inner_.ip_addrs) {
    Address a = c.address();
    if (!a.is_unicast() && !a.is_unspecified()) OSTREL_PANIC("IP address {} is not unicast", a);
  }
}

// ---- the poll loop ----

namespace {

// Egress of one socket: remembers the destination, asks the device for a token, emits.
class SocketEmitter final : public Emitter {
 public:
  SocketEmitter(Interface& iface, phy::Device& device, Instant now)
      : iface_(iface), device_(device), now_(now) {}
  lib::Result<void, EgressError> emit(const wire::ip::Repr& header,
                                      const IpPayload& payload) override {
    // Recorded before anything can fail, because egress() needs the destination after a dispatch
    // error to mark the neighbour as missing.
    neighbor_ = header.dst_addr();
    phy::TxToken* tx = device_.transmit(now_);
    if (!tx) {
      KLOG_DEBUG(T, "failed to transmit IP: device exhausted");
      return lib::Err(EgressError{EgressError::Kind::Exhausted, {}});
    }
    // Header and payload by reference: a Packet made here would be a copy of some 500
    // bytes per segment.
    auto r = iface_.dispatch_ip(*tx, header, payload);
    // Also taken when the token went into an ARP request or a neighbour solicitation: the socket's
    // own packet was not sent, so emitted stays as it was.
    if (r.is_err()) return lib::Err(EgressError{EgressError::Kind::Dispatch, r.unwrap_err()});
    emitted = true;
    return lib::Ok();
  }
  // Destination of the last packet the socket tried to send; none if it never called emit().
  lib::Option<Address> neighbor_;
  // Set by the first successful emit and not cleared afterwards, so one success among several
  // packets is enough.
  bool emitted = false;

 private:
  Interface& iface_;
  phy::Device& device_;
  Instant now_;
};

}  // namespace

// Drains the device first, answering each frame through the transmit token that came with it, then
// gives the sockets one egress pass. In this order, data and ACKs that arrived in this call can
// already shape what the sockets send. The receive loop has no limit of its own and runs until the
// device has nothing more to hand over.
PollResult Interface::poll(Instant now, phy::Device& device, SocketSet& sockets) {
  inner_.now = now;
  bool changed = false;
  for (;;) {
    phy::RxToken* rx = nullptr;
    phy::TxToken* tx = nullptr;
    if (!device.receive(now, &rx, &tx)) break;
    // Runs before consume() and may take the frame away from the normal path. A dropped frame is
    // still consumed, so its token is used up, but it does not count as a socket change.
    const bool drop = rx->preprocess(lib::Bytes(rx->buffer()), sockets);
    // Valid for this one frame. It has to be set before consume(), since the parsing happens
    // inside the callback, and is cleared right after so that it cannot carry over to another
    // frame.
    rx_checksum_valid_ = rx->checksum_valid();
    auto r = rx->consume([&](lib::MutBytes frame) {
      if (drop) return PollIngressSingleResult::PacketProcessed;
      return process_frame(sockets, frame, *tx);
    });
    rx_checksum_valid_ = false;
    if (r == PollIngressSingleResult::None) break;
    if (r == PollIngressSingleResult::SocketStateChanged) changed = true;
  }
  inner_.now = now;
  if (egress(device, sockets)) changed = true;
  return changed ? PollResult::SocketStateChanged : PollResult::None;
}

// Runs one frame through the stack and sends the answer, if there is one, with the token paired to
// that frame. A failed answer is only logged; there is no retry. Any non-empty frame reports
// SocketStateChanged, even one that was malformed or not for this host, so callers should read the
// result as "sockets may have changed".
PollIngressSingleResult Interface::process_frame(SocketSet& sockets, lib::MutBytes frame,
                                                 phy::TxToken& tx) {
  if (frame.size() == 0) return PollIngressSingleResult::PacketProcessed;
  if (inner_.caps.medium == phy::Medium::Ip) {
    auto resp = process_ip(sockets, frame);
    if (resp) {
      auto r = dispatch_ip(tx, *resp);
      if (r.is_err()) KLOG_DEBUG(T, "Failed to send response: {:?}", r.unwrap_err());
    }
  } else {
    auto resp = process_ethernet(sockets, frame);
    if (resp) {
      auto r = dispatch_ethernet(tx, *resp);
      if (r.is_err()) KLOG_DEBUG(T, "Failed to send response: {:?}", r.unwrap_err());
    }
  }
  return PollIngressSingleResult::SocketStateChanged;
}

// Gives each awake socket one chance to send and returns whether any packet went out. The callback
// returns true to go on to the next socket and false to end the walk.
bool Interface::egress(phy::Device& device, SocketSet& sockets) {
  bool emitted = false;
  // Parked sockets (nothing to send until their time or a change) are not walked; those
  // whose time has come are woken first.
  sockets.for_each_awake(inner_.now, [&](Item& item) {
    // The quiet mark still holds, so the socket has nothing to send yet.
    if (item.meta.quiet_at(inner_.now)) return true;
    // The item's metadata can hold a socket back; neighbor_missing() below records the failed
    // destination in that same metadata.
    if (!item.meta.egress_permitted(inner_.now, inner_)) return true;
    SocketEmitter em(*this, device, inner_.now);
    auto r = item.socket.dispatch(inner_, em);
    // Merged before the result is looked at, so packets sent ahead of a failure still count.
    emitted |= em.emitted;
    sockets.dispatched(item);
    if (r.is_ok()) {
      // A TCP socket with nothing to send is parked until its own next time or a change
      // (closed connections linger by the hundred; the other kinds are few).
      item.meta.quiet = lib::None;
      // Parks only a TCP socket that sent nothing in this pass. One that did send may have more
      // waiting and stays in the walk. A poll time of Now also prevents parking, as there is work
      // left to do.
      if (!em.emitted && item.socket.kind() == socket::Socket::Kind::Tcp) {
        const PollAt p = item.socket.poll_at(inner_);
        if (p.kind != PollAt::Kind::Now) sockets.park(item, p);
      }
      return true;
    }
    sockets.touch(item);
    EgressError e = r.unwrap_err();
    // The device has no transmit room left, so the remaining sockets would fail the same way. They
    // get their turn at a later poll.
    if (e.kind == EgressError::Kind::Exhausted) return false;
    // A dispatch error can only come out of emit(), which sets neighbor_ first, so an empty value
    // here means that rule was broken.
    if (!em.neighbor_) LIB_PANIC("non-IP response packet");
    // Covers a missing route as well as a pending neighbour. The walk goes on, so one unreachable
    // peer does not hold up the other sockets.
    item.meta.neighbor_missing(inner_.now, *em.neighbor_);
    return true;
  });
  return emitted;
}

// Returns the earliest time at which poll() has something to do, or none when every socket is only
// waiting for input. Parked sockets are covered by the set's own earliest time, and the awake ones
// are asked one by one.
lib::Option<Instant> Interface::poll_at(Instant now, SocketSet& sockets) {
  inner_.now = now;
  // A parked socket's poll time is its quiet mark's.
  lib::Option<Instant> best = sockets.parked_until();
  sockets.for_each_awake([&](Item& item) {
    // A quiet mark already holds the socket's answer, so the socket itself is asked only when
    // there is no mark. The metadata then has the last word on the time.
    PollAt p =
        item.meta.poll_at(item.meta.quiet ? *item.meta.quiet : item.socket.poll_at(inner_), inner_);
    lib::Option<Instant> t;
    // Time 0 sorts before any later instant, so one socket with immediate work decides the result:
    // candidates of 5000 and 0 microseconds give 0. A poll time that is neither Now nor Time
    // leaves t empty and adds no deadline.
    if (p.kind == PollAt::Kind::Now) t = Instant::from_micros(0);
    if (p.kind == PollAt::Kind::Time) t = p.at;
    if (t && (!best || *t < *best)) best = t;
    return true;
  });
  return best;
}

// ---- ingress ----

lib::Option<Packet> Interface::process_ip(SocketSet& sockets, lib::Bytes frame) {
  if (frame.size() == 0) return lib::None;
  // The IP version is in the upper four bits of the first byte: 0x45 gives 4 and 0x60 gives 6. The
  // size check above makes this read possible.
  switch (frame[0] >> 4) {
    case 4: {
      if (ipv4::Packet<const uint8_t>::new_checked(frame).is_err()) {
        MALFORMED("Ipv4Packet::new_checked(ip_payload)");
        return lib::None;
      }
      // This medium has no link-layer sender, so a plain IP placeholder stands in for the source
      // hardware address.
      return process_ipv4(sockets, HardwareAddress::ip(), frame);
    }
    case 6: {
      if (wire::ipv6::Packet<const uint8_t>::new_checked(frame).is_err()) {
        MALFORMED("Ipv6Packet::new_checked(ip_payload)");
        return lib::None;
      }
      return process_ipv6(sockets, HardwareAddress::ip(), frame);
    }
    default:
      return lib::None;
  }
}

// Unwraps an Ethernet frame and passes the payload on by EtherType. The IP handlers return a bare
// Packet, which is wrapped so that ARP and IP answers share one type; an IP answer gets its
// Ethernet header only later, in dispatch_ip().
lib::Option<EthernetPacket> Interface::process_ethernet(SocketSet& sockets, lib::Bytes frame) {
  auto f = wire::ethernet::Frame<const uint8_t>::new_checked(frame);
  if (f.is_err()) {
    MALFORMED("EthernetFrame::new_checked(frame)");
    return lib::None;
  }
  auto eth = f.unwrap();
  wire::ethernet::Address dst = eth.dst_addr();
  // Drops unicast frames meant for another station. Broadcast and multicast frames go on, and the
  // IP layer decides by IP address.
  if (dst.is_unicast() && inner_.hardware_addr != HardwareAddress(dst)) return lib::None;
  lib::Bytes payload = eth.payload();
  auto wrap = [](lib::Option<Packet> p) -> lib::Option<EthernetPacket> {
    if (!p) return lib::None;
    EthernetPacket e;
    e.ip = std::move(p);
    return e;
  };
  switch (eth.ethertype().number) {
    case wire::ethernet::EtherType::Ipv4:
      if (ipv4::Packet<const uint8_t>::new_checked(payload).is_err()) {
        MALFORMED("Ipv4Packet::new_checked(eth_frame.payload())");
        return lib::None;
      }
      return wrap(process_ipv4(sockets, HardwareAddress(eth.src_addr()), payload));
    case wire::ethernet::EtherType::Ipv6:
      if (wire::ipv6::Packet<const uint8_t>::new_checked(payload).is_err()) {
        MALFORMED("Ipv6Packet::new_checked(eth_frame.payload())");
        return lib::None;
      }
      return wrap(process_ipv6(sockets, HardwareAddress(eth.src_addr()), payload));
    case wire::ethernet::EtherType::Arp:
      return process_arp(payload);
    default:
      return lib::None;
  }
}

// Learns the sender's address from requests and replies alike, then answers requests only. The
// checks come before the cache write, so a packet that fails one of them leaves the cache
// unchanged.
lib::Option<EthernetPacket> Interface::process_arp(lib::Bytes payload) {
  auto pkt = wire::arp::Packet<const uint8_t>::new_checked(payload);
  if (pkt.is_err()) {
    MALFORMED("ArpPacket::new_checked(eth_frame.payload())");
    return lib::None;
  }
  auto parsed = wire::arp::Repr::parse(pkt.unwrap());
  if (parsed.is_err()) {
    MALFORMED("ArpRepr::parse(&arp_packet)");
    return lib::None;
  }
  wire::arp::Repr arp = parsed.unwrap();
  // With any_ip set, requests for addresses the interface does not own are accepted and answered
  // too.
  if (!inner_.any_ip && !inner_.has_ip_addr(Address(arp.target_protocol_addr))) return lib::None;
  using Op = wire::arp::Operation;
  if (arp.operation != Op(Op::Request) && arp.operation != Op(Op::Reply)) {
    KLOG_DEBUG(T, "arp: unknown operation code");
    return lib::None;
  }
  if (!arp.source_protocol_addr.is_unicast() || !arp.source_hardware_addr.is_unicast()) {
    KLOG_DEBUG(T, "arp: non-unicast source address");
    return lib::None;
  }
  // ARP only reaches the local link, so a sender outside the interface's own networks is not
  // cached.
  if (!inner_.in_same_network(Address(arp.source_protocol_addr))) {
    KLOG_DEBUG(T, "arp: source IP address not in same network as us");
    return lib::None;
  }
  // Filled before the answer is built, so later traffic to the requester needs no ARP query of its
  // own.
  inner_.neighbor_cache.fill(Address(arp.source_protocol_addr),
                             HardwareAddress(arp.source_hardware_addr), inner_.now);
  if (arp.operation != Op(Op::Request)) return lib::None;
  EthernetPacket e;
  e.is_arp = true;
  // Sender and target trade places. The protocol address claimed is the one that was asked for,
  // which under any_ip need not be one of ours.
  e.arp =
      wire::arp::Repr{Op(Op::Reply), inner_.hardware_addr.ethernet_or_panic(),
                      arp.target_protocol_addr, arp.source_hardware_addr, arp.source_protocol_addr};
  return e;
}

// Handles one IPv4 datagram whose framing the caller has already checked with new_checked(). Raw
// sockets come first, then the destination check, then the transport protocol; the returned packet
// is the answer to send, if there is one.
lib::Option<Packet> Interface::process_ipv4(SocketSet& sockets, const HardwareAddress& src_hw,
                                            lib::Bytes bytes) {
  ipv4::Packet<const uint8_t> pkt(bytes);
  auto parsed = ipv4::Repr::parse(pkt, inner_.caps.checksum);
  if (parsed.is_err()) {
    MALFORMED("Ipv4Repr::parse(ipv4_packet, &self.caps.checksum)");
    return lib::None;
  }
  ipv4::Repr ip = parsed.unwrap();
  const ipv4::Address src = ip.src_addr, dst = ip.dst_addr;
  // A group or broadcast address cannot be a real sender, and an answer to it would reach many
  // hosts.
  if (src.is_broadcast() || src.is_multicast() || inner_.is_broadcast_v4(src)) {
    KLOG_DEBUG(T, "non-unicast or unspecified source address");
    return lib::None;
  }
  lib::Bytes payload = pkt.payload();
  const wire::ip::Repr ip_any(ip);

  // Raw sockets are offered the datagram before the destination check, so they also see traffic
  // addressed to other hosts. Every raw socket that accepts gets it. The flag later suppresses the
  // "unreachable" errors, since somebody did take the datagram.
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

  bool ours = inner_.has_ip_addr(Address(dst)) || dst.is_broadcast() ||
              dst == ipv4::Address::new_(224, 0, 0, 1) || inner_.is_broadcast_v4(dst);
  if (!ours && !inner_.accepts_foreign(Address(dst))) return lib::None;
  // Traffic from a known neighbour shows it is still there, so its entry lives longer. This does
  // not create an entry, and datagrams to a group or broadcast address do not count.
  if (inner_.is_unicast_v4(dst))
    inner_.neighbor_cache.reset_expiry_if_existing(Address(src), src_hw, inner_.now);

  switch (ip.next_header.number) {
    case wire::ip::Protocol::Icmp:
      return process_icmpv4(sockets, ip, payload);
    case wire::ip::Protocol::Tcp:
      return process_tcp(sockets, ip_any, payload);
    case wire::ip::Protocol::Udp:
      return process_udp(sockets, handled_by_raw, ip_any, payload);
    default: {
      if (handled_by_raw) return lib::None;
      // Quotes at most IPV4_ERROR_QUOTE bytes: a 1000-byte payload is cut to 528, a 100-byte one
      // is quoted whole. The IP header is not in the payload and is passed separately as ip.
      auto quote =
          payload.slice_to(payload.size() < IPV4_ERROR_QUOTE ? payload.size() : IPV4_ERROR_QUOTE);
      auto msg = icmpv4::Repr::error(icmpv4::Repr::Kind::DstUnreachable,
                                     uint8_t(icmpv4::DstUnreachable::ProtoUnreachable), ip, quote);
      return icmpv4_reply(ip, msg);
    }
  }
}

// Offers the message to the sockets, then answers echo requests itself. The two are independent:
// an echo request that an ICMP socket took still gets its reply from here.
lib::Option<Packet> Interface::process_icmpv4(SocketSet& sockets, const ipv4::Repr& ip,
                                              lib::Bytes payload) {
  auto pkt = icmpv4::Packet<const uint8_t>::new_checked(payload);
  if (pkt.is_err()) {
    MALFORMED("Icmpv4Packet::new_checked(ip_payload)");
    return lib::None;
  }
  auto parsed = icmpv4::Repr::parse(pkt.unwrap(), rx_checksum());
  if (parsed.is_err()) {
    MALFORMED("Icmpv4Repr::parse(&icmp_packet, &self.caps.checksum)");
    return lib::None;
  }
  const icmpv4::Repr msg = parsed.unwrap();
  // One walk covers both kinds. as_icmp() and as_udp() are each tested for null, because an item
  // is only one of the two.
  sockets.for_each_of(SocketSet::kind_bit(socket::Socket::Kind::Icmp) |
                          SocketSet::kind_bit(socket::Socket::Kind::Udp),
                      [&](Item& item) {
                        icmp::Socket* s = item.socket.as_icmp();
                        if (s && s->accepts_v4(inner_, ip, msg)) {
                          s->process_v4(inner_, ip, msg);
                          sockets.touch(item);
                        }
                        // A UDP socket learns that its datagram found no listener.
                        udp::Socket* u = item.socket.as_udp();
                        if (u && u->accepts_unreachable_v4(ip, msg)) {
                          u->note_unreachable();
                          sockets.touch(item);
                        }
                        return true;
                      });
  if (msg.kind == icmpv4::Repr::Kind::EchoRequest) {
    // The identifier, sequence number and data go back unchanged, as the sender uses them to match
    // the reply to its request.
    auto reply = icmpv4::Repr::echo(icmpv4::Repr::Kind::EchoReply, msg.ident, msg.seq_no, msg.data);
    return icmpv4_reply(ip, reply);
  }
  return lib::None;
}

// Decides whether one more ICMP error may go to dst. Two limits must both agree: a token bucket
// shared by all destinations, and a time credit kept for each recent destination. Both are charged
// only when the answer is true.
bool IcmpErrorLimit::allow(Instant now, const wire::ip::Address& dst) {
  // All destinations: GLOBAL_PER_SEC tokens a second, at most GLOBAL_BURST held.
  if (global_at_.is_none()) global_at_ = now;
  const int64_t since = now.micros - global_at_->micros;
  if (since > 0) {
    // Whole tokens only; the remainder is not lost, because global_at_ moves forward just by the
    // time those tokens stand for. If GLOBAL_PER_SEC were 50, then 30000 microseconds would give 1
    // token and move the mark by 20000, leaving 10000 for the next call.
    const int64_t add = since * GLOBAL_PER_SEC / 1'000'000;
    if (add > 0) {
      global_tokens_ = global_tokens_ + add > GLOBAL_BURST ? GLOBAL_BURST : global_tokens_ + add;
      *global_at_ = *global_at_ + Duration::from_micros(uint64_t(add * 1'000'000 / GLOBAL_PER_SEC));
    }
  } else if (since < 0) {
    // The clock went backwards: measure again from here, with no tokens gained.
    global_at_ = now;
  }
  // Tested before the table is touched, so a refusal here neither claims nor overwrites a
  // destination's slot.
  if (global_tokens_ <= 0) return false;
  // This destination: credit grows with time up to the burst; an error costs an interval.
  Peer* p = nullptr;
  for (Peer& q : peers_)
    if (q.used && q.addr == dst) p = &q;
  if (!p) {
    // An unknown destination takes a free slot if there is one.
    for (Peer& q : peers_)
      if (!q.used) {
        p = &q;
        break;
      }
    if (!p) {
      // With the table full, slots are overwritten in turn. The newcomer starts with a full burst
      // of credit.
      p = &peers_[next_victim_];
      next_victim_ = (next_victim_ + 1) % PEERS;
    }
    *p = Peer{dst, now, PER_DEST_BURST * PER_DEST_INTERVAL_US, true};
  }
  // Credit is counted in microseconds. With a burst of 3 and an interval of 100000, it starts at
  // 300000, so three errors at the same instant pass and a fourth has to wait until another 100000
  // have gone by. A clock that went back adds nothing.
  const int64_t gained = now.micros - p->at.micros;
  p->at = now;
  if (gained > 0) p->credit_us += gained;
  if (p->credit_us > PER_DEST_BURST * PER_DEST_INTERVAL_US)
    p->credit_us = PER_DEST_BURST * PER_DEST_INTERVAL_US;
  if (p->credit_us < PER_DEST_INTERVAL_US) return false;
  p->credit_us -= PER_DEST_INTERVAL_US;
  // Spent only here, after the destination's own limit has passed, so a refused error costs the
  // other destinations nothing.
  --global_tokens_;
  return true;
}

// Addresses an ICMPv4 message back to the sender of received, or returns none where no answer may
// be sent. Destination-unreachable and time-exceeded messages are rate limited; echo replies are
// not.
lib::Option<Packet> Interface::icmpv4_reply(const ipv4::Repr& received, const icmpv4::Repr& msg) {
  if (!inner_.is_unicast_v4(received.src_addr)) return lib::None;
  if ((msg.kind == icmpv4::Repr::Kind::DstUnreachable ||
       msg.kind == icmpv4::Repr::Kind::TimeExceeded) &&
      !icmp_errors_.allow(inner_.now, wire::ip::Address(received.src_addr)))
    return lib::None;
  ipv4::Address src;
  // The answer comes from the address the peer wrote to, so the peer can match it to what it sent.
  if (inner_.is_unicast_v4(received.dst_addr)) {
    src = received.dst_addr;
  } else if (inner_.is_broadcast_v4(received.dst_addr) &&
             msg.kind == icmpv4::Repr::Kind::EchoReply) {
    // A broadcast address cannot be a source, so a reply to a broadcast ping uses the first own
    // IPv4 address. Without one there is no reply.
    auto first = inner_.first_ipv4_address();
    if (!first) return lib::None;
    src = *first;
  } else {
    // Multicast destinations, and errors about a broadcast datagram, end here without an answer.
    return lib::None;
  }
  ipv4::Repr hdr{src, received.src_addr, wire::ip::Protocol::Icmp, msg.buffer_len(),
                 REPLY_HOP_LIMIT};
  return Packet{wire::ip::Repr(hdr), IpPayload::of_icmpv4(msg)};
}

// Parses the segment, finds the one socket it belongs to, and returns that socket's reply. A
// segment nobody takes draws a reset.
lib::Option<Packet> Interface::process_tcp(SocketSet& sockets, const wire::ip::Repr& ip,
                                           lib::Bytes ip_payload) {
  auto pkt = tcp_w::Packet<const uint8_t>::new_checked(ip_payload);
  if (pkt.is_err()) {
    MALFORMED("TcpPacket::new_checked(ip_payload)");
    return lib::None;
  }
  // The addresses are passed in because the TCP checksum also covers a pseudo-header made from
  // them.
  auto parsed = tcp_w::Repr::parse(pkt.unwrap(), ip.src_addr(), ip.dst_addr(), rx_checksum());
  if (parsed.is_err()) {
    MALFORMED("TcpRepr::parse(&tcp_packet, &src_addr, &dst_addr, &self.caps.checksum)");
    return lib::None;
  }
  const tcp_w::Repr seg = parsed.unwrap();
  // The first TCP socket that accepts the segment takes it; its reply is the response,
  // returned as it is made (a reply held in a local would be copied, some 650 bytes).
  // The set files TCP sockets by four-tuple, so the lookup sees only the connection's own
  // chain and the sockets without a tuple (listeners), whatever lingers in TIME-WAIT.
  Item* taker =
      sockets.find_tcp(wire::ip::Endpoint{ip.dst_addr(), seg.dst_port},
                       wire::ip::Endpoint{ip.src_addr(), seg.src_port},
                       [&](const ostrel::tcp::Socket& s) { return s.accepts(inner_, ip, seg); });
  if (taker) {
    // Done before process(), since its result is returned directly and nothing can run after it.
    sockets.touch(*taker);
    return taker->socket.as_tcp()->process(inner_, ip, seg);
  }
  // A reset must not be answered with a reset, or two hosts could keep sending them to each other.
  // An unspecified address leaves no usable peer or source for a reply.
  if (seg.control == tcp_w::Control::Rst || ip.src_addr().is_unspecified() ||
      ip.dst_addr().is_unspecified())
    return lib::None;
  return rst_reply(ip, seg);
}

// Delivers a datagram to the UDP sockets, then to DNS sockets, and answers with "port unreachable"
// if nobody wanted it. UDP sockets never reply from here, so a taken datagram returns none.
lib::Option<Packet> Interface::process_udp(SocketSet& sockets, bool handled_by_raw,
                                           const wire::ip::Repr& ip, lib::Bytes ip_payload) {
  auto pkt = udp_w::Packet<const uint8_t>::new_checked(ip_payload);
  if (pkt.is_err()) {
    MALFORMED("UdpPacket::new_checked(ip_payload)");
    return lib::None;
  }
  auto parsed = udp_w::Repr::parse(pkt.unwrap(), ip.src_addr(), ip.dst_addr(), rx_checksum());
  if (parsed.is_err()) {
    MALFORMED("UdpRepr::parse(&udp_packet, &src_addr, &dst_addr, &self.caps.checksum)");
    return lib::None;
  }
  const udp_w::Repr udp = parsed.unwrap();
  lib::Bytes payload = pkt.unwrap().payload();
  bool taken = false;
  // The walk does not stop at the first match, so each accepting UDP socket gets the datagram, as
  // broadcast and multicast receivers may need.
  sockets.for_each_of(SocketSet::kind_bit(socket::Socket::Kind::Udp), [&](Item& item) {
    udp::Socket* s = item.socket.as_udp();
    if (s && s->accepts(inner_, ip, udp)) {
      s->process(inner_, ip, udp, payload);
      sockets.touch(item);
      taken = true;
    }
    return true;
  });
  if (taken) return lib::None;
  bool to_dns = false;
  // DNS sockets are asked only when no UDP socket took the datagram, and the first that accepts
  // ends the walk.
  sockets.for_each_of(SocketSet::kind_bit(socket::Socket::Kind::Dns), [&](Item& item) {
    dns::Socket* s = item.socket.as_dns();
    if (!s || !s->accepts(inner_, ip, udp)) return true;
    s->process(inner_, ip, udp, payload);
    sockets.touch(item);
    to_dns = true;
    return false;
  });
  // A raw socket that saw the datagram counts as a receiver, so no error is sent.
  if (to_dns || handled_by_raw) return lib::None;
  if (ip.version() == wire::ip::Version::Ipv6) {
    // No port unreachable for a datagram to a group (RFC 4443 2.4 e.3).
    if (ip.dst_addr().is_multicast()) return lib::None;
    wire::icmpv6::Repr msg;
    msg.kind = wire::icmpv6::Repr::Kind::DstUnreachable;
    msg.code = uint8_t(wire::icmpv6::DstUnreachable::PortUnreachable);
    msg.header = ip.as_v6();
    // Quotes ip_payload rather than payload, so the UDP header is included and the sender can tell
    // by its ports which socket the error concerns.
    msg.data = ip_payload.first(wire::icmpv6::MAX_ERROR_QUOTE);
    return icmpv6_reply(ip.as_v6(), msg);
  }
  size_t n = ip_payload.size() < IPV4_ERROR_QUOTE ? ip_payload.size() : IPV4_ERROR_QUOTE;
  auto msg = icmpv4::Repr::error(icmpv4::Repr::Kind::DstUnreachable,
                                 uint8_t(icmpv4::DstUnreachable::PortUnreachable), ip.as_v4(),
                                 ip_payload.slice_to(n));
  return icmpv4_reply(ip.as_v4(), msg);
}

// ---- egress ----

namespace {

// Writes the transport part into buf, which starts just after the IP header. The IP addresses are
// needed for the pseudo-header checksums of ICMPv6, UDP and TCP.
void emit_payload(const IpPayload& p, const wire::ip::Repr& ip, lib::MutBytes buf,
                  const phy::DeviceCapabilities& caps) {
  switch (p.kind) {
    case IpPayload::Kind::Icmpv4:
      p.icmpv4.emit(icmpv4::Packet<uint8_t>(buf), caps.checksum);
      return;
    case IpPayload::Kind::Icmpv6:
      p.icmpv6.emit(ip.src_addr().as_ipv6(), ip.dst_addr().as_ipv6(),
                    wire::icmpv6::Packet<uint8_t>(buf), caps.checksum);
      return;
    case IpPayload::Kind::HopByHopIcmpv6: {
      // Lays out the extension header by hand: next header, length, options, then the ICMPv6
      // message. The length byte counts 8-byte units beyond the first 8 bytes, so 0 fits options
      // that take exactly 6 bytes, with the message starting at offset 8.
      const size_t options = p.hbh.buffer_len();
      buf[0] = wire::ip::Protocol::Icmpv6;
      buf[1] = 0;
      p.hbh.emit(buf.slice(2, 2 + options));
      p.icmpv6.emit(ip.src_addr().as_ipv6(), ip.dst_addr().as_ipv6(),
                    wire::icmpv6::Packet<uint8_t>(buf.slice_from(2 + options)), caps.checksum);
      return;
    }
    case IpPayload::Kind::Raw:
      detail::copy_into(buf, p.data);
      return;
    case IpPayload::Kind::Udp:
      p.udp.emit_copy(udp_w::Packet<uint8_t>(buf), ip.src_addr(), ip.dst_addr(), p.data,
                      caps.checksum);
      return;
    case IpPayload::Kind::Tcp: {
      // A copy, because the payload is const and the window may be lowered for this one emission.
      tcp_w::Repr seg = p.tcp;
      if (caps.max_burst_size) {
        // Keeps the peer from sending more in one go than the device can buffer. With an MTU of
        // 1500 and two 20-byte headers, per is 1460; a burst of 4 gives 5840, so a window of 64240
        // goes out as 5840. The cast loses nothing, as limit is below window_len there.
        size_t per = caps.max_transmission_unit - ip.header_len() - seg.header_len();
        size_t limit = *caps.max_burst_size * per;
        if (seg.window_len > limit) seg.window_len = uint16_t(limit);
      }
      seg.emit(tcp_w::Packet<uint8_t>(buf), ip.src_addr(), ip.dst_addr(), caps.checksum);
      return;
    }
  }
}

}  // namespace

// Finds the Ethernet destination for dst. On Ok, *out is set and the token is unused. On an error,
// *out must not be read, and the token may already have carried an ARP request or a neighbour
// solicitation.
lib::Result<void, DispatchError> Interface::lookup_hardware_addr(phy::TxToken& tx,
                                                                 const Address& dst,
                                                                 wire::ethernet::Address* out) {
  if (dst.is_broadcast() || (dst.is_ipv4() && inner_.is_broadcast_v4(dst.as_ipv4()))) {
    *out = wire::ethernet::Address::broadcast();
    return lib::Ok();
  }
  if (dst.is_multicast()) {
    const uint8_t* b = dst.as_bytes().data();
    if (dst.is_ipv6())
      *out = wire::ethernet::Address{{0x33, 0x33, b[12], b[13], b[14], b[15]}};
    else
      *out = wire::ethernet::Address{{0x01, 0x00, 0x5E, uint8_t(b[1] & 0x7F), b[2], b[3]}};
    return lib::Ok();
  }
  // The next hop, not dst itself, is what gets resolved from here on; for a remote destination
  // that is the gateway.
  auto hop = inner_.route(dst, inner_.now);
  if (!hop) return lib::Err(DispatchError::NoRoute);
  auto ans = inner_.neighbor_cache.lookup(*hop, inner_.now);
  if (ans.kind == neighbor::Answer::Kind::Found) {
    *out = ans.hardware_addr.ethernet_or_panic();
    return lib::Ok();
  }
  if (ans.kind == neighbor::Answer::Kind::RateLimited)
    return lib::Err(DispatchError::NeighborPending);
  if (hop->is_ipv6()) {
    KLOG_DEBUG(T, "address {} not in neighbor cache, sending Neighbor Solicitation", *hop);
    const wire::ipv6::Address target = hop->as_ipv6();
    wire::icmpv6::Repr solicit;
    solicit.kind = wire::icmpv6::Repr::Kind::Ndisc;
    solicit.ndisc.kind = wire::ndisc::Repr::Kind::NeighborSolicit;
    solicit.ndisc.target_addr = target;
    solicit.ndisc.lladdr = wire::RawHardwareAddress::from_hardware(inner_.hardware_addr);
    // Sent to the target's solicited-node group, with hop limit 255, because receivers of
    // neighbour discovery ignore any other value, as process_icmpv6() does.
    wire::ipv6::Repr hdr{inner_.get_source_address_ipv6(target), target.solicited_node(),
                         wire::ip::Protocol::Icmpv6, solicit.buffer_len(), 255};
    // Calls back into dispatch_ip(), which calls this method again. The recursion ends there,
    // because the destination is now multicast and is mapped without a lookup.
    auto r = dispatch_ip(tx, Packet{wire::ip::Repr(hdr), IpPayload::of_icmpv6(solicit)});
    if (r.is_err()) {
      KLOG_DEBUG(T, "Failed to dispatch NDISC solicit: {:?}", r.unwrap_err());
      return lib::Err(DispatchError::NeighborPending);
    }
    // Starts the pause between queries only once one has gone out; after a failed send the next
    // attempt may try at once.
    inner_.neighbor_cache.limit_rate(inner_.now);
    return lib::Err(DispatchError::NeighborPending);
  }
  // An ARP request has to name an IPv4 sender, so without an own address the next hop cannot be
  // resolved.
  auto own = inner_.first_ipv4_address();
  if (!own) return lib::Err(DispatchError::NoRoute);
  KLOG_DEBUG(T, "address {} not in neighbor cache, sending ARP request", *hop);
  EthernetPacket req;
  req.is_arp = true;
  // The broadcast target address matters beyond the ARP body: dispatch_ethernet() uses it as the
  // frame's destination.
  req.arp = wire::arp::Repr{wire::arp::Operation(wire::arp::Operation::Request),
                            inner_.hardware_addr.ethernet_or_panic(), *own,
                            wire::ethernet::Address::broadcast(), hop->as_ipv4()};
  auto r = dispatch_ethernet(tx, req);
  if (r.is_err()) {
    KLOG_DEBUG(T, "Failed to dispatch ARP request: {:?}", r.unwrap_err());
    return lib::Err(DispatchError::NeighborPending);
  }
  inner_.neighbor_cache.limit_rate(inner_.now);
  // Still an error after a successful query, because the caller's packet was not sent. It has to
  // be offered again once the neighbour has answered.
  return lib::Err(DispatchError::NeighborPending);
}

lib::Result<void, DispatchError> Interface::dispatch_ip(phy::TxToken& tx, const Packet& packet) {
  return dispatch_ip(tx, packet.header, packet.payload);
}

// Emits one IP packet, with an Ethernet header in front where the medium needs one. The sizes are
// worked out first, the next hop is resolved second, and the token is consumed last.
lib::Result<void, DispatchError> Interface::dispatch_ip(phy::TxToken& tx, const wire::ip::Repr& ip,
                                                        const IpPayload& payload) {
  if (ip.dst_addr().is_unspecified())
    LIB_PANIC("assertion failed: !ip_repr.dst_addr().is_unspecified()");
  const bool eth = inner_.caps.medium == phy::Medium::Ethernet;
  const size_t ip_len = ip.header_len() + payload.buffer_len();
  const size_t frame_len = ip_len + (eth ? wire::ethernet::HEADER_LEN : 0);
  wire::ethernet::Address dst_hw;
  // Must come before the token is consumed for the packet: if the address is unknown, the lookup
  // spends the token on a query and TRY returns its error, so the token is not used twice.
  if (eth) TRY(lookup_hardware_addr(tx, ip.dst_addr(), &dst_hw));
  // An oversized packet is dropped but reported as Ok, so the socket counts it as sent and does
  // not hold on to it. The token is left unconsumed.
  if (ip_len > inner_.ip_mtu()) {
    if (ip.version() == wire::ip::Version::Ipv4)
      KLOG_DEBUG(T, "Enable the `proto-ipv4-fragmentation` feature for fragmentation support.");
    else
      KLOG_DEBUG(T, "IPv6 fragmentation support is unimplemented. Dropping.");
    return lib::Ok();
  }
  // Runs inside consume(), on a buffer of frame_len bytes. Its return value is not used.
  auto fill = [&](lib::MutBytes frame) {
    lib::MutBytes b = frame;
    if (eth) {
      wire::ethernet::Repr hdr{inner_.hardware_addr.ethernet_or_panic(), dst_hw,
                               ip.version() == wire::ip::Version::Ipv4
                                   ? wire::ethernet::EtherType(wire::ethernet::EtherType::Ipv4)
                                   : wire::ethernet::EtherType(wire::ethernet::EtherType::Ipv6)};
      hdr.emit(wire::ethernet::Frame<uint8_t>(frame));
      b = frame.slice_from(wire::ethernet::HEADER_LEN);
    }
    // The IP header's view covers the whole packet, since its emit reads the total length.
    lib::MutBytes ip_buf = b.slice_to(ip_len);
    ip.emit(ip_buf, inner_.caps.checksum);
    if (tx.transport_checksum_offloaded()) {
      // The device fills in the TCP checksum itself, so the transmit half is switched off for this
      // packet. This is done on a copy to leave the interface's own capabilities alone; the other
      // protocols' settings do not change.
      phy::DeviceCapabilities caps = inner_.caps;
      caps.checksum.tcp = phy::Checksum::Rx;
      emit_payload(payload, ip, ip_buf.slice_from(ip.header_len()), caps);
    } else {
      emit_payload(payload, ip, ip_buf.slice_from(ip.header_len()), inner_.caps);
    }
    return 0;
  };
  // On the IP medium the token also receives the header, so the device can know the packet's
  // addresses and protocol without parsing the frame.
  if (eth)
    tx.consume(frame_len, fill);
  else
    tx.consume_for(ip, frame_len, fill);
  return lib::Ok();
}

// Sends an answer or an ARP packet. IP packets take the full path through dispatch_ip(), with its
// lookup; ARP must not, since it is what the lookup relies on, and so it carries its own
// destination.
lib::Result<void, DispatchError> Interface::dispatch_ethernet(phy::TxToken& tx,
                                                              const EthernetPacket& p) {
  if (!p.is_arp) return dispatch_ip(tx, *p.ip);
  // 14 bytes of Ethernet header and 28 of ARP make 42.
  constexpr size_t len = wire::ethernet::HEADER_LEN + wire::arp::Repr::buffer_len();
  tx.consume(len, [&](lib::MutBytes frame) {
    wire::ethernet::Repr hdr{inner_.hardware_addr.ethernet_or_panic(), p.arp.target_hardware_addr,
                             wire::ethernet::EtherType(wire::ethernet::EtherType::Arp)};
    hdr.emit(wire::ethernet::Frame<uint8_t>(frame));
    p.arp.emit(wire::arp::Packet<uint8_t>(frame.slice_from(wire::ethernet::HEADER_LEN)));
    return 0;
  });
  return lib::Ok();
}

}  // namespace ostrel
