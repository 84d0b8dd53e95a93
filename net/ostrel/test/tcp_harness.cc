/*
 * Builds TCP segments into IPv4 packets, parses them back, and drives one stack with them through
 * scripted exchanges. TcpHarness::send is the centre: it queues packets on the fake device, polls
 * once at the virtual time and parses what the stack sent, and the other polls and both handshakes
 * go through it. The clock moves only when a test advances it or poll_next does. Either handshake
 * needs the socket not yet opened, and a test must run one before it exchanges data.
 */
#include "tcp_harness.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace ostrel_test {

using namespace ostrel;
namespace ip = ostrel::wire::ip;
namespace ipv4 = ostrel::wire::ipv4;
namespace wtcp = ostrel::wire::tcp;

namespace {
const phy::ChecksumCapabilities kCaps{};
}

std::string describe(const Seg& s) {
  const char* c = "";
  switch (s.ctl) {
    case wtcp::Control::Syn:
      c = " SYN";
      break;
    case wtcp::Control::Fin:
      c = " FIN";
      break;
    case wtcp::Control::Rst:
      c = " RST";
      break;
    case wtcp::Control::Psh:
      c = " PSH";
      break;
    case wtcp::Control::None:
      break;
  }
  char b[256];
  // A segment without an ACK number prints "ack=-". The string made by to_string lives until the
  // end of this statement, so its c_str stays valid for the call.
  std::snprintf(b, sizeof b, "%u->%u%s seq=%u ack=%s win=%u len=%zu", s.sport, s.dport, c, s.seq,
                s.ack ? std::to_string(*s.ack).c_str() : "-", s.win, s.data.size());
  return b;
}

// Options that are unset in the Seg stay out of the Repr. The Repr is complete before its length
// is asked for, because that length sizes the buffer and goes into the IPv4 header.
Bytes packet_of(const Seg& s, ip::Address src, ip::Address dst) {
  wtcp::Repr r;
  r.src_port = s.sport;
  r.dst_port = s.dport;
  r.control = s.ctl;
  r.seq_number = wtcp::SeqNumber::from_u32(s.seq);
  if (s.ack) r.ack_number = wtcp::SeqNumber::from_u32(*s.ack);
  r.window_len = s.win;
  if (s.mss) r.max_seg_size = *s.mss;
  if (s.ws) r.window_scale = *s.ws;
  r.sack_permitted = s.sack_perm;
  // There are three range slots; a fourth and later entry in s.sacks is dropped without notice.
  for (size_t i = 0; i < s.sacks.size() && i < 3; ++i)
    r.sack_ranges[i] = wtcp::SackRange{s.sacks[i].first, s.sacks[i].second};
  r.payload = lib::Bytes(s.data.data(), s.data.size());
  Bytes out(ipv4::HEADER_LEN + r.buffer_len());
  ipv4::Repr hdr{src.as_ipv4(), dst.as_ipv4(), ip::Protocol::Tcp, r.buffer_len(), 64};
  lib::MutBytes all(out.data(), out.size());
  hdr.emit(ipv4::Packet<uint8_t>(all), kCaps);
  // The TCP checksum also covers the IP addresses, so emit needs the same src and dst as the
  // header above.
  r.emit(wtcp::Packet<uint8_t>(all.slice_from(ipv4::HEADER_LEN)), src, dst, kCaps);
  return out;
}

// Each layer is checked before the next one is read, and *out, *src and *dst are written only
// after the last check, so a false return leaves them as they were. src and dst may be null.
bool parse_packet(const Bytes& pkt, Seg* out, ip::Address* src, ip::Address* dst) {
  lib::Bytes b(pkt.data(), pkt.size());
  auto p = ipv4::Packet<const uint8_t>::new_checked(b);
  if (p.is_err()) return false;
  auto hdr = ipv4::Repr::parse(p.unwrap(), kCaps);
  if (hdr.is_err() || hdr.unwrap().next_header != ip::Protocol(ip::Protocol::Tcp)) return false;
  ip::Address s(hdr.unwrap().src_addr), d(hdr.unwrap().dst_addr);
  auto t = wtcp::Packet<const uint8_t>::new_checked(p.unwrap().payload());
  if (t.is_err()) return false;
  auto r = wtcp::Repr::parse(t.unwrap(), s, d, kCaps);
  if (r.is_err()) return false;
  const wtcp::Repr& repr = r.unwrap();
  Seg g;
  g.ctl = repr.control;
  g.seq = repr.seq_number.to_u32();
  if (repr.ack_number) g.ack = repr.ack_number->to_u32();
  g.win = repr.window_len;
  // Copies the payload, so the Seg stays valid after pkt is gone.
  g.data.assign(repr.payload.data(), repr.payload.data() + repr.payload.size());
  if (repr.max_seg_size) g.mss = *repr.max_seg_size;
  if (repr.window_scale) g.ws = *repr.window_scale;
  g.sack_perm = repr.sack_permitted;
  // Empty slots are skipped, so g.sacks holds just the ranges present, in slot order.
  for (const auto& sr : repr.sack_ranges)
    if (sr) g.sacks.emplace_back(sr->left, sr->right);
  g.sport = repr.src_port;
  g.dport = repr.dst_port;
  *out = std::move(g);
  if (src) *src = s;
  if (dst) *dst = d;
  return true;
}

tcp::SocketBuffer ring(size_t n) {
  lib::Vec<uint8_t> v;
  (void)v.try_resize(n, 0);
  return tcp::SocketBuffer(std::move(v));
}

tcp::Socket make_tcp(size_t rx, size_t tx) { return tcp::Socket(ring(rx), ring(tx)); }

// Lays both numbers out lowest byte first, a in bytes 0 to 7 and b in 8 to 15: key_of(1, 2) sets
// byte 0 to 1, byte 8 to 2 and the rest to 0.
SipKey key_of(uint64_t a, uint64_t b) {
  SipKey k;
  for (int i = 0; i < 8; ++i) {
    k.bytes[i] = uint8_t(a >> (8 * i));
    k.bytes[8 + i] = uint8_t(b >> (8 * i));
  }
  return k;
}

// The interface starts at 100 s, the same instant as `now`; change both together, or the first
// poll runs at a different time from the one the stack was built with. dev is declared before
// iface and so exists when iface takes it.
TcpHarness::TcpHarness(size_t rx, size_t tx, SipKey key)
    : iface(Config{0x1234, HardwareAddress::ip(), key}, dev, Instant::from_secs(100)) {
  iface.update_ip_addrs([](IpAddrs& a) { a.push(ip::Cidr::new_(kUs, 24)); });
  h = sockets.add(make_tcp(rx, tx));
}

std::vector<Seg> TcpHarness::send(std::vector<Seg> segs) {
  for (auto& s : segs) dev.rx_queue.push_back(packet_of(s));
  // Drops what earlier polls sent, so the result holds this poll's packets alone.
  dev.sent.clear();
  iface.poll(now, dev, sockets);
  std::vector<Seg> out;
  for (auto& p : dev.sent) {
    Seg g;
    if (!parse_packet(p, &g)) {
      // A packet that does not parse fails the test but is left out of the result, so a caller's
      // count can be lower than what was sent.
      ADD_FAILURE() << "the stack sent a packet that does not parse";
      continue;
    }
    out.push_back(std::move(g));
  }
  return out;
}

// Moves the clock at most limit_ms, which must not be negative. From 100 s with a limit of 1000
// ms, a poll time of 100.2 s gives 100.2 s, while 105 s or no poll time gives 101 s. A poll time
// already reached leaves the clock alone.
std::vector<Seg> TcpHarness::poll_next(int64_t limit_ms) {
  auto at = iface.poll_at(now, sockets);
  Instant limit = now + Duration::from_millis(uint64_t(limit_ms));
  if (!at)
    now = limit;
  else if (*at > now)
    now = *at < limit ? *at : limit;
  return poll();
}

uint32_t TcpHarness::accept(uint32_t peer_isn, std::optional<uint8_t> ws, bool sack, uint16_t win) {
  EXPECT_TRUE(s().listen(ip::ListenEndpoint{lib::None, kUsPort}).is_ok());
  Seg syn;
  syn.ctl = wtcp::Control::Syn;
  syn.seq = peer_isn;
  syn.mss = 1460;
  syn.ws = ws;
  syn.sack_perm = sack;
  syn.win = win;
  auto out = send(syn);
  EXPECT_EQ(out.size(), 1u);
  // Without an answer there is no ISN to give; 0 comes back after the failed expectation, and
  // out[0] is not touched.
  if (out.empty()) return 0;
  EXPECT_EQ(out[0].ctl, wtcp::Control::Syn);
  // A SYN takes up one sequence number, so a peer ISN of 1000 is acknowledged with 1001.
  EXPECT_EQ(out[0].ack, peer_isn + 1);
  uint32_t isn = out[0].seq;
  Seg ack;
  ack.seq = peer_isn + 1;
  ack.ack = isn + 1;
  ack.win = win;
  // The ACK that completes the handshake must draw no reply.
  EXPECT_TRUE(send(ack).empty());
  EXPECT_EQ(s().state(), tcp::State::Established);
  return isn;
}

uint32_t TcpHarness::connect(uint32_t peer_isn, std::optional<uint8_t> ws, bool sack,
                             uint16_t win) {
  // The local port is fixed to kUsPort, so segments with Seg's default ports belong to this
  // connection just as they do after accept.
  EXPECT_TRUE(s().connect(iface.inner(), ip::Endpoint{kPeer, kPeerPort},
                          ip::ListenEndpoint{lib::None, kUsPort})
                  .is_ok());
  // connect only prepares the socket; this poll brings out the SYN.
  auto out = poll();
  EXPECT_EQ(out.size(), 1u);
  if (out.empty()) return 0;
  EXPECT_EQ(out[0].ctl, wtcp::Control::Syn);
  uint32_t isn = out[0].seq;
  Seg synack;
  synack.ctl = wtcp::Control::Syn;
  synack.seq = peer_isn;
  synack.ack = isn + 1;
  synack.mss = 1460;
  synack.ws = ws;
  synack.sack_perm = sack;
  synack.win = win;
  out = send(synack);
  EXPECT_EQ(out.size(), 1u);
  if (!out.empty()) {
    // The final ACK counts both SYNs: with a peer ISN of 5000 it acknowledges 5001, and its own
    // sequence number is one past our ISN.
    EXPECT_EQ(out[0].ack, peer_isn + 1);
    EXPECT_EQ(out[0].seq, isn + 1);
  }
  EXPECT_EQ(s().state(), tcp::State::Established);
  return isn;
}

}  // namespace ostrel_test
