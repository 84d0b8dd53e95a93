#include "knet/service.h"

#include <gtest/gtest.h>

#include "../../ostrel/test/host_hooks.h"
#include "klogger/klogger.h"
#include "ostrel/socket/datagram.h"
#include "util.h"

using namespace knet;
using namespace knet_test;

namespace {

using ostrel::wire::ip::Cidr;
using ostrel::wire::ip::ListenEndpoint;
using V6 = ostrel::wire::ipv6::Address;

struct FakeTimer final : TimerPort {
  Instant t{1'000'000};
  std::vector<Instant> armed;
  Instant now() const override { return t; }
  bool arm(Instant at) override {
    if (at <= t) return false;
    armed.push_back(at);
    return true;
  }
};

// A waker that counts its wakes.
struct Counter {
  int wakes = 0;
};
const ktask::RawWakerVTable kCountVt{
    [](const void* d) { return d; },
    [](const void* d) { ++static_cast<Counter*>(const_cast<void*>(d))->wakes; },
    [](const void* d) { ++static_cast<Counter*>(const_cast<void*>(d))->wakes; },
    [](const void*) {}};
ktask::Waker waker_of(Counter& c) { return ktask::Waker::from_raw(&c, &kCountVt); }

ostrel::udp::Socket make_udp() {
  return ostrel::udp::Socket(make_packet_buffer<ostrel::udp::UdpMetadata>(8, 4096),
                             make_packet_buffer<ostrel::udp::UdpMetadata>(8, 4096));
}

struct ServiceTest : ::testing::Test {
  // Before the service: the devices' poll sets wake what they hold when they go.
  Counter first, second, lone, c;
  CardState card;
  FakeTimer timer;
  lib::Option<Service> svc;
  ostrel::SocketSet sockets;

  ServiceTest() {
    klogger::MAX_LEVEL.store(uint8_t(klogger::Level::Debug));
    Router r;
    r.add_device(lib::Box<NetDevice>(lib::Box<LoopbackDevice>::make()));
    r.add_device(lib::Box<NetDevice>(lib::Box<EthernetDevice>::make(
        lib::String::from("eth0"), lib::Box<NetCard>(lib::Box<FakeCard>::make(card, kOurMac)),
        Ipv4Cidr::new_(v4(10, 0, 2, 15), 24))));
    r.add_rule(Rule{Cidr::new_(IpAddress(v4(127, 0, 0, 1)), 8), lib::None, 0,
                    IpAddress(v4(127, 0, 0, 1))});
    r.add_rule(Rule{Cidr::new_(IpAddress(v4(0, 0, 0, 0)), 0), IpAddress(v4(10, 0, 2, 2)), 1,
                    IpAddress(v4(10, 0, 2, 15))});
    svc.emplace(std::move(r), timer, 0x1234, ostrel::SipKey{});
    svc->iface().update_ip_addrs([](ostrel::IpAddrs& a) {
      a.push(Cidr::new_(IpAddress(v4(127, 0, 0, 1)), 8));
      a.push(Cidr::new_(IpAddress(v4(10, 0, 2, 15)), 24));
    });
    ostrel_test::take_log();
  }
  ostrel::SocketHandle udp(Ipv4Address a, uint16_t port) {
    auto h = sockets.add(make_udp());
    EXPECT_TRUE(
        sockets.get<ostrel::udp::Socket>(h).bind(ListenEndpoint{IpAddress(a), port}).is_ok());
    return h;
  }
  void poll() {
    while (svc->poll_once(timer.t, sockets)) {
    }
  }
};

TEST_F(ServiceTest, MasksAndSourcesFollowTheRoutes) {
  struct Case {
    lib::Option<IpAddress> addr;
    uint32_t mask;
  } cases[] = {{IpAddress(v4(127, 0, 0, 1)), 0x1},
               {lib::None, 0xFFFFFFFF},
               {IpAddress(v4(0, 0, 0, 0)), 0xFFFFFFFF},
               {IpAddress(v4(10, 0, 2, 15)), 0x2},
               {IpAddress(V6::loopback()), 0}};
  for (const auto& c : cases) EXPECT_EQ(svc->device_mask_for(ListenEndpoint{c.addr, 80}), c.mask);
  EXPECT_TRUE(*svc->get_source_address(IpAddress(v4(10, 0, 2, 7))) == IpAddress(v4(10, 0, 2, 15)));
  EXPECT_TRUE(*svc->get_source_address(IpAddress(v4(127, 0, 0, 53))) ==
              IpAddress(v4(127, 0, 0, 1)));
  EXPECT_TRUE(svc->get_source_address(IpAddress(V6::loopback())).is_none());
}

TEST_F(ServiceTest, DatagramOverLoopbackInOneCall) {
  auto a = udp(v4(127, 0, 0, 1), 1000);
  auto b = udp(v4(127, 0, 0, 1), 2000);
  const char msg[] = "hello";
  ASSERT_TRUE(
      sockets.get<ostrel::udp::Socket>(a)
          .send_slice(lib::Bytes(reinterpret_cast<const uint8_t*>(msg), 5),
                      ostrel::udp::UdpMetadata{{IpAddress(v4(127, 0, 0, 1)), 2000}, lib::None})
          .is_ok());
  poll();
  auto got = sockets.get<ostrel::udp::Socket>(b).recv();
  ASSERT_TRUE(got.is_ok());
  EXPECT_EQ(got->first.size(), 5u);
  EXPECT_EQ(got->second.endpoint.port, 1000);
  EXPECT_TRUE(card.sent.empty());
}

// A UDP datagram from the gateway's port 7 to ours, one payload byte, as a card hands it
// over (IPv4 header summed, no UDP checksum).
Frame udp_frame(uint16_t port, uint8_t byte) {
  Frame ip = ipv4_packet(v4(10, 0, 2, 2), v4(10, 0, 2, 15), 9, 0);
  const uint8_t udp[9] = {0, 7, uint8_t(port >> 8), uint8_t(port), 0, 9, 0, 0, byte};
  for (size_t i = 0; i < 9; ++i) ip[20 + i] = udp[i];
  uint32_t sum = 0;
  for (size_t i = 0; i < 20; i += 2) sum += uint32_t(ip[i] << 8 | ip[i + 1]);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  ip[10] = uint8_t(~sum >> 8), ip[11] = uint8_t(~sum);
  return ethernet(kOurMac, kGwMac, 0x0800, ip);
}

TEST_F(ServiceTest, CardFramesPastAPassBudgetAreTakenByTheNextPasses) {
  auto h = sockets.add(ostrel::udp::Socket(make_packet_buffer<ostrel::udp::UdpMetadata>(256, 4096),
                                           make_packet_buffer<ostrel::udp::UdpMetadata>(8, 4096)));
  ASSERT_TRUE(sockets.get<ostrel::udp::Socket>(h)
                  .bind(ListenEndpoint{IpAddress(v4(10, 0, 2, 15)), 3000})
                  .is_ok());
  const size_t n = 2 * Router::LEND_BUDGET + 5;
  for (size_t i = 0; i < n; ++i) card.rx.push_back(udp_frame(3000, uint8_t(i)));
  // A pass stops at its budget and asks for another; the card's buffers all come back.
  EXPECT_TRUE(svc->poll_once(timer.t, sockets));
  EXPECT_EQ(card.recycled_rx, Router::LEND_BUDGET);
  poll();
  EXPECT_EQ(card.recycled_rx, n);
  for (size_t i = 0; i < n; ++i) {
    auto got = sockets.get<ostrel::udp::Socket>(h).recv();
    ASSERT_TRUE(got.is_ok()) << i;
    ASSERT_EQ(got->first.size(), 1u);
    EXPECT_EQ(got->first[0], uint8_t(i));
  }
  EXPECT_FALSE(svc->poll_once(timer.t, sockets));
}

TEST_F(ServiceTest, PastDeadlineWakesAtOnceWithoutRegistering) {
  auto a = udp(v4(10, 0, 2, 15), 1000);
  ASSERT_TRUE(sockets.get<ostrel::udp::Socket>(a)
                  .send_slice(lib::Bytes(reinterpret_cast<const uint8_t*>("x"), 1),
                              ostrel::udp::UdpMetadata{{IpAddress(v4(10, 0, 2, 2)), 7}, lib::None})
                  .is_ok());
  svc->register_rx_waker(0x3, waker_of(c), sockets);
  EXPECT_EQ(c.wakes, 1);
  EXPECT_EQ(card.irq_registrations, 0u);
  EXPECT_TRUE(timer.armed.empty());
}

TEST_F(ServiceTest, EveryWaiterOfTheDeadlineIsWoken) {
  // A datagram to the gateway leaves an ARP request pending: the device is due in 1 s.
  auto a = udp(v4(10, 0, 2, 15), 1000);
  ASSERT_TRUE(sockets.get<ostrel::udp::Socket>(a)
                  .send_slice(lib::Bytes(reinterpret_cast<const uint8_t*>("x"), 1),
                              ostrel::udp::UdpMetadata{{IpAddress(v4(10, 0, 2, 2)), 7}, lib::None})
                  .is_ok());
  poll();
  svc->register_rx_waker(0x2, waker_of(first), sockets);
  svc->register_rx_waker(0x2, waker_of(second), sockets);
  EXPECT_EQ(card.irq_registrations, 2u);
  ASSERT_EQ(timer.armed.size(), 1u);
  EXPECT_EQ(timer.armed[0], Instant{2'000'000});
  svc->timer_fired();
  EXPECT_EQ(first.wakes, 1);
  EXPECT_EQ(second.wakes, 1);
  // Nothing scheduled and a card with a line: the devices only, no timer.
  svc->register_rx_waker(0x1, waker_of(lone), sockets);
  EXPECT_EQ(timer.armed.size(), 1u);
  EXPECT_EQ(svc->timer_waiters(), 0u);
}

TEST_F(ServiceTest, DriverWaiterIsWokenAtEveryDeadlineAPassMakes) {
  // With nothing due the driver's waiter stays among the timer waiters, no timer armed.
  svc->register_rx_waker(0, waker_of(c), sockets, true);
  EXPECT_TRUE(timer.armed.empty());
  EXPECT_EQ(svc->timer_waiters(), 1u);
  // Something due now (a datagram not yet sent) is looked at again 10 ms on, not at once.
  auto a = udp(v4(10, 0, 2, 15), 1000);
  ASSERT_TRUE(sockets.get<ostrel::udp::Socket>(a)
                  .send_slice(lib::Bytes(reinterpret_cast<const uint8_t*>("x"), 1),
                              ostrel::udp::UdpMetadata{{IpAddress(v4(10, 0, 2, 2)), 7}, lib::None})
                  .is_ok());
  svc->arm_next(timer.t, sockets);
  ASSERT_EQ(timer.armed.size(), 1u);
  EXPECT_EQ(timer.armed[0], Instant{1'010'000});
  EXPECT_EQ(c.wakes, 0);
  // The pass leaves the ARP request pending (due in 1 s): an armed earlier time stays.
  poll();
  svc->arm_next(timer.t, sockets);
  EXPECT_EQ(timer.armed.size(), 1u);
  timer.t = Instant{1'010'000};
  svc->timer_fired();
  EXPECT_EQ(c.wakes, 1);
  // Once that time has passed, the pending request's retry is armed (the device's own
  // timer, which the driver's mask leaves out: the pass series arms it).
  svc->register_rx_waker(0, waker_of(c), sockets, true);
  EXPECT_EQ(timer.armed.size(), 1u);
  svc->arm_next(timer.t, sockets);
  ASSERT_EQ(timer.armed.size(), 2u);
  EXPECT_EQ(timer.armed[1], Instant{2'000'000});
  svc->arm_next(timer.t, sockets);
  EXPECT_EQ(timer.armed.size(), 2u);
  svc->timer_fired();
  EXPECT_EQ(c.wakes, 2);
}

TEST_F(ServiceTest, CardWithoutLineIsPolledEvery10ms) {
  card.has_irq = false;
  svc->register_rx_waker(0x2, waker_of(c), sockets);
  ASSERT_EQ(timer.armed.size(), 1u);
  EXPECT_EQ(timer.armed[0], Instant{1'010'000});
  EXPECT_EQ(svc->timer_waiters(), 1u);
}

}  // namespace
