/*
 * Carries IPv4 over a network card: it wraps packets in Ethernet headers, resolves next hops by
 * ARP and hands received IPv4 payloads out on loan. A packet for a resolved neighbour goes
 * straight to the card, while one for an unresolved hop waits in a ring that is flushed when an
 * ARP answer arrives or a request is given up. A large TCP packet can instead be built directly in
 * a card buffer, reserved by tx_in_place and ended by send_in_place or drop_in_place before the
 * next reservation. ARP timeouts are run from tx_in_place, send_ip_packet and lend_rx, and poll_at
 * tells when the next one is due.
 */
#include "klogger/klogger.h"
#include "knet/device.h"
#include "ostrel/wire/base.h"

namespace knet {

namespace {
constexpr const char* T = "knet::eth";
constexpr uint16_t ETHERTYPE_IPV4 = 0x0800;
constexpr uint16_t ETHERTYPE_ARP = 0x0806;
// 8 bytes of fixed fields plus two pairs of a 6-byte MAC and a 4-byte IPv4 address: 8 + 2 * (6 +
// 4) = 28.
constexpr size_t ARP_LEN = 28;

// Network byte order, high byte first: 0x0806 is stored as 08 06.
void put16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}
// Copies without a bounds check, so the caller must have room for b.size() bytes at p.
void put(uint8_t* p, lib::Bytes b) {
  for (size_t i = 0; i < b.size(); ++i) p[i] = b[i];
}
// An RFC 826 Ethernet/IPv4 packet.
void write_arp(uint8_t* p, uint16_t op, const MacAddr& sha, const Ipv4Address& spa,
               const MacAddr& tha, const Ipv4Address& tpa) {
  put16(p, 1);
  put16(p + 2, ETHERTYPE_IPV4);
  p[4] = 6;
  p[5] = 4;
  // The operation is 1 for a request and 2 for a reply; probes are requests too.
  put16(p + 6, op);
  put(p + 8, sha.as_bytes());
  put(p + 14, spa.as_bytes());
  put(p + 18, tha.as_bytes());
  put(p + 24, tpa.as_bytes());
}
}  // namespace

// mac_ is read through card_, not through the moved-from parameter, so card_ has to be declared
// ahead of mac_ in the class.
EthernetDevice::EthernetDevice(lib::String name, lib::Box<NetCard> card, Ipv4Cidr ip,
                               int64_t reachable_us)
    : name_(std::move(name)),
      card_(std::move(card)),
      mac_(card_->mac()),
      ip_(ip),
      reachable_us_(reachable_us),
      // Twice the metadata slots and payload bytes of the 32 packets allowed, so that a
      // packet taken from the head can always be queued again at the tail.
      pending_tx_(make_packet_buffer<PendingHeader>(2 * PENDING_SLOTS, 2 * PENDING_BYTES)) {
  // The table gets its full size once and nothing below resizes it, so Entry pointers stay valid
  // across calls, although slot_for may give the entry to another address.
  neighbors_.resize(MAX_NEIGHBORS);
}

// Buffers still out, a receive loan or a packet in place, go back while card_ is alive; the
// members are destroyed only after this body.
EthernetDevice::~EthernetDevice() {
  if (lent_rx_.is_some()) (void)card_->recycle_rx(*lent_rx_);
  drop_in_place();
}

// Builds one frame of `len` payload bytes, which `fill` must write completely, and sends it.
// Failures are logged and the frame is lost: nothing is returned to the caller or tried again
// here.
template <class F>
void EthernetDevice::send_to(const MacAddr& dst, size_t len, uint16_t ethertype, F&& fill) {
  auto rc = card_->recycle_tx();
  if (rc.is_err()) {
    KLOG_WARN_RATELIMITED(T, "recycle_tx failed: {:?}", rc.unwrap_err());
    return;
  }
  auto buf = card_->alloc_tx_buf(len + ETH_HDR);
  if (buf.is_err()) {
    KLOG_WARN_RATELIMITED(T, "alloc_tx_buf failed: {:?}", buf.unwrap_err());
    return;
  }
  lib::MutBytes frame = buf->data_mut();
  put(frame.data(), dst.as_bytes());
  put(frame.data() + 6, mac_.as_bytes());
  put16(frame.data() + 12, ethertype);
  fill(lib::MutBytes(frame.data() + ETH_HDR, len));
  KLOG_TRACE(T, "SEND {} bytes: {:02X?}", frame.size(), lib::Bytes(frame));
  auto sent = card_->send(*buf);
  if (sent.is_err()) KLOG_WARN_RATELIMITED(T, "send failed: {:?}", sent.unwrap_err());
}

// An IPv4 packet to `dst`; one above the MTU is TCP that the card segments (the router
// sends only those whole).
void EthernetDevice::send_ipv4(const MacAddr& dst, lib::Bytes packet) {
  auto copy = [&](lib::MutBytes p) {
    ostrel::detail::copy_bytes(p.data(), packet.data(), packet.size());
  };
  if (packet.size() <= MTU) return send_to(dst, packet.size(), ETHERTYPE_IPV4, copy);
  // Byte 9 of the IPv4 header is the protocol, 6 for TCP. Reading it needs no length check of its
  // own, as the packet is longer than the MTU here.
  if (packet.size() > tso_max() || packet[9] != 6) {
    KLOG_WARN_RATELIMITED(T, "packet of {} bytes above the MTU, dropping it", packet.size());
    return;
  }
  auto rc = card_->recycle_tx();
  if (rc.is_err()) {
    KLOG_WARN_RATELIMITED(T, "recycle_tx failed: {:?}", rc.unwrap_err());
    return;
  }
  auto buf = card_->alloc_tx_buf(packet.size() + ETH_HDR);
  if (buf.is_err()) {
    KLOG_WARN_RATELIMITED(T, "alloc_tx_buf failed: {:?}", buf.unwrap_err());
    return;
  }
  // Only the payload is copied; send_frame writes the Ethernet header in front of it.
  ostrel::detail::copy_bytes(buf->data_mut().data() + ETH_HDR, packet.data(), packet.size());
  send_frame(dst, *buf);
}

// A frame above the MTU is TCP for the card to segment: its checksum field is given the
// pseudo-header's sum, which the card completes for each segment, and each segment carries
// the MTU less the headers. (A frame built in place lies in shared memory: what is read
// back of it here only shapes what the card is told, bounded to the buffer.)
void EthernetDevice::send_frame(const MacAddr& dst, net::NetBufHandle buf) {
  uint8_t* f = buf.data_mut().data();
  const size_t size = buf.len() - ETH_HDR;
  put(f, dst.as_bytes());
  put(f + 6, mac_.as_bytes());
  put16(f + 12, ETHERTYPE_IPV4);
  if (size <= MTU) {
    auto sent = card_->send(buf);
    if (sent.is_err()) KLOG_WARN_RATELIMITED(T, "send failed: {:?}", sent.unwrap_err());
    return;
  }
  const uint8_t* ip = f + ETH_HDR;
  const size_t ihl = size_t(ip[0] & 0xF) * 4;
  const size_t thl = size < ihl + 20 ? 0 : size_t(ip[ihl + 12] >> 4) * 4;
  const size_t tcp_len = size - ihl;
  // Headers that fill the MTU would leave no payload per segment, and the subtraction for the
  // segment size below would reach zero or wrap.
  if (ip[9] != 6 || thl < 20 || ihl + thl >= MTU || thl > tcp_len) {
    KLOG_WARN_RATELIMITED(T, "malformed TCP packet of {} bytes, dropping it", size);
    card_->drop_tx_buf(buf);
    return;
  }
  // The pseudo-header: source, destination, protocol and TCP length.
  uint32_t sum = 6 + uint32_t(tcp_len);
  for (size_t i = 12; i < 20; i += 2) sum += uint32_t(ip[i] << 8 | ip[i + 1]);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  put16(f + ETH_HDR + ihl + 16, uint16_t(sum));
  // Where the TCP header starts, the checksum's offset within it, where the payload starts, and
  // the payload per segment. With 20-byte IP and TCP headers these are ETH_HDR + 20, 16, ETH_HDR +
  // 40 and MTU - 40.
  const net::TsoFrame t{uint16_t(ETH_HDR + ihl), 16, uint16_t(ETH_HDR + ihl + thl),
                        uint16_t(MTU - ihl - thl)};
  auto sent = card_->send_tso(buf, t);
  if (sent.is_err()) KLOG_WARN_RATELIMITED(T, "send failed: {:?}", sent.unwrap_err());
}

// Reserves a card buffer and returns the space for the IP packet, so that it needs no copy. None
// means that this way is not open (a small packet, an unresolved hop, no buffer); it starts no
// resolution for the hop, which send_ip_packet does.
lib::Option<lib::MutBytes> EthernetDevice::tx_in_place(const IpAddress& next_hop, size_t len,
                                                       Instant now) {
  if (in_place_.is_some()) LIB_PANIC("eth: a second packet in place");
  if (!next_hop.is_ipv4() || len <= MTU || len > tso_max()) return lib::None;
  run_timers(now);
  const Entry* e = find(next_hop.as_ipv4());
  if (!resolved(e)) return lib::None;
  if (card_->recycle_tx().is_err()) return lib::None;
  auto buf = card_->alloc_tx_buf(len + ETH_HDR);
  if (buf.is_err()) return lib::None;
  in_place_ = *buf;
  in_place_hop_ = next_hop.as_ipv4();
  return lib::MutBytes(buf->data_mut().data() + ETH_HDR, len);
}

void EthernetDevice::send_in_place(Instant now) {
  if (in_place_.is_none()) return;
  const net::NetBufHandle buf = *in_place_;
  // Cleared before anything else, so the buffer is handed on once and a new reservation is
  // possible whichever way this ends.
  in_place_ = lib::None;
  // Looked up again rather than kept from tx_in_place, because the entry may have timed out or
  // been reused for another address in between.
  Entry* e = find(in_place_hop_);
  if (!resolved(e)) {  // gone meanwhile: the sender retransmits
    card_->drop_tx_buf(buf);
    return;
  }
  // A stale neighbour keeps its packets while a probe asks whether it is still there.
  if (e->neighbor->expires_at <= now && !e->probing) {
    probe(*e, now);
    update_timer_at();
  }
  send_frame(e->neighbor->hardware_address, buf);
}

void EthernetDevice::drop_in_place() {
  if (in_place_.is_none()) return;
  card_->drop_tx_buf(*in_place_);
  in_place_ = lib::None;
}

EthernetDevice::Entry* EthernetDevice::find(const Ipv4Address& a) {
  for (auto& e : neighbors_)
    if (e.used && e.ip == a) return &e;
  return nullptr;
}
const EthernetDevice::Entry* EthernetDevice::find(const Ipv4Address& a) const {
  for (const auto& e : neighbors_)
    if (e.used && e.ip == a) return &e;
  return nullptr;
}

// Three answers: null for an address without an entry, a pointer to none while its request is
// unanswered, and a neighbour once resolved, which may already be past its expires_at.
const lib::Option<ArpNeighbor>* EthernetDevice::neighbor(const Ipv4Address& a) const {
  const Entry* e = find(a);
  return e ? &e->neighbor : nullptr;
}

// The entry for `a`: the existing one, a free one, else the stale entry or, failing
// that, the pending entry or resolved entry that was made first.
EthernetDevice::Entry* EthernetDevice::slot_for(const Ipv4Address& a, Instant now) {
  if (Entry* e = find(a)) return e;
  Entry* expired = nullptr;
  Entry* pending = nullptr;
  Entry* oldest = nullptr;
  for (auto& e : neighbors_) {
    if (!e.used) {
      // count_ grows only when a free slot is taken; replacing a victim below leaves the number of
      // used entries as it was.
      ++count_;
      e = Entry{};
      e.used = true;
      e.ip = a;
      e.stamp = next_stamp_++;
      return &e;
    }
    if (e.neighbor.is_some() && e.neighbor->expires_at <= now) {
      if (!expired || e.stamp < expired->stamp) expired = &e;
    } else if (e.neighbor.is_none()) {
      if (!pending || e.stamp < pending->stamp) pending = &e;
    }
    if (!oldest || e.stamp < oldest->stamp) oldest = &e;
  }
  // Reached only with every slot in use, so oldest is set. With a valid entry of stamp 1, a
  // pending one of stamp 3 and a stale one of stamp 7, the stale one goes although it is the
  // newest. Stamps are set at creation and not renewed by later ARP answers. Packets queued for an
  // evicted pending hop find no entry at the next flush and are dropped.
  Entry* victim = expired ? expired : pending ? pending : oldest;
  *victim = Entry{};
  victim->used = true;
  victim->ip = a;
  victim->stamp = next_stamp_++;
  return victim;
}

size_t EthernetDevice::pending_count() const {
  size_t n = 0;
  for (const auto& e : neighbors_) n += e.used && e.neighbor.is_none() ? 1 : 0;
  return n;
}

void EthernetDevice::send_arp_request(const IpAddress& address, Instant now) {
  if (!address.is_ipv4()) {
    KLOG_WARN_RATELIMITED(T, "IPv6 address ARP is not supported: {}", address);
    return;
  }
  request(address.as_ipv4(), now);
  update_timer_at();
}

// Broadcasts a request and marks the entry unresolved, forgetting any address it held. It leaves
// timer_at_ alone, so callers must run update_timer_at afterwards.
void EthernetDevice::request(const Ipv4Address& target, Instant now) {
  KLOG_DEBUG(T, "Requesting ARP for {}", target);
  send_to(MacAddr::broadcast(), ARP_LEN, ETHERTYPE_ARP, [&](lib::MutBytes p) {
    write_arp(p.data(), 1, mac_, ip_.address, MacAddr::broadcast(), target);
  });
  const Entry* old = find(target);
  // A repeat for an entry already pending keeps requested_at and retries, so the timeout counts
  // from the first request; otherwise each retry would push it back.
  const bool fresh = !old || old->neighbor.is_some();
  Entry* e = slot_for(target, now);
  if (fresh) {
    e->requested_at = now;
    e->retries = 0;
  }
  e->neighbor = lib::None;
  e->probing = false;
  e->last_request = now;
}

// Asks a known neighbour directly, by unicast, and leaves its address in place so that packets
// keep flowing meanwhile. The entry must be resolved, and as with request the caller updates the
// timer.
void EthernetDevice::probe(Entry& e, Instant now) {
  KLOG_DEBUG(T, "Probing stale neighbour {}", e.ip);
  const MacAddr known = e.neighbor->hardware_address;
  send_to(known, ARP_LEN, ETHERTYPE_ARP,
          [&](lib::MutBytes p) { write_arp(p.data(), 1, mac_, ip_.address, known, e.ip); });
  if (!e.probing) {
    e.probing = true;
    e.requested_at = now;
    e.retries = 0;
  }
  e.last_request = now;
}

void EthernetDevice::run_timers(Instant now) {
  if (timer_at_.is_none() || now < *timer_at_) return;
  bool expired = false;
  for (auto& e : neighbors_) {
    if (!timed(e)) continue;
    if (now.micros - e.requested_at.micros > PENDING_TIMEOUT_US) {
      KLOG_DEBUG(T, "ARP for {} unanswered, dropping its entry", e.ip);
      // Only an unresolved entry has packets waiting on it. A neighbour that fails its probe had
      // its packets sent all along, so its removal needs no flush.
      expired |= e.neighbor.is_none();
      e.used = false;
      --count_;
    } else if (e.retries < ARP_RETRIES && now.micros - e.last_request.micros >= ARP_RETRY_US) {
      ++e.retries;
      if (e.probing)
        probe(e, now);
      else
        request(e.ip, now);
    }
  }
  update_timer_at();
  // Flushed after the loop, when the given-up entries are already unused, so that find misses them
  // and their packets are dropped.
  if (expired) flush_pending(now);
}

void EthernetDevice::update_timer_at() {
  timer_at_ = lib::None;
  for (const auto& e : neighbors_) {
    if (!timed(e)) continue;
    // An entry is given up only when more than PENDING_TIMEOUT_US has passed, hence the extra
    // microsecond: waking exactly at the limit would find nothing to do. Retries compare with >=
    // and need none.
    Instant t{e.requested_at.micros + PENDING_TIMEOUT_US + 1};
    if (e.retries < ARP_RETRIES && e.last_request.micros + ARP_RETRY_US < t.micros)
      t = Instant{e.last_request.micros + ARP_RETRY_US};
    if (timer_at_.is_none() || t < *timer_at_) timer_at_ = t;
  }
}

lib::Option<Instant> EthernetDevice::poll_at() const { return timer_at_; }

void EthernetDevice::enqueue_pending(const Ipv4Address& hop, lib::Bytes packet, Instant now) {
  // An address still unresolved holds a few packets; later ones are dropped quietly, as
  // the sender's retransmissions or the resolution's failure take care of them.
  if (pending_packets_ >= PENDING_SLOTS) {
    KLOG_DEBUG_RATELIMITED(T, "Pending packets buffer is full, dropping packet");
    return;
  }
  // The hop and the queueing time travel with the packet, as flush_pending looks up the neighbour
  // and judges the age from them.
  auto slot = pending_tx_.enqueue(packet.size(), PendingHeader{hop, now});
  if (slot.is_err()) {
    KLOG_DEBUG_RATELIMITED(T, "Failed to enqueue packet in pending packets buffer");
    return;
  }
  ostrel::detail::copy_bytes(slot->data(), packet.data(), packet.size());
  ++pending_packets_;
}

// Sends every queued packet whose next hop is resolved; packets of unresolved hops go
// back to the tail in their order, packets whose hop was given up or that waited longer
// than the limit are dropped.
void EthernetDevice::flush_pending(Instant now) {
  // The count is fixed beforehand because packets put back come round again. With A, B, A queued
  // and only A resolved, three turns send both A packets and leave B; looping until the ring is
  // empty would never end.
  const size_t n = pending_packets_;
  for (size_t i = 0; i < n; ++i) {
    auto head = pending_tx_.dequeue();
    if (head.is_err()) break;
    --pending_packets_;
    const PendingHeader h = head->first;
    lib::MutBytes bytes = head->second;
    Entry* e = find(h.next_hop);
    if (resolved(e)) {
      send_ipv4(e->neighbor->hardware_address, bytes);
      continue;
    }
    // The header is queued again unchanged, so the age counts from the first queueing, however
    // often a packet goes round.
    if (!e || now.micros - h.queued_at.micros > PENDING_TIMEOUT_US) continue;
    // Back to the tail: the reservation never overlaps the bytes ahead of the source,
    // so a forward copy is safe.
    auto slot = pending_tx_.enqueue(bytes.size(), h);
    if (slot.is_err()) {
      KLOG_DEBUG_RATELIMITED(T, "Failed to enqueue packet in pending packets buffer");
      continue;
    }
    uint8_t* d = slot->data();
    const uint8_t* s = bytes.data();
    if (d != s)
      for (size_t k = 0; k < bytes.size(); ++k) d[k] = s[k];
    ++pending_packets_;
  }
}

bool EthernetDevice::send_ip_packet(const IpAddress& next_hop, lib::Bytes packet, Instant now) {
  // Timers come first, so that a request already past its timeout is removed and the lookup below
  // starts a new one.
  run_timers(now);
  if (!next_hop.is_ipv4()) {
    KLOG_WARN_RATELIMITED(T, "eth0 carries IPv4 only, dropping packet to {}", next_hop);
    return false;
  }
  const Ipv4Address hop = next_hop.as_ipv4();
  bool broadcast = hop.is_broadcast();
  if (!broadcast && ip_.prefix_len < 31) {
    const uint32_t host_mask =
        ip_.prefix_len == 0 ? 0xFFFFFFFFu : (1u << (32 - ip_.prefix_len)) - 1;
    broadcast = hop.to_u32() == (ip_.address.to_u32() | host_mask);
  }
  auto send_ip = [&](const MacAddr& dst) { send_ipv4(dst, packet); };
  if (broadcast) {
    send_ip(MacAddr::broadcast());
    return false;
  }
  Entry* e = find(hop);
  if (resolved(e)) {
    // A stale neighbour keeps its packets while a probe asks whether it is still there.
    if (e->neighbor->expires_at <= now && !e->probing) {
      probe(*e, now);
      update_timer_at();
    }
    send_ip(e->neighbor->hardware_address);
    return false;
  }
  // Only the first packet for a hop sends a request; later ones just queue, and run_timers does
  // the repeating. The entry has to exist by the next flush, or the packet would be dropped.
  if (!e) send_arp_request(next_hop, now);
  enqueue_pending(hop, packet, now);
  return false;
}

void EthernetDevice::handle_arp_packet(lib::Bytes frame, Instant now) {
  auto malformed = [] { KLOG_WARN_RATELIMITED(T, "Dropping malformed ARP packet"); };
  if (frame.size() < ETH_HDR + 8) return malformed();
  const uint8_t* a = frame.data() + ETH_HDR;
  const size_t arp_len = frame.size() - ETH_HDR;
  const size_t hlen = a[4], plen = a[5];
  // The lengths come from the packet itself. Together with the next check, which demands 6 and 4,
  // this guarantees the 28 bytes that the fixed offsets below read.
  if (arp_len < 8 + 2 * (hlen + plen)) return malformed();
  const uint16_t htype = uint16_t(a[0] << 8 | a[1]);
  const uint16_t ptype = uint16_t(a[2] << 8 | a[3]);
  if (htype != 1 || ptype != ETHERTYPE_IPV4 || hlen != 6 || plen != 4) return malformed();
  const uint16_t op = uint16_t(a[6] << 8 | a[7]);
  const MacAddr sha = MacAddr::from_bytes(lib::Bytes(a + 8, 6));
  const Ipv4Address spa = Ipv4Address::from_bytes(lib::Bytes(a + 14, 4));
  const MacAddr tha = MacAddr::from_bytes(lib::Bytes(a + 18, 6));
  const Ipv4Address tpa = Ipv4Address::from_bytes(lib::Bytes(a + 24, 4));
  if (!(tha == mac_ || tha.is_broadcast() || tha == MacAddr{})) return;
  if (op != 1 && op != 2) return;
  if (sha.is_multicast()) return;
  if (spa.is_multicast() || spa.is_broadcast() || spa.is_unspecified()) return;
  if (tpa != ip_.address) return;
  KLOG_DEBUG(T, "ARP: {} -> {}", spa, sha);
  // Only neighbours on our own link are learned: anyone else could fill the table.
  const bool learn = ip_.contains_addr(spa);
  // Requests teach as well as replies, so a neighbour that asks for us needs no request of our
  // own. This also ends a running probe and renews the lifetime.
  if (learn) {
    Entry* e = slot_for(spa, now);
    e->neighbor = ArpNeighbor{sha, Instant{now.micros + reachable_us_}};
    e->retries = 0;
    e->probing = false;
    update_timer_at();
  }
  if (op == 1) {
    send_to(sha, ARP_LEN, ETHERTYPE_ARP,
            [&](lib::MutBytes p) { write_arp(p.data(), 2, mac_, ip_.address, sha, spa); });
  }
  if (learn && pending_packets_ > 0) flush_pending(now);
}

// Returns the next IPv4 packet, still in the card's buffer, and must be followed by end_rx_loan
// before the next call. ARP and unwanted frames are dealt with inside the loop, so none means that
// the card had nothing more or that recv failed.
lib::Option<RxLoan> EthernetDevice::lend_rx(Instant now) {
  if (lent_rx_.is_some()) LIB_PANIC("eth: a second receive loan");
  run_timers(now);
  for (;;) {
    auto got = card_->recv();
    if (got.is_err()) {
      if (got.unwrap_err() != driver_base::DriverError::WouldBlock)
        KLOG_WARN_RATELIMITED(T, "recv failed: {:?}", got.unwrap_err());
      return lib::None;
    }
    const net::NetBufHandle h = *got;
    lib::Bytes frame = h.data();
    KLOG_TRACE(T, "RECV {} bytes: {:02X?}", frame.size(), frame);
    auto give_back = [&] {
      if (card_->recycle_rx(h).is_err()) LIB_PANIC("recycle_rx failed");
    };
    if (frame.size() < ETH_HDR) {
      KLOG_WARN_RATELIMITED(T, "Dropping malformed Ethernet frame");
      give_back();
      continue;
    }
    const MacAddr dst = MacAddr::from_bytes(lib::Bytes(frame.data(), 6));
    // Other hosts' frames and multicast stop here; an all-zero destination is let through.
    if (!(dst == mac_ || dst.is_broadcast() || dst == MacAddr{})) {
      give_back();
      continue;
    }
    const uint16_t type = uint16_t(frame[12] << 8 | frame[13]);
    if (type == ETHERTYPE_IPV4) {
      lent_rx_ = h;
      return RxLoan{lib::MutBytes(h.data_mut().data() + ETH_HDR, frame.size() - ETH_HDR),
                    h.csum_valid};
    }
    if (type == ETHERTYPE_ARP) handle_arp_packet(frame, now);
    // Given back only after the ARP handler is done, since `frame` points into this buffer.
    give_back();
  }
}

// Returns the lent buffer to the card, after which the bytes of the RxLoan must not be touched.
// Without a loan it does nothing.
void EthernetDevice::end_rx_loan() {
  if (lent_rx_.is_none()) return;
  const net::NetBufHandle h = *lent_rx_;
  lent_rx_ = lib::None;
  if (card_->recycle_rx(h).is_err()) LIB_PANIC("recycle_rx failed");
}

}  // namespace knet
