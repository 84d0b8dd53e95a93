// IPv6 ingress over a fake device: source and destination checks, hop-by-hop options,
// unknown next headers, ICMPv6 echo and errors, neighbour discovery, source selection.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_device.h"
#include "host_hooks.h"
#include "klogger/klogger.h"
#include "ostrel/iface/interface.h"

using namespace ostrel;
namespace ip = ostrel::wire::ip;
namespace ipv6 = ostrel::wire::ipv6;
namespace icmpv6 = ostrel::wire::icmpv6;
namespace ndisc = ostrel::wire::ndisc;
namespace ethernet = ostrel::wire::ethernet;
using ostrel_test::FakeDevice;

namespace {

using Bytes = std::vector<uint8_t>;
// Used for both emitting and parsing, so the packets built here and the replies read back follow
// the same checksum settings.
const phy::ChecksumCapabilities kCaps{};

// The third argument lands in the last group, after five zero groups: a6(0x2001, 0xdb8, 1) is
// 2001:db8::1.
ipv6::Address a6(uint16_t a, uint16_t b, uint16_t h) {
  return ipv6::Address::from_groups(a, b, 0, 0, 0, 0, 0, h);
}
const ipv6::Address kLinkLocal = a6(0xfe80, 0, 1);
const ipv6::Address kGlobal = a6(0x2001, 0xdb8, 1);
const ipv6::Address kPeer = a6(0xfe80, 0, 9);
const ipv6::Address kAllNodes = ipv6::Address::link_local_all_nodes();

// The length field comes from the payload vector, while `nh` and the payload go in as given. That
// lets a test announce any next header or put a broken extension header behind a consistent IPv6
// header.
Bytes ipv6_packet(ipv6::Address src, ipv6::Address dst, uint8_t nh, const Bytes& payload,
                  uint8_t hop_limit = 64) {
  Bytes b(40 + payload.size());
  ipv6::Repr r{src, dst, ip::Protocol::from_number(nh), payload.size(), hop_limit};
  r.emit(ipv6::Packet<uint8_t>(lib::MutBytes(b.data(), b.size())));
  std::copy(payload.begin(), payload.end(), b.begin() + 40);
  return b;
}

// The ICMPv6 checksum also covers the IPv6 addresses, so `src` and `dst` must be those of the
// packet that will carry the message.
Bytes icmp_bytes(ipv6::Address src, ipv6::Address dst, const icmpv6::Repr& r) {
  Bytes m(r.buffer_len());
  r.emit(src, dst, icmpv6::Packet<uint8_t>(lib::MutBytes(m.data(), m.size())), kCaps);
  return m;
}

// The result refers to the bytes of `data` rather than owning them, so the vector must outlive it.
// kPing, at namespace scope, does.
icmpv6::Repr echo(const Bytes& data) {
  icmpv6::Repr r;
  r.kind = icmpv6::Repr::Kind::EchoRequest;
  r.ident = 0x77;
  r.seq_no = 3;
  r.data = lib::Bytes(data.data(), data.size());
  return r;
}

const Bytes kPing = {'p', 'i', 'n', 'g'};

Bytes echo_packet(ipv6::Address src, ipv6::Address dst) {
  return ipv6_packet(src, dst, 58, icmp_bytes(src, dst, echo(kPing)));
}

// A hop-by-hop header with one option of `type` (two data bytes) before an echo request.
Bytes hbh_echo(ipv6::Address src, ipv6::Address dst, uint8_t type) {
  // 58 names ICMPv6 as what follows. The length field counts 8-byte units after the first, so 0
  // means 8 bytes in all: 2 of header, 4 of option and 2 of padding.
  Bytes p = {58, 0, type, 2, 0xAA, 0xBB, 1, 0};  // the option, then PadN of 0
  // The checksum covers the echo and the addresses but not the options, so one message fits behind
  // any option type.
  Bytes e = icmp_bytes(src, dst, echo(kPing));
  p.insert(p.end(), e.begin(), e.end());
  return ipv6_packet(src, dst, 0, p);
}

// Parsed views in `icmp` point into `raw`, which is why the bytes travel with them. Returning a
// Reply by value keeps the vector's storage; a plain copy would still point into the original's.
struct Reply {
  ipv6::Repr ip;
  icmpv6::Repr icmp;
  Bytes raw;
};

// `offset` skips a link header: 0 for the IP medium, 14 for Ethernet frames.
Reply parse_reply(const Bytes& b, size_t offset = 0) {
  Reply r;
  r.raw = b;
  lib::Bytes v(r.raw.data() + offset, r.raw.size() - offset);
  auto p = ipv6::Packet<const uint8_t>::new_checked(v);
  EXPECT_TRUE(p.is_ok());
  r.ip = ipv6::Repr::parse(p.unwrap()).unwrap();
  auto m = icmpv6::Packet<const uint8_t>::new_checked(p.unwrap().payload());
  EXPECT_TRUE(m.is_ok());
  // The addresses come from the reply's own IPv6 header, so a checksum computed over a different
  // source than the one finally sent shows up here.
  auto parsed = icmpv6::Repr::parse(r.ip.src_addr, r.ip.dst_addr, m.unwrap(), kCaps);
  EXPECT_TRUE(parsed.is_ok()) << "reply checksum or format";
  r.icmp = parsed.unwrap();
  return r;
}

// Fixture for the IP medium, where packets start directly with the IPv6 header. GoogleTest builds
// a new one for each test, so sockets, addresses and any_ip set in one test do not reach the next.
struct Ipv6Ingress : ::testing::Test {
  FakeDevice dev;
  // Must stay declared after `dev`: members are initialised in declaration order and this
  // constructor takes the device.
  Interface iface{Config{7, HardwareAddress::ip()}, dev, Instant::from_secs(1)};
  SocketSet sockets;

  Ipv6Ingress() {
    // Several tests search the log for the reason of a drop, so the level must let the most
    // detailed messages through.
    klogger::MAX_LEVEL.store(uint8_t(klogger::Level::Trace));
    iface.update_ip_addrs([](IpAddrs& a) {
      a.push(ip::Cidr::new_(ip::Address(kLinkLocal), 64));
      a.push(ip::Cidr::new_(ip::Address(kGlobal), 64));
    });
    // Drops what the set-up logged, so a later search sees only what the test's own packets
    // caused.
    ostrel_test::take_log();
  }
  // Runs one packet through one poll. Clearing `sent` first makes the result hold only what this
  // poll transmitted; the clock stays at 2 s, so no time passes between calls.
  std::vector<Bytes> feed(Bytes p) {
    dev.rx_queue.push_back(std::move(p));
    dev.sent.clear();
    iface.poll(Instant::from_secs(2), dev, sockets);
    return dev.sent;
  }
};

// An empty result alone could come from any drop, so the log text pins down that the source check
// was the cause.
TEST_F(Ipv6Ingress, UnspecifiedOrMulticastSourceIsDropped) {
  for (ipv6::Address src : {ipv6::Address::unspecified(), kAllNodes}) {
    EXPECT_TRUE(feed(echo_packet(src, kLinkLocal)).empty());
    EXPECT_NE(ostrel_test::take_log().find("non-unicast source address"), std::string::npos);
  }
}

TEST_F(Ipv6Ingress, EchoAnsweredForEveryOwnDestination) {
  // To an own address the reply comes from it; to a group from the choice for the peer.
  struct Case {
    ipv6::Address dst, reply_src;
  } cases[] = {
      {kLinkLocal, kLinkLocal},
      {kGlobal, kGlobal},
      {kAllNodes, kLinkLocal},
      {kGlobal.solicited_node(), kLinkLocal},
  };
  // The peer is fe80::9, so a reply to a group message leaves from fe80::1. Both own addresses end
  // in the same 24 bits and therefore share the solicited-node group ff02::1:ff00:1.
  for (const auto& c : cases) {
    auto sent = feed(echo_packet(kPeer, c.dst));
    ASSERT_EQ(sent.size(), 1u) << ostrel_test::display(c.dst);
    Reply r = parse_reply(sent[0]);
    EXPECT_EQ(r.ip.src_addr, c.reply_src);
    EXPECT_EQ(r.ip.dst_addr, kPeer);
    EXPECT_EQ(r.ip.hop_limit, 64);
    EXPECT_EQ(r.icmp.kind, icmpv6::Repr::Kind::EchoReply);
    EXPECT_EQ(r.icmp.ident, 0x77);
    EXPECT_EQ(r.icmp.seq_no, 3);
    EXPECT_EQ(Bytes(r.icmp.data.begin(), r.icmp.data.end()), kPing);
  }
}

// Walks through three successive reasons for rejection. any_ip is off for the first packet and
// stays on afterwards, so the order of the steps matters.
TEST_F(Ipv6Ingress, ForeignDestinationsAreRejected) {
  // Shares only the last 24 bits with 2001:db8::1: not its solicited-node group.
  EXPECT_TRUE(feed(echo_packet(kPeer, a6(0x2001, 0xdb9, 1))).empty());
  EXPECT_NE(ostrel_test::take_log().find("Rejecting IPv6 packet; any_ip=false"), std::string::npos);
  // Another group: with any_ip the multicast check rejects it.
  iface.set_any_ip(true);
  EXPECT_TRUE(feed(echo_packet(kPeer, a6(0xff02, 0, 2))).empty());
  EXPECT_NE(ostrel_test::take_log().find("Rejecting IPv6 packet; ff02::2 is not a unicast address"),
            std::string::npos);
  // The same packet as the first one: with any_ip on it gets past that check and stops at the
  // route lookup, as the test adds no route.
  EXPECT_TRUE(feed(echo_packet(kPeer, a6(0x2001, 0xdb9, 1))).empty());
  EXPECT_NE(ostrel_test::take_log().find("Rejecting IPv6 packet; no matching routes"),
            std::string::npos);
}

// Replaces both IPv6 addresses with an IPv4 one. fe80::1 is then foreign, while ff02::1 is still
// accepted; with no IPv6 address to choose, the reply's source falls back to ::1.
TEST_F(Ipv6Ingress, NoIpv6AddressTakesOnlyAllNodes) {
  iface.update_ip_addrs([](IpAddrs& a) {
    a.clear();
    a.push(ip::Cidr::new_(ip::Address::v4(10, 0, 2, 15), 24));
  });
  EXPECT_TRUE(feed(echo_packet(kPeer, kLinkLocal)).empty());
  auto sent = feed(echo_packet(kPeer, kAllNodes));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(parse_reply(sent[0]).ip.src_addr, ipv6::Address::loopback());
}

// The two top bits of the option type select the action: 00 (0x3E, 0x05) skips the option, 01
// (0x40, 0x63) drops the packet silently, 10 (0x80) drops it and reports even for a group
// destination, and 11 (0xC0) reports only for a unicast one.
TEST_F(Ipv6Ingress, HopByHopOptionsActByTheirTopBits) {
  struct Case {
    uint8_t type;
    ipv6::Address dst;
    enum { Echo, Problem, Nothing } want;
  } cases[] = {
      {0x3E, kLinkLocal, Case::Echo},    {0x05, kLinkLocal, Case::Echo},     // router alert
      {0x40, kLinkLocal, Case::Nothing}, {0x63, kLinkLocal, Case::Nothing},  // RPL
      {0x80, kLinkLocal, Case::Problem}, {0x80, kAllNodes, Case::Problem},
      {0xC0, kLinkLocal, Case::Problem}, {0xC0, kAllNodes, Case::Nothing},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "option " << int(c.type) << " to " << ostrel_test::display(c.dst));
    Bytes in = hbh_echo(kPeer, c.dst, c.type);
    auto sent = feed(in);
    if (c.want == Case::Nothing) {
      EXPECT_TRUE(sent.empty());
      continue;
    }
    ASSERT_EQ(sent.size(), 1u);
    Reply r = parse_reply(sent[0]);
    EXPECT_EQ(r.ip.dst_addr, kPeer);
    // Holds for the group cases too, since the source is then chosen for the link-local peer.
    EXPECT_EQ(r.ip.src_addr, kLinkLocal);
    if (c.want == Case::Echo) {
      EXPECT_EQ(r.icmp.kind, icmpv6::Repr::Kind::EchoReply);
      continue;
    }
    EXPECT_EQ(r.icmp.kind, icmpv6::Repr::Kind::ParamProblem);
    EXPECT_EQ(r.icmp.code, uint8_t(icmpv6::ParamProblem::UnrecognizedOption));
    EXPECT_EQ(r.icmp.pointer, 40u);
    // The received header and payload from the hop-by-hop header on.
    EXPECT_EQ(r.icmp.header.next_header, ip::Protocol::HopByHop);
    // The quoted IPv6 header is parsed into `icmp.header`, so `data` starts after its 40 bytes.
    EXPECT_EQ(Bytes(r.icmp.data.begin(), r.icmp.data.end()), Bytes(in.begin() + 40, in.end()));
  }
}

TEST_F(Ipv6Ingress, MalformedHopByHopHeaderIsDropped) {
  Bytes p = {58, 1, 1, 0, 0, 0, 0, 0};  // announces 16 bytes, has 8
  // The IPv6 payload length is a truthful 8, so the packet passes the outer header's check and
  // fails only when the extension header claims (1 + 1) * 8 bytes.
  EXPECT_TRUE(feed(ipv6_packet(kPeer, kLinkLocal, 0, p)).empty());
  EXPECT_NE(ostrel_test::take_log().find("iface: malformed Ipv6ExtHeader::new_checked(ip_payload)"),
            std::string::npos);
}

// Without a raw socket each of the three numbers draws an error. The socket is added only after
// that loop, because it would take the packets with next header 44.
TEST_F(Ipv6Ingress, UnknownNextHeaderGetsParameterProblemUnlessRawTakesIt) {
  Bytes frag = {17, 0, 0, 1, 0, 0, 0, 9, 1, 2, 3, 4};
  for (uint8_t nh : {uint8_t(44), uint8_t(43), uint8_t(253)}) {
    Bytes in = ipv6_packet(kPeer, kGlobal, nh, frag);
    auto sent = feed(in);
    ASSERT_EQ(sent.size(), 1u);
    Reply r = parse_reply(sent[0]);
    EXPECT_EQ(r.icmp.kind, icmpv6::Repr::Kind::ParamProblem);
    EXPECT_EQ(r.icmp.code, uint8_t(icmpv6::ParamProblem::UnrecognizedNxtHdr));
    EXPECT_EQ(r.icmp.pointer, 40u);
    // The peer is link-local, yet the error leaves from the global address, because that is where
    // the packet was sent.
    EXPECT_EQ(r.ip.src_addr, kGlobal);
    // The quote starts after 40 bytes of IPv6 and 8 of ICMPv6 header. The original is only 40 + 12
    // bytes, so it fits whole.
    EXPECT_EQ(Bytes(r.raw.begin() + 48, r.raw.end()), in);  // the whole packet quoted
  }
  // `n` sets how many packets the buffer can describe and `bytes` the room for their contents.
  auto make = [](size_t n, size_t bytes) {
    std::vector<storage::PacketMetadata<raw::NoHeader>> m(n);
    std::vector<uint8_t> b(bytes);
    return storage::PacketBuffer<raw::NoHeader>(
        lib::Vec<storage::PacketMetadata<raw::NoHeader>>::from_slice(
            lib::Slice<const storage::PacketMetadata<raw::NoHeader>>(m.data(), m.size())),
        lib::Vec<uint8_t>::from_slice(lib::Bytes(b.data(), b.size())));
  };
  auto h = sockets.add(
      raw::Socket(ip::Version::Ipv6, ip::Protocol::Ipv6Frag, make(4, 2048), make(4, 2048)));
  EXPECT_TRUE(feed(ipv6_packet(kPeer, kGlobal, 44, frag)).empty());
  EXPECT_TRUE(sockets.get<raw::Socket>(h).recv().is_ok());
  // A raw socket suppresses the error only for its own protocol: 43 is still answered.
  EXPECT_EQ(feed(ipv6_packet(kPeer, kGlobal, 43, frag)).size(), 1u);
}

// No socket is open, so every UDP port counts as closed. The datagram is made larger than an error
// may quote in order to exercise the cut.
TEST_F(Ipv6Ingress, UdpToClosedPortGetsPortUnreachable) {
  Bytes u(8 + 2000, 'u');
  wire::udp::Repr{5000, 9}.emit_copy(wire::udp::Packet<uint8_t>(lib::MutBytes(u.data(), u.size())),
                                     ip::Address(kPeer), ip::Address(kGlobal),
                                     lib::Bytes(u.data() + 8, 2000), kCaps);
  auto sent = feed(ipv6_packet(kPeer, kGlobal, 17, u));
  ASSERT_EQ(sent.size(), 1u);
  Reply r = parse_reply(sent[0]);
  EXPECT_EQ(r.icmp.kind, icmpv6::Repr::Kind::DstUnreachable);
  EXPECT_EQ(r.icmp.code, uint8_t(icmpv6::DstUnreachable::PortUnreachable));
  // The minimum IPv6 MTU caps the error. Of the 2008 UDP bytes 1192 fit behind the headers and 816
  // are cut off.
  EXPECT_EQ(sent[0].size(), 1280u);  // 40 + 8 + 40 + 1192
}

// Contrast with the hop-by-hop option 0x80, which is reported even when sent to a group.
TEST_F(Ipv6Ingress, NoErrorsToGroups) {
  // A closed UDP port or an unknown next header at ff02::1 draws no answer from the members.
  Bytes u(8 + 4, 'u');
  wire::udp::Repr{5000, 9}.emit_copy(wire::udp::Packet<uint8_t>(lib::MutBytes(u.data(), u.size())),
                                     ip::Address(kPeer), ip::Address(kAllNodes),
                                     lib::Bytes(u.data() + 8, 4), kCaps);
  EXPECT_TRUE(feed(ipv6_packet(kPeer, kAllNodes, 17, u)).empty());
  EXPECT_TRUE(feed(ipv6_packet(kPeer, kAllNodes, 44, Bytes(16, 0))).empty());
}

TEST_F(Ipv6Ingress, IcmpSocketTakesEchoesAndSendsOverIpv6) {
  auto buf = [] {
    std::vector<storage::PacketMetadata<ip::Address>> m(4);
    std::vector<uint8_t> b(2048);
    return storage::PacketBuffer<ip::Address>(
        lib::Vec<storage::PacketMetadata<ip::Address>>::from_slice(
            lib::Slice<const storage::PacketMetadata<ip::Address>>(m.data(), m.size())),
        lib::Vec<uint8_t>::from_slice(lib::Bytes(b.data(), b.size())));
  };
  auto h = sockets.add(icmp::Socket(buf(), buf()));
  auto& s = sockets.get<icmp::Socket>(h);
  // The identifier must equal the one echo() writes, or the socket would not match the request.
  ASSERT_TRUE(s.bind(icmp::Endpoint::of_ident(0x77)).is_ok());
  ASSERT_EQ(feed(echo_packet(kPeer, kLinkLocal)).size(), 1u);  // still answered
  auto got = s.recv();
  ASSERT_TRUE(got.is_ok());
  EXPECT_EQ(got.unwrap().second, ip::Address(kPeer));
  // The socket receives the whole ICMPv6 message, its 8-byte header included, and not just the 4
  // data bytes.
  EXPECT_EQ(got.unwrap().first.size(), 8u + kPing.size());
  // An echo request queued for a global peer leaves from the global address.
  const ipv6::Address peer = a6(0x2001, 0xdb8, 0x77);
  Bytes msg = icmp_bytes(kGlobal, peer, echo(kPing));
  ASSERT_TRUE(s.send_slice(lib::Bytes(msg.data(), msg.size()), ip::Address(peer)).is_ok());
  // The empty packet only serves to run a poll, which sends what the socket has queued and yields
  // no reply of its own.
  auto sent = feed({});
  ASSERT_EQ(sent.size(), 1u);
  Reply r = parse_reply(sent[0]);
  EXPECT_EQ(r.ip.src_addr, kGlobal);
  EXPECT_EQ(r.ip.dst_addr, peer);
  EXPECT_EQ(r.icmp.kind, icmpv6::Repr::Kind::EchoRequest);
}

// Egress of a hop-by-hop header in front of an ICMPv6 message: next header 58, length
// field 0, the options, then the message with its checksum over the final addresses.
TEST_F(Ipv6Ingress, HopByHopIcmpv6IsEmittedBehindItsOptions) {
  wire::ipv6hbh::Repr hbh;
  ASSERT_TRUE(hbh.push(wire::ipv6option::Repr::router_alert_(
      wire::ipv6option::RouterAlert::MulticastListenerDiscovery)));
  // Fills the header to a multiple of 8: 2 bytes of header, 4 of router alert and 2 of PadN. It
  // must come after the alert to match the expected bytes below.
  ASSERT_TRUE(hbh.push(wire::ipv6option::Repr::padn(0)));
  const icmpv6::Repr msg = echo(kPing);
  const IpPayload payload = IpPayload::of_hopbyhop_icmpv6(hbh, msg);
  ASSERT_EQ(payload.buffer_len(), 8 + msg.buffer_len());
  // The IPv6 header names the hop-by-hop header, not ICMPv6; the 58 sits inside the extension
  // header.
  const ipv6::Repr hdr{kLinkLocal, kAllNodes, ip::Protocol::HopByHop, payload.buffer_len(), 1};
  phy::TxToken* tx = dev.transmit(Instant::from_secs(1));
  ASSERT_NE(tx, nullptr);
  // Sends straight through the device's token, without a socket or a poll, so only the egress path
  // is tested.
  ASSERT_TRUE(iface.dispatch_ip(*tx, Packet{ip::Repr(hdr), payload}).is_ok());
  ASSERT_EQ(dev.sent.size(), 1u);
  Bytes want = {58, 0, 5, 2, 0, 0, 1, 0};
  const Bytes m = icmp_bytes(kLinkLocal, kAllNodes, msg);
  want.insert(want.end(), m.begin(), m.end());
  EXPECT_EQ(dev.sent[0], ipv6_packet(kLinkLocal, kAllNodes, 0, want, 1));
}

// With no address the choice is loopback. Afterwards a matching prefix or scope decides:
// 2001:db9::7 lies outside the /64 but still gets the global address, and a group is judged by the
// scope in its own address.
TEST(Ipv6Source, ChoiceFollowsScopeAndPrefix) {
  FakeDevice dev;
  Interface iface{Config{7, HardwareAddress::ip()}, dev, Instant::from_secs(1)};
  // Held as a reference, so the addresses added below are seen through it.
  const InterfaceInner& in = iface.inner();
  EXPECT_EQ(in.get_source_address_ipv6(kPeer), ipv6::Address::loopback());
  iface.update_ip_addrs([](IpAddrs& a) {
    a.push(ip::Cidr::new_(ip::Address(kLinkLocal), 64));
    a.push(ip::Cidr::new_(ip::Address(kGlobal), 64));
  });
  EXPECT_EQ(in.get_source_address_ipv6(a6(0x2001, 0xdb8, 7)), kGlobal);
  EXPECT_EQ(in.get_source_address_ipv6(kPeer), kLinkLocal);
  EXPECT_EQ(in.get_source_address_ipv6(ipv6::Address::loopback()), ipv6::Address::loopback());
  EXPECT_EQ(in.get_source_address_ipv6(a6(0x2001, 0xdb9, 7)), kGlobal);
  EXPECT_EQ(in.get_source_address_ipv6(kAllNodes), kLinkLocal);      // link-scope group
  EXPECT_EQ(in.get_source_address_ipv6(a6(0xff0e, 0, 1)), kGlobal);  // global group
  EXPECT_EQ(iface.get_source_address(ip::Address(a6(0x2001, 0xdb8, 7))), ip::Address(kGlobal));

  // The count stops at the prefix: equal addresses give 64 with /64. ::1 and ::3 differ in the
  // second-lowest bit, which leaves 126; 0xdb8 and 0xdb9 differ in the last bit of the second
  // group, so 16 + 15 = 31.
  struct Case {
    uint8_t prefix;
    ipv6::Address a;
    size_t bits;
  } cases[] = {
      {64, kGlobal, 64},
      {128, kGlobal, 128},
      {128, a6(0x2001, 0xdb8, 3), 126},
      {64, a6(0x2001, 0xdb9, 1), 31},
      {0, kGlobal, 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(common_prefix_length(ipv6::Cidr{kGlobal, c.prefix}, c.a), c.bits);
}

// Neighbour discovery, which only an Ethernet interface processes.
struct Ndisc : ::testing::Test {
  static constexpr ethernet::Address kOurMac{{0x02, 0, 0, 0, 0, 1}};
  static constexpr ethernet::Address kPeerMac{{0x02, 0, 0, 0, 0, 9}};
  // The capabilities are built in place because the device needs them at construction, before
  // `iface` is created from it. 1514 is 14 bytes of Ethernet header plus 1500 of IP.
  FakeDevice dev{[] {
    phy::DeviceCapabilities c;
    c.medium = phy::Medium::Ethernet;
    c.max_transmission_unit = 1514;
    return c;
  }()};
  Interface iface{Config{7, HardwareAddress(kOurMac)}, dev, Instant::from_secs(1)};
  SocketSet sockets;

  Ndisc() {
    iface.update_ip_addrs([](IpAddrs& a) { a.push(ip::Cidr::new_(ip::Address(kLinkLocal), 64)); });
  }
  // The source is fixed to kPeerMac, whatever hardware address the message inside announces.
  Bytes frame(ethernet::Address dst, const Bytes& ip) {
    Bytes f(14 + ip.size());
    ethernet::Repr{kPeerMac, dst, ethernet::EtherType(ethernet::EtherType::Ipv6)}.emit(
        ethernet::Frame<uint8_t>(lib::MutBytes(f.data(), f.size())));
    std::copy(ip.begin(), ip.end(), f.begin() + 14);
    return f;
  }
  // Neighbour discovery messages count only with hop limit 255, which shows that no router
  // forwarded them; the parameter lets a test break that rule.
  Bytes solicit(uint8_t hop_limit, bool with_lladdr = true) {
    icmpv6::Repr r;
    r.kind = icmpv6::Repr::Kind::Ndisc;
    r.ndisc.kind = ndisc::Repr::Kind::NeighborSolicit;
    r.ndisc.target_addr = kLinkLocal;
    if (with_lladdr) r.ndisc.lladdr = wire::RawHardwareAddress::from_bytes(kPeerMac.as_bytes());
    ipv6::Address dst = kLinkLocal.solicited_node();
    return ipv6_packet(kPeer, dst, 58, icmp_bytes(kPeer, dst, r), hop_limit);
  }
  std::vector<Bytes> feed(Bytes p) {
    dev.rx_queue.push_back(std::move(p));
    dev.sent.clear();
    iface.poll(Instant::from_secs(2), dev, sockets);
    return dev.sent;
  }
  // Looks up at the same 2 s that feed() polls with, so entries do not age in between. False means
  // either no entry or one with another address.
  bool cached(ethernet::Address mac) {
    auto a = iface.inner().neighbor_cache.lookup(ip::Address(kPeer), Instant::from_secs(2));
    return a.kind == neighbor::Answer::Kind::Found && a.hardware_addr == HardwareAddress(mac);
  }
};

TEST_F(Ndisc, SolicitationIsAnsweredAndFillsTheCache) {
  // The destination is 33:33 followed by the low 32 bits of the group ff02::1:ff00:1.
  auto sent = feed(frame(ethernet::Address{{0x33, 0x33, 0xff, 0, 0, 1}}, solicit(255)));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(cached(kPeerMac));
  ethernet::Frame<const uint8_t> f(lib::Bytes(sent[0].data(), sent[0].size()));
  EXPECT_EQ(f.dst_addr(), kPeerMac);
  EXPECT_EQ(f.src_addr(), kOurMac);
  Reply r = parse_reply(sent[0], 14);
  EXPECT_EQ(r.ip.src_addr, kLinkLocal);
  EXPECT_EQ(r.ip.dst_addr, kPeer);
  EXPECT_EQ(r.ip.hop_limit, 255);
  ASSERT_EQ(r.icmp.kind, icmpv6::Repr::Kind::Ndisc);
  EXPECT_EQ(r.icmp.ndisc.kind, ndisc::Repr::Kind::NeighborAdvert);
  EXPECT_EQ(r.icmp.ndisc.flags, ndisc::neighbor_flags::SOLICITED);
  EXPECT_EQ(r.icmp.ndisc.target_addr, kLinkLocal);
  EXPECT_EQ(*r.icmp.ndisc.lladdr, wire::RawHardwareAddress::from_bytes(kOurMac.as_bytes()));
}

TEST_F(Ndisc, SolicitationWithWrongHopLimitOrOverIpIsIgnored) {
  EXPECT_TRUE(feed(frame(ethernet::Address{{0x33, 0x33, 0xff, 0, 0, 1}}, solicit(64))).empty());
  EXPECT_FALSE(cached(kPeerMac));

  FakeDevice ip_dev;
  Interface ip_iface{Config{7, HardwareAddress::ip()}, ip_dev, Instant::from_secs(1)};
  ip_iface.update_ip_addrs([](IpAddrs& a) { a.push(ip::Cidr::new_(ip::Address(kLinkLocal), 64)); });
  // Hop limit 255 makes this solicitation otherwise valid, so the IP medium is the only reason
  // left to ignore it.
  ip_dev.rx_queue.push_back(solicit(255));
  ip_iface.poll(Instant::from_secs(2), ip_dev, sockets);
  EXPECT_TRUE(ip_dev.sent.empty());
  EXPECT_EQ(ip_iface.inner().neighbor_cache.len(), 0u);
}

// The three adverts build on each other: the first creates the entry, the second must leave it
// alone, and the third replaces it through the OVERRIDE flag.
TEST_F(Ndisc, AdvertisementFillsTheCacheOnlyWithOverrideOrWhenUnknown) {
  auto advert = [&](ethernet::Address mac, uint8_t flags) {
    icmpv6::Repr r;
    r.kind = icmpv6::Repr::Kind::Ndisc;
    r.ndisc.kind = ndisc::Repr::Kind::NeighborAdvert;
    r.ndisc.flags = flags;
    // The target is the address whose entry is updated. The frame still comes from kPeerMac when
    // `mac` is another one, so a cached `other` must have been read from the option.
    r.ndisc.target_addr = kPeer;
    r.ndisc.lladdr = wire::RawHardwareAddress::from_bytes(mac.as_bytes());
    return frame(kOurMac,
                 ipv6_packet(kPeer, kLinkLocal, 58, icmp_bytes(kPeer, kLinkLocal, r), 255));
  };
  constexpr ethernet::Address other{{0x02, 0, 0, 0, 0, 0x42}};
  EXPECT_TRUE(feed(advert(kPeerMac, 0)).empty());
  EXPECT_TRUE(cached(kPeerMac));
  feed(advert(other, 0));
  EXPECT_TRUE(cached(kPeerMac));
  feed(advert(other, ndisc::neighbor_flags::OVERRIDE));
  EXPECT_TRUE(cached(other));
}

TEST_F(Ndisc, UnknownNeighbourIsSolicitedOnEgress) {
  // A reply to an uncached global peer in our prefix needs a solicitation first.
  iface.update_ip_addrs([](IpAddrs& a) { a.push(ip::Cidr::new_(ip::Address(kGlobal), 64)); });
  const ipv6::Address peer = a6(0x2001, 0xdb8, 0x77);
  auto sent = feed(frame(kOurMac, echo_packet(peer, kGlobal)));
  // The one frame is the solicitation; the echo reply cannot go out until the peer's hardware
  // address is known.
  ASSERT_EQ(sent.size(), 1u);
  ethernet::Frame<const uint8_t> f(lib::Bytes(sent[0].data(), sent[0].size()));
  // Derived from the peer's last 24 bits, here 00:00:77, behind 33:33:ff.
  EXPECT_EQ(f.dst_addr(), (ethernet::Address{{0x33, 0x33, 0xff, 0, 0, 0x77}}));
  Reply r = parse_reply(sent[0], 14);
  EXPECT_EQ(r.ip.dst_addr, peer.solicited_node());
  EXPECT_EQ(r.ip.src_addr, kGlobal);
  EXPECT_EQ(r.ip.hop_limit, 255);
  EXPECT_EQ(r.icmp.ndisc.kind, ndisc::Repr::Kind::NeighborSolicit);
  EXPECT_EQ(r.icmp.ndisc.target_addr, peer);
}

}  // namespace
