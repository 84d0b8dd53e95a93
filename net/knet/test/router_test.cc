#include "knet/router.h"

#include <gtest/gtest.h>

#include "../../ostrel/test/host_hooks.h"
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
  bool poll_rx(IpPacketBuffer&, Instant) override { return false; }
  bool send_ip_packet(const IpAddress& hop, lib::Bytes p, Instant) override {
    log_.push_back({hop, Frame(p.data(), p.data() + p.size())});
    return loop_;
  }
  bool register_rx_waker(const ktask::Waker&) override { return true; }
  bool is_loopback() const override { return loop_; }

 private:
  const char* name_;
  bool loop_;
  std::vector<Sent>& log_;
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
  tx->consume(200000, [](lib::MutBytes b) {
    b[0] = 0x45;
    return 0;
  });
  EXPECT_EQ(r.tx_len(), 0u);
  EXPECT_FALSE(r.dispatch(Instant{}));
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
