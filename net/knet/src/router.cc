#include "knet/router.h"

#include "klogger/klogger.h"

namespace knet {

namespace {
constexpr const char* T = "knet::route";
uint16_t be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }

struct Span {
  IpEnds ends;
  uint8_t proto;
  size_t off, end;
};
lib::Option<Span> parse_span(lib::Bytes p) {
  if (p.size() == 0) return lib::None;
  const uint8_t v = p[0] >> 4;
  if (v == 4) {
    if (p.size() < 20) return lib::None;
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

lib::Option<SynInfo> parse_syn(lib::Bytes packet) {
  auto s = parse_span(packet);
  if (s.is_none() || s->proto != 6) return lib::None;
  if (s->end - s->off < 14) return lib::None;
  const uint8_t* tcp = packet.data() + s->off;
  const uint8_t flags = tcp[13];
  if (!(flags & 0x02) || (flags & 0x10)) return lib::None;
  return SynInfo{s->ends.src, be16(tcp), s->ends.dst, be16(tcp + 2)};
}

Router::Router()
    // Twice the slots of the 64 packets allowed: a packet that wraps the payload ring
    // takes a padding slot too.
    : rx_buffer_(make_packet_buffer<NoHeader>(2 * SLOTS, BYTES)),
      tx_buffer_(make_packet_buffer<NoHeader>(2 * SLOTS, BYTES)) {
  scratch_.resize(MTU + 64, 0);
}

size_t Router::add_device(lib::Box<NetDevice> dev) {
  devices_.push(std::move(dev));
  return devices_.len() - 1;
}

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

ostrel::phy::DeviceCapabilities Router::capabilities() const {
  ostrel::phy::DeviceCapabilities c;
  c.medium = ostrel::phy::Medium::Ip;
  c.max_transmission_unit = MTU;
  c.max_burst_size = size_t(SLOTS);
  return c;
}

bool Router::tx_has_room() const {
  // A slot, and payload room for a packet of the MTU even when it must wrap.
  return tx_count_ < SLOTS &&
         tx_buffer_.payload_capacity() - tx_buffer_.payload_bytes_count() >= 2 * MTU;
}

bool Router::receive(Instant, ostrel::phy::RxToken** rx, ostrel::phy::TxToken** tx) {
  if (rx_count_ == 0 || !tx_has_room()) return false;
  auto head = rx_buffer_.peek();
  if (head.is_err()) return false;
  rx_.r = this;
  rx_.bytes = head->second;
  tx_.r = this;
  *rx = &rx_;
  *tx = &tx_;
  return true;
}

ostrel::phy::TxToken* Router::transmit(Instant) {
  if (!tx_has_room()) return nullptr;
  tx_.r = this;
  return &tx_;
}

void Router::Rx::preprocess(lib::Bytes packet, ostrel::SocketSet& sockets) const {
  if (!r->listen_) return;
  auto syn = parse_syn(packet);
  if (syn.is_none()) return;
  r->listen_->incoming_tcp_packet(ostrel::wire::ip::Endpoint{syn->src, syn->src_port},
                                  ostrel::wire::ip::Endpoint{syn->dst, syn->dst_port}, sockets);
}

void Router::Rx::release() {
  (void)r->rx_buffer_.dequeue();
  --r->rx_count_;
}

lib::MutBytes Router::Tx::buffer(size_t len) {
  refused = false;
  auto slot = r->tx_buffer_.enqueue(len, NoHeader{});
  if (slot.is_ok()) return *slot;
  // Larger than the ring can take: the stack writes into scratch and the packet is lost.
  refused = true;
  if (len > r->scratch_.len()) r->scratch_.resize(len, 0);
  return lib::MutBytes(r->scratch_.data(), len);
}

void Router::Tx::commit() {
  if (refused) {
    KLOG_WARN_RATELIMITED(T, "transmit ring cannot take the packet, dropping it");
    return;
  }
  ++r->tx_count_;
}

bool Router::poll_device_rx(size_t i, Instant now) {
  if (rx_count_ >= SLOTS) return false;
  const bool moved = devices_[i]->poll_rx(rx_buffer_, now);
  if (moved) ++rx_count_;
  return moved;
}

bool Router::dispatch(Instant now) {
  bool again = false;
  while (tx_count_ > 0) {
    auto head = tx_buffer_.peek();
    if (head.is_err()) LIB_PANIC("router transmit count out of step");
    lib::Bytes packet = head->second;
    const uint8_t v = packet.size() ? packet[0] >> 4 : 0;
    if (v != 4 && v != 6) LIB_PANIC("got invalid IP packet");
    auto ends = parse_ip_ends(packet);
    if (ends.is_none()) LIB_PANIC(v == 4 ? "got invalid IPv4 packet" : "got invalid IPv6 packet");
    const IpAddress dst = ends->dst;
    if (dst.is_broadcast() || (dst.is_ipv6() && dst.is_multicast())) {
      for (auto& d : devices_) again |= d->send_ip_packet(dst, packet, now);
    } else if (const Rule* rule = lookup(dst)) {
      if (rule->dev >= devices_.len()) {
        KLOG_WARN_RATELIMITED(T, "route to {} names no device {}, dropping packet", dst, rule->dev);
      } else if (ends->src.is_ipv4() && ends->src.as_ipv4().is_loopback() &&
                 !devices_[rule->dev]->is_loopback()) {
        KLOG_WARN_RATELIMITED(T, "loopback source {} leaving {}, dropping packet", ends->src,
                              devices_[rule->dev]->name());
      } else {
        const IpAddress hop = rule->via.is_some() ? *rule->via : dst;
        again |= devices_[rule->dev]->send_ip_packet(hop, packet, now);
      }
    } else {
      KLOG_WARN_RATELIMITED(T, " No route found for destination: {}", dst);
    }
    (void)tx_buffer_.dequeue();
    --tx_count_;
  }
  return again;
}

}  // namespace knet
