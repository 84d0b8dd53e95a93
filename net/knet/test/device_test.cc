#include "knet/device.h"

#include <gtest/gtest.h>

#include <functional>

#include "../../ostrel/test/host_hooks.h"
#include "klogger/klogger.h"
#include "util.h"

using namespace knet;
using namespace knet_test;

namespace {

const Ipv4Address kUs = v4(10, 0, 2, 15);
const Ipv4Address kGw = v4(10, 0, 2, 2);

struct Eth : ::testing::Test {
  CardState card;
  lib::Option<EthernetDevice> dev;
  Eth() { make(Ipv4Cidr::new_(kUs, 24)); }
  void make(Ipv4Cidr cidr) {
    klogger::MAX_LEVEL.store(uint8_t(klogger::Level::Debug));
    dev = lib::None;
    dev.emplace(lib::String::from("eth0"),
                lib::Box<NetCard>(lib::Box<FakeCard>::make(card, kOurMac)), cidr);
    ostrel_test::take_log();
  }
  bool send(Ipv4Address hop, const Frame& p, Instant now) {
    return dev->send_ip_packet(IpAddress(hop), view(p), now);
  }
  // Feeds frames and polls until the card is empty; returns the IP packets received.
  std::vector<Frame> feed(std::vector<Frame> frames, Instant now) {
    for (auto& f : frames) card.rx.push_back(std::move(f));
    std::vector<Frame> got;
    while (auto loan = dev->lend_rx(now)) {
      got.emplace_back(loan->packet.data(), loan->packet.data() + loan->packet.size());
      dev->end_rx_loan();
    }
    return got;
  }
  Frame request_for(Ipv4Address target) {
    return arp_frame(1, kOurMac, kUs, MacAddr::broadcast(), target, MacAddr::broadcast());
  }
  Frame reply_from(Ipv4Address ip, MacAddr mac) {
    return arp_frame(2, mac, ip, kOurMac, kUs, kOurMac);
  }
};

TEST(Loopback, PacketsComeBackInOrderAndThe65thIsDropped) {
  klogger::MAX_LEVEL.store(uint8_t(klogger::Level::Debug));
  LoopbackDevice lo;
  RxPacketBuffer rx = make_packet_buffer<RxMeta>(128, 96000);
  for (int i = 0; i < 64; ++i)
    EXPECT_TRUE(lo.send_ip_packet(
        IpAddress(v4(127, 0, 0, 1)),
        view(ipv4_packet(v4(127, 0, 0, 1), v4(127, 0, 0, 1), 100, uint8_t(i))), Instant{}));
  ostrel_test::take_log();
  EXPECT_FALSE(lo.send_ip_packet(IpAddress(v4(127, 0, 0, 9)),
                                 view(ipv4_packet(v4(127, 0, 0, 1), v4(127, 0, 0, 9))), Instant{}));
  EXPECT_NE(ostrel_test::take_log().find("Loopback device buffer is full, dropping packet to "
                                         "127.0.0.9"),
            std::string::npos);
  for (int i = 0; i < 64; ++i) {
    ASSERT_TRUE(lo.poll_rx(rx, Instant{}));
    auto p = rx.dequeue().unwrap().second;
    EXPECT_EQ(p.size(), 120u);
    EXPECT_EQ(p[20], uint8_t(i));
  }
  EXPECT_FALSE(lo.poll_rx(rx, Instant{}));
  // A full receive ring leaves the packet queued; it comes once there is room.
  RxPacketBuffer small = make_packet_buffer<RxMeta>(1, 96000);
  ASSERT_TRUE(lo.send_ip_packet(IpAddress(v4(127, 0, 0, 1)),
                                view(ipv4_packet(v4(127, 0, 0, 1), v4(127, 0, 0, 1), 100, 1)),
                                Instant{}));
  ASSERT_TRUE(lo.send_ip_packet(IpAddress(v4(127, 0, 0, 1)),
                                view(ipv4_packet(v4(127, 0, 0, 1), v4(127, 0, 0, 1), 100, 2)),
                                Instant{}));
  ASSERT_TRUE(lo.poll_rx(small, Instant{}));
  EXPECT_FALSE(lo.poll_rx(small, Instant{}));
  EXPECT_TRUE(lo.rx_waiting());
  EXPECT_EQ(small.dequeue().unwrap().second[20], 1);
  ASSERT_TRUE(lo.poll_rx(small, Instant{}));
  EXPECT_EQ(small.dequeue().unwrap().second[20], 2);
  EXPECT_FALSE(lo.rx_waiting());
}

TEST_F(Eth, UnknownHopIsRequestedOnceAndItsPacketsFollowTheReplyInOrder) {
  EXPECT_FALSE(send(kGw, ipv4_packet(kUs, v4(8, 8, 8, 8), 8, 1), secs(0)));
  EXPECT_FALSE(send(kGw, ipv4_packet(kUs, v4(8, 8, 8, 8), 8, 2), secs(0.1)));
  ASSERT_EQ(card.sent.size(), 1u);
  EXPECT_EQ(card.sent[0].size(), 42u);
  EXPECT_EQ(card.sent[0], request_for(kGw));
  EXPECT_EQ(dev->pending_packets(), 2u);

  card.sent.clear();
  EXPECT_TRUE(feed({reply_from(kGw, kGwMac)}, secs(0.2)).empty());
  ASSERT_EQ(card.sent.size(), 2u);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(eth_dst(card.sent[i]), kGwMac);
    EXPECT_EQ(ethertype(card.sent[i]), 0x0800);
    EXPECT_EQ(eth_payload(card.sent[i]), ipv4_packet(kUs, v4(8, 8, 8, 8), 8, uint8_t(i + 1)));
  }
}

// An entry past its reachable time keeps carrying packets to the known address while
// unicast probes ask again (at once, then every second, three more times); an answer
// makes it reachable, silence until 3 s after the first probe removes it, and only then do
// packets wait for a broadcast request.
TEST_F(Eth, StaleNeighbourKeepsItsPacketsWhileProbed) {
  send(kGw, ipv4_packet(kUs, v4(8, 8, 8, 8)), secs(0));
  feed({reply_from(kGw, kGwMac)}, secs(0.1));  // reachable until 30.1 s
  const Frame probe = arp_frame(1, kOurMac, kUs, kGwMac, kGw, kGwMac);
  struct Step {
    double t;
    bool answer;    // the gateway answers first
    size_t probes;  // unicast probes sent
    bool packet_to_gw, probing, known;
  } steps[] = {
      {30.0, false, 0, true, false, true},    // reachable
      {30.2, false, 1, true, true, true},     // stale: probed, the packet still leaves
      {30.5, false, 0, true, true, true},     // no second probe within the second
      {30.9, true, 0, true, false, true},     // answered: reachable again until 60.9 s
      {60.8, false, 0, true, false, true},    //
      {61.0, false, 1, true, true, true},     // stale again
      {62.0, false, 1, true, true, true},     // probes at 1, 2 and 3 s
      {63.0, false, 1, true, true, true},     //
      {64.0, false, 1, true, true, true},     //
      {64.1, false, 0, false, false, false},  // given up: the next packet waits
  };
  for (const Step& st : steps) {
    card.sent.clear();
    if (st.answer) feed({reply_from(kGw, kGwMac)}, secs(st.t));
    send(kGw, ipv4_packet(kUs, v4(8, 8, 8, 8), 8, 7), secs(st.t));
    size_t probes = 0, packets = 0, broadcasts = 0;
    for (auto& f : card.sent) {
      probes += f == probe ? 1 : 0;
      broadcasts += f == request_for(kGw) ? 1 : 0;
      packets += ethertype(f) == 0x0800 && eth_dst(f) == kGwMac ? 1 : 0;
    }
    EXPECT_EQ(probes, st.probes) << st.t;
    EXPECT_EQ(packets, st.packet_to_gw ? 1u : 0u) << st.t;
    EXPECT_EQ(dev->probing(kGw), st.probing) << st.t;
    EXPECT_EQ(broadcasts, st.known ? 0u : 1u) << st.t;
    EXPECT_EQ(dev->pending_packets(), st.known ? 0u : 1u) << st.t;
  }
  EXPECT_EQ(ostrel_test::take_log().find("dropping packet"), std::string::npos);
}

TEST_F(Eth, ArpRequestsForUsAreAnsweredAndTeach) {
  const MacAddr peer{{0x02, 0, 0, 0, 0, 7}};
  struct Case {
    const char* what;
    Ipv4Address sender, target;
    bool answered, learned;
  } cases[] = {
      {"for us", kGw, kUs, true, true},
      {"for 10.0.2.16", v4(10, 0, 2, 3), v4(10, 0, 2, 16), false, false},
      {"from outside the prefix", v4(192, 168, 1, 1), kUs, true, false},
      {"from 0.0.0.0", v4(0, 0, 0, 0), kUs, false, false},
  };
  for (const auto& c : cases) {
    card.sent.clear();
    feed({arp_frame(1, peer, c.sender, MacAddr{}, c.target, MacAddr::broadcast())}, secs(1));
    EXPECT_EQ(card.sent.size(), c.answered ? 1u : 0u) << c.what;
    if (c.answered && card.sent.size() == 1)
      EXPECT_EQ(card.sent[0], arp_frame(2, kOurMac, kUs, peer, c.sender, peer)) << c.what;
    auto* n = dev->neighbor(c.sender);
    EXPECT_EQ(n != nullptr && n->is_some(), c.learned) << c.what;
    if (c.learned && n) EXPECT_EQ((*n)->expires_at, secs(31)) << c.what;
  }
}

TEST_F(Eth, MalformedAndForeignFramesAreDropped) {
  Frame arp = arp_frame(1, kGwMac, kGw, MacAddr{}, kUs, MacAddr::broadcast());
  Frame short_arp(arp.begin(), arp.begin() + 30);
  const MacAddr other{{0x02, 0, 0, 0, 0, 9}};
  auto got = feed({Frame(10, 0), short_arp, ethernet(other, kGwMac, 0x0800, ipv4_packet(kGw, kUs)),
                   ethernet(kOurMac, kGwMac, 0x86DD, Frame(40, 0x60))},
                  secs(1));
  EXPECT_TRUE(got.empty());
  EXPECT_EQ(card.recycled_rx, 4u);
  const std::string log = ostrel_test::take_log();
  EXPECT_NE(log.find("Dropping malformed Ethernet frame"), std::string::npos);
  EXPECT_NE(log.find("Dropping malformed ARP packet"), std::string::npos);
  EXPECT_TRUE(card.sent.empty());
  // An IPv4 frame for us reaches the ring without its header.
  got = feed({ethernet(kOurMac, kGwMac, 0x0800, ipv4_packet(kGw, kUs, 4, 9))}, secs(1));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], ipv4_packet(kGw, kUs, 4, 9));
}

TEST_F(Eth, ALentFrameKeepsItsCardBufferUntilTheLoanEnds) {
  // Frames reach the stack in the card's buffers, in order, without their Ethernet header;
  // each buffer goes back to the card only when the stack is done with it.
  for (int i = 0; i < 3; ++i)
    card.rx.push_back(ethernet(kOurMac, kGwMac, 0x0800, ipv4_packet(kGw, kUs, 100, uint8_t(i))));
  for (int i = 0; i < 3; ++i) {
    auto loan = dev->lend_rx(secs(1));
    ASSERT_TRUE(loan.is_some());
    EXPECT_EQ(Frame(loan->packet.data(), loan->packet.data() + loan->packet.size()),
              ipv4_packet(kGw, kUs, 100, uint8_t(i)));
    EXPECT_EQ(card.recycled_rx, size_t(i));
    dev->end_rx_loan();
    EXPECT_EQ(card.recycled_rx, size_t(i + 1));
  }
  EXPECT_TRUE(dev->lend_rx(secs(1)).is_none());
  dev->end_rx_loan();  // no loan: nothing to give back
  EXPECT_EQ(card.recycled_rx, 3u);
  // A loan still out when the device goes returns its buffer.
  card.rx.push_back(ethernet(kOurMac, kGwMac, 0x0800, ipv4_packet(kGw, kUs)));
  ASSERT_TRUE(dev->lend_rx(secs(1)).is_some());
  dev = lib::None;
  EXPECT_EQ(card.recycled_rx, 4u);
}

TEST_F(Eth, BroadcastsNeedNoArp) {
  struct Case {
    uint8_t prefix;
    Ipv4Address own, hop;
    bool broadcast;
  } cases[] = {
      {24, kUs, v4(10, 0, 2, 255), true},
      {24, kUs, v4(255, 255, 255, 255), true},
      {31, v4(10, 0, 2, 14), v4(10, 0, 2, 15), false},
      {32, kUs, kUs, false},
      {32, kUs, v4(255, 255, 255, 255), true},
  };
  for (const auto& c : cases) {
    make(Ipv4Cidr::new_(c.own, c.prefix));
    card.sent.clear();
    send(c.hop, ipv4_packet(c.own, c.hop), secs(1));
    ASSERT_EQ(card.sent.size(), 1u);
    EXPECT_EQ(ethertype(card.sent[0]), c.broadcast ? 0x0800 : 0x0806) << int(c.prefix);
    EXPECT_EQ(eth_dst(card.sent[0]), MacAddr::broadcast());
  }
}

TEST_F(Eth, PendingQueueHolds32Packets) {
  for (int i = 0; i < 32; ++i) send(kGw, ipv4_packet(kUs, v4(1, 1, 1, 1), 1400), secs(0));
  ostrel_test::take_log();
  send(kGw, ipv4_packet(kUs, v4(1, 1, 1, 1)), secs(0));
  EXPECT_NE(ostrel_test::take_log().find("Pending packets buffer is full, dropping packet"),
            std::string::npos);
  EXPECT_EQ(dev->pending_packets(), 32u);
  card.sent.clear();
  feed({reply_from(kGw, kGwMac)}, secs(0.5));
  EXPECT_EQ(card.sent.size(), 32u);
}

TEST_F(Eth, SilentHopIsRetriedThenGivenUpWithoutBlockingOthers) {
  const Ipv4Address silent = v4(10, 0, 2, 3);
  send(silent, ipv4_packet(kUs, silent, 8, 1), secs(0));
  send(kGw, ipv4_packet(kUs, kGw, 8, 2), secs(0.1));
  card.sent.clear();
  // The answered hop's packet leaves though the silent one's is ahead of it.
  feed({reply_from(kGw, kGwMac)}, secs(0.2));
  ASSERT_EQ(card.sent.size(), 1u);
  EXPECT_EQ(eth_payload(card.sent[0]), ipv4_packet(kUs, kGw, 8, 2));
  EXPECT_EQ(dev->pending_packets(), 1u);
  // Requests again at 1, 2 and 3 s, then the packet and the entry go.
  std::vector<double> requests;
  for (double t = 0.5; t <= 4.0; t += 0.25) {
    card.sent.clear();
    feed({}, secs(t));
    for (auto& f : card.sent)
      if (f == request_for(silent)) requests.push_back(t);
  }
  EXPECT_EQ(requests, (std::vector<double>{1.0, 2.0, 3.0}));
  EXPECT_EQ(dev->pending_packets(), 0u);
  EXPECT_EQ(dev->neighbor(silent), nullptr);
  EXPECT_TRUE(dev->poll_at().is_none());
}

// The device's timer time follows the earliest pending entry as entries come, are
// answered, retried and given up, whether frames arrive or packets leave.
TEST_F(Eth, TimerTimeFollowsTheEarliestPendingEntry) {
  const Ipv4Address a = v4(10, 0, 2, 3), b = v4(10, 0, 2, 4);
  const lib::Option<Instant> none;
  struct Step {
    const char* what;
    std::function<void()> act;
    lib::Option<Instant> at;
    size_t requests_for_b;
  } steps[] = {
      {"a requested at 0", [&] { send(a, ipv4_packet(kUs, a), secs(0)); }, secs(1), 0},
      {"b requested at 0.5", [&] { send(b, ipv4_packet(kUs, b), secs(0.5)); }, secs(1), 1},
      {"a answered at 0.7", [&] { feed({reply_from(a, kGwMac)}, secs(0.7)); }, secs(1.5), 0},
      {"before b's retry", [&] { feed({}, secs(1.499999)); }, secs(1.5), 0},
      {"b retried by a send", [&] { send(a, ipv4_packet(kUs, a), secs(1.5)); }, secs(2.5), 1},
      {"b retried by a poll", [&] { feed({}, secs(2.5)); }, secs(3.5), 1},
      {"b's last retry", [&] { feed({}, secs(3.5)); }, secs(3.500001), 1},
      {"b given up", [&] { feed({}, secs(3.500001)); }, none, 0},
  };
  for (auto& s : steps) {
    card.sent.clear();
    s.act();
    size_t n = 0;
    for (auto& f : card.sent) n += f == request_for(b) ? 1 : 0;
    EXPECT_EQ(n, s.requests_for_b) << s.what;
    EXPECT_EQ(dev->poll_at().is_some(), s.at.is_some()) << s.what;
    if (dev->poll_at().is_some() && s.at.is_some()) EXPECT_EQ(*dev->poll_at(), *s.at) << s.what;
  }
  EXPECT_EQ(dev->neighbor(b), nullptr);
  ASSERT_NE(dev->neighbor(a), nullptr);
}

TEST_F(Eth, NeighbourTableIsBounded) {
  make(Ipv4Cidr::new_(v4(10, 0, 0, 15), 16));
  const MacAddr peer{{0x02, 0, 0, 0, 0, 1}};
  auto req_from = [&](int i) {
    return arp_frame(1, peer, v4(10, 0, uint8_t(1 + i / 250), uint8_t(1 + i % 250)), MacAddr{},
                     v4(10, 0, 0, 15), MacAddr::broadcast());
  };
  for (int i = 0; i < 256; ++i) feed({req_from(i)}, secs(1));
  EXPECT_EQ(dev->neighbor_count(), 256u);
  // The 257th replaces the oldest entry; after 30 s stale entries go first.
  feed({req_from(256)}, secs(2));
  EXPECT_EQ(dev->neighbor_count(), 256u);
  EXPECT_EQ(dev->neighbor(v4(10, 0, 1, 1)), nullptr);
  ASSERT_NE(dev->neighbor(v4(10, 0, 2, 7)), nullptr);
  feed({req_from(300)}, secs(31.5));
  EXPECT_EQ(dev->neighbor_count(), 256u);
  EXPECT_NE(dev->neighbor(v4(10, 0, 2, 7)), nullptr);  // learned at 2 s: still reachable
}

TEST_F(Eth, Ipv6NextHopIsDroppedNotQueued) {
  using V6 = ostrel::wire::ipv6::Address;
  Frame p(40, 0);
  p[0] = 0x60;
  EXPECT_FALSE(dev->send_ip_packet(IpAddress(V6::link_local_all_nodes()), view(p), secs(1)));
  EXPECT_TRUE(card.sent.empty());
  EXPECT_EQ(dev->pending_packets(), 0u);
}

}  // namespace

TEST_F(Eth, TcpAboveTheMtuGoesToACardThatSegmentsIt) {
  card.tso_max = 65535 - 12;
  make(Ipv4Cidr::new_(kUs, 24));
  EXPECT_EQ(dev->tso_max(), 65535u - 12 - 14);
  feed({reply_from(kGw, kGwMac)}, secs(0));
  card.sent.clear();
  // A TCP segment with a 32-byte header (options) and 20000 payload bytes.
  Frame seg = ipv4_packet(kUs, v4(8, 8, 8, 8), 32 + 20000, 0, 6);
  seg[20 + 12] = 8 << 4;
  seg[20 + 16] = 0xAB;  // the stack's full checksum, replaced
  seg[20 + 17] = 0xCD;
  EXPECT_FALSE(send(kGw, seg, secs(1)));
  ASSERT_EQ(card.sent.size(), 1u);
  ASSERT_TRUE(card.offloads[0].is_some());
  const net::TsoFrame t = *card.offloads[0];
  EXPECT_EQ(t.csum_start, 14 + 20);
  EXPECT_EQ(t.csum_offset, 16);
  EXPECT_EQ(t.hdr_len, 14 + 20 + 32);
  EXPECT_EQ(t.gso_size, 1500 - 20 - 32);
  const Frame& f = card.sent[0];
  ASSERT_EQ(f.size(), 14 + seg.size());
  EXPECT_EQ(Frame(f.begin(), f.begin() + 14), ethernet(kGwMac, kOurMac, 0x0800, {}));
  // The checksum field holds the pseudo-header's sum: addresses, protocol, TCP length.
  uint32_t sum = 0x0A00 + 0x020F + 0x0808 + 0x0808 + 6 + 20032;
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  EXPECT_EQ(uint32_t(f[14 + 20 + 16] << 8 | f[14 + 20 + 17]), sum);
  EXPECT_TRUE(std::equal(f.begin() + 14 + 20 + 18, f.end(), seg.begin() + 20 + 18));
  // A packet that is not TCP, or a card without the offload, gets no large frame.
  card.sent.clear();
  EXPECT_FALSE(send(kGw, ipv4_packet(kUs, v4(8, 8, 8, 8), 3000), secs(1)));
  EXPECT_TRUE(card.sent.empty());
  EXPECT_NE(ostrel_test::take_log().find("above the MTU"), std::string::npos);
  card.tso_max = 0;
  make(Ipv4Cidr::new_(kUs, 24));
  EXPECT_EQ(dev->tso_max(), 0u);
}
