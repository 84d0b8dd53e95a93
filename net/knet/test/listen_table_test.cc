// The listen table, the bind check, ephemeral ports and orphans over real stack sockets;
// connection requests travel through the router's receive hook over loopback.
#include "knet/listen_table.h"

#include <gtest/gtest.h>

#include <atomic>

#include "../../ostrel/test/host_hooks.h"
#include "klogger/klogger.h"
#include "knet/service.h"
#include "knet/socket_set.h"
#include "util.h"

using namespace knet;
using namespace knet_test;

namespace {

using kerrno::KErrorKind;
using ostrel::SocketHandle;
using ostrel::tcp::State;
using ostrel::wire::ip::Cidr;
using ostrel::wire::ip::Endpoint;
using ostrel::wire::ip::ListenEndpoint;

struct FixedTimer final : TimerPort {
  Instant t{1'000'000};
  Instant now() const override { return t; }
  bool arm(Instant at) override { return at > t; }
};

const IpAddress kLo = IpAddress(v4(127, 0, 0, 1));

ostrel::udp::Socket small_udp() {
  return ostrel::udp::Socket(make_packet_buffer<ostrel::udp::UdpMetadata>(4, 1024),
                             make_packet_buffer<ostrel::udp::UdpMetadata>(4, 1024));
}

struct ListenTableTest : ::testing::Test {
  FixedTimer timer;
  lib::Option<Service> svc;
  NetSockets net;

  ListenTableTest() {
    klogger::MAX_LEVEL.store(uint8_t(klogger::Level::Debug));
    Router r;
    r.add_device(lib::Box<NetDevice>(lib::Box<LoopbackDevice>::make()));
    r.add_rule(Rule{Cidr::new_(kLo, 8), lib::None, 0, kLo});
    r.set_listen_table(&net.listen);
    svc.emplace(std::move(r), timer, 0x1234, ostrel::SipKey{});
    svc->iface().update_ip_addrs([](ostrel::IpAddrs& a) { a.push(Cidr::new_(kLo, 8)); });
    ostrel_test::take_log();
  }
  void poll() {
    while (svc->poll_once(timer.t, net.set)) {
    }
  }
  SocketHandle tcp_bound(lib::Option<IpAddress> a, uint16_t port) {
    auto h = net.set.add(*try_new_tcp_socket(4096));
    net.set.get<ostrel::tcp::Socket>(h).set_bound_endpoint(ListenEndpoint{a, port});
    note_tcp_port(net, port);  // as the socket layer's bind does
    return h;
  }
  SocketHandle udp_bound(lib::Option<IpAddress> a, uint16_t port) {
    auto h = net.set.add(small_udp());
    EXPECT_TRUE(net.set.get<ostrel::udp::Socket>(h).bind(ListenEndpoint{a, port}).is_ok());
    return h;
  }
  // A client connection from 127.0.0.1:`from` to 127.0.0.1:`to`.
  SocketHandle connect(uint16_t from, uint16_t to) {
    auto h = net.set.add(*try_new_tcp_socket(4096));
    EXPECT_TRUE(net.set.get<ostrel::tcp::Socket>(h)
                    .connect(svc->iface().inner(), Endpoint{kLo, to}, ListenEndpoint{kLo, from})
                    .is_ok());
    return h;
  }
  State state(SocketHandle h) { return net.set.get<ostrel::tcp::Socket>(h).state(); }
  // True when the request was dropped.
  bool syn(uint16_t from, uint16_t to) {
    return net.listen.incoming_tcp_packet(Endpoint{kLo, from}, Endpoint{kLo, to}, net.set);
  }
};

bool in_use(kerrno::KResult<void> r) {
  return r.is_err() && r.unwrap_err() == kerrno::KError(KErrorKind::AddrInUse);
}

TEST_F(ListenTableTest, BindCheckComparesWithinTheProtocolAndTreatsWildcardsAsEveryAddress) {
  tcp_bound(lib::None, 53);  // TCP *:53
  udp_bound(kLo, 80);        // UDP 127.0.0.1:80
  tcp_bound(kLo, 8080);      // TCP 127.0.0.1:8080
  struct Case {
    Proto p;
    lib::Option<IpAddress> addr;
    uint16_t port;
    bool clash;
  } cases[] = {
      {Proto::Udp, lib::None, 53, false},                    // DNS: TCP and UDP 53
      {Proto::Tcp, kLo, 53, true},                           // specific vs wildcard
      {Proto::Tcp, lib::None, 53, true},                     // wildcard vs wildcard
      {Proto::Udp, lib::None, 80, true},                     // wildcard vs specific
      {Proto::Udp, IpAddress(v4(127, 0, 0, 2)), 80, false},  // another address
      {Proto::Tcp, kLo, 80, false},                          // other protocol
      {Proto::Tcp, IpAddress(v4(0, 0, 0, 0)), 8080, true},   // 0.0.0.0 is a wildcard
      {Proto::Tcp, kLo, 0, false},                           // port 0 always passes
  };
  for (const auto& c : cases)
    EXPECT_EQ(in_use(bind_check(net, c.p, ListenEndpoint{c.addr, c.port})), c.clash)
        << int(c.p) << " port " << c.port;
  // A listener's port is taken for TCP binds even while its own socket holds nothing.
  ASSERT_TRUE(net.listen.listen(ListenEndpoint{lib::None, 9000}, 4096).is_ok());
  EXPECT_TRUE(in_use(bind_check(net, Proto::Tcp, ListenEndpoint{kLo, 9000})));
  EXPECT_FALSE(in_use(bind_check(net, Proto::Udp, ListenEndpoint{kLo, 9000})));
}

TEST_F(ListenTableTest, EphemeralPortsWrapAndSkipPortsInUse) {
  tcp_bound(lib::None, 65534);
  tcp_bound(kLo, 49152);
  udp_bound(lib::None, 65535);  // another protocol: no obstacle to TCP
  ASSERT_TRUE(net.listen.listen(ListenEndpoint{lib::None, 49153}, 4096).is_ok());
  uint16_t counter = 65534;
  EXPECT_EQ(*ephemeral_port(net, Proto::Tcp, counter), 65535);
  EXPECT_EQ(*ephemeral_port(net, Proto::Tcp, counter), 49154);
  EXPECT_EQ(counter, 49155);
  counter = 65535;
  EXPECT_EQ(*ephemeral_port(net, Proto::Udp, counter), 49152);
}

// TCP keeps its map of ports in use between searches: a port bound since is skipped, and
// ports nobody holds any more come back once the counter has wrapped.
TEST_F(ListenTableTest, EphemeralTcpPortsFromTheKeptMap) {
  uint16_t counter = 60000;
  EXPECT_EQ(*ephemeral_port(net, Proto::Tcp, counter), 60000);
  tcp_bound(kLo, 60001);
  EXPECT_EQ(*ephemeral_port(net, Proto::Tcp, counter), 60002);
  ASSERT_TRUE(net.listen.listen(ListenEndpoint{lib::None, 60003}, 4096).is_ok());
  EXPECT_EQ(*ephemeral_port(net, Proto::Tcp, counter), 60004);
  counter = 65535;
  EXPECT_EQ(*ephemeral_port(net, Proto::Tcp, counter), 65535);
  counter = 60000;
  EXPECT_EQ(*ephemeral_port(net, Proto::Tcp, counter), 60000);
  EXPECT_EQ(*ephemeral_port(net, Proto::Tcp, counter), 60002);
  EXPECT_EQ(*ephemeral_port(net, Proto::Tcp, counter), 60004);
  // Every port taken but one held by nobody now: the search walks the set again.
  for (uint32_t p = EPHEMERAL_FIRST; p <= 65535; ++p) note_tcp_port(net, uint16_t(p));
  EXPECT_EQ(*ephemeral_port(net, Proto::Tcp, counter), 60005);
}

TEST_F(ListenTableTest, ListenRefusesPortZeroAndASecondListener) {
  EXPECT_EQ(net.listen.listen(ListenEndpoint{lib::None, 0}, 4096).unwrap_err(),
            kerrno::KError(KErrorKind::InvalidInput));
  ASSERT_TRUE(net.listen.listen(ListenEndpoint{lib::None, 80}, 4096).is_ok());
  EXPECT_EQ(net.listen.listen(ListenEndpoint{kLo, 80}, 4096).unwrap_err(),
            kerrno::KError(KErrorKind::AddrInUse));
  EXPECT_NE(ostrel_test::take_log().find("socket already listening on port 80"), std::string::npos);
  EXPECT_EQ(net.listen.accept(81, net.set).unwrap_err(), kerrno::KError(KErrorKind::InvalidInput));
  EXPECT_NE(ostrel_test::take_log().find("accept before listen"), std::string::npos);
}

TEST_F(ListenTableTest, ConnectionsArriveThroughTheRouterHookAndAreAcceptedInOrder) {
  ASSERT_TRUE(net.listen.listen(ListenEndpoint{lib::None, 80}, 4096).is_ok());
  EXPECT_EQ(net.listen.accept(80, net.set).unwrap_err(), kerrno::KError(KErrorKind::WouldBlock));
  const auto a = connect(40000, 80);
  const auto b = connect(40001, 80);
  poll();
  EXPECT_EQ(state(a), State::Established);
  EXPECT_EQ(state(b), State::Established);
  EXPECT_EQ(net.listen.queued(80), 2u);
  ASSERT_TRUE(*net.listen.can_accept(80, net.set));
  const auto first = *net.listen.accept(80, net.set);
  EXPECT_EQ(net.set.get<ostrel::tcp::Socket>(first).remote_endpoint()->port, 40000);
  // A queued connection holds its receive ring only; the accepting caller adds the other.
  EXPECT_EQ(net.set.get<ostrel::tcp::Socket>(first).recv_capacity(), ListenTable::RING_BYTES);
  EXPECT_EQ(net.set.get<ostrel::tcp::Socket>(first).send_capacity(), 0u);
  const auto second = *net.listen.accept(80, net.set);
  EXPECT_EQ(net.set.get<ostrel::tcp::Socket>(second).remote_endpoint()->port, 40001);
  EXPECT_EQ(net.listen.accept(80, net.set).unwrap_err(), kerrno::KError(KErrorKind::WouldBlock));
  EXPECT_FALSE(*net.listen.can_accept(80, net.set));
  // A request for a port nobody listens on creates nothing and is refused by the stack.
  const size_t before = net.set.len();
  const auto refused = connect(40002, 81);
  poll();
  EXPECT_EQ(state(refused), State::Closed);
  EXPECT_EQ(net.set.len(), before + 1);
}

// A queued connection holds ring storage only for what it holds, charged to the listener's
// holder until it is accepted; an empty ring gives its storage back; the queue's end at
// unlisten leaves nothing charged.
TEST_F(ListenTableTest, UnacceptedConnectionsChargeTheListenerForWhatTheyHold) {
  std::atomic<size_t> listener{0}, conn{0};
  ASSERT_TRUE(
      net.listen.listen(ListenEndpoint{lib::None, 80}, 4096, ListenTable::RING_BYTES, &listener)
          .is_ok());
  const auto a = connect(40000, 80);
  const auto b = connect(40001, 80);
  poll();
  ASSERT_EQ(state(a), State::Established);
  EXPECT_EQ(listener.load(), 0u);  // idle: no ring storage at all
  EXPECT_EQ(net.set.get<ostrel::tcp::Socket>(a).ring_storage(), 0u);
  uint8_t data[1000] = {1, 2, 3};
  for (auto h : {a, b})
    ASSERT_EQ(*net.set.get<ostrel::tcp::Socket>(h).send_slice(lib::Bytes(data, sizeof data)),
              sizeof data);
  poll();
  EXPECT_EQ(listener.load(), 2 * ostrel::storage::RingBuffer<uint8_t>::MIN_CHUNK);
  // Acknowledged (the delayed ACK's time passed), the clients' transmit rings keep their
  // storage RING_LINGER, then hold nothing.
  timer.t = timer.t + ostrel::time::Duration::from_millis(500);
  poll();
  EXPECT_EQ(net.set.get<ostrel::tcp::Socket>(a).ring_storage(),
            ostrel::storage::RingBuffer<uint8_t>::MIN_CHUNK);
  auto linger = [&] {
    for (int i = 0; i < 2; ++i) {
      timer.t = timer.t + ostrel::tcp::RING_LINGER;
      poll();
    }
  };
  linger();
  EXPECT_EQ(net.set.get<ostrel::tcp::Socket>(a).ring_storage(), 0u);
  const auto first = *net.listen.accept(80, net.set);
  auto& s = net.set.get<ostrel::tcp::Socket>(first);
  s.set_ring_account(&conn);
  EXPECT_EQ(listener.load(), ostrel::storage::RingBuffer<uint8_t>::MIN_CHUNK);
  EXPECT_EQ(conn.load(), ostrel::storage::RingBuffer<uint8_t>::MIN_CHUNK);
  uint8_t out[1000];
  ASSERT_EQ(*s.recv_slice(lib::MutBytes(out, sizeof out)), sizeof out);
  EXPECT_EQ(out[2], 3);
  linger();
  EXPECT_EQ(conn.load(), 0u);
  EXPECT_EQ(s.ring_storage(), 0u);
  // The other one is aborted with the listen: whether it leaves or waits for its reset to
  // go, the listener's charge ends.
  auto resetting = net.listen.unlisten(80, net.set);
  EXPECT_EQ(listener.load(), 0u);
  while (auto h = resetting.pop_front()) (void)net.set.remove(*h);
  s.set_ring_account(nullptr);
}

TEST_F(ListenTableTest, RetransmittedSynsAndWaitingListenersAddNothing) {
  ASSERT_TRUE(net.listen.listen(ListenEndpoint{lib::None, 80}, 4096).is_ok());
  syn(5000, 80);
  syn(5000, 80);  // the first one's socket still waits in the listen state
  EXPECT_EQ(net.listen.queued(80), 1u);
  const auto c = connect(5000, 80);
  poll();
  ASSERT_EQ(state(c), State::Established);
  syn(5000, 80);  // a SYN of a four-tuple that has a connection
  EXPECT_EQ(net.listen.queued(80), 1u);
}

TEST_F(ListenTableTest, HandshakesAndTheAcceptQueueAreEachBoundedByTheBacklog) {
  // backlog + 1 handshakes at once (a backlog above somaxconn taken as 4096), and as many
  // established connections again; a request past either bound is dropped, none before.
  struct Case {
    size_t backlog, bound;
  } cases[] = {{0, 1}, {200, 201}, {512, 513}, {100000, ListenTable::BACKLOG_MAX + 1}};
  auto set_all = [&](State from, State to) {
    net.set.for_each([&](ostrel::Item& it) {
      if (auto* s = it.socket.as_tcp(); s && s->state() == from) s->set_state(to);
      return true;
    });
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(net.listen.listen(ListenEndpoint{lib::None, 80}, c.backlog, 64).is_ok());
    uint16_t port = 1000;
    for (size_t i = 0; i < c.bound; ++i) {
      ASSERT_FALSE(syn(port++, 80)) << c.backlog << " " << i;
      set_all(State::Listen, State::SynReceived);
    }
    // Past the handshakes' bound a request is answered with a cookie by a socket that
    // keeps nothing (it stays listening and takes the next requests the same way).
    EXPECT_FALSE(syn(port++, 80)) << c.backlog;
    EXPECT_NE(ostrel_test::take_log().find("sending cookies"), std::string::npos);
    size_t cookie_listeners = 0;
    net.set.for_each([&](ostrel::Item& it) {
      if (auto* s = it.socket.as_tcp(); s && s->state() == State::Listen)
        cookie_listeners += s->syn_cookies();
      return true;
    });
    EXPECT_EQ(cookie_listeners, 1u);
    EXPECT_FALSE(syn(port++, 80)) << c.backlog;
    EXPECT_EQ(net.listen.queued(80), c.bound + 1);
    set_all(State::Listen, State::Closed);
    // Their handshakes end: now the accept queue is full. An accept makes room for one
    // request; established connections do not count against the handshakes, so a second
    // one has room too unless the bound is 1.
    set_all(State::SynReceived, State::Established);
    EXPECT_TRUE(syn(port++, 80)) << c.backlog;
    EXPECT_EQ(net.listen.queued(80), c.bound);
    auto taken = net.listen.accept(80, net.set);
    ASSERT_TRUE(taken.is_ok());
    (void)net.set.remove(*taken);
    EXPECT_FALSE(syn(port++, 80)) << c.backlog;
    set_all(State::Listen, State::SynReceived);
    // Room for a handshake, or (bound 1) a cookie: never dropped.
    EXPECT_FALSE(syn(port++, 80)) << c.backlog;
    auto left = net.listen.unlisten(80, net.set);
    for (size_t i = 0; i < left.len(); ++i) (void)net.set.remove(left[i]);
    EXPECT_EQ(net.set.len(), 0u);
    ostrel_test::take_log();
  }
}

TEST_F(ListenTableTest, BacklogBoundsTheAcceptQueueAsLinuxCountsIt) {
  for (size_t backlog : {size_t{0}, size_t{1}, size_t{3}}) {
    ASSERT_TRUE(net.listen.listen(ListenEndpoint{lib::None, 80}, backlog).is_ok());
    for (uint16_t i = 0; i < 6; ++i) {
      // backlog + 1 connections wait; later requests are dropped without an answer.
      EXPECT_EQ(syn(1000 + i, 80), i >= backlog + 1) << backlog << " " << i;
      net.set.for_each([](ostrel::Item& it) {
        if (auto* s = it.socket.as_tcp(); s && s->state() == State::Listen)
          s->set_state(State::Established);
        return true;
      });
    }
    EXPECT_EQ(net.listen.queued(80), backlog + 1);
    // An accept makes room for one more; a new backlog applies at once.
    auto taken = net.listen.accept(80, net.set);
    ASSERT_TRUE(taken.is_ok());
    (void)net.set.remove(*taken);
    EXPECT_FALSE(syn(2000, 80));
    net.listen.set_backlog(80, backlog + 5);
    EXPECT_FALSE(syn(2001, 80));
    (void)net.listen.unlisten(80, net.set);
    EXPECT_EQ(net.set.len(), 0u);
  }
}

TEST_F(ListenTableTest, ResetBeforeAcceptIsReportedOnceAndLeavesTheSet) {
  ASSERT_TRUE(net.listen.listen(ListenEndpoint{lib::None, 80}, 4096).is_ok());
  const SocketHandle queued[2] = {SocketHandle{0}, SocketHandle{1}};
  syn(1000, 80);
  net.set.get<ostrel::tcp::Socket>(queued[0]).set_state(State::Established);
  syn(1001, 80);
  net.set.get<ostrel::tcp::Socket>(queued[1]).set_state(State::Established);
  ASSERT_EQ(net.listen.queued(80), 2u);
  net.set.get<ostrel::tcp::Socket>(queued[0]).set_state(State::Closed);
  EXPECT_EQ(net.listen.accept(80, net.set).unwrap_err(),
            kerrno::KError(KErrorKind::ConnectionReset));
  EXPECT_EQ(net.set.len(), 1u);
  EXPECT_EQ(*net.listen.accept(80, net.set), queued[1]);
}

TEST_F(ListenTableTest, SlowEnumerationTakesTheFirstCompletedConnection) {
  ASSERT_TRUE(net.listen.listen(ListenEndpoint{lib::None, 80}, 4096).is_ok());
  syn(1000, 80);
  auto& first = net.set.get<ostrel::tcp::Socket>(SocketHandle{0});
  first.set_state(State::SynReceived);
  syn(1001, 80);
  net.set.get<ostrel::tcp::Socket>(SocketHandle{1}).set_state(State::Established);
  ostrel_test::take_log();
  EXPECT_EQ(*net.listen.accept(80, net.set), (SocketHandle{1}));
  EXPECT_NE(ostrel_test::take_log().find("slow SYN queue enumeration: index = 1"),
            std::string::npos);
  EXPECT_EQ(net.listen.queued(80), 1u);
}

// A connection request whose ingress meets a failed allocation (each one in turn: the new
// socket's rings, the set's growth, the queue) is dropped, never a panic, and leaves the
// set and the queue consistent: the client's retransmitted SYN connects once memory is
// there. The count ends where the whole ingress passes with no failure left to inject.
TEST_F(ListenTableTest, IngressFailsSoftAtEveryAllocation) {
  struct Env : ListenTableTest {
    void TestBody() override {}
  };
  long n = 0;
  for (;; ++n) {
    ASSERT_LT(n, 400) << "ingress never passed without a failure";
    Env e;
    ASSERT_TRUE(e.net.listen.listen(ListenEndpoint{lib::None, 80}, 4096).is_ok());
    // Enough sockets before the request that its own slot makes the set grow.
    for (uint16_t p = 0; p < 63; ++p) e.udp_bound(kLo, uint16_t(7000 + p));
    const auto c = e.connect(40000, 80);
    lib::testing::alloc_fail_after = n;
    e.poll();
    const bool failed = lib::testing::alloc_fail_after == 0;
    lib::testing::alloc_fail_after = -1;
    if (!failed) {
      EXPECT_EQ(e.state(c), State::Established);
      break;
    }
    EXPECT_LE(e.net.listen.queued(80), 1u) << n;
    // The retransmission finds memory: the connection completes and is accepted.
    e.timer.t = e.timer.t + ostrel::time::Duration::from_millis(5000);
    e.poll();
    EXPECT_EQ(e.state(c), State::Established) << n;
    auto a = e.net.listen.accept(80, e.net.set);
    ASSERT_TRUE(a.is_ok()) << n;
    EXPECT_EQ(e.net.set.get<ostrel::tcp::Socket>(*a).remote_endpoint()->port, 40000) << n;
  }
  EXPECT_GT(n, 2);
}

TEST_F(ListenTableTest, OrphansLeaveWhenClosedOrPastTheirDeadline) {
  const auto a = tcp_bound(lib::None, 1);
  const auto b = tcp_bound(lib::None, 2);
  net.set.get<ostrel::tcp::Socket>(a).set_state(State::FinWait2);
  net.set.get<ostrel::tcp::Socket>(b).set_state(State::TimeWait);
  ASSERT_TRUE(add_orphan(net, a, Instant{100}));
  ASSERT_TRUE(add_orphan(net, b, Instant{200}));
  EXPECT_TRUE(reap_orphans(net, Instant{50}));
  // A TIME-WAIT orphan gives up its rings; one still closing keeps them.
  EXPECT_EQ(net.set.get<ostrel::tcp::Socket>(b).recv_capacity(), 0u);
  EXPECT_EQ(net.set.get<ostrel::tcp::Socket>(b).send_capacity(), 0u);
  EXPECT_GT(net.set.get<ostrel::tcp::Socket>(a).recv_capacity(), 0u);
  // A TIME-WAIT orphan keeps its port.
  EXPECT_TRUE(in_use(bind_check(net, Proto::Tcp, ListenEndpoint{lib::None, 2})));
  net.set.get<ostrel::tcp::Socket>(b).set_state(State::Closed);
  EXPECT_TRUE(reap_orphans(net, Instant{60}));
  EXPECT_EQ(net.set.len(), 1u);
  EXPECT_FALSE(reap_orphans(net, Instant{100}));
  EXPECT_EQ(net.set.len(), 0u);
}

// The queue of orphans keeps entries of orphans already gone: such an entry must not end a
// later orphan in the same slot at its deadline, and entries of gone orphans do not pile up.
TEST_F(ListenTableTest, OrphanEntriesOfGoneSocketsTouchNothing) {
  const auto a = tcp_bound(lib::None, 1);
  net.set.get<ostrel::tcp::Socket>(a).set_state(State::FinWait2);
  ASSERT_TRUE(add_orphan(net, a, Instant{100}));
  net.set.get<ostrel::tcp::Socket>(a).set_state(State::Closed);
  EXPECT_FALSE(reap_orphans(net, Instant{50}));
  EXPECT_EQ(net.set.len(), 0u);
  const auto b = tcp_bound(lib::None, 2);
  ASSERT_EQ(b, a);
  net.set.get<ostrel::tcp::Socket>(b).set_state(State::FinWait2);
  ASSERT_TRUE(add_orphan(net, b, Instant{300}));
  EXPECT_EQ(first_orphan_deadline(net), lib::Option<Instant>(Instant{300}));
  EXPECT_TRUE(reap_orphans(net, Instant{150}));
  EXPECT_EQ(state(b), State::FinWait2);
  EXPECT_FALSE(reap_orphans(net, Instant{300}));
  EXPECT_EQ(net.set.len(), 0u);

  for (int64_t i = 0; i < 500; ++i) {
    const auto h = tcp_bound(lib::None, 3);
    net.set.get<ostrel::tcp::Socket>(h).set_state(State::FinWait2);
    ASSERT_TRUE(add_orphan(net, h, Instant{1000 + i}));
    net.set.get<ostrel::tcp::Socket>(h).set_state(State::Closed);
    if (i % 3 == 0) EXPECT_FALSE(reap_orphans(net, Instant{400}));
  }
  EXPECT_LT(net.orphans.queue.len(), 70u);
  EXPECT_FALSE(reap_orphans(net, Instant{400}));
  EXPECT_EQ(net.set.len(), 0u);
}

// Handshakes the driver task runs for: kept while in SYN-SENT or SYN-RECEIVED and before
// their deadline, forgotten once ended, past the deadline or gone from the set; a second
// entry for a socket moves its deadline.
TEST_F(ListenTableTest, HandshakesLastWhileOpenAndBeforeTheirDeadline) {
  EXPECT_EQ(handshakes_left(net, Instant{0}), lib::Option<Instant>());
  const auto a = tcp_bound(lib::None, 1);
  const auto b = tcp_bound(lib::None, 2);
  const auto c = tcp_bound(lib::None, 3);
  net.set.get<ostrel::tcp::Socket>(a).set_state(State::SynSent);
  net.set.get<ostrel::tcp::Socket>(b).set_state(State::SynReceived);
  net.set.get<ostrel::tcp::Socket>(c).set_state(State::SynSent);
  ASSERT_TRUE(add_handshake(net, a, Instant{100}));
  ASSERT_TRUE(add_handshake(net, b, Instant{300}));
  ASSERT_TRUE(add_handshake(net, c, Instant{200}));
  ASSERT_TRUE(add_handshake(net, a, Instant{400}));
  EXPECT_EQ(net.handshakes.len(), 3u);
  EXPECT_EQ(handshakes_left(net, Instant{50}), lib::Option<Instant>(Instant{200}));
  // a established, c gone (its slot empty), b past its deadline.
  net.set.get<ostrel::tcp::Socket>(a).set_state(State::Established);
  (void)net.set.remove(c);
  EXPECT_EQ(handshakes_left(net, Instant{60}), lib::Option<Instant>(Instant{300}));
  EXPECT_EQ(handshakes_left(net, Instant{300}), lib::Option<Instant>());
  EXPECT_TRUE(net.handshakes.is_empty());
  // A slot since taken by a UDP socket is no handshake either.
  const auto d = tcp_bound(lib::None, 4);
  net.set.get<ostrel::tcp::Socket>(d).set_state(State::SynSent);
  ASSERT_TRUE(add_handshake(net, d, Instant{900}));
  (void)net.set.remove(d);
  ASSERT_EQ(udp_bound(lib::None, 5), d);
  EXPECT_EQ(handshakes_left(net, Instant{400}), lib::Option<Instant>());
}

}  // namespace

namespace {

struct ListenFlows : ListenTableTest {
  ostrel::tcp::Socket& tcp(SocketHandle h) { return net.set.get<ostrel::tcp::Socket>(h); }
};

// A SYN on a four-tuple the server holds in TIME-WAIT, with a later sequence number, is
// taken at once (RFC 6191): the client reconnecting from the same port gets in without
// retransmitting (the poll runs with the clock stopped, so a dropped SYN would stay unanswered).
TEST_F(ListenFlows, ASynOnATimeWaitFourTupleOpensANewConnectionAtOnce) {
  ASSERT_TRUE(net.listen.listen(ListenEndpoint{lib::None, 80}, 16).is_ok());
  const auto c = connect(5000, 80);
  poll();
  const SocketHandle s = *net.listen.accept(80, net.set);
  tcp(s).close();  // the server closes first and ends in TIME-WAIT
  poll();
  tcp(c).close();
  poll();
  ASSERT_EQ(state(s), State::TimeWait);
  ASSERT_EQ(state(c), State::Closed);
  (void)net.set.remove(c);
  timer.t = timer.t + ostrel::Duration::from_secs(1);
  poll();
  const auto again = connect(5000, 80);
  poll();
  EXPECT_EQ(state(again), State::Established);
  EXPECT_EQ(state(s), State::Closed);
  const auto s2 = net.listen.accept(80, net.set);
  ASSERT_TRUE(s2.is_ok());
  EXPECT_EQ(tcp(*s2).remote_endpoint()->port, 5000);
  // The same SYN again (its sequence number no later) would not have ended the wait.
  EXPECT_FALSE(tcp(*s2).yields_to_syn(tcp(again).local_seq_no() - 1, lib::None));
}

// With every handshake slot held by requests that never complete, a real client still
// connects (SYN cookies) and its data arrives; the held requests, once expired, are never
// offered to accept.
TEST_F(ListenFlows, ACookieLetsARealClientThroughAFullSynQueue) {
  ASSERT_TRUE(net.listen.listen(ListenEndpoint{lib::None, 80}, 3).is_ok());
  for (uint16_t i = 0; i < 4; ++i) {
    // Half-open requests of peers that never answer (kept off port 80's segments).
    ASSERT_FALSE(syn(1000 + i, 80));
    net.set.for_each([](ostrel::Item& it) {
      if (auto* s = it.socket.as_tcp(); s && s->state() == State::Listen) {
        s->reset();
        (void)s->listen(ListenEndpoint{lib::None, 9});
        s->set_state(State::SynReceived);
      }
      return true;
    });
  }
  const auto c = connect(6000, 80);
  poll();
  ASSERT_EQ(state(c), State::Established);
  const uint8_t hello[5] = {'h', 'e', 'l', 'l', 'o'};
  ASSERT_EQ(tcp(c).send_slice(lib::Bytes(hello, 5)).unwrap(), 5u);
  poll();
  const auto s = net.listen.accept(80, net.set);
  ASSERT_TRUE(s.is_ok());
  EXPECT_EQ(tcp(*s).remote_endpoint()->port, 6000);
  uint8_t got[8] = {};
  EXPECT_EQ(tcp(*s).recv_slice(lib::MutBytes(got, sizeof got)).unwrap(), 5u);
  // The held requests expire: accept sees none of them, and they leave the set.
  net.set.for_each([](ostrel::Item& it) {
    if (auto* s = it.socket.as_tcp(); s && s->state() == State::SynReceived)
      s->set_state(State::Closed);
    return true;
  });
  EXPECT_FALSE(*net.listen.can_accept(80, net.set));
  EXPECT_EQ(net.listen.accept(80, net.set).unwrap_err(), kerrno::KError(KErrorKind::WouldBlock));
  EXPECT_EQ(ostrel_test::take_log().find("connection reset"), std::string::npos);
  size_t closed = 0;
  net.set.for_each([&](ostrel::Item& it) {
    if (auto* s = it.socket.as_tcp(); s && s->state() == State::Closed) ++closed;
    return true;
  });
  EXPECT_EQ(closed, 0u);
}

}  // namespace

namespace {

// With every ephemeral port held by connections in TIME-WAIT, a loopback connect takes one
// of their ports again (tcp_tw_reuse 2); one whose four-tuple was the new one's ends.
TEST_F(ListenTableTest, EveryEphemeralPortInTimeWaitLeavesLoopbackConnectsAPort) {
  const Endpoint server{kLo, 80};
  for (uint32_t p = EPHEMERAL_FIRST; p <= 65535; ++p) {
    auto h = net.set.add(*try_new_tcp_socket(0, 0));
    auto& s = net.set.get<ostrel::tcp::Socket>(h);
    ASSERT_TRUE(s.connect(svc->iface().inner(), server, ListenEndpoint{kLo, uint16_t(p)}).is_ok());
    s.set_state(State::TimeWait);
    s.set_bound_endpoint(ListenEndpoint{kLo, uint16_t(p)});
  }
  EXPECT_EQ(ephemeral_port(net, Proto::Tcp, net.tcp_port_counter).unwrap_err(),
            kerrno::KError(KErrorKind::AddrInUse));
  // Another server: the four-tuple is free, the waiting connection stays.
  auto port = time_wait_port(net, kLo, Endpoint{kLo, 81});
  ASSERT_TRUE(port.is_ok());
  EXPECT_TRUE(net.set.has_tcp_tuple(ostrel::tcp::Tuple{Endpoint{kLo, *port}, server}));
  // The same server: the waiting connection of that four-tuple ends.
  port = time_wait_port(net, kLo, server);
  ASSERT_TRUE(port.is_ok());
  EXPECT_FALSE(net.set.has_tcp_tuple(ostrel::tcp::Tuple{Endpoint{kLo, *port}, server}));
  // Not from another address.
  EXPECT_TRUE(time_wait_port(net, IpAddress(v4(127, 0, 0, 2)), server).is_err());
}

}  // namespace
