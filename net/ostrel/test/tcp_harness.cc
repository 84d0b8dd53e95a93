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
  std::snprintf(b, sizeof b, "%u->%u%s seq=%u ack=%s win=%u len=%zu", s.sport, s.dport, c, s.seq,
                s.ack ? std::to_string(*s.ack).c_str() : "-", s.win, s.data.size());
  return b;
}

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
  for (size_t i = 0; i < s.sacks.size() && i < 3; ++i)
    r.sack_ranges[i] = wtcp::SackRange{s.sacks[i].first, s.sacks[i].second};
  r.payload = lib::Bytes(s.data.data(), s.data.size());
  Bytes out(ipv4::HEADER_LEN + r.buffer_len());
  ipv4::Repr hdr{src.as_ipv4(), dst.as_ipv4(), ip::Protocol::Tcp, r.buffer_len(), 64};
  lib::MutBytes all(out.data(), out.size());
  hdr.emit(ipv4::Packet<uint8_t>(all), kCaps);
  r.emit(wtcp::Packet<uint8_t>(all.slice_from(ipv4::HEADER_LEN)), src, dst, kCaps);
  return out;
}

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
  g.data.assign(repr.payload.data(), repr.payload.data() + repr.payload.size());
  if (repr.max_seg_size) g.mss = *repr.max_seg_size;
  if (repr.window_scale) g.ws = *repr.window_scale;
  g.sack_perm = repr.sack_permitted;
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

SipKey key_of(uint64_t a, uint64_t b) {
  SipKey k;
  for (int i = 0; i < 8; ++i) {
    k.bytes[i] = uint8_t(a >> (8 * i));
    k.bytes[8 + i] = uint8_t(b >> (8 * i));
  }
  return k;
}

TcpHarness::TcpHarness(size_t rx, size_t tx, SipKey key)
    : iface(Config{0x1234, HardwareAddress::ip(), key}, dev, Instant::from_secs(100)) {
  iface.update_ip_addrs([](IpAddrs& a) { a.push(ip::Cidr::new_(kUs, 24)); });
  h = sockets.add(make_tcp(rx, tx));
}

std::vector<Seg> TcpHarness::send(std::vector<Seg> segs) {
  for (auto& s : segs) dev.rx_queue.push_back(packet_of(s));
  dev.sent.clear();
  iface.poll(now, dev, sockets);
  std::vector<Seg> out;
  for (auto& p : dev.sent) {
    Seg g;
    if (!parse_packet(p, &g)) {
      ADD_FAILURE() << "the stack sent a packet that does not parse";
      continue;
    }
    out.push_back(std::move(g));
  }
  return out;
}

std::vector<Seg> TcpHarness::poll_next(int64_t limit_ms) {
  auto at = iface.poll_at(now, sockets);
  Instant limit = now + Duration::from_millis(uint64_t(limit_ms));
  if (!at)
    now = limit;
  else if (*at > now)
    now = *at < limit ? *at : limit;
  return poll();
}

uint32_t TcpHarness::accept(uint32_t peer_isn, std::optional<uint8_t> ws, bool sack,
                            uint16_t win) {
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
  if (out.empty()) return 0;
  EXPECT_EQ(out[0].ctl, wtcp::Control::Syn);
  EXPECT_EQ(out[0].ack, peer_isn + 1);
  uint32_t isn = out[0].seq;
  Seg ack;
  ack.seq = peer_isn + 1;
  ack.ack = isn + 1;
  ack.win = win;
  EXPECT_TRUE(send(ack).empty());
  EXPECT_EQ(s().state(), tcp::State::Established);
  return isn;
}

uint32_t TcpHarness::connect(uint32_t peer_isn, std::optional<uint8_t> ws, bool sack,
                             uint16_t win) {
  EXPECT_TRUE(s().connect(iface.inner(), ip::Endpoint{kPeer, kPeerPort},
                          ip::ListenEndpoint{lib::None, kUsPort})
                  .is_ok());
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
    EXPECT_EQ(out[0].ack, peer_isn + 1);
    EXPECT_EQ(out[0].seq, isn + 1);
  }
  EXPECT_EQ(s().state(), tcp::State::Established);
  return isn;
}

// ---- SHA-256 ----

namespace {
constexpr uint32_t K[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};
constexpr uint32_t ror(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }
}  // namespace

Sha256::Sha256()
    : h_{0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab,
         0x5be0cd19} {}

void Sha256::block(const uint8_t* p) {
  uint32_t w[64];
  for (int i = 0; i < 16; ++i)
    w[i] = uint32_t(p[4 * i]) << 24 | uint32_t(p[4 * i + 1]) << 16 | uint32_t(p[4 * i + 2]) << 8 |
           p[4 * i + 3];
  for (int i = 16; i < 64; ++i) {
    uint32_t s0 = ror(w[i - 15], 7) ^ ror(w[i - 15], 18) ^ (w[i - 15] >> 3);
    uint32_t s1 = ror(w[i - 2], 17) ^ ror(w[i - 2], 19) ^ (w[i - 2] >> 10);
    w[i] = w[i - 16] + s0 + w[i - 7] + s1;
  }
  uint32_t a = h_[0], b = h_[1], c = h_[2], d = h_[3], e = h_[4], f = h_[5], g = h_[6], h = h_[7];
  for (int i = 0; i < 64; ++i) {
    uint32_t t1 = h + (ror(e, 6) ^ ror(e, 11) ^ ror(e, 25)) + ((e & f) ^ (~e & g)) + K[i] + w[i];
    uint32_t t2 = (ror(a, 2) ^ ror(a, 13) ^ ror(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
    h = g;
    g = f;
    f = e;
    e = d + t1;
    d = c;
    c = b;
    b = a;
    a = t1 + t2;
  }
  h_[0] += a;
  h_[1] += b;
  h_[2] += c;
  h_[3] += d;
  h_[4] += e;
  h_[5] += f;
  h_[6] += g;
  h_[7] += h;
}

void Sha256::update(const uint8_t* p, size_t n) {
  total_ += n;
  while (n > 0) {
    size_t k = 64 - used_ < n ? 64 - used_ : n;
    for (size_t i = 0; i < k; ++i) buf_[used_ + i] = p[i];
    used_ += k;
    p += k;
    n -= k;
    if (used_ == 64) {
      block(buf_);
      used_ = 0;
    }
  }
}

std::string Sha256::hex() {
  uint64_t bits = total_ * 8;
  uint8_t pad = 0x80;
  update(&pad, 1);
  uint8_t zero = 0;
  while (used_ != 56) update(&zero, 1);
  uint8_t len[8];
  for (int i = 0; i < 8; ++i) len[i] = uint8_t(bits >> (56 - 8 * i));
  update(len, 8);
  std::string s;
  char b[9];
  for (uint32_t v : h_) {
    std::snprintf(b, sizeof b, "%08x", v);
    s += b;
  }
  return s;
}

}  // namespace ostrel_test
