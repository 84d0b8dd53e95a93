// The interface over a fake device: ingress checks and replies, egress, the socket set, the
// neighbour cache and routes, and the UDP, ICMP and raw sockets.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "fake_device.h"
#include "host_hooks.h"
#include "klogger/klogger.h"
#include "ostrel/iface/interface.h"

using namespace ostrel;
namespace ip = ostrel::wire::ip;
namespace ipv4 = ostrel::wire::ipv4;
namespace icmpv4 = ostrel::wire::icmpv4;
namespace wtcp = ostrel::wire::tcp;
namespace wudp = ostrel::wire::udp;
namespace ethernet = ostrel::wire::ethernet;
namespace arp = ostrel::wire::arp;
using ostrel_test::FakeDevice;

namespace {

// Drives an Interface by hand: packets are queued on a fake device, a poll runs at a time the test
// passes in, and the frames the device was given are parsed back and checked. The builders make
// whole packets with valid checksums, which a test then damages where it needs to. Fixture covers
// the IP medium and EthFixture Ethernet, where a neighbour's link address has to be learned before
// a datagram can leave. Each test gets its own device, interface and sockets, but the log is one
// global string, so a test empties it with take_log before relying on what it holds. Other tests
// call the socket set, the random generator, the neighbour cache, the routes or a single socket
// directly.
const ip::Address kUs = ip::Address::v4(10, 0, 2, 15);
const ip::Address kPeer = ip::Address::v4(10, 0, 2, 2);
const ip::Address kBcast = ip::Address::v4(10, 0, 2, 255);
const ip::Address kAllOnes = ip::Address::v4(255, 255, 255, 255);
const phy::ChecksumCapabilities kCaps{};

using Bytes = std::vector<uint8_t>;

// The payload is copied in behind the 20-byte header after the emit. The IPv4 checksum covers the
// header alone, so this order does no harm, and a payload of any content, even a malformed one,
// still travels in a valid packet.
Bytes ipv4_packet(ip::Address src, ip::Address dst, ip::Protocol proto, const Bytes& payload) {
  Bytes b(20 + payload.size());
  ipv4::Repr r{src.as_ipv4(), dst.as_ipv4(), proto, payload.size(), 64};
  r.emit(ipv4::Packet<uint8_t>(lib::MutBytes(b.data(), b.size())), kCaps);
  std::copy(payload.begin(), payload.end(), b.begin() + 20);
  return b;
}

// The addresses are needed here as well as in the IPv4 header, because the UDP checksum covers a
// pseudo-header with both. With zero_checksum the field at bytes 6-7 is cleared after the emit;
// over IPv4 a zero there means that the sender computed none.
Bytes udp_packet(ip::Address src, ip::Address dst, uint16_t sport, uint16_t dport,
                 const Bytes& data, bool zero_checksum = false) {
  Bytes u(8 + data.size());
  wudp::Repr{sport, dport}.emit_copy(wudp::Packet<uint8_t>(lib::MutBytes(u.data(), u.size())), src,
                                     dst, lib::Bytes(data.data(), data.size()), kCaps);
  if (zero_checksum) u[6] = u[7] = 0;
  return ipv4_packet(src, dst, ip::Protocol::Udp, u);
}

Bytes echo_request(ip::Address src, ip::Address dst, uint16_t id, uint16_t seq, const Bytes& d) {
  auto r =
      icmpv4::Repr::echo(icmpv4::Repr::Kind::EchoRequest, id, seq, lib::Bytes(d.data(), d.size()));
  Bytes m(r.buffer_len());
  r.emit(icmpv4::Packet<uint8_t>(lib::MutBytes(m.data(), m.size())), kCaps);
  return ipv4_packet(src, dst, ip::Protocol::Icmp, m);
}

// Builds a segment as the remote side sends it, always from port 40000. A test that connects a
// socket must therefore name 40000 as the remote port, or these segments will not match the
// connection. A Syn with an ack value is the second step of the handshake, without one the first.
Bytes tcp_segment(ip::Address src, ip::Address dst, wtcp::Control ctl, lib::Option<uint32_t> ack,
                  size_t data_len = 0, uint32_t seq = 1000, uint16_t dst_port = 80) {
  Bytes data(data_len, 0x5A);
  wtcp::Repr r;
  r.src_port = 40000;
  r.dst_port = dst_port;
  r.control = ctl;
  r.seq_number = wtcp::SeqNumber::from_u32(seq);
  if (ack) r.ack_number = wtcp::SeqNumber::from_u32(*ack);
  r.window_len = 1024;
  r.payload = lib::Bytes(data.data(), data.size());
  Bytes s(r.buffer_len());
  r.emit(wtcp::Packet<uint8_t>(lib::MutBytes(s.data(), s.size())), src, dst, kCaps);
  return ipv4_packet(src, dst, ip::Protocol::Tcp, s);
}

// The two limits are separate: packets bounds how many datagrams can wait and bytes bounds their
// payload. With make_udp(2, 64), for example, a single datagram of 65 bytes does not fit although
// both packet slots are free.
template <class H>
storage::PacketBuffer<H> packet_buffer(size_t packets, size_t bytes) {
  std::vector<storage::PacketMetadata<H>> m(packets);
  std::vector<uint8_t> b(bytes);
  return storage::PacketBuffer<H>(
      lib::Vec<storage::PacketMetadata<H>>::from_slice(
          lib::Slice<const storage::PacketMetadata<H>>(m.data(), m.size())),
      lib::Vec<uint8_t>::from_slice(lib::Bytes(b.data(), b.size())));
}

udp::Socket make_udp(size_t packets = 8, size_t bytes = 4096) {
  return udp::Socket(packet_buffer<udp::UdpMetadata>(packets, bytes),
                     packet_buffer<udp::UdpMetadata>(packets, bytes));
}

icmp::Socket make_icmp() {
  return icmp::Socket(packet_buffer<ip::Address>(4, 2048), packet_buffer<ip::Address>(4, 2048));
}
raw::Socket make_raw(lib::Option<ip::Protocol> proto) {
  return raw::Socket(ip::Version::Ipv4, proto, packet_buffer<raw::NoHeader>(4, 4096),
                     packet_buffer<raw::NoHeader>(4, 4096));
}

// The member order matters: iface is constructed from dev, and members are initialised in the
// order they are declared, so dev has to come first.
struct Fixture : ::testing::Test {
  FakeDevice dev;
  Interface iface{Config{0x1234, HardwareAddress::ip()}, dev, Instant::from_secs(1)};
  SocketSet sockets;

  Fixture() {
    // Several tests look for messages in the log, so the level is opened fully before anything
    // runs. The take_log at the end throws away what the setup or an earlier test left in the
    // shared string.
    klogger::MAX_LEVEL.store(uint8_t(klogger::Level::Trace));
    iface.update_ip_addrs([](IpAddrs& a) { a.push(ip::Cidr::new_(kUs, 24)); });
    ostrel_test::take_log();
  }
  // Feeds packets, polls once, returns what was sent.
  std::vector<Bytes> feed(std::vector<Bytes> packets, Instant now = Instant::from_secs(2)) {
    for (auto& p : packets) dev.rx_queue.push_back(std::move(p));
    // Clearing first means the returned frames belong to this poll only. With an empty packet list
    // the call is a plain poll, which the tests use to let sockets send or to show that nothing is
    // due.
    dev.sent.clear();
    iface.poll(now, dev, sockets);
    return dev.sent;
  }
  SocketHandle bind_udp(lib::Option<ip::Address> addr, uint16_t port) {
    auto h = sockets.add(make_udp());
    EXPECT_TRUE(sockets.get<udp::Socket>(h).bind(ip::ListenEndpoint{addr, port}).is_ok());
    return h;
  }
};

ipv4::Repr parse_v4(const Bytes& b, lib::Bytes* payload) {
  // The payload is a view into b and not a copy, so b must stay alive while the caller reads it.
  // Both unwrap calls make a packet with a bad header or checksum end the test at once, so what
  // comes back has passed the checks.
  auto p = ipv4::Packet<const uint8_t>::new_checked(lib::Bytes(b.data(), b.size())).unwrap();
  *payload = p.payload();
  return ipv4::Repr::parse(p, kCaps).unwrap();
}

icmpv4::Repr parse_icmp(const Bytes& b, ipv4::Repr* ip) {
  lib::Bytes pl;
  *ip = parse_v4(b, &pl);
  EXPECT_EQ(ip->next_header, ip::Protocol(ip::Protocol::Icmp));
  return icmpv4::Repr::parse(icmpv4::Packet<const uint8_t>(pl), kCaps).unwrap();
}

// ---- the socket set ----

lib::Vec<uint8_t> ring(size_t n) {
  lib::Vec<uint8_t> v;
  v.resize(n, 0);
  return v;
}

TEST(SocketSetTest, HandlesAreLowestFreeSlots) {
  SocketSet set;
  EXPECT_EQ(set.add(make_udp()).index, 0u);
  EXPECT_EQ(set.add(make_udp()).index, 1u);
  // Removing slot 0 leaves a hole below slot 1. The next add fills it instead of opening slot 2,
  // so the slot count stays at two.
  set.remove(SocketHandle{0});
  EXPECT_EQ(set.add(make_udp()).index, 0u);
  EXPECT_EQ(set.slot_count(), 2u);
  EXPECT_EQ(ostrel_test::display(SocketHandle{12}), "#12");
}

// After a burst the free slots at the end go, so the set shrinks to its highest live
// socket; the sockets left keep their handles, and a free slot below them is reused.
TEST(SocketSetTest, TrimDropsTheFreeSlotsAtTheEnd) {
  SocketSet set;
  for (size_t i = 0; i < 300; ++i) set.add(make_udp());
  // The loop stops at 3, so the unsigned index never runs below zero. Together with the removal of
  // 1 it leaves only sockets 0 and 2 alive.
  for (size_t i = 299; i >= 3; --i) set.remove(SocketHandle{i});
  set.remove(SocketHandle{1});
  set.trim();
  // Slot 2 is the highest in use, so three slots remain, one of them the hole at 1. The next two
  // adds then take 1 and 3.
  EXPECT_EQ(set.slot_count(), 3u);
  EXPECT_EQ(set.len(), 2u);
  size_t seen = 0;
  set.for_each([&](Item& it) {
    EXPECT_NE(it.meta.handle.index, 1u);
    ++seen;
    return true;
  });
  EXPECT_EQ(seen, 2u);
  EXPECT_NE(set.find_untouched<udp::Socket>(SocketHandle{2}), nullptr);
  EXPECT_EQ(set.add(make_udp()).index, 1u);
  EXPECT_EQ(set.add(make_udp()).index, 3u);
}

// Parked sockets (in TIME-WAIT, or established with a timer running, some of them holding
// data to send) leave the awake walk until their time (in time order, whatever the order
// they were parked in) or a touch, and a socket touched and parked again wakes at its new
// time, earlier or later; removal keeps the rest in order; the set knows whether a parked
// one holds data. Checked against a model.
class ParkedSockets : public testing::TestWithParam<tcp::State> {};

TEST_P(ParkedSockets, WakeAtTheirTimeOrOnATouch) {
  SocketSet set;
  constexpr size_t N = 300;
  std::vector<SocketHandle> hs;
  std::vector<bool> holds(N, false);  // data queued to send
  for (size_t i = 0; i < N; ++i) {
    hs.push_back(set.add(tcp::Socket(tcp::SocketBuffer(ring(64)), tcp::SocketBuffer(ring(64)))));
    auto& s = set.get<tcp::Socket>(hs.back());
    s.set_state(GetParam());
    // Only established sockets are given data, every third one from index 1: that makes 100 of the
    // 300. In the TIME-WAIT run holds stays false throughout, so parked_sending is expected to be
    // false at each step.
    if (GetParam() == tcp::State::Established && i % 3 == 1) {
      const uint8_t byte = 1;
      ASSERT_EQ(s.send_slice(lib::Bytes(&byte, 1)).unwrap(), 1u);
      holds[i] = true;
    }
  }
  std::vector<int64_t> at(N, -1);  // parked until (ms); -1 awake, -2 removed
  auto sending = [&] {
    for (size_t i = 0; i < N; ++i)
      if (at[i] >= 0 && holds[i]) return true;
    return false;
  };
  auto awake = [&] {
    std::vector<size_t> v;
    // This overload takes no time and so wakes nobody; it lists the sockets that are awake
    // already. The overload with an Instant, used in the last loop, first wakes those whose time
    // has come.
    set.for_each_awake([&](Item& it) {
      v.push_back(it.meta.handle.index);
      return true;
    });
    return v;
  };
  auto model = [&] {
    std::vector<size_t> v;
    for (size_t i = 0; i < N; ++i)
      if (at[i] == -1) v.push_back(i);
    return v;
  };
  auto item = [&](size_t i) -> Item& {
    Item* p = nullptr;
    // Returning false ends the walk, so it stops at the wanted slot. The index must belong to a
    // live socket: for a removed one p would stay null and the return would dereference it.
    set.for_each([&](Item& it) {
      if (it.meta.handle.index == i) p = &it;
      return p == nullptr;
    });
    return *p;
  };
  // A fixed seed makes each run use the same times. The shift by 33 leaves 31 bits, so the cast
  // cannot turn negative, and the remainder gives a time from 0 to 999 ms; several sockets may
  // share one.
  uint64_t x = 12345;
  for (size_t i = 0; i < N; ++i) {
    x = x * 6364136223846793005ULL + 1442695040888963407ULL;
    if (i % 7 == 3) continue;  // stays awake
    at[i] = int64_t(x >> 33) % 1000;
    set.park(item(i), PollAt::time(Instant::from_millis(at[i])));
  }
  EXPECT_EQ(awake(), model());
  EXPECT_EQ(set.parked_sending(), sending());
  // Awake sockets are stored as -1, which a plain minimum would pick. The comparison maps negative
  // entries to INT64_MAX, so the earliest time of a parked socket wins.
  EXPECT_EQ(set.parked_until(), lib::Option<Instant>(Instant::from_millis(*std::min_element(
                                    at.begin(), at.end(), [](int64_t a, int64_t b) {
                                      return (a < 0 ? INT64_MAX : a) < (b < 0 ? INT64_MAX : b);
                                    }))));
  // Touches and removals in between, some touched sockets parked again at a time before
  // or after their first (a busy connection's park after each segment); then time moves
  // on in steps.
  for (size_t i = 0; i < N; i += 5) {
    // Every fifth socket is visited. Socket 5 is touched and parked again at a new time, socket 15
    // is touched and stays awake because 15 is a multiple of 3, and socket 10 is removed.
    if (i % 2) {
      set.touch(item(i));
      at[i] = -1;
      if (i % 3 != 0) {
        x = x * 6364136223846793005ULL + 1442695040888963407ULL;
        at[i] = int64_t(x >> 33) % 1000;
        set.park(item(i), PollAt::time(Instant::from_millis(at[i])));
      }
    } else {
      set.remove(hs[i]);
      at[i] = -2;
    }
  }
  // The last step is 27 * 37 = 999, the latest time a socket can be parked until, so by the end
  // the whole set is awake and parked_until has nothing left to report.
  for (int64_t now = 0; now <= 1000; now += 37) {
    std::vector<size_t> seen;
    set.for_each_awake(Instant::from_millis(now), [&](Item& it) {
      seen.push_back(it.meta.handle.index);
      return true;
    });
    for (size_t i = 0; i < N; ++i)
      if (at[i] >= 0 && at[i] <= now) at[i] = -1;
    // A socket due exactly at now counts as woken, hence the <= in the model. The comparison is on
    // ordered lists, so woken sockets must also reappear in slot order among those that never
    // slept.
    ASSERT_EQ(seen, model()) << "at " << now << " ms";
    EXPECT_EQ(set.parked_sending(), sending()) << "at " << now << " ms";
    lib::Option<Instant> next;
    for (size_t i = 0; i < N; ++i)
      if (at[i] >= 0 && (!next || Instant::from_millis(at[i]) < *next))
        next = Instant::from_millis(at[i]);
    EXPECT_EQ(set.parked_until(), next);
  }
}
INSTANTIATE_TEST_SUITE_P(States, ParkedSockets,
                         testing::Values(tcp::State::TimeWait, tcp::State::Established));

TEST(SocketSetDeathTest, WrongTypeAndDoubleRemove) {
  SocketSet set;
  auto h = set.add(make_udp());
  // The death test runs its statement in a child process, so the set in this process is untouched
  // and h is still valid for the remove that follows.
  EXPECT_DEATH(set.get<icmp::Socket>(h), "handle refers to a socket of a wrong type");
  set.remove(h);
  EXPECT_DEATH(set.remove(h), "handle does not refer to a valid socket");
}

TEST(RandTest, MatchesFormula) {
  uint64_t state = 42;
  Rand r(42);
  for (int i = 0; i < 100; ++i) {
    state = state * 0xBB2EFCEC3C39611DULL + 0x7590EF39ULL;
    // The top three bits of the state choose the shift: 0 shifts by 29 and 7 by 22. The cast then
    // keeps the low 32 bits of the result.
    uint32_t want32 = uint32_t(state >> (29 - (state >> 61)));
    if (i % 2) {
      ASSERT_EQ(r.rand_u32(), want32);
    } else {
      // Sixteen-bit values fold the two halves of the same 32-bit output together. Mixing both
      // calls in one sequence shows that each of them advances the state exactly once.
      ASSERT_EQ(r.rand_u16(), uint16_t(want32 ^ (want32 >> 16)));
    }
  }
}

TEST(InterfaceDeathTest, HardwareAddressMustFitMedium) {
  FakeDevice dev;
  EXPECT_DEATH(
      Interface(Config{1, HardwareAddress(ethernet::Address{{2, 0, 0, 0, 0, 1}})}, dev, Instant{}),
      "The hardware address does not match the medium of the interface.");
}

// ---- IPv4 ingress ----

TEST_F(Fixture, EmptyPollAndMalformedFrames) {
  EXPECT_EQ(iface.poll(Instant::from_secs(2), dev, sockets), PollResult::None);
  EXPECT_EQ(iface.poll_at(Instant::from_secs(2), sockets).is_none(), true);
  // An empty frame is only consumed; version 5 is dropped without a word but still counts.
  dev.rx_queue.push_back({});
  EXPECT_EQ(iface.poll(Instant::from_secs(2), dev, sockets), PollResult::None);
  Bytes v5 = echo_request(kPeer, kUs, 1, 1, {});
  // 0x55 changes only the version nibble; the header length of five words stays as it was.
  v5[0] = 0x55;
  dev.rx_queue.push_back(v5);
  EXPECT_EQ(iface.poll(Instant::from_secs(2), dev, sockets), PollResult::SocketStateChanged);
  EXPECT_TRUE(dev.sent.empty());
  EXPECT_EQ(ostrel_test::take_log(), "");
  // Four bytes are enough to show version 4 but not to hold a 20-byte header, so this frame gets
  // as far as the IPv4 check and is logged there, unlike the version 5 packet.
  Bytes short_v4 = {0x45, 0, 0, 20};
  EXPECT_TRUE(feed({short_v4}).empty());
  EXPECT_NE(ostrel_test::take_log().find("iface: malformed Ipv4Packet::new_checked(ip_payload)"),
            std::string::npos);
}

TEST_F(Fixture, SourceAndDestinationChecks) {
  auto h = bind_udp(lib::None, 7);
  // From 0.0.0.0: processed.
  feed({udp_packet(ip::Address::v4(0, 0, 0, 0), kUs, 68, 7, {1})});
  EXPECT_TRUE(sockets.get<udp::Socket>(h).recv().is_ok());
  for (ip::Address src : {kAllOnes, kBcast}) {
    // The log is emptied in each round. Otherwise the message from the first source address would
    // satisfy the search for the second one too.
    ostrel_test::take_log();
    EXPECT_TRUE(feed({udp_packet(src, kUs, 68, 7, {1})}).empty());
    EXPECT_NE(ostrel_test::take_log().find("non-unicast or unspecified source address"),
              std::string::npos);
    EXPECT_TRUE(sockets.get<udp::Socket>(h).recv().is_err());
  }
  // This address lies inside our /24 but is not ours: sharing the prefix is not enough for a
  // packet to be taken.
  EXPECT_TRUE(feed({echo_request(kPeer, ip::Address::v4(10, 0, 2, 99), 1, 1, {})}).empty());
  EXPECT_NE(ostrel_test::take_log().find("Rejecting IPv4 packet; any_ip=false"), std::string::npos);
}

TEST_F(Fixture, EchoRepliesAndProtocolUnreachable) {
  Bytes data{1, 2, 3, 4, 5};
  for (ip::Address dst : {kUs, kBcast}) {
    auto out = feed({echo_request(kPeer, dst, 0x77, 9, data)});
    ASSERT_EQ(out.size(), 1u);
    ipv4::Repr ip;
    auto m = parse_icmp(out[0], &ip);
    EXPECT_EQ(ip::Address(ip.src_addr), kUs);  // from the first address for the broadcast
    EXPECT_EQ(ip::Address(ip.dst_addr), kPeer);
    EXPECT_EQ(ip.hop_limit, 64);
    EXPECT_EQ(m.kind, icmpv4::Repr::Kind::EchoReply);
    EXPECT_EQ(m.ident, 0x77);
    EXPECT_EQ(m.seq_no, 9);
    EXPECT_EQ(Bytes(m.data.begin(), m.data.end()), data);
  }
  // An unknown protocol: answered to us, never to a broadcast.
  EXPECT_TRUE(feed({ipv4_packet(kPeer, kBcast, ip::Protocol::from_number(253), {1})}).empty());
  // The same protocol number sent to our own address does get an answer, so the silence above is
  // due to the broadcast destination and not to the protocol.
  auto out = feed({ipv4_packet(kPeer, kUs, ip::Protocol::from_number(253), Bytes(12, 1))});
  ASSERT_EQ(out.size(), 1u);
  ipv4::Repr ip;
  auto m = parse_icmp(out[0], &ip);
  EXPECT_EQ(m.kind, icmpv4::Repr::Kind::DstUnreachable);
  EXPECT_EQ(m.code, uint8_t(icmpv4::DstUnreachable::ProtoUnreachable));
}

TEST_F(Fixture, PortUnreachableQuotesAtMost528Bytes) {
  for (size_t len : {size_t(10), size_t(1000)}) {
    auto out = feed({udp_packet(kPeer, kUs, 5000, 9, Bytes(len, 0xAB))});
    ASSERT_EQ(out.size(), 1u);
    ipv4::Repr ip;
    auto m = parse_icmp(out[0], &ip);
    EXPECT_EQ(m.kind, icmpv4::Repr::Kind::DstUnreachable);
    EXPECT_EQ(m.code, uint8_t(icmpv4::DstUnreachable::PortUnreachable));
    // The quote counts the UDP header: 8 + 10 = 18 bytes fit whole, while 8 + 1000 are cut to 528.
    // With the outer IPv4 header, the ICMP header and the quoted IPv4 header that makes 20 + 8 +
    // 20 + 528 = 576 bytes.
    EXPECT_EQ(m.data.size(), std::min<size_t>(8 + len, 528));
    EXPECT_EQ(ostrel::wire::get_be16(m.data, 0), 5000);  // the quoted UDP header
    EXPECT_EQ(ip::Address(m.header.src_addr), kPeer);
  }
}

// A flood to a closed port draws a burst of six errors per source, then one a second; a
// second source has its own allowance, and all together stay under the global bucket.
TEST_F(Fixture, IcmpErrorsAreRateLimitedPerDestinationAndInAll) {
  auto unreachables = [&](ip::Address src, size_t n, Instant at) {
    std::vector<Bytes> in;
    for (size_t i = 0; i < n; ++i) in.push_back(udp_packet(src, kUs, 5000, 9, {1}));
    size_t count = 0;
    // The datagrams go in lots of eight, one poll each, all at the same instant. A call with 200
    // therefore spans 25 polls without time moving on, which shows that the allowance depends on
    // time and is not renewed by a poll.
    for (size_t i = 0; i < n; i += 8) {
      std::vector<Bytes> part(in.begin() + i, in.begin() + std::min(n, i + 8));
      count += feed(part, at).size();
    }
    return count;
  };
  const Instant t0 = Instant::from_secs(2);
  // The burst of six is used up here. Half a second later no whole error has been earned back,
  // hence 0, and after the full second exactly one has.
  EXPECT_EQ(unreachables(kPeer, 200, t0), 6u);
  EXPECT_EQ(unreachables(kPeer, 200, t0 + Duration::from_millis(500)), 0u);
  EXPECT_EQ(unreachables(kPeer, 200, t0 + Duration::from_millis(1000)), 1u);
  const ip::Address other = ip::Address::v4(10, 0, 2, 77);
  EXPECT_EQ(unreachables(other, 50, t0 + Duration::from_millis(1000)), 6u);
  // Echo replies are not limited.
  for (int i = 0; i < 20; ++i)
    EXPECT_EQ(feed({echo_request(kPeer, kUs, 1, uint16_t(i), {})}, t0 + Duration::from_millis(1000))
                  .size(),
              1u);
  // Sixty sources at once: the global bucket (50) runs dry first.
  size_t all = 0;
  const Instant t1 = t0 + Duration::from_secs(10);
  for (uint8_t k = 100; k < 160; ++k) all += unreachables(ip::Address::v4(10, 0, 2, k), 1, t1);
  EXPECT_EQ(all, 50u);
}

TEST_F(Fixture, UdpDeliveryToEverySocketAndZeroChecksum) {
  auto a = bind_udp(lib::None, 53);
  auto b = bind_udp(kUs, 53);
  // Both sockets are bound to port 53, one to any address and one to ours, and each gets its own
  // copy of the datagram. A checksum of zero is accepted.
  auto out = feed({udp_packet(kPeer, kUs, 1111, 53, {7, 8}, /*zero_checksum=*/true)});
  EXPECT_TRUE(out.empty());
  for (auto h : {a, b}) {
    auto r = sockets.get<udp::Socket>(h).recv();
    ASSERT_TRUE(r.is_ok());
    EXPECT_EQ(r.unwrap().second.endpoint, (ip::Endpoint{kPeer, 1111}));
    EXPECT_EQ(r.unwrap().second.local_address, lib::Option<ip::Address>(kUs));
    EXPECT_EQ(r.unwrap().first.size(), 2u);
  }
  // A bad checksum is malformed and dropped without a reply.
  Bytes bad = udp_packet(kPeer, kUs, 1111, 53, {7, 8});
  // Offset 26 is the first byte of the UDP checksum, 6 bytes into the header behind the 20-byte
  // IPv4 header. The IPv4 checksum does not cover it and stays valid.
  bad[20 + 6] ^= 1;
  EXPECT_TRUE(feed({bad}).empty());
  EXPECT_NE(ostrel_test::take_log().find("iface: malformed UdpRepr::parse"), std::string::npos);
  EXPECT_TRUE(sockets.get<udp::Socket>(a).recv().is_err());
  // From a device that vouches for the checksum (left partial by the sender) it is taken.
  dev.checksum_valid = true;
  EXPECT_TRUE(feed({bad}).empty());
  EXPECT_TRUE(sockets.get<udp::Socket>(a).recv().is_ok());
  // The IPv4 header is still checked.
  bad[10] ^= 1;
  EXPECT_TRUE(feed({bad}).empty());
  EXPECT_TRUE(sockets.get<udp::Socket>(a).recv().is_err());
}

TEST_F(Fixture, UdpAcceptsTable) {
  auto h = bind_udp(kUs, 53);
  struct Case {
    ip::Address dst;
    bool taken;
  } cases[] = {{kBcast, true},
               {kAllOnes, true},
               {ip::Address::v4(10, 0, 2, 16), false},
               {ip::Address::v4(224, 0, 0, 9), true}};
  auto& s = sockets.get<udp::Socket>(h);
  for (auto c : cases) {
    ip::Repr ip = ip::Repr::new_(kPeer, c.dst, ip::Protocol::Udp, 8, 64);
    EXPECT_EQ(s.accepts(iface.inner(), ip, wudp::Repr{1, 53}), c.taken)
        << ostrel_test::display(c.dst);
  }
  EXPECT_FALSE(s.accepts(iface.inner(), ip::Repr::new_(kPeer, kUs, ip::Protocol::Udp, 8, 64),
                         wudp::Repr{1, 54}));
}

TEST_F(Fixture, TcpToClosedPort) {
  // A reset to a closed port must stay unanswered, or two hosts could go on resetting each other.
  EXPECT_TRUE(feed({tcp_segment(kPeer, kUs, wtcp::Control::Rst, lib::None)}).empty());
  auto out = feed({tcp_segment(kPeer, kUs, wtcp::Control::Syn, lib::None, 3)});
  ASSERT_EQ(out.size(), 1u);
  lib::Bytes pl;
  auto ip = parse_v4(out[0], &pl);
  EXPECT_EQ(ip::Address(ip.src_addr), kUs);
  auto seg = wtcp::Repr::parse(wtcp::Packet<const uint8_t>(pl), kUs, kPeer, kCaps).unwrap();
  EXPECT_EQ(seg.control, wtcp::Control::Rst);
  EXPECT_EQ(seg.src_port, 80);
  EXPECT_EQ(seg.dst_port, 40000);
  EXPECT_EQ(seg.seq_number.to_u32(), 0u);
  // The SYN has sequence number 1000 and carries 3 bytes. The SYN itself takes up one number, so
  // the reset acknowledges 1000 + 1 + 3 = 1004.
  EXPECT_EQ(seg.ack_number, lib::Option<wtcp::SeqNumber>(wtcp::SeqNumber::from_u32(1004)));
  // An ACK segment: the reset takes its ACK as sequence number.
  out = feed({tcp_segment(kPeer, kUs, wtcp::Control::None, uint32_t(5555))});
  ASSERT_EQ(out.size(), 1u);
  ip = parse_v4(out[0], &pl);
  seg = wtcp::Repr::parse(wtcp::Packet<const uint8_t>(pl), kUs, kPeer, kCaps).unwrap();
  EXPECT_EQ(seg.seq_number.to_u32(), 5555u);
  EXPECT_TRUE(seg.ack_number.is_none());
}

wtcp::Repr parse_tcp(const Bytes& b) {
  lib::Bytes pl;
  parse_v4(b, &pl);
  // The checksum is verified for a segment from kUs to kPeer. A reply addressed to another host
  // would fail here, so tests with a second peer only count the frames they get.
  return wtcp::Repr::parse(wtcp::Packet<const uint8_t>(pl), kUs, kPeer, kCaps).unwrap();
}

// Egress passes by a TCP socket that had nothing to send, until its own next time or a
// change: by handle, or by a segment that reaches it.
TEST_F(Fixture, QuietTcpSocketIsVisitedAfterAChangeOrAtItsTime) {
  const SocketHandle h =
      sockets.add(tcp::Socket(tcp::SocketBuffer(ring(4096)), tcp::SocketBuffer(ring(4096))));
  ASSERT_TRUE(sockets.get<tcp::Socket>(h)
                  .connect(iface.inner(), ip::Endpoint{kPeer, 40000}, ip::ListenEndpoint{kUs, 80})
                  .is_ok());
  auto out = feed({});
  ASSERT_EQ(out.size(), 1u);
  // The initial sequence number is chosen by the socket, so the test reads it from the SYN on the
  // wire and builds its later acknowledgements from it.
  const uint32_t isn = parse_tcp(out[0]).seq_number.to_u32();
  out = feed({tcp_segment(kPeer, kUs, wtcp::Control::Syn, isn + 1)});
  ASSERT_EQ(out.size(), 1u);  // the ACK of the handshake
  EXPECT_TRUE(feed({}).empty());
  // The handshake is complete and nothing is queued, so no timer runs and the interface has no
  // next time to offer.
  EXPECT_TRUE(iface.poll_at(Instant::from_secs(2), sockets).is_none());
  // A send by handle.
  ASSERT_TRUE(sockets.get<tcp::Socket>(h).send_slice(lib::Bytes((const uint8_t*)"hi", 2)).is_ok());
  out = feed({});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(parse_tcp(out[0]).payload.size(), 2u);
  // Its retransmission time.
  EXPECT_TRUE(feed({}, Instant::from_millis(2100)).empty());
  auto due = iface.poll_at(Instant::from_millis(2100), sockets);
  ASSERT_TRUE(due.is_some());
  // Polling at exactly the time poll_at reported must be enough to send the two bytes again; a
  // poll at 2.1 s came too early.
  out = feed({}, *due);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(parse_tcp(out[0]).payload.size(), 2u);
  // Acknowledged, the socket is quiet again; a data segment whose acknowledgement is
  // delayed reaches it: the ACK leaves at the delay's end.
  EXPECT_TRUE(feed({tcp_segment(kPeer, kUs, wtcp::Control::None, isn + 3, 0, 1001)}, *due).empty());
  EXPECT_TRUE(iface.poll_at(*due, sockets).is_none());
  const Instant t = *due + Duration::from_millis(1);
  EXPECT_TRUE(feed({tcp_segment(kPeer, kUs, wtcp::Control::None, isn + 3, 5, 1001)}, t).empty());
  out = feed({}, t + Duration::from_millis(50));
  ASSERT_EQ(out.size(), 1u);
  // Five bytes from 1001 on make 1006 the next number expected. The segment drew no reply in its
  // own poll, so this ACK comes from the delay timer alone.
  EXPECT_EQ(parse_tcp(out[0]).ack_number->to_u32(), 1006u);
}

// Ingress finds a connection among hundreds (the table grows past several sizes), a
// listener gets a SYN only where it is the lowest slot that takes it, and a socket whose
// endpoints change is found under its new ones.
TEST_F(Fixture, TcpSegmentsReachTheirConnectionAmongMany) {
  constexpr uint16_t N = 700, FIRST_PORT = 1000;
  std::vector<SocketHandle> hs;
  for (uint16_t i = 0; i < N; ++i) {
    const SocketHandle h =
        sockets.add(tcp::Socket(tcp::SocketBuffer(ring(1024)), tcp::SocketBuffer(ring(1024))));
    ASSERT_TRUE(sockets.get<tcp::Socket>(h)
                    .connect(iface.inner(), ip::Endpoint{kPeer, 40000},
                             ip::ListenEndpoint{kUs, uint16_t(FIRST_PORT + i)})
                    .is_ok());
    hs.push_back(h);
  }
  // One poll must carry all 700 connection requests, from local ports 1000 to 1699; the remote
  // address and port are the same for each, so only the local port tells the connections apart.
  ASSERT_EQ(feed({}).size(), N);  // the SYNs
  for (uint16_t i : {uint16_t(0), uint16_t(1), uint16_t(345), uint16_t(N - 1)}) {
    auto& s = sockets.get<tcp::Socket>(hs[i]);
    const uint32_t isn = s.local_seq_no().to_u32();
    auto out =
        feed({tcp_segment(kPeer, kUs, wtcp::Control::Syn, isn + 1, 0, 1000, FIRST_PORT + i)});
    ASSERT_EQ(out.size(), 1u) << i;
    EXPECT_EQ(parse_tcp(out[0]).src_port, FIRST_PORT + i);
    EXPECT_EQ(sockets.get<tcp::Socket>(hs[i]).state(), tcp::State::Established) << i;
  }
  size_t established = 0;
  for (auto h : hs) established += sockets.get<tcp::Socket>(h).state() == tcp::State::Established;
  // Exactly the four connections that were answered are established, so no segment was delivered
  // to a neighbouring one.
  EXPECT_EQ(established, 4u);

  // Socket 1 is closed; a listener on socket 0's port takes its slot...
  sockets.get<tcp::Socket>(hs[1]).abort();
  // The poll between abort and remove lets the closed socket have its turn at egress while it is
  // still in the set.
  feed({});
  sockets.remove(hs[1]);
  const SocketHandle l =
      sockets.add(tcp::Socket(tcp::SocketBuffer(ring(1024)), tcp::SocketBuffer(ring(1024))));
  // The listener has to land in slot 1, directly above socket 0: what follows depends on socket 0
  // having the lower slot for the same port.
  ASSERT_EQ(l, hs[1]);
  ASSERT_TRUE(
      sockets.get<tcp::Socket>(l).listen(ip::ListenEndpoint{lib::None, FIRST_PORT}).is_ok());
  // ...so a SYN of socket 0's connection still reaches socket 0, the lower slot.
  feed({tcp_segment(kPeer, kUs, wtcp::Control::Syn, lib::None, 0, 1000, FIRST_PORT)});
  EXPECT_EQ(sockets.get<tcp::Socket>(l).state(), tcp::State::Listen);
  // A SYN from another peer reaches the listener, which then has that peer's endpoints:
  // the handshake's ACK finds it under them.
  const ip::Address other = ip::Address::v4(10, 0, 2, 3);
  EXPECT_EQ(
      feed({tcp_segment(other, kUs, wtcp::Control::Syn, lib::None, 0, 5000, FIRST_PORT)}).size(),
      1u);
  EXPECT_EQ(sockets.get<tcp::Socket>(l).state(), tcp::State::SynReceived);
  // The listener has picked its own sequence number for this connection, so the peer's ACK is
  // built from it. The peer's SYN was at 5000, which makes 5001 its next number.
  const uint32_t isn = sockets.get<tcp::Socket>(l).local_seq_no().to_u32();
  EXPECT_TRUE(
      feed({tcp_segment(other, kUs, wtcp::Control::None, isn + 1, 0, 5001, FIRST_PORT)}).empty());
  EXPECT_EQ(sockets.get<tcp::Socket>(l).state(), tcp::State::Established);
}

TEST_F(Fixture, PreprocessRunsOncePerPacketAndItsSocketTakesThePacket) {
  dev.on_preprocess = [&](lib::Bytes p, SocketSet& set) {
    EXPECT_EQ(p[0] >> 4, 4);
    // The hook adds a socket only while the set is empty, so the second packet finds the first
    // one's socket. The count of two calls below covers both packets, not just the one that
    // created it.
    if (set.len() == 0) {
      auto h = set.add(make_udp());
      (void)set.get<udp::Socket>(h).bind(ip::ListenEndpoint{lib::None, 99});
    }
  };
  auto out = feed({udp_packet(kPeer, kUs, 1, 99, {1}), udp_packet(kPeer, kUs, 1, 99, {2})});
  EXPECT_TRUE(out.empty());  // no port unreachable: the new socket took both
  EXPECT_EQ(dev.preprocess_calls, 2u);
  EXPECT_TRUE(sockets.get<udp::Socket>(SocketHandle{0}).recv().is_ok());
  EXPECT_TRUE(sockets.get<udp::Socket>(SocketHandle{0}).recv().is_ok());
}

TEST_F(Fixture, RawAndIcmpSockets) {
  auto r = sockets.add(make_raw(ip::Protocol::from_number(253)));
  auto i = sockets.add(make_icmp());
  ASSERT_TRUE(sockets.get<icmp::Socket>(i).bind(icmp::Endpoint::of_ident(0x77)).is_ok());
  // A raw socket that takes the protocol silences the protocol-unreachable reply.
  EXPECT_TRUE(feed({ipv4_packet(kPeer, kUs, ip::Protocol::from_number(253), {9, 9})}).empty());
  auto got = sockets.get<raw::Socket>(r).recv();
  ASSERT_TRUE(got.is_ok());
  // A raw socket hands over the whole packet: the 20-byte IPv4 header and the 2 bytes of payload.
  // The ICMP socket below leaves out the IP header but keeps the ICMP one, so it gives 8 + 1 = 9
  // bytes.
  EXPECT_EQ(got.unwrap().size(), 22u);
  // The ICMP socket gets the echo request, and the stack still answers it.
  EXPECT_EQ(feed({echo_request(kPeer, kUs, 0x77, 1, {1})}).size(), 1u);
  auto m = sockets.get<icmp::Socket>(i).recv();
  ASSERT_TRUE(m.is_ok());
  EXPECT_EQ(m.unwrap().second, kPeer);
  EXPECT_EQ(m.unwrap().first.size(), 9u);
  // The ICMP socket sends an echo request of its own.
  Bytes req(12);
  // The data slice is the tail of req itself, at offset 8, which is where emit places the payload
  // behind the ICMP header. One 12-byte buffer thus serves as source and target.
  auto rep =
      icmpv4::Repr::echo(icmpv4::Repr::Kind::EchoRequest, 0x77, 2, lib::Bytes(req.data() + 8, 4));
  rep.emit(icmpv4::Packet<uint8_t>(lib::MutBytes(req.data(), req.size())), kCaps);
  ASSERT_TRUE(
      sockets.get<icmp::Socket>(i).send_slice(lib::Bytes(req.data(), req.size()), kPeer).is_ok());
  // A default Instant, time zero, means that something is ready to go out now, whatever time is
  // passed in.
  EXPECT_EQ(iface.poll_at(Instant::from_secs(3), sockets), lib::Option<Instant>(Instant{}));
  auto out = feed({});
  ASSERT_EQ(out.size(), 1u);
  ipv4::Repr ip;
  EXPECT_EQ(parse_icmp(out[0], &ip).seq_no, 2);
  EXPECT_EQ(ip::Address(ip.dst_addr), kPeer);
}

TEST_F(Fixture, IcmpSocketForUdpErrors) {
  auto i = sockets.add(make_icmp());
  ASSERT_TRUE(sockets.get<icmp::Socket>(i)
                  .bind(icmp::Endpoint::of_udp(ip::ListenEndpoint{lib::None, 4000}))
                  .is_ok());
  // A port unreachable for a datagram we sent from port 4000.
  Bytes quoted = udp_packet(kUs, kPeer, 4000, 9, {1, 2, 3});
  lib::Bytes qpl;
  auto qip = parse_v4(quoted, &qpl);
  for (uint16_t sport : {uint16_t(4001), uint16_t(4000)}) {
    Bytes q(qpl.begin(), qpl.end());
    // The first two bytes of the quoted UDP header are the source port, our own port in a datagram
    // we sent. 4000 is 0x0FA0 and 4001 is 0x0FA1; only an error about the bound port reaches the
    // socket.
    q[0] = uint8_t(sport >> 8);
    q[1] = uint8_t(sport);
    auto err = icmpv4::Repr::error(icmpv4::Repr::Kind::DstUnreachable, 3, qip,
                                   lib::Bytes(q.data(), q.size()));
    Bytes m(err.buffer_len());
    err.emit(icmpv4::Packet<uint8_t>(lib::MutBytes(m.data(), m.size())), kCaps);
    feed({ipv4_packet(kPeer, kUs, ip::Protocol::Icmp, m)});
    EXPECT_EQ(sockets.get<icmp::Socket>(i).recv().is_ok(), sport == 4000);
  }
}

// ---- egress ----

TEST_F(Fixture, UdpSendAndEgressStopsAtExhaustedDevice) {
  auto a = bind_udp(lib::None, 1000);
  auto b = bind_udp(lib::None, 1001);
  for (auto h : {a, b})
    ASSERT_TRUE(sockets.get<udp::Socket>(h)
                    .send_slice(lib::Bytes((const uint8_t*)"hi", 2),
                                udp::UdpMetadata{ip::Endpoint{kPeer, 7}, lib::None})
                    .is_ok());
  // The device takes one frame, so the first socket's datagram leaves and the second meets an
  // exhausted device. Its datagram must survive that, since nothing was wrong with it.
  dev.tx_limit = 1;
  auto out = feed({});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_NE(ostrel_test::take_log().find("failed to transmit IP: device exhausted"),
            std::string::npos);
  // The second socket's datagram is still queued and goes out next time.
  EXPECT_EQ(iface.poll_at(Instant::from_secs(2), sockets), lib::Option<Instant>(Instant{}));
  dev.tx_limit = SIZE_MAX;
  out = feed({});
  ASSERT_EQ(out.size(), 1u);
  lib::Bytes pl;
  auto ip = parse_v4(out[0], &pl);
  EXPECT_EQ(ip::Address(ip.src_addr), kUs);
  auto u = wudp::Repr::parse(wudp::Packet<const uint8_t>(pl), kUs, kPeer, kCaps).unwrap();
  EXPECT_EQ(u.src_port, 1001);
  EXPECT_EQ(u.dst_port, 7);
  EXPECT_TRUE(iface.poll_at(Instant::from_secs(2), sockets).is_none());
}

TEST_F(Fixture, MtuFitIsExact) {
  auto h = bind_udp(lib::None, 1000);
  auto& s = sockets.get<udp::Socket>(h);
  // The headers take 20 + 8 = 28 bytes, so 1472 bytes of data fill a 1500-byte packet exactly. One
  // byte more makes 1501, which is too large.
  Bytes big(1500 - 28);
  udp::UdpMetadata to{ip::Endpoint{kPeer, 7}, lib::None};
  ASSERT_TRUE(s.send_slice(lib::Bytes(big.data(), big.size()), to).is_ok());
  EXPECT_EQ(feed({}).size(), 1u);
  big.push_back(0);
  ASSERT_TRUE(s.send_slice(lib::Bytes(big.data(), big.size()), to).is_ok());
  ostrel_test::take_log();
  EXPECT_EQ(feed({}).size(), 0u);
  EXPECT_NE(ostrel_test::take_log().find(
                "Enable the `proto-ipv4-fragmentation` feature for fragmentation support."),
            std::string::npos);
  EXPECT_TRUE(iface.poll_at(Instant::from_secs(2), sockets).is_none());  // dropped, not kept
}

TEST(UdpSocketTest, SocketOperations) {
  auto s = make_udp(2, 64);
  udp::UdpMetadata to{ip::Endpoint{kPeer, 7}, lib::None};
  // The socket is not bound yet and so has no source port to send from. Further down it is bound,
  // and the same error comes from the zero port of the destination.
  EXPECT_EQ(s.send_slice(lib::Bytes(), to).unwrap_err(), udp::SendError::Unaddressable);
  EXPECT_EQ(s.bind(ip::ListenEndpoint{lib::None, 0}).unwrap_err(), udp::BindError::Unaddressable);
  ASSERT_TRUE(s.bind(ip::ListenEndpoint{lib::None, 5}).is_ok());
  EXPECT_EQ(s.bind(ip::ListenEndpoint{lib::None, 6}).unwrap_err(), udp::BindError::InvalidState);
  EXPECT_EQ(
      s.send_slice(lib::Bytes(), udp::UdpMetadata{ip::Endpoint{kPeer, 0}, lib::None}).unwrap_err(),
      udp::SendError::Unaddressable);
  ASSERT_TRUE(s.set_hop_limit(uint8_t(9)).is_ok());
  // Zero is refused, and the refused call leaves the value set before in place: hop_limit still
  // gives 9 on the next line.
  EXPECT_TRUE(s.set_hop_limit(uint8_t(0)).is_err());
  EXPECT_EQ(s.hop_limit(), lib::Option<uint8_t>(uint8_t(9)));
  // Receive: peek keeps, recv removes; a datagram larger than the ring is dropped.
  FakeDevice dev;
  Interface iface(Config{1, HardwareAddress::ip()}, dev, Instant{});
  ip::Repr ip = ip::Repr::new_(kPeer, kUs, ip::Protocol::Udp, 8, 64);
  uint8_t d[3] = {1, 2, 3};
  // Calling process directly skips the accepts check that an ordinary poll makes, so this part is
  // about the receive ring alone.
  s.process(iface.inner(), ip, wudp::Repr{9, 5}, lib::Bytes(d, 3));
  EXPECT_EQ(s.peek().unwrap().first.size(), 3u);
  EXPECT_EQ(s.recv().unwrap().first.size(), 3u);
  EXPECT_EQ(s.recv().unwrap_err(), udp::RecvError::Exhausted);
  std::vector<uint8_t> big(65);
  s.process(iface.inner(), ip, wudp::Repr{9, 5}, lib::Bytes(big.data(), big.size()));
  EXPECT_FALSE(s.can_recv());
  s.process(iface.inner(), ip, wudp::Repr{9, 5}, lib::Bytes(d, 3));
  // Closing drops the datagram received just before and resets the port to 0, so the socket is
  // back in its unbound state.
  s.close();
  EXPECT_EQ(s.recv().unwrap_err(), udp::RecvError::Exhausted);
  EXPECT_EQ(s.endpoint().port, 0);
}

// ---- neighbour cache and routes ----

TEST(CacheTest, FillEvictLookupAndRateLimit) {
  neighbor::Cache c;
  auto hw = [](uint8_t i) { return HardwareAddress(ethernet::Address{{2, 0, 0, 0, 0, i}}); };
  auto addr = [](uint8_t i) { return ip::Address::v4(10, 0, 0, i); };
  // Entry i expires at 60 + i s, except entry 3 and 5 which share the earliest expiry.
  for (uint8_t i = 1; i <= 8; ++i)
    c.fill(addr(i), hw(i), Instant::from_secs(i == 3 || i == 5 ? 0 : i));
  // Eight entries fill the cache, so the ninth has to push one out. Entries 3 and 5 are equally
  // close to expiry; the lookups show that 3 goes and 5 stays.
  c.fill(addr(9), hw(9), Instant::from_secs(10));
  EXPECT_EQ(c.lookup(addr(3), Instant::from_secs(1)).kind, neighbor::Answer::Kind::NotFound);
  EXPECT_EQ(c.lookup(addr(5), Instant::from_secs(1)).kind, neighbor::Answer::Kind::Found);
  EXPECT_EQ(c.lookup(addr(9), Instant::from_secs(1)).hardware_addr, hw(9));
  // Exactly at its expiry an entry is gone.
  EXPECT_EQ(c.lookup(addr(1), Instant::from_secs(61)).kind, neighbor::Answer::Kind::NotFound);
  EXPECT_EQ(c.lookup(addr(1), Instant::from_secs(61) - Duration::from_micros(1)).kind,
            neighbor::Answer::Kind::Found);
  // The limit holds for one second: an unknown address asked for at 100 s is told to wait, and at
  // 101 s the answer is a plain NotFound again. An entry already in the cache is not what is being
  // asked for here.
  c.limit_rate(Instant::from_secs(100));
  EXPECT_EQ(c.lookup(addr(200), Instant::from_secs(100)).kind, neighbor::Answer::Kind::RateLimited);
  EXPECT_EQ(c.lookup(addr(200), Instant::from_secs(101)).kind, neighbor::Answer::Kind::NotFound);
}

TEST(RoutesTest, LongestPrefixAndLaterOfEqualRoutes) {
  route::Routes r;
  auto dst = ip::Address::v4(192, 168, 1, 7);
  ASSERT_TRUE(r.add({ip::Cidr::new_(ip::Address::v4(192, 168, 0, 0), 16),
                     ip::Address::v4(10, 0, 0, 1), lib::None, lib::None}));
  // Both routes match equally well, and the one added later wins while it lasts. It still counts
  // at exactly 5 s and is passed over at 6 s, unlike a neighbour entry, which is gone at its
  // expiry time.
  ASSERT_TRUE(r.add({ip::Cidr::new_(ip::Address::v4(192, 168, 0, 0), 16),
                     ip::Address::v4(10, 0, 0, 2), lib::None, Instant::from_secs(5)}));
  EXPECT_FALSE(r.add({}));
  EXPECT_EQ(r.lookup(dst, Instant::from_secs(5)),
            lib::Option<ip::Address>(ip::Address::v4(10, 0, 0, 2)));
  EXPECT_EQ(r.lookup(dst, Instant::from_secs(6)),
            lib::Option<ip::Address>(ip::Address::v4(10, 0, 0, 1)));
  EXPECT_TRUE(r.lookup(ip::Address::v4(8, 8, 8, 8), Instant{}).is_none());
}

// ---- medium Ethernet ----

struct EthFixture : ::testing::Test {
  // Static, because it runs in the initialiser of dev, before the object is complete. The limit of
  // 1514 counts the 14-byte Ethernet header on top of 1500 bytes of IP packet.
  static phy::DeviceCapabilities eth_caps() {
    phy::DeviceCapabilities c;
    c.medium = phy::Medium::Ethernet;
    c.max_transmission_unit = 1514;
    return c;
  }
  // The addresses and dev are declared ahead of iface because its initialiser reads kOurMac and
  // dev.
  const ethernet::Address kOurMac{{2, 0, 0, 0, 0, 1}};
  const ethernet::Address kPeerMac{{2, 0, 0, 0, 0, 2}};
  FakeDevice dev{eth_caps()};
  Interface iface{Config{7, HardwareAddress(kOurMac)}, dev, Instant::from_secs(1)};
  SocketSet sockets;
  EthFixture() {
    klogger::MAX_LEVEL.store(uint8_t(klogger::Level::Trace));
    iface.update_ip_addrs([](IpAddrs& a) { a.push(ip::Cidr::new_(kUs, 24)); });
  }
  // The frame is 14 bytes of Ethernet header and 28 of ARP, 42 in all. Only the sender's IP
  // address varies; the request always asks for our address and comes from kPeerMac.
  Bytes arp_request(ip::Address src) {
    Bytes f(42);
    ethernet::Repr{kPeerMac, ethernet::Address::broadcast(),
                   ethernet::EtherType(ethernet::EtherType::Arp)}
        .emit(ethernet::Frame<uint8_t>(lib::MutBytes(f.data(), f.size())));
    arp::Repr{arp::Operation(arp::Operation::Request), kPeerMac, src.as_ipv4(), ethernet::Address{},
              kUs.as_ipv4()}
        .emit(arp::Packet<uint8_t>(lib::MutBytes(f.data() + 14, 28)));
    return f;
  }
};

TEST_F(EthFixture, ArpRequestAnsweredAndLearnedFromOwnPrefixOnly) {
  ostrel_test::take_log();
  dev.rx_queue.push_back(arp_request(ip::Address::v4(192, 168, 9, 9)));
  iface.poll(Instant::from_secs(2), dev, sockets);
  EXPECT_TRUE(dev.sent.empty());
  EXPECT_NE(ostrel_test::take_log().find("arp: source IP address not in same network as us"),
            std::string::npos);
  dev.rx_queue.push_back(arp_request(kPeer));
  iface.poll(Instant::from_secs(2), dev, sockets);
  ASSERT_EQ(dev.sent.size(), 1u);
  auto& f = dev.sent[0];
  ASSERT_EQ(f.size(), 42u);
  auto frame = ethernet::Frame<const uint8_t>(lib::Bytes(f.data(), f.size()));
  EXPECT_EQ(frame.dst_addr(), kPeerMac);
  auto a = arp::Repr::parse(arp::Packet<const uint8_t>(frame.payload())).unwrap();
  EXPECT_EQ(a.operation, arp::Operation(arp::Operation::Reply));
  EXPECT_EQ(a.source_hardware_addr, kOurMac);
  EXPECT_EQ(ip::Address(a.source_protocol_addr), kUs);
  // The request itself teaches the interface the sender's link address, so a later packet to that
  // host needs no ARP request of our own.
  EXPECT_EQ(iface.inner().neighbor_cache.lookup(kPeer, Instant::from_secs(2)).hardware_addr,
            HardwareAddress(kPeerMac));
}

TEST_F(EthFixture, UnknownNeighbourSendsArpAndSilencesTheSocket) {
  auto h = sockets.add(make_udp());
  auto& s = sockets.get<udp::Socket>(h);
  ASSERT_TRUE(s.bind(ip::ListenEndpoint{lib::None, 1000}).is_ok());
  ASSERT_TRUE(s.send_slice(lib::Bytes((const uint8_t*)"x", 1),
                           udp::UdpMetadata{ip::Endpoint{kPeer, 7}, lib::None})
                  .is_ok());
  iface.poll(Instant::from_secs(2), dev, sockets);
  ASSERT_EQ(dev.sent.size(), 1u);  // the ARP request, datagram kept
  EXPECT_EQ(ethernet::Frame<const uint8_t>(lib::Bytes(dev.sent[0].data(), 42)).dst_addr(),
            ethernet::Address::broadcast());
  // The request went out at 2 s and the socket is due again at 3 s, one second later. Without this
  // pause each poll would try the same datagram again.
  EXPECT_EQ(iface.poll_at(Instant::from_secs(2), sockets),
            lib::Option<Instant>(Instant::from_secs(3)));
  iface.poll(Instant::from_millis(2500), dev, sockets);
  // This test polls directly and never clears dev.sent, so the sizes are running totals: 1 after
  // the first poll, still 1 now and 3 after the last.
  EXPECT_EQ(dev.sent.size(), 1u);  // silenced
  // The reply arrives: the socket is unsilenced and its datagram goes out.
  Bytes reply = arp_request(kPeer);
  // What arrives is a request and not a reply, but it carries the peer's link address just the
  // same. Because it asks for us it is answered too, which accounts for the extra frame ahead of
  // the datagram.
  dev.rx_queue.push_back(reply);
  iface.poll(Instant::from_millis(2600), dev, sockets);
  ASSERT_EQ(dev.sent.size(), 3u);  // our ARP reply, then the datagram
  auto frame = ethernet::Frame<const uint8_t>(lib::Bytes(dev.sent[2].data(), dev.sent[2].size()));
  EXPECT_EQ(frame.dst_addr(), kPeerMac);
  EXPECT_EQ(frame.ethertype(), ethernet::EtherType(ethernet::EtherType::Ipv4));
}

}  // namespace

namespace {

TEST_F(Fixture, RawPacketWithoutDestinationIsDroppedNotFatal) {
  auto r = sockets.add(make_raw(lib::None));
  auto& s = sockets.get<raw::Socket>(r);
  Bytes bad = ipv4_packet(kUs, ip::Address::v4(0, 0, 0, 0), ip::Protocol::from_number(253), {1});
  Bytes good = ipv4_packet(kUs, kPeer, ip::Protocol::from_number(253), {2});
  ASSERT_TRUE(s.send_slice(lib::Bytes(bad.data(), bad.size())).is_ok());
  ASSERT_TRUE(s.send_slice(lib::Bytes(good.data(), good.size())).is_ok());
  // Dropping the bad packet uses up the socket's turn in this poll. The good one behind it stays
  // queued and leaves, byte for byte as it was given, in the next.
  EXPECT_TRUE(feed({}).empty());
  EXPECT_NE(ostrel_test::take_log().find("raw: malformed ipv4 packet in queue, dropping."),
            std::string::npos);
  auto out = feed({});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0], good);
}

}  // namespace
