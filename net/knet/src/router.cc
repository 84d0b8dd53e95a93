/*
 * Moves IP packets between the network devices and the TCP/IP stack. Inbound packets come from a
 * receive ring or on loan from a device; IPv4 fragments are collected into whole datagrams first,
 * and the stack reads each packet where it lies until its token is released. Outbound packets are
 * written into a transmit ring, or straight into a device's frame, and `dispatch` later routes the
 * ring's packets by longest prefix, splitting what exceeds a device's MTU. `rx_count_` and
 * `tx_count_` must stay in step with the rings, since the receive, transmit and dispatch paths
 * decide by them.
 */
#include "knet/router.h"

#include "klogger/klogger.h"
#include "lib/kpanic.h"
#include "ostrel/wire/base.h"

namespace knet {

namespace {
constexpr const char* T = "knet::route";
uint16_t be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
void put16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}
// The IPv4 header checksum over `len` bytes (its own field taken as zero).
uint16_t header_checksum(const uint8_t* h, size_t len) {
  // The longest IPv4 header is 60 bytes, so 30 words cannot overflow 32 bits. The carries are
  // folded back in until none is left: 0x1FFFE becomes 0xFFFE + 1 = 0xFFFF, whose complement is 0.
  uint32_t sum = 0;
  for (size_t i = 0; i < len; i += 2)
    if (i != 10) sum += be16(h + i);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return uint16_t(~sum);
}
bool eq4(const uint8_t* a, const uint8_t* b) {
  return a[0] == b[0] && a[1] == b[1] && a[2] == b[2] && a[3] == b[3];
}
// Masks for the 16-bit word at header byte 6: two flag bits, and a 13-bit offset counted in blocks
// of 8 bytes.
constexpr uint16_t IP_DF = 0x4000, IP_MF = 0x2000, IP_OFFSET = 0x1FFF;

// Where the payload lies in a packet: `off` is its first byte and `end` is one past its last, both
// counted from the packet's start. `end` comes from the header's length field, so bytes after the
// datagram are left out.
struct Span {
  IpEnds ends;
  uint8_t proto;
  size_t off, end;
};
// Gives None unless the header and the length it announces both fit in `p`, so callers may read up
// to `end` without checking again.
lib::Option<Span> parse_span(lib::Bytes p) {
  if (p.size() == 0) return lib::None;
  const uint8_t v = p[0] >> 4;
  if (v == 4) {
    if (p.size() < 20) return lib::None;
    // The low nibble counts 4-byte words: 0x45 gives 20 bytes, and a nibble below 5 is refused by
    // the check below.
    const size_t hl = size_t(p[0] & 0xF) * 4;
    const size_t total = be16(p.data() + 2);
    if (hl < 20 || hl > p.size() || total < hl || total > p.size()) return lib::None;
    return Span{{IpAddress(Ipv4Address::from_bytes(lib::Bytes(p.data() + 12, 4))),
                 IpAddress(Ipv4Address::from_bytes(lib::Bytes(p.data() + 16, 4)))},
                p[9],
                hl,
                total};
  }
  if (v == 6) {
    if (p.size() < 40) return lib::None;
    const size_t end = 40 + size_t(be16(p.data() + 4));
    if (end > p.size()) return lib::None;
    using V6 = ostrel::wire::ipv6::Address;
    // The payload is taken to start right after the fixed 40 bytes. Extension headers are not
    // walked, so `proto` is then the extension's number and a TCP segment behind one is not
    // recognised as TCP.
    return Span{{IpAddress(V6::from_bytes(lib::Bytes(p.data() + 8, 16))),
                 IpAddress(V6::from_bytes(lib::Bytes(p.data() + 24, 16)))},
                p[6],
                40,
                end};
  }
  return lib::None;
}
}  // namespace

lib::Option<IpEnds> parse_ip_ends(lib::Bytes packet) {
  auto s = parse_span(packet);
  if (s.is_none()) return lib::None;
  return s->ends;
}

// Picks out the two segments a listener cares about, an opening SYN and an ACK without SYN, FIN or
// RST; all else gives None.
lib::Option<SynInfo> parse_listener_segment(lib::Bytes packet) {
  auto s = parse_span(packet);
  if (s.is_none() || s->proto != 6) return lib::None;
  if (s->end - s->off < 20) return lib::None;
  const uint8_t* tcp = packet.data() + s->off;
  const uint8_t flags = tcp[13];
  constexpr uint8_t FIN = 0x01, SYN = 0x02, RST = 0x04, ACK = 0x10;
  // PSH is not looked at: flags 0x18 (PSH and ACK) count as a bare ACK, data or not. A SYN-ACK,
  // 0x12, fits neither test.
  const bool syn = (flags & (SYN | ACK | RST)) == SYN;
  const bool bare_ack = (flags & (SYN | ACK | RST | FIN)) == ACK;
  if (!syn && !bare_ack) return lib::None;
  SynInfo info{s->ends.src, be16(tcp), s->ends.dst, be16(tcp + 2)};
  info.syn = syn;
  info.seq = uint32_t(be16(tcp + 4)) << 16 | be16(tcp + 6);
  // Only a SYN has its options read; for an ACK `tsval` keeps its initial value.
  if (!syn) return info;
  // The timestamp option (kind 8, length 10), if the options hold one.
  const size_t hl = size_t(tcp[12] >> 4) * 4;
  // A data offset that makes no sense still yields the SYN, only without a timestamp.
  if (hl < 20 || hl > s->end - s->off) return info;
  // With a 32-byte TCP header holding two NOPs and then the timestamp option, `i` goes 20, 21, 22,
  // the value is read from bytes 24 to 27, and the step of 10 ends the walk at 32.
  for (size_t i = 20; i < hl;) {
    const uint8_t kind = tcp[i];
    if (kind == 0) break;
    if (kind == 1) {
      ++i;
      continue;
    }
    // The length byte must lie inside the header, and a length below 2 would stall the walk or
    // leave it inside the same option. A malformed option ends the walk but keeps what was found
    // before it.
    if (i + 1 >= hl || tcp[i + 1] < 2 || i + tcp[i + 1] > hl) break;
    if (kind == 8 && tcp[i + 1] == 10)
      info.tsval = uint32_t(be16(tcp + i + 2)) << 16 | be16(tcp + i + 4);
    i += tcp[i + 1];
  }
  return info;
}

lib::Option<SynInfo> parse_syn(lib::Bytes packet) {
  auto info = parse_listener_segment(packet);
  if (info.is_none() || !info->syn) return lib::None;
  return info;
}

// Splits a packet into fragments of at most `mtu` bytes, each with a full copy of the header,
// options included. All fragments are built in the same `scratch`, so `emit` must be done with the
// bytes when it returns. On false nothing has been emitted.
bool fragment_ipv4(lib::Bytes packet, size_t mtu, uint16_t ident, lib::Vec<uint8_t>& scratch,
                   lib::FnRef<void(lib::Bytes)> emit) {
  if (packet.size() < 20 || packet[0] >> 4 != 4) return false;
  const size_t hl = size_t(packet[0] & 0xF) * 4;
  const size_t total = be16(packet.data() + 2);
  if (hl < 20 || total > packet.size() || total < hl || mtu < hl + 8) return false;
  const uint16_t ff = be16(packet.data() + 6);
  // Only our own packets come here; their don't-fragment bit is the stack's default, not
  // a request, except on TCP, whose segments follow the path's MTU.
  if ((ff & IP_DF) && packet[9] == 6) return false;
  if ((ff & IP_MF) || (ff & IP_OFFSET)) return false;
  // Offsets count 8-byte blocks, so every fragment but the last must carry a multiple of 8. An MTU
  // of 1006 with a 20-byte header leaves 986, rounded down to 984. The check above that `mtu` is
  // at least `hl + 8` keeps `per` from being 0, which would loop for ever.
  const size_t per = (mtu - hl) & ~size_t{7};
  // No room for a fragment: the packet is dropped (as when it cannot be fragmented).
  if (scratch.len() < hl + per && scratch.try_resize(hl + per, 0).is_err()) return false;
  const size_t data = total - hl;
  for (size_t off = 0; off < data; off += per) {
    const size_t n = data - off < per ? data - off : per;
    uint8_t* f = scratch.data();
    ostrel::detail::copy_bytes(f, packet.data(), hl);
    ostrel::detail::copy_bytes(f + hl, packet.data() + hl + off, n);
    put16(f + 2, uint16_t(hl + n));
    put16(f + 4, ident);
    // Overwrites the copied flags, don't-fragment included. For 3000 data bytes and `per` 1480 the
    // offsets are 0, 1480 and 2960, giving 0x2000, 0x20B9 (more to come, block 185) and 0x0172
    // (the end, block 370).
    put16(f + 6, uint16_t((off + n < data ? IP_MF : 0) | (off / 8)));
    // Last of the header writes, since it covers the fields set above.
    put16(f + 10, header_checksum(f, hl));
    emit(lib::Bytes(f, hl + n));
  }
  return true;
}

// All memory is taken up front, so adding a fragment never allocates. Each buffer keeps
// `MAX_HEADER` bytes free ahead of the data, because the header's length is unknown until the
// first fragment arrives. `blocks` has one bit per 8 bytes of data.
Reassembler::Reassembler() {
  slots_.resize(SLOTS);
  for (auto& s : slots_) {
    s.buf.resize(MAX_HEADER + MAX_DATA, 0);
    s.blocks.resize((MAX_DATA / 8 + 64) / 64, 0);
  }
}

// True for a first, middle or last fragment: either more follow or the offset is not zero. The
// don't-fragment bit alone (0x4000) does not count.
bool Reassembler::is_fragment(lib::Bytes p) {
  if (p.size() < 20 || p[0] >> 4 != 4) return false;
  return (be16(p.data() + 6) & (IP_MF | IP_OFFSET)) != 0;
}

// A `header_len` or `total` of 0 means the first or the last fragment is still awaited. A total of
// 3000 bytes is 375 blocks: five full words of 64, then 55 low bits of the sixth.
bool Reassembler::complete(const Slot& s) {
  if (s.header_len == 0 || s.total == 0) return false;
  const size_t n = (s.total + 7) / 8;
  for (size_t i = 0; i < n / 64; ++i)
    if (s.blocks[i] != ~uint64_t{0}) return false;
  if (n % 64 && s.blocks[n / 64] != (uint64_t{1} << (n % 64)) - 1) return false;
  return true;
}

// Takes a packet that `is_fragment` accepted; the IP version is not checked again. The bytes
// returned lie in a slot's buffer and hold only until the next `add` or `release`. None means
// either that pieces are still awaited or that the fragment was refused.
lib::Option<lib::MutBytes> Reassembler::add(lib::Bytes p, Instant now) {
  release();
  if (p.size() < 20) return lib::None;
  const size_t hl = size_t(p[0] & 0xF) * 4;
  const size_t len = be16(p.data() + 2);
  // The checksum has to be verified here: a finished datagram gets a newly computed one, which
  // would hide a damaged header.
  if (hl < 20 || len < hl || len > p.size() || header_checksum(p.data(), hl) != be16(p.data() + 10))
    return lib::None;
  const uint16_t ff = be16(p.data() + 6);
  const size_t off = size_t(ff & IP_OFFSET) * 8;
  const size_t n = len - hl;
  const bool last = !(ff & IP_MF);
  // Every fragment but the last carries whole blocks; nothing reaches past the largest
  // datagram.
  if ((!last && (n == 0 || n % 8 != 0)) || off + n > MAX_DATA) return lib::None;
  const uint16_t ident = be16(p.data() + 4);
  Slot* slot = nullptr;
  Slot* oldest = nullptr;
  for (auto& s : slots_) {
    // Slots expire only during this scan, there is no timer. The test comes before the match, so a
    // fragment arriving too late starts a new datagram instead of joining the old one.
    if (s.used && now.micros - s.started.micros > TIMEOUT_US) s.used = false;
    if (s.used && s.ident == ident && s.proto == p[9] && eq4(s.src, p.data() + 12) &&
        eq4(s.dst, p.data() + 16)) {
      slot = &s;
      break;
    }
  }
  if (!slot) {
    for (auto& s : slots_) {
      if (!s.used) {
        slot = &s;
        break;
      }
      // Used only when no slot turns out to be free.
      if (!oldest || s.started < oldest->started) oldest = &s;
    }
    if (!slot) {
      KLOG_WARN_RATELIMITED(T, "reassembly slots full, dropping the oldest datagram");
      slot = oldest;
    }
    // The data buffer is not cleared: bytes count only once their bit in `blocks` is set, so a
    // former datagram's data cannot pass for this one's.
    slot->used = true;
    slot->ident = ident;
    slot->proto = p[9];
    ostrel::detail::copy_bytes(slot->src, p.data() + 12, 4);
    ostrel::detail::copy_bytes(slot->dst, p.data() + 16, 4);
    slot->started = now;
    slot->header_len = 0;
    slot->total = 0;
    for (auto& b : slot->blocks) b = 0;
  }
  // Only the last fragment tells the datagram's length. A repeat with the same end is taken again;
  // one with another end is refused and the first end stands.
  if (last) {
    if (slot->total != 0 && slot->total != off + n) return lib::None;  // a second end
    slot->total = off + n;
  }
  if (off == 0) {
    slot->header_len = hl;
    // The header is placed to end exactly where the data begins (a 20-byte one starts at
    // `MAX_HEADER - 20`), so header and data form one contiguous packet.
    ostrel::detail::copy_bytes(slot->buf.data() + MAX_HEADER - hl, p.data(), hl);
  }
  ostrel::detail::copy_bytes(slot->buf.data() + MAX_HEADER + off, p.data() + hl, n);
  // Rounded up, as the last fragment may end inside a block: offset 1480 with 41 bytes marks
  // blocks 185 to 190. A duplicate sets the same bits again.
  for (size_t b = off / 8; b < (off + n + 7) / 8; ++b)
    slot->blocks[b / 64] |= uint64_t{1} << (b % 64);
  if (!complete(*slot)) return lib::None;
  uint8_t* h = slot->buf.data() + MAX_HEADER - slot->header_len;
  const size_t whole = slot->header_len + slot->total;
  // The header's total length field has 16 bits, so a header and data that fit their buffers may
  // still be too long together.
  if (whole > 65535) {
    slot->used = false;
    return lib::None;
  }
  put16(h + 2, uint16_t(whole));
  // With flags and offset cleared the result reads as an ordinary unfragmented packet.
  put16(h + 6, 0);
  put16(h + 10, header_checksum(h, slot->header_len));
  // The slot stays in use while the stack reads from it; `release` frees it.
  handed_out_ = size_t(slot - slots_.data());
  return lib::MutBytes(h, whole);
}

// Does nothing when no datagram is handed out, so `add` can call it every time.
void Reassembler::release() {
  if (handed_out_.is_none()) return;
  slots_[*handed_out_].used = false;
  handed_out_ = lib::None;
}

Router::Router()
    // Twice the slots of the 64 packets allowed: a packet that wraps the payload ring
    // takes a padding slot too.
    : rx_buffer_(make_packet_buffer<RxMeta>(2 * RX_SLOTS, RX_BYTES)),
      tx_buffer_(make_packet_buffer<NoHeader>(2 * SLOTS, BYTES)) {
  scratch_.resize(MTU + 64, 0);
  frag_scratch_.resize(EthernetDevice::MTU, 0);
}

// The index returned is what `Rule::dev` refers to. `init_network_seeded` relies on this order:
// loopback is added first and its rule names device 0.
size_t Router::add_device(lib::Box<NetDevice> dev) {
  if (dev->lends_rx()) ++lenders_;
  devices_.push(std::move(dev));
  return devices_.len() - 1;
}

// Keeps the table sorted from the longest prefix to the shortest, which `lookup` depends on.
// Adding a /24 to a table of /8 and /0 moves `hi` from 2 to 1 to 0 and inserts it at the front.
void Router::add_rule(Rule rule) {
  // Binary search for the first rule whose prefix is not longer: an equal rule gets the
  // new one ahead of it.
  const uint8_t len = rule.filter.prefix_len();
  size_t lo = 0, hi = table_.rules.len();
  while (lo < hi) {
    const size_t mid = (lo + hi) / 2;
    if (table_.rules[mid].filter.prefix_len() > len)
      lo = mid + 1;
    else
      hi = mid;
  }
  table_.rules.insert(lo, std::move(rule));
}

const Rule* Router::lookup(const IpAddress& dst) const {
  for (const auto& r : table_.rules)
    if (r.filter.version() == dst.version() && r.filter.contains_addr(dst)) return &r;
  return nullptr;
}

// The largest IP packet that reaches `dst` unsplit. A broadcast may leave on every device, so the
// smallest MTU counts; the same value serves when no usable route exists.
size_t Router::ip_mtu_to(const IpAddress& dst) const {
  size_t least = MTU;
  for (const auto& d : devices_)
    if (d->mtu() < least) least = d->mtu();
  if (dst.is_broadcast() || dst.is_multicast()) return least;
  const Rule* r = lookup(dst);
  if (!r || r->dev >= devices_.len()) return least;
  const size_t m = devices_[r->dev]->mtu();
  return m < MTU ? m : MTU;
}

size_t Router::tcp_packet_max_to(const IpAddress& dst) const {
  const size_t mtu = ip_mtu_to(dst);
  if (!dst.is_ipv4() || dst.is_broadcast() || dst.is_multicast()) return mtu;
  const Rule* r = lookup(dst);
  if (!r || r->dev >= devices_.len()) return mtu;
  const size_t t = devices_[r->dev]->tso_max();
  // Lies between the path's MTU and the router's own `MTU`: a device that does not segment leaves
  // the former, and one that takes more than the stack can build is cut to the latter.
  return t > mtu ? (t < MTU ? t : MTU) : mtu;
}

// Both `dispatch` and `send_on` ask this, so the room checked for a packet matches the way it is
// then sent.
bool Router::segments_itself(NetDevice& d, lib::Bytes packet) {
  return packet.size() <= d.tso_max() && packet.size() >= 20 && packet[0] >> 4 == 4 &&
         packet[9] == 6;
}

ostrel::phy::DeviceCapabilities Router::capabilities() const {
  ostrel::phy::DeviceCapabilities c;
  c.medium = ostrel::phy::Medium::Ip;
  // The stack sees a single MTU for all devices; `send_on` deals with a device whose own is
  // smaller.
  c.max_transmission_unit = MTU;
  c.max_burst_size = size_t(SLOTS);
  return c;
}

// Asked before a transmit token is given out, because a packet already being written cannot be put
// off.
bool Router::tx_has_room() const {
  // A slot, and payload room for a packet of the MTU even when it must wrap.
  return tx_count_ < SLOTS &&
         tx_buffer_.payload_capacity() - tx_buffer_.payload_bytes_count() >= 2 * MTU;
}

// The tokens are the router's own `rx_` and `tx_`, so only one pair can be out at a time. An
// unfragmented packet is only peeked at and stays in the ring until `Rx::release`.
bool Router::receive(Instant now, ostrel::phy::RxToken** rx, ostrel::phy::TxToken** tx) {
  for (;;) {
    // The ring first (what the loopback queue handed over), then the lending devices.
    if (rx_count_ == 0) return lenders_ != 0 && receive_lent(now, rx, tx);
    // Received packets may call for an answer, so without transmit room they stay queued.
    if (!tx_has_room()) return false;
    auto head = rx_buffer_.peek();
    if (head.is_err()) return false;
    rx_.r = this;
    tx_.r = this;
    tx_.now = now;
    *rx = &rx_;
    *tx = &tx_;
    if (!Reassembler::is_fragment(head->second)) {
      rx_.bytes = head->second;
      rx_.from = Rx::From::Ring;
      rx_.csum_valid = head->first.csum_valid;
      return true;
    }
    // A fragment goes into its datagram; the stack sees the datagram once it is whole.
    auto whole = reasm_.add(head->second, now);
    (void)rx_buffer_.dequeue();
    --rx_count_;
    if (whole.is_some()) {
      rx_.bytes = *whole;
      rx_.from = Rx::From::Reassembly;
      // The mark a device gave a single fragment says nothing about the joined datagram's
      // checksum.
      rx_.csum_valid = false;
      return true;
    }
  }
}

// Takes frames in turn from the devices that lend their buffers. A device is asked again until it
// has nothing, then the next one has its turn; the search ends after `n` empty answers.
// `lend_cut_short_` records that it stopped for lack of room or budget, so frames may still be
// waiting.
bool Router::receive_lent(Instant now, ostrel::phy::RxToken** rx, ostrel::phy::TxToken** tx) {
  if (!tx_has_room()) {
    lend_cut_short_ = true;
    return false;
  }
  rx_.r = this;
  tx_.r = this;
  tx_.now = now;
  *rx = &rx_;
  *tx = &tx_;
  const size_t n = devices_.len();
  for (size_t tried = 0; tried < n;) {
    if (lend_budget_ == 0) {
      lend_cut_short_ = true;
      return false;
    }
    const size_t i = lend_next_ % n;
    NetDevice& d = *devices_[i];
    auto loan = d.lend_rx(now);
    if (loan.is_none()) {
      lend_next_ = i + 1;
      ++tried;
      continue;
    }
    // Fragments use up budget too, which bounds the loop even when no datagram becomes whole.
    --lend_budget_;
    if (!Reassembler::is_fragment(loan->packet)) {
      rx_.bytes = loan->packet;
      rx_.from = Rx::From::Lender;
      // `Rx::release` needs the index to end the loan with the right device.
      rx_.lender = i;
      rx_.csum_valid = loan->csum_valid;
      return true;
    }
    // A fragment is copied into its datagram and the buffer goes back at once.
    auto whole = reasm_.add(loan->packet, now);
    d.end_rx_loan();
    if (whole.is_some()) {
      rx_.bytes = *whole;
      rx_.from = Rx::From::Reassembly;
      rx_.csum_valid = false;
      return true;
    }
  }
  return false;
}

ostrel::phy::TxToken* Router::transmit(Instant now) {
  if (!tx_has_room()) return nullptr;
  tx_.r = this;
  tx_.now = now;
  return &tx_;
}

// Shows the listen table a connection's opening segments before the stack handles them; other
// packets, or a router without a table, give false.
bool Router::Rx::preprocess(lib::Bytes packet, ostrel::SocketSet& sockets) const {
  if (!r->listen_) return false;
  auto seg = parse_listener_segment(packet);
  if (seg.is_none()) return false;
  return r->listen_->incoming_tcp_packet(ostrel::wire::ip::Endpoint{seg->src, seg->src_port},
                                         ostrel::wire::ip::Endpoint{seg->dst, seg->dst_port},
                                         sockets,
                                         ListenTable::Head{seg->syn, seg->seq, seg->tsval});
}

// Gives the packet's memory back to where it came from; `bytes` must not be read afterwards. Call
// it once for each receive, or the ring and `rx_count_` drift apart.
void Router::Rx::release() {
  if (from == From::Ring) {
    (void)r->rx_buffer_.dequeue();
    --r->rx_count_;
  } else if (from == From::Lender) {
    r->devices_[lender]->end_rx_loan();
  } else {
    r->reasm_.release();
  }
}

// A TCP/IPv4 packet the ring would hand whole to a device that segments it, with nothing
// queued ahead of it: written straight into the device's frame (`tx_in_place`), so its
// bytes are not copied from the ring again. Anything else, or a device that cannot take it
// now, goes through the ring.
lib::MutBytes Router::Tx::buffer_for(const ostrel::wire::ip::Repr& ip, size_t len) {
  in_place = nullptr;
  const IpAddress dst = ip.dst_addr();
  const IpAddress src = ip.src_addr();
  // A packet sent in place would overtake those in the ring, hence the empty ring. Loopback
  // sources take the ring so that `dispatch` can apply its check on them.
  if (r->tx_count_ == 0 && ip.next_header() == ostrel::wire::ip::Protocol::Tcp && dst.is_ipv4() &&
      !dst.is_broadcast() && !dst.is_multicast() &&
      !(src.is_ipv4() && src.as_ipv4().is_loopback())) {
    const Rule* rule = r->lookup(dst);
    if (rule && rule->dev < r->devices_.len()) {
      NetDevice& d = *r->devices_[rule->dev];
      if (!d.is_loopback() && len > d.mtu() && len <= d.tso_max() && d.tso_room() >= 1) {
        auto room = d.tx_in_place(rule->via.is_some() ? *rule->via : dst, len, now);
        if (room.is_some()) {
          refused = false;
          in_place = &d;
          return *room;
        }
      }
    }
  }
  return buffer(len);
}

// Every buffer must be followed by `commit`: the slot is reserved here but counted only there.
lib::MutBytes Router::Tx::buffer(size_t len) {
  refused = false;
  in_place = nullptr;
  auto slot = r->tx_buffer_.enqueue(len, NoHeader{});
  if (slot.is_ok()) return *slot;
  // Larger than the ring can take: the stack writes into scratch and the packet is lost.
  // The scratch holds the interface's largest packet from the start (MTU and headers), so
  // it grows only for a length the stack never asks.
  refused = true;
  if (len > r->scratch_.len() && r->scratch_.try_resize(len, 0).is_err())
    KPANIC("router: a transmit of {} bytes, past the interface's MTU", len);
  return lib::MutBytes(r->scratch_.data(), len);
}

void Router::Tx::commit() {
  if (in_place != nullptr) {
    NetDevice* d = in_place;
    // Cleared first, so a later `commit` cannot send the same frame twice.
    in_place = nullptr;
    d->send_in_place(now);
    return;
  }
  if (refused) {
    KLOG_WARN_RATELIMITED(T, "transmit ring cannot take the packet, dropping it");
    return;
  }
  // Only now does `dispatch` see the packet, once its bytes are written.
  ++r->tx_count_;
}

// Counts one packet for each true, so `poll_rx` must queue exactly one when it returns true.
bool Router::poll_device_rx(size_t i, Instant now) {
  if (rx_count_ >= RX_SLOTS) return false;
  const bool moved = devices_[i]->poll_rx(rx_buffer_, now);
  if (moved) ++rx_count_;
  return moved;
}

// Sends a packet whole if it fits or the device segments it, otherwise in fragments. True if any
// of the sends returned true.
bool Router::send_on(NetDevice& d, const IpAddress& hop, lib::Bytes packet, Instant now) {
  if (packet.size() <= d.mtu() || segments_itself(d, packet))
    return d.send_ip_packet(hop, packet, now);
  bool again = false;
  auto each = [&](lib::Bytes f) { again |= d.send_ip_packet(hop, f, now); };
  if (!fragment_ipv4(packet, d.mtu(), next_ident_++, frag_scratch_, each))
    KLOG_WARN_RATELIMITED(T, "packet of {} bytes above {}'s MTU, dropping it", packet.size(),
                          d.name());
  return again;
}

// Empties the transmit ring in order, until it is done or a device lacks room. The result joins
// what the devices' sends returned; `tx_blocked_` tells whether packets were left behind.
bool Router::dispatch(Instant now) {
  bool again = false;
  tx_blocked_ = false;
  while (tx_count_ > 0) {
    auto head = tx_buffer_.peek();
    if (head.is_err()) LIB_PANIC("router transmit count out of step");
    lib::Bytes packet = head->second;
    const uint8_t v = packet.size() ? packet[0] >> 4 : 0;
    if (v != 4 && v != 6) LIB_PANIC("got invalid IP packet");
    auto ends = parse_ip_ends(packet);
    if (ends.is_none()) LIB_PANIC(v == 4 ? "got invalid IPv4 packet" : "got invalid IPv6 packet");
    const IpAddress dst = ends->dst;
    // A device without room for the whole packet keeps it (and what follows) in the ring,
    // so the stack's sockets keep theirs and senders wait; the card's interrupt at the end
    // of a transmission wakes them.
    const bool everywhere = dst.is_broadcast() || (dst.is_ipv6() && dst.is_multicast());
    // IPv4 multicast is not sent everywhere, it follows the routing table.
    const Rule* rule = everywhere ? nullptr : lookup(dst);
    tx_blocked_ = false;
    // Room is checked on all the devices concerned before anything is sent. Otherwise a broadcast
    // could leave on one device, stop at the next, and go out twice on the first when retried.
    for (size_t i = 0; i < devices_.len(); ++i) {
      if (!everywhere && (!rule || rule->dev != i)) continue;
      const size_t mtu = devices_[i]->mtu();
      if (packet.size() > mtu && segments_itself(*devices_[i], packet)) {
        if (devices_[i]->tso_room() < 1) tx_blocked_ = true;
        continue;
      }
      // Mirrors the split in `fragment_ipv4` for a 20-byte header: at an MTU of 1500 `per` is
      // 1480, and a packet of 4000 bytes needs (3980 + 1479) / 1480 = 3 frames. The fallback of 8
      // avoids a division by zero.
      const size_t per = mtu > 28 ? (mtu - 20) & ~size_t{7} : 8;
      const size_t need = packet.size() <= mtu ? 1 : (packet.size() - 20 + per - 1) / per;
      if (devices_[i]->tx_room() < need) tx_blocked_ = true;
    }
    if (tx_blocked_) break;
    if (everywhere) {
      for (auto& d : devices_) again |= send_on(*d, dst, packet, now);
    } else if (rule) {
      // Such a rule matched no device in the loop above, so it blocks nothing and the packet is
      // dropped here.
      if (rule->dev >= devices_.len()) {
        KLOG_WARN_RATELIMITED(T, "route to {} names no device {}, dropping packet", dst, rule->dev);
      } else if (ends->src.is_ipv4() && ends->src.as_ipv4().is_loopback() &&
                 !devices_[rule->dev]->is_loopback()) {
        KLOG_WARN_RATELIMITED(T, "loopback source {} leaving {}, dropping packet", ends->src,
                              devices_[rule->dev]->name());
      } else {
        again |= send_on(*devices_[rule->dev], rule->via.is_some() ? *rule->via : dst, packet, now);
      }
    } else {
      KLOG_WARN_RATELIMITED(T, " No route found for destination: {}", dst);
    }
    (void)tx_buffer_.dequeue();
    // Reached for sent and dropped packets alike, so one without a route does not hold up the
    // ring.
    --tx_count_;
  }
  return again;
}

}  // namespace knet
