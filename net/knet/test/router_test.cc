#include "knet/router.h"

#include <gtest/gtest.h>

#include <deque>
#include <optional>

#include "../../ostrel/test/host_hooks.h"
#include "fake_card.h"
#include "klogger/klogger.h"
#include "util.h"

using namespace knet;
using namespace knet_test;

namespace {

using V6 = ostrel::wire::ipv6::Address;
using ostrel::wire::ip::Cidr;

struct Sent {
  IpAddress hop;
  Frame packet;
};

class RecordingDevice final : public NetDevice {
 public:
  RecordingDevice(const char* name, bool loop, std::vector<Sent>& log)
      : name_(name), loop_(loop), log_(log) {}
  lib::StrView name() const override { return name_; }
  bool poll_rx(RxPacketBuffer&, Instant) override { return false; }
  bool send_ip_packet(const IpAddress& hop, lib::Bytes p, Instant) override {
    log_.push_back({hop, Frame(p.data(), p.data() + p.size())});
    return loop_;
  }
  bool register_rx_waker(const ktask::Waker&) override { return true; }
  bool is_loopback() const override { return loop_; }
  size_t mtu() const override { return loop_ ? 65536 : 1500; }
  size_t tx_room() override { return room; }
  size_t tso_max() const override { return tso; }
  size_t tso_room() override { return big_room; }
  size_t room = SIZE_MAX;
  size_t tso = 0;
  size_t big_room = SIZE_MAX;

 private:
  const char* name_;
  bool loop_;
  std::vector<Sent>& log_;
};

// Hands its packets over in place, one loan at a time; counts the loans ended.
class LendingDevice final : public NetDevice {
 public:
  lib::StrView name() const override { return "eth0"; }
  bool lends_rx() const override { return true; }
  lib::Option<RxLoan> lend_rx(Instant) override {
    if (out || pending.empty()) {
      EXPECT_FALSE(out) << "a second loan";
      return lib::None;
    }
    lent = std::move(pending.front());
    pending.pop_front();
    out = true;
    return RxLoan{lib::MutBytes(lent.data(), lent.size()), true};
  }
  void end_rx_loan() override {
    EXPECT_TRUE(out);
    out = false;
    ++ended;
  }
  bool send_ip_packet(const IpAddress&, lib::Bytes, Instant) override { return false; }
  bool register_rx_waker(const ktask::Waker&) override { return true; }
  size_t mtu() const override { return 1500; }
  std::deque<Frame> pending;
  Frame lent;
  bool out = false;
  size_t ended = 0;
};

Rule lo_rule() {
  return Rule{Cidr::new_(IpAddress(v4(127, 0, 0, 1)), 8), lib::None, 0,
              IpAddress(v4(127, 0, 0, 1))};
}
Rule eth_rule() {
  return Rule{Cidr::new_(IpAddress(v4(0, 0, 0, 0)), 0), IpAddress(v4(10, 0, 2, 2)), 1,
              IpAddress(v4(10, 0, 2, 15))};
}

struct RouterTest : ::testing::Test {
  std::vector<Sent> lo_sent, eth_sent;
  Router r;
  RouterTest() {
    klogger::MAX_LEVEL.store(uint8_t(klogger::Level::Debug));
    r.add_device(lib::Box<NetDevice>(lib::Box<RecordingDevice>::make("lo", true, lo_sent)));
    r.add_device(lib::Box<NetDevice>(lib::Box<RecordingDevice>::make("eth0", false, eth_sent)));
    r.add_rule(lo_rule());
    r.add_rule(eth_rule());
    ostrel_test::take_log();
  }
  // Queues a packet as the stack would, through a transmit token.
  void emit(const Frame& p) {
    auto* tx = r.transmit(Instant{});
    ASSERT_NE(tx, nullptr);
    tx->consume(p.size(), [&](lib::MutBytes b) {
      for (size_t i = 0; i < p.size(); ++i) b[i] = p[i];
      return 0;
    });
  }
};

TEST(Router, RulesAreOrderedLongestPrefixFirstWhateverTheOrderAdded) {
  for (bool lo_first : {true, false}) {
    Router r;
    if (lo_first) r.add_rule(lo_rule());
    r.add_rule(eth_rule());
    if (!lo_first) r.add_rule(lo_rule());
    ASSERT_EQ(r.table().rules.len(), 2u);
    EXPECT_EQ(r.table().rules[0].filter.prefix_len(), 8);
    EXPECT_EQ(r.lookup(IpAddress(v4(127, 0, 0, 5)))->dev, 0u);
    EXPECT_EQ(r.lookup(IpAddress(v4(10, 0, 2, 2)))->dev, 1u);
    EXPECT_EQ(r.lookup(IpAddress(V6::loopback())), nullptr);
  }
  // An equal prefix goes ahead of the existing rule.
  Router r;
  r.add_rule(Rule{Cidr::new_(IpAddress(v4(10, 0, 0, 0)), 16), lib::None, 1, IpAddress()});
  r.add_rule(Rule{Cidr::new_(IpAddress(v4(10, 1, 0, 0)), 16), lib::None, 2, IpAddress()});
  EXPECT_EQ(r.table().rules[0].dev, 2u);
}

TEST_F(RouterTest, DispatchRoutesByTable) {
  V6 all_nodes = V6::link_local_all_nodes();
  Frame v6(48, 0);
  v6[0] = 0x60;
  v6[5] = 8;
  for (int i = 0; i < 16; ++i) v6[24 + i] = all_nodes.bytes[i];
  Frame v6_unicast = v6;
  v6_unicast[24] = 0x20;

  struct Case {
    const char* what;
    Frame packet;
    size_t to_lo, to_eth;
    lib::Option<IpAddress> eth_hop;
    const char* log;
    bool again;
  } cases[] = {
      {"loopback", ipv4_packet(v4(127, 0, 0, 1), v4(127, 0, 0, 5)), 1, 0, lib::None, nullptr, true},
      {"via gateway", ipv4_packet(v4(10, 0, 2, 15), v4(8, 8, 8, 8)), 0, 1,
       IpAddress(v4(10, 0, 2, 2)), nullptr, false},
      {"broadcast", ipv4_packet(v4(10, 0, 2, 15), v4(255, 255, 255, 255)), 1, 1,
       IpAddress(v4(255, 255, 255, 255)), nullptr, true},
      {"ff02::1", v6, 1, 1, IpAddress(all_nodes), nullptr, true},
      {"no route", v6_unicast, 0, 0, lib::None, " No route found for destination: 2002::1", false},
      {"foreign source kept", ipv4_packet(v4(10, 9, 9, 9), v4(8, 8, 8, 8)), 0, 1,
       IpAddress(v4(10, 0, 2, 2)), nullptr, false},
      {"127/8 through eth0", ipv4_packet(v4(127, 0, 0, 1), v4(8, 8, 8, 8)), 0, 0, lib::None,
       "loopback source 127.0.0.1 leaving eth0", false},
  };
  for (auto& c : cases) {
    lo_sent.clear();
    eth_sent.clear();
    emit(c.packet);
    EXPECT_EQ(r.dispatch(Instant{}), c.again) << c.what;
    EXPECT_EQ(lo_sent.size(), c.to_lo) << c.what;
    ASSERT_EQ(eth_sent.size(), c.to_eth) << c.what;
    if (c.to_eth) {
      EXPECT_TRUE(eth_sent[0].hop == *c.eth_hop) << c.what;
      EXPECT_EQ(eth_sent[0].packet, c.packet) << c.what;
    }
    const std::string log = ostrel_test::take_log();
    if (c.log) EXPECT_NE(log.find(c.log), std::string::npos) << c.what << ": " << log;
    EXPECT_EQ(r.tx_len(), 0u);
  }
}

TEST_F(RouterTest, RuleWithoutDeviceDrops) {
  r.add_rule(Rule{Cidr::new_(IpAddress(v4(192, 168, 0, 0)), 16), lib::None, 7,
                  IpAddress(v4(192, 168, 0, 1))});
  emit(ipv4_packet(v4(192, 168, 0, 1), v4(192, 168, 3, 3)));
  EXPECT_FALSE(r.dispatch(Instant{}));
  EXPECT_TRUE(lo_sent.empty() && eth_sent.empty());
}

TEST_F(RouterTest, TokensAreOfferedOnlyWithRoomAndOversizedPacketsAreRefused) {
  for (int i = 0; i < 64; ++i) emit(ipv4_packet(v4(127, 0, 0, 1), v4(127, 0, 0, 1), 100));
  EXPECT_EQ(r.transmit(Instant{}), nullptr);
  r.dispatch(Instant{});
  auto* tx = r.transmit(Instant{});
  ASSERT_NE(tx, nullptr);
  tx->consume(Router::BYTES + 1, [](lib::MutBytes b) {
    b[0] = 0x45;
    return 0;
  });
  EXPECT_EQ(r.tx_len(), 0u);
  EXPECT_FALSE(r.dispatch(Instant{}));
}

uint16_t be16_at(const Frame& f, size_t i) { return uint16_t(f[i] << 8 | f[i + 1]); }
bool header_sums_to_zero(const Frame& f) {
  uint32_t sum = 0;
  for (size_t i = 0; i < size_t(f[0] & 0xF) * 4; i += 2) sum += be16_at(f, i);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return sum == 0xFFFF;
}

TEST_F(RouterTest, PacketsAboveTheDeviceMtuLeaveInFragmentsAndComeBackWhole) {
  EXPECT_EQ(r.ip_mtu_to(IpAddress(v4(127, 0, 0, 1))), 65535u);
  EXPECT_EQ(r.ip_mtu_to(IpAddress(v4(10, 0, 2, 2))), 1500u);
  Frame big = ipv4_packet(v4(10, 0, 2, 15), v4(10, 0, 2, 2), 4000, 9);
  big[6] = 0x40;  // don't-fragment, as the stack sets it on everything
  emit(big);
  r.dispatch(Instant{});
  ASSERT_EQ(eth_sent.size(), 3u);  // 1480 + 1480 + 1040 payload bytes
  size_t off = 0;
  for (size_t i = 0; i < 3; ++i) {
    const Frame& f = eth_sent[i].packet;
    EXPECT_LE(f.size(), 1500u);
    EXPECT_TRUE(header_sums_to_zero(f)) << i;
    const uint16_t ff = be16_at(f, 6);
    EXPECT_EQ(ff & 0x1FFF, off / 8) << i;
    EXPECT_EQ((ff & 0x2000) != 0, i < 2) << i;  // more fragments
    EXPECT_EQ(ff & 0x4000, 0);
    EXPECT_EQ(be16_at(f, 4), be16_at(eth_sent[0].packet, 4));  // one identification
    off += f.size() - 20;
  }
  EXPECT_EQ(off, 4000u);
  // Reassembly in any order, a duplicate included; the datagram is whole once.
  Reassembler ra;
  EXPECT_FALSE(Reassembler::is_fragment(view(big)));
  for (size_t i : {2u, 0u, 2u}) {
    EXPECT_TRUE(Reassembler::is_fragment(view(eth_sent[i].packet)));
    EXPECT_TRUE(ra.add(view(eth_sent[i].packet), Instant{}).is_none());
  }
  auto whole = ra.add(view(eth_sent[1].packet), Instant{});
  ASSERT_TRUE(whole.is_some());
  Frame got(whole->data(), whole->data() + whole->size());
  ASSERT_EQ(got.size(), big.size());
  EXPECT_TRUE(header_sums_to_zero(got));
  EXPECT_EQ(be16_at(got, 6), 0);
  EXPECT_TRUE(std::equal(got.begin() + 20, got.end(), big.begin() + 20));
  ra.release();
  // A corrupt header, a middle fragment that is no multiple of 8, and one past 65535 bytes
  // are dropped; an incomplete datagram is given up after 30 s.
  Frame bad = eth_sent[0].packet;
  bad[10] ^= 1;
  EXPECT_TRUE(ra.add(view(bad), Instant{}).is_none());
  Frame odd = eth_sent[0].packet;
  odd.pop_back();
  odd[2] = uint8_t(odd.size() >> 8), odd[3] = uint8_t(odd.size());
  odd[10] = odd[11] = 0;
  EXPECT_TRUE(ra.add(view(odd), Instant{}).is_none());
  EXPECT_TRUE(ra.add(view(eth_sent[0].packet), Instant{}).is_none());
  EXPECT_TRUE(ra.add(view(eth_sent[1].packet), secs(31)).is_none());
  EXPECT_TRUE(ra.add(view(eth_sent[2].packet), secs(31)).is_none());  // the first was dropped
  // A TCP segment with don't-fragment is never cut.
  eth_sent.clear();
  Frame seg = ipv4_packet(v4(10, 0, 2, 15), v4(10, 0, 2, 2), 2000, 0, 6);
  seg[6] = 0x40;
  emit(seg);
  r.dispatch(Instant{});
  EXPECT_TRUE(eth_sent.empty());
  EXPECT_NE(ostrel_test::take_log().find("above eth0's MTU"), std::string::npos);
}

TEST_F(RouterTest, ADeviceWithoutRoomKeepsThePacketsInTheRing) {
  auto& eth = static_cast<RecordingDevice&>(r.device(1));
  eth.room = 0;
  emit(ipv4_packet(v4(10, 0, 2, 15), v4(10, 0, 2, 2), 100));
  emit(ipv4_packet(v4(127, 0, 0, 1), v4(127, 0, 0, 1), 100));
  r.dispatch(Instant{});
  EXPECT_TRUE(r.tx_blocked());
  EXPECT_EQ(r.tx_len(), 2u);  // the loopback packet waits behind it
  EXPECT_TRUE(eth_sent.empty() && lo_sent.empty());
  // A datagram of three fragments needs room for three.
  eth.room = 2;
  emit(ipv4_packet(v4(10, 0, 2, 15), v4(10, 0, 2, 2), 4000));
  r.dispatch(Instant{});
  EXPECT_EQ(eth_sent.size(), 1u);
  EXPECT_EQ(lo_sent.size(), 1u);
  EXPECT_TRUE(r.tx_blocked());
  eth.room = 3;
  r.dispatch(Instant{});
  EXPECT_FALSE(r.tx_blocked());
  EXPECT_EQ(eth_sent.size(), 4u);
  EXPECT_EQ(r.tx_len(), 0u);
}

TEST_F(RouterTest, TcpAboveTheMtuLeavesWholeWhereTheDeviceSegmentsIt) {
  auto& eth = static_cast<RecordingDevice&>(r.device(1));
  const IpAddress gw(v4(10, 0, 2, 2));
  EXPECT_EQ(r.tcp_packet_max_to(gw), 1500u);
  eth.tso = 65521;
  EXPECT_EQ(r.tcp_packet_max_to(gw), 65521u);
  EXPECT_EQ(r.tcp_packet_max_to(IpAddress(v4(127, 0, 0, 1))), 65535u);
  EXPECT_EQ(r.ip_mtu_to(gw), 1500u);
  Frame seg = ipv4_packet(v4(10, 0, 2, 15), v4(10, 0, 2, 2), 30000, 0, 6);
  seg[6] = 0x40;
  Frame udp = ipv4_packet(v4(10, 0, 2, 15), v4(10, 0, 2, 2), 4000);
  // Without a free large buffer the segment waits in the ring, and what follows it.
  eth.big_room = 0;
  emit(seg);
  emit(udp);
  r.dispatch(Instant{});
  EXPECT_TRUE(r.tx_blocked());
  EXPECT_TRUE(eth_sent.empty());
  eth.big_room = 1;
  r.dispatch(Instant{});
  EXPECT_FALSE(r.tx_blocked());
  // The TCP segment whole, the UDP datagram still in fragments.
  ASSERT_EQ(eth_sent.size(), 4u);
  EXPECT_EQ(eth_sent[0].packet, seg);
  EXPECT_EQ(be16_at(eth_sent[1].packet, 6) & 0x2000, 0x2000);
  // Beyond the device's limit a TCP segment is not cut either: dropped.
  eth_sent.clear();
  Frame over = ipv4_packet(v4(10, 0, 2, 15), v4(10, 0, 2, 2), 65521 - 20 + 1, 0, 6);
  over[6] = 0x40;
  emit(over);
  r.dispatch(Instant{});
  EXPECT_TRUE(eth_sent.empty());
}

// A TCP/IPv4 packet for a card that segments it is written straight into the card's frame
// when nothing waits in the ring ahead of it: it leaves at the token's commit, with the
// Ethernet header and the offload the ring's way would have given it. Anything else, or with
// packets ahead or no large buffer, takes the ring, in order.
TEST(Router, TcpForASegmentingCardIsWrittenInPlace) {
  klogger::MAX_LEVEL.store(uint8_t(klogger::Level::Debug));
  CardState card;
  card.tso_max = 65535 - 12;
  Router r;
  r.add_device(lib::Box<NetDevice>(lib::Box<LoopbackDevice>::make()));
  r.add_device(lib::Box<NetDevice>(lib::Box<EthernetDevice>::make(
      lib::String::from("eth0"), lib::Box<NetCard>(lib::Box<FakeCard>::make(card, kOurMac)),
      Ipv4Cidr::new_(v4(10, 0, 2, 15), 24))));
  r.add_rule(lo_rule());
  r.add_rule(eth_rule());
  const Ipv4Address us = v4(10, 0, 2, 15), far = v4(8, 8, 8, 8);
  using ostrel::wire::ip::Protocol;
  // The checksum is left to the card exactly when the packet is written in place.
  auto emit_for = [&](Ipv4Address src, Protocol proto, const Frame& p) {
    auto* tx = r.transmit(Instant{});
    ASSERT_NE(tx, nullptr);
    auto ip =
        ostrel::wire::ip::Repr::new_(IpAddress(src), IpAddress(far), proto, p.size() - 20, 64);
    const size_t queued = r.tx_len(), sent = card.sent.size();
    bool offloaded = false;
    tx->consume_for(ip, p.size(), [&](lib::MutBytes b) {
      for (size_t i = 0; i < p.size(); ++i) b[i] = p[i];
      offloaded = tx->transport_checksum_offloaded();
      return 0;
    });
    EXPECT_EQ(offloaded, r.tx_len() == queued && card.sent.size() == sent + 1);
  };
  Frame seg = ipv4_packet(us, far, 20 + 20000, 0, 6);
  seg[20 + 12] = 5 << 4;
  // The gateway unresolved: the ring (its ARP request goes out at dispatch).
  emit_for(us, Protocol::Tcp, seg);
  EXPECT_EQ(r.tx_len(), 1u);
  r.dispatch(Instant{});
  EXPECT_EQ(r.tx_len(), 0u);
  card.rx.push_back(arp_frame(2, kGwMac, v4(10, 0, 2, 2), kOurMac, us, kOurMac));
  EXPECT_TRUE(r.device(1).lend_rx(Instant{}).is_none());  // the reply, taken in
  ASSERT_EQ(card.sent.size(), 2u);                        // the request, the packet queued
  card.sent.clear();
  card.offloads.clear();
  // Resolved, nothing ahead: sent at commit, the ring untouched.
  emit_for(us, Protocol::Tcp, seg);
  EXPECT_EQ(r.tx_len(), 0u);
  ASSERT_EQ(card.sent.size(), 1u);
  ASSERT_TRUE(card.offloads[0].is_some());
  EXPECT_EQ(card.offloads[0]->hdr_len, 14 + 20 + 20);
  EXPECT_EQ(card.offloads[0]->gso_size, 1500 - 40);
  const Frame& f = card.sent[0];
  ASSERT_EQ(f.size(), 14 + seg.size());
  EXPECT_EQ(Frame(f.begin(), f.begin() + 14), ethernet(kGwMac, kOurMac, 0x0800, {}));
  EXPECT_TRUE(std::equal(f.begin() + 14 + 20 + 18, f.end(), seg.begin() + 20 + 18));
  // Behind a packet in the ring, a UDP datagram, a loopback source, no large buffer free:
  // the ring, and the card sees them at dispatch in the order made.
  card.sent.clear();
  emit_for(us, Protocol::Udp, ipv4_packet(us, far, 100, 1));
  emit_for(us, Protocol::Tcp, seg);
  EXPECT_EQ(r.tx_len(), 2u);
  EXPECT_TRUE(card.sent.empty());
  r.dispatch(Instant{});
  ASSERT_EQ(card.sent.size(), 2u);
  EXPECT_EQ(card.sent[0].size(), 14u + 120);
  EXPECT_EQ(card.sent[1].size(), 14 + seg.size());
  Frame big_udp = ipv4_packet(us, far, 3000, 2);
  emit_for(us, Protocol::Udp, big_udp);
  EXPECT_EQ(r.tx_len(), 1u);
  r.dispatch(Instant{});
  Frame from_lo = ipv4_packet(v4(127, 0, 0, 1), far, 20 + 20000, 0, 6);
  emit_for(v4(127, 0, 0, 1), Protocol::Tcp, from_lo);
  EXPECT_EQ(r.tx_len(), 1u);
  r.dispatch(Instant{});
  card.tso_room = 0;
  emit_for(us, Protocol::Tcp, seg);
  EXPECT_EQ(r.tx_len(), 1u);
  card.tso_room = 4;
  card.sent.clear();
  r.dispatch(Instant{});
  EXPECT_EQ(card.sent.size(), 1u);
  EXPECT_EQ(card.dropped_tx, 0u);
}

TEST(Router, LentPacketsComeAfterTheRingWithinAPassBudget) {
  Router r;
  r.add_device(lib::Box<NetDevice>(lib::Box<LoopbackDevice>::make()));
  r.add_device(lib::Box<NetDevice>(lib::Box<LendingDevice>::make()));
  auto& eth = static_cast<LendingDevice&>(r.device(1));
  const Ipv4Address lo = v4(127, 0, 0, 1), gw = v4(10, 0, 2, 2), us = v4(10, 0, 2, 15);
  // What the stack's pass takes: the packet, whether its checksum is vouched for.
  auto take = [&]() -> std::optional<std::pair<Frame, bool>> {
    ostrel::phy::RxToken* rx = nullptr;
    ostrel::phy::TxToken* tx = nullptr;
    if (!r.receive(Instant{}, &rx, &tx)) return std::nullopt;
    const lib::MutBytes b = rx->buffer();
    std::pair<Frame, bool> got{Frame(b.data(), b.data() + b.size()), rx->checksum_valid()};
    rx->release();
    return got;
  };
  const Frame from_lo = ipv4_packet(lo, lo, 100, 0xAA);
  r.device(0).send_ip_packet(IpAddress(lo), view(from_lo), Instant{});
  ASSERT_TRUE(r.poll_device_rx(0, Instant{}));
  const size_t n = Router::LEND_BUDGET + 2;
  for (size_t i = 0; i < n; ++i) eth.pending.push_back(ipv4_packet(gw, us, 100, uint8_t(i)));
  EXPECT_FALSE(r.poll_device_rx(1, Instant{}));  // a lender never fills the ring
  r.begin_pass();
  auto got = take();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->first, from_lo);
  EXPECT_EQ(eth.ended, 0u);
  // Then the lent packets in order, each loan ended with its token, up to the budget.
  for (size_t i = 0; i < n; ++i) {
    if (i == Router::LEND_BUDGET) {
      EXPECT_FALSE(take().has_value());
      EXPECT_TRUE(r.lend_cut_short());
      r.begin_pass();
    }
    got = take();
    ASSERT_TRUE(got.has_value()) << i;
    EXPECT_EQ(got->first, ipv4_packet(gw, us, 100, uint8_t(i)));
    EXPECT_TRUE(got->second);
    EXPECT_EQ(eth.ended, i + 1);
  }
  EXPECT_FALSE(take().has_value());
  EXPECT_FALSE(r.lend_cut_short());
  EXPECT_EQ(r.rx_len(), 0u);
  // Fragments are lent too: each goes back at once, the datagram comes whole and unvouched.
  const Frame big = ipv4_packet(gw, us, 4000, 9);
  lib::Vec<uint8_t> scratch;
  auto lend = [&](lib::Bytes f) { eth.pending.push_back(Frame(f.data(), f.data() + f.size())); };
  ASSERT_TRUE(fragment_ipv4(view(big), 1500, 7, scratch, lend));
  ASSERT_EQ(eth.pending.size(), 3u);
  r.begin_pass();
  got = take();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->first.size(), big.size());
  EXPECT_TRUE(std::equal(got->first.begin() + 20, got->first.end(), big.begin() + 20));
  EXPECT_FALSE(got->second);
  EXPECT_EQ(eth.ended, n + 3);
  EXPECT_FALSE(take().has_value());
}

TEST(Preprocess, OnlyWellFormedSynsAreReported) {
  auto syn = [](uint8_t flags, size_t tcp_len) {
    Frame p = ipv4_packet(v4(10, 0, 2, 2), v4(10, 0, 2, 15), tcp_len, 0, 6);
    if (tcp_len >= 14) {
      p[20] = 0x30, p[21] = 0x39, p[22] = 0, p[23] = 80;
      p[33] = flags;
    }
    return p;
  };
  auto ok = parse_syn(view(syn(0x02, 20)));
  ASSERT_TRUE(ok.is_some());
  EXPECT_EQ(ok->src_port, 12345);
  EXPECT_EQ(ok->dst_port, 80);
  EXPECT_TRUE(ok->dst == IpAddress(v4(10, 0, 2, 15)));
  Frame too_long = syn(0x02, 20);
  too_long[3] = 200;  // total length past the packet
  Frame udp = syn(0x02, 20);
  udp[9] = 17;
  for (const Frame& p : {syn(0x12, 20), syn(0x02, 10), too_long, udp, Frame{}, Frame(30, 0x50)})
    EXPECT_TRUE(parse_syn(view(p)).is_none());
}

}  // namespace
