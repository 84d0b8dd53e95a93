/*
 * Carries packets between two stacks in virtual time, with faults drawn from one seeded generator.
 * A stack's committed packet goes to Link::send, which draws its faults and queues it toward the
 * other side with a delivery time; that side's receive takes it once the time has come. Nothing
 * moves by itself, so the caller must advance the clock, with next_delivery telling how far. Both
 * directions share the generator, so a run repeats only if the packets are sent in the same order.
 */
#include "tcp_link.h"

namespace ostrel_test {

using namespace ostrel;

namespace {
// Rings as the kernel makes them: storage only for what they hold.
tcp::SocketBuffer link_ring(size_t n) { return tcp::SocketBuffer(storage::OnDemand{n, nullptr}); }
}  // namespace

phy::DeviceCapabilities LinkEnd::capabilities() const {
  phy::DeviceCapabilities c;
  c.medium = phy::Medium::Ip;
  c.max_transmission_unit = 1500;
  c.max_burst_size = size_t(64);
  return c;
}

// The tokens are members used again on each call, so a packet handed out is valid only until the
// next receive. The time is kept in tx_ because commit is not given one.
bool LinkEnd::receive(Instant now, phy::RxToken** rx, phy::TxToken** tx) {
  if (!link_.take(side_, now, &rx_.packet)) return false;
  tx_.end = this;
  tx_.now = now;
  *rx = &rx_;
  *tx = &tx_;
  return true;
}

phy::TxToken* LinkEnd::transmit(Instant now) {
  tx_.end = this;
  tx_.now = now;
  return &tx_;
}

void LinkEnd::Tx::commit() { end->link_.send(end->side_, now, std::move(buf)); }

// The 1 added turns seed 0 into state 1; from state 0 the shifts in uniform would yield zeros
// forever. The ends refer back to this Link, so it must not move while they are in use.
Link::Link(uint64_t seed, LinkFaults faults, int64_t delay_us)
    : rng_(seed * 0x9E3779B97F4A7C15ULL + 1), faults_(faults), delay_us_(delay_us) {
  ends_[0] = std::make_unique<LinkEnd>(*this, 0);
  ends_[1] = std::make_unique<LinkEnd>(*this, 1);
}

// The top 53 bits over 2^53 give a value from 0 up to but excluding 1, so a chance of 0 never
// strikes and a chance of 1 always does.
double Link::uniform() {
  rng_ ^= rng_ << 13;
  rng_ ^= rng_ >> 7;
  rng_ ^= rng_ << 17;
  return double(rng_ >> 11) / double(uint64_t(1) << 53);
}

void Link::send(int from, Instant now, std::vector<uint8_t> packet) {
  ++sent;
  if (uniform() < faults_.loss) {
    ++lost;
    return;
  }
  int copies = 1;
  if (uniform() < faults_.duplicate) {
    ++duplicated;
    copies = 2;
  }
  // Each copy draws its own flip and delay, so one of a pair can arrive damaged or late while the
  // other does not.
  for (int i = 0; i < copies; ++i) {
    std::vector<uint8_t> p = packet;
    if (uniform() < faults_.flip && !p.empty()) {
      ++flipped;
      size_t bit = size_t(uniform() * double(p.size() * 8));
      p[bit / 8] ^= uint8_t(1u << (bit % 8));
    }
    int64_t at = now.micros + delay_us_;
    if (uniform() < faults_.reorder) {
      ++reordered;
      // With the default delay of 5000 us, a held-back packet arrives 5001 to 25000 us after
      // sending, so later ones can overtake it.
      at += 1 + int64_t(uniform() * double(4 * delay_us_));
    }
    queue_[1 - from].push_back(Pending{at, order_++, std::move(p)});
  }
}

// The queue is in sending order, not delivery order, hence the full scan. Among due packets the
// earliest wins, and equal times go by `order`, which keeps undisturbed packets in sequence.
bool Link::take(int to, Instant now, std::vector<uint8_t>* out) {
  auto& q = queue_[to];
  size_t best = q.size();
  for (size_t i = 0; i < q.size(); ++i) {
    if (q[i].at > now.micros) continue;
    if (best == q.size() || q[i].at < q[best].at ||
        (q[i].at == q[best].at && q[i].order < q[best].order))
      best = i;
  }
  if (best == q.size()) return false;
  *out = std::move(q[best].packet);
  q.erase(q.begin() + ptrdiff_t(best));
  ++delivered;
  return true;
}

// Looks at both directions. The time can lie in the past when a due packet has not been taken yet,
// and *at is written only when the result is true.
bool Link::next_delivery(Instant* at) const {
  bool any = false;
  for (const auto& q : queue_)
    for (const auto& p : q)
      if (!any || p.at < at->micros) {
        *at = Instant::from_micros(p.at);
        any = true;
      }
  return any;
}

// The 1 s start matches the clock of the simulation that polls these stacks. addr is the last
// member set, but still before the body uses it.
LinkStack::LinkStack(Link& link, int side, SipKey key)
    : dev(link.end(side)),
      iface(Config{uint64_t(77 + side), HardwareAddress::ip(), key}, dev, Instant::from_secs(1)),
      addr(wire::ip::Address::v4(10, 0, 0, uint8_t(1 + side))) {
  iface.update_ip_addrs([&](IpAddrs& a) { a.push(wire::ip::Cidr::new_(addr, 24)); });
  h = sockets.add(tcp::Socket(link_ring(65536), link_ring(65536)));
}

}  // namespace ostrel_test
