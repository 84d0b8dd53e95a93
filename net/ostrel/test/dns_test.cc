// DNS messages (names, questions, records, query emission) and the DNS socket over the
// interface and a fake device: matching, CNAME chains, refusals, the retransmission schedule.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_device.h"
#include "host_hooks.h"
#include "klogger/klogger.h"
#include "ostrel/iface/interface.h"

using namespace ostrel;
namespace ip = ostrel::wire::ip;
namespace ipv4 = ostrel::wire::ipv4;
namespace wdns = ostrel::wire::dns;
namespace wudp = ostrel::wire::udp;
using ostrel_test::FakeDevice;

namespace {

using Bytes = std::vector<uint8_t>;
const phy::ChecksumCapabilities kCaps{};

// Encodes labels uncompressed, each behind its length byte, with a zero at the end: {"a", "b"}
// gives 1 a 1 b 0, five bytes. Lengths are not checked, so tests can build names that are too
// long.
Bytes name(std::initializer_list<const char*> labels) {
  Bytes b;
  for (const char* l : labels) {
    b.push_back(uint8_t(strlen(l)));
    b.insert(b.end(), l, l + strlen(l));
  }
  b.push_back(0);
  return b;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes b;
  for (const auto& p : parts) b.insert(b.end(), p.begin(), p.end());
  return b;
}

Bytes be16(uint16_t v) { return {uint8_t(v >> 8), uint8_t(v)}; }

// Builds owner, type, class, TTL, data length and data. The TTL bytes 0x0e10 are 3600 seconds, and
// the length is taken from data, so a record with a false length has to be put together by hand.
Bytes record(const Bytes& owner, uint16_t type, const Bytes& data, uint16_t cls = 1) {
  return cat({owner, be16(type), be16(cls), {0, 0, 0x0e, 0x10}, be16(uint16_t(data.size())), data});
}

// Always 12 bytes, with the last two counts zero. Whatever is appended therefore starts at offset
// 12, the target of the 0xC0 0x0C pointers in these tests.
Bytes header(uint16_t id, uint16_t flags, uint16_t qd, uint16_t an) {
  return cat({be16(id), be16(flags), be16(qd), be16(an), be16(0), be16(0)});
}

// Reads the name at offset at, with the whole message at hand so that pointers can be followed. An
// error discards the labels read so far and returns the single entry "<error>", which keeps it
// apart from the root name's empty list.
std::vector<std::string> labels_of(const Bytes& msg, size_t at) {
  lib::Bytes m(msg.data(), msg.size());
  auto it = wdns::Packet<const uint8_t>(m).parse_name(m.slice_from(at));
  std::vector<std::string> out;
  lib::Bytes label;
  for (;;) {
    auto r = it.next(&label);
    if (r.is_err()) return {"<error>"};
    if (!r.unwrap()) return out;
    out.emplace_back(reinterpret_cast<const char*>(label.data()), label.size());
  }
}

TEST(DnsWire, QuestionsAndRecords) {
  lib::Bytes rest;
  // The extra 0xEE byte must come back as the rest, which shows that parsing stops right after the
  // class.
  Bytes q = cat({name({"a", "b"}), be16(16), be16(1), {0xEE}});
  auto parsed = wdns::Question::parse(lib::Bytes(q.data(), q.size()), &rest);
  ASSERT_TRUE(parsed.is_ok());
  EXPECT_EQ(parsed.unwrap().type_, wdns::Type::from_number(16));
  EXPECT_EQ(ostrel_test::debug(parsed.unwrap().type_), "Unknown(16)");
  EXPECT_EQ(parsed.unwrap().name.size(), 5u);
  EXPECT_EQ(rest.size(), 1u);
  Bytes chaos = cat({name({"a"}), be16(1), be16(3)});
  EXPECT_TRUE(wdns::Question::parse(lib::Bytes(chaos.data(), chaos.size()), &rest).is_err());
  // A name ending in a pointer keeps the pointer's two bytes.
  Bytes ptr = cat({{1, 'x', 0xC0, 0x0C}, be16(1), be16(1)});
  // The pointer's target, offset 12, lies outside this 8-byte buffer. Question::parse still
  // accepts it, so it does not follow pointers.
  auto p2 = wdns::Question::parse(lib::Bytes(ptr.data(), ptr.size()), &rest);
  ASSERT_TRUE(p2.is_ok());
  EXPECT_EQ(p2.unwrap().name.size(), 4u);

  // An A record needs exactly 4 data bytes and an AAAA record 16, while types 2 and 6 are kept as
  // Other. The refused rows cover wrong sizes, class 3, a length of 4 with only 3 bytes present,
  // and an owner with a bad label type. The kind is not looked at in refused rows.
  struct Case {
    Bytes rec;
    bool ok;
    wdns::RecordData::Kind kind;
  } cases[] = {
      {record(name({"a"}), 1, {1, 2, 3, 4}), true, wdns::RecordData::Kind::A},
      {record(name({"a"}), 1, {1, 2, 3, 4, 5}), false, {}},
      {record(name({"a"}), 28, Bytes(16, 7)), true, wdns::RecordData::Kind::Aaaa},
      {record(name({"a"}), 28, Bytes(4, 7)), false, {}},
      {record(name({"a"}), 2, name({"ns"})), true, wdns::RecordData::Kind::Other},
      {record(name({"a"}), 6, Bytes(22, 0)), true, wdns::RecordData::Kind::Other},
      {record(name({"a"}), 5, name({"c"})), true, wdns::RecordData::Kind::Cname},
      {record(name({"a"}), 1, {1, 2, 3, 4}, 3), false, {}},
      {cat({name({"a"}), be16(1), be16(1), {0, 0, 0, 1}, be16(4), {1, 2, 3}}), false, {}},
      {cat({{0x40, 'a'}, be16(1)}), false, {}},
  };
  for (const auto& c : cases) {
    auto r = wdns::Record::parse(lib::Bytes(c.rec.data(), c.rec.size()), &rest);
    ASSERT_EQ(r.is_ok(), c.ok) << ostrel_test::debug(lib::Bytes(c.rec.data(), c.rec.size()));
    if (!c.ok) continue;
    EXPECT_EQ(r.unwrap().data.kind, c.kind);
    EXPECT_EQ(r.unwrap().ttl, 3600u);
    EXPECT_TRUE(rest.empty());
  }
  Bytes ns = record(name({"a"}), 2, name({"ns"}));
  auto nsr = wdns::Record::parse(lib::Bytes(ns.data(), ns.size()), &rest).unwrap();
  EXPECT_EQ(nsr.data.type_, wdns::Type(wdns::Type::Ns));
  // The name data stays in wire form: 2 n s 0, four bytes.
  EXPECT_EQ(nsr.data.data.size(), 4u);
}

TEST(DnsWire, NamesFollowOnlyBackwardPointers) {
  // 12: "\3foo\0"; 17: "\3bar" + pointer to 12; 23: pointer to 17.
  Bytes msg =
      cat({header(1, 0x8180, 1, 0), name({"foo"}), {3, 'b', 'a', 'r', 0xC0, 12}, {0xC0, 17}});
  using V = std::vector<std::string>;
  EXPECT_EQ(labels_of(msg, 12), (V{"foo"}));
  EXPECT_EQ(labels_of(msg, 17), (V{"bar", "foo"}));
  EXPECT_EQ(labels_of(msg, 23), (V{"bar", "foo"}));  // two pointers, each further back

  // Each tail is placed right after the header, so its first byte is at offset 12.
  struct Case {
    Bytes tail;
  } bad[] = {
      {{0xC0, 12}},            // to itself
      {{0xC0, 14}},            // forward
      {{0xC0, 13, 0xC0, 12}},  // into the next pointer, which then points back at it
      {{0xC0, 0xFF}},          // beyond the message
      {{0x40, 'a', 0}},        // label type 01
      {{0x80, 'a', 0}},        // label type 10
      {{5, 'a', 'b'}},         // label past the end
      {{0xC0}},                // half a pointer
  };
  for (const auto& c : bad) {
    Bytes m = cat({header(1, 0, 1, 0), c.tail});
    EXPECT_EQ(labels_of(m, 12), (V{"<error>"}))
        << ostrel_test::debug(lib::Bytes(m.data(), m.size()));
  }
  // Every walk ends, even through a chain of pointers each one step back.
  Bytes chain = header(1, 0, 1, 0);
  chain.push_back(0);
  // The root name sits at 12 and the pointers at 13, 15 and so on up to 211. The first one points
  // to 12, and each later one to the pointer two bytes before it, so reading the last takes 100
  // jumps.
  for (int i = 0; i < 100; ++i) {
    size_t here = chain.size();
    size_t to = i == 0 ? 12 : here - 2;
    chain.push_back(uint8_t(0xC0 | to >> 8));
    chain.push_back(uint8_t(to));
  }
  // An empty list is the root name. A cap on jumps below 100 would give "<error>" instead.
  EXPECT_EQ(labels_of(chain, chain.size() - 2), (V{}));
}

TEST(DnsWire, QueryEmit) {
  Bytes n = name({"example", "com"});
  wdns::Repr r{0xBEEF, wdns::Opcode(wdns::Opcode::Query), wdns::flags::RECURSION_DESIRED,
               wdns::Question{lib::Bytes(n.data(), n.size()), wdns::Type(wdns::Type::Aaaa)}};
  // Filled with 0xEE so that a byte emit fails to write shows up in the comparison.
  Bytes out(r.buffer_len(), 0xEE);
  r.emit(wdns::Packet<uint8_t>(lib::MutBytes(out.data(), out.size())));
  EXPECT_EQ(out, cat({header(0xBEEF, 0x0100, 1, 0), n, be16(28), be16(1)}));
  wdns::Packet<const uint8_t> p(lib::Bytes(out.data(), out.size()));
  EXPECT_EQ(p.rcode(), wdns::Rcode(wdns::Rcode::NoError));
  EXPECT_EQ(ostrel_test::debug(p.opcode()), "Query");
}

TEST(DnsNames, CopyAndCompare) {
  // A name of 255 bytes in wire form: 3 labels of 63, one of 61, the zero.
  std::string l63(63, 'x'), l61(61, 'y'), l62(62, 'y');
  Bytes max = name({l63.c_str(), l63.c_str(), l63.c_str(), l61.c_str()});
  // One letter more than max, so 256 bytes in wire form and just over the limit.
  Bytes over = name({l63.c_str(), l63.c_str(), l63.c_str(), l62.c_str()});
  ASSERT_EQ(max.size(), 255u);
  dns::Name out;
  // The name has no pointers, so the same bytes can serve as both message and name.
  EXPECT_TRUE(
      dns::copy_name(out, lib::Bytes(max.data(), max.size()), lib::Bytes(max.data(), max.size()))
          .is_ok());
  EXPECT_EQ(Bytes(out.begin(), out.end()), max);
  EXPECT_TRUE(dns::copy_name(out, lib::Bytes(over.data(), over.size()),
                             lib::Bytes(over.data(), over.size()))
                  .is_err());
  // Compressed against plain; letter case matters.
  Bytes msg = cat({header(1, 0, 1, 0), name({"com"}), {3, 'f', 'o', 'o', 0xC0, 12}});
  Bytes plain = name({"foo", "com"}), upper = name({"FOO", "com"}), shorter = name({"foo"});
  // The compressed name starts at 17, behind the 12-byte header and the 5 bytes of "com". Each
  // name comes with its own message, because pointer offsets only make sense there.
  auto eq = [&](const Bytes& other) {
    return dns::eq_names(
        lib::Bytes(msg.data(), msg.size()), lib::Bytes(msg.data() + 17, msg.size() - 17),
        lib::Bytes(other.data(), other.size()), lib::Bytes(other.data(), other.size()));
  };
  EXPECT_TRUE(eq(plain).unwrap());
  EXPECT_FALSE(eq(upper).unwrap());
  EXPECT_FALSE(eq(shorter).unwrap());
  Bytes broken = {0x40, 0};
  // A malformed name gives an error, not a plain "not equal".
  EXPECT_TRUE(eq(broken).is_err());
}

// A seeded generator standing in for the kernel's.
struct SeededRandom final : dns::RandomSource {
  uint64_t s;
  explicit SeededRandom(uint64_t seed) : s(seed) {}
  // Steps the state by an odd constant and mixes a copy of it, returning bits 16 to 47. The output
  // depends on nothing but the seed, so ports and ids repeat from run to run.
  uint32_t next_u32() override {
    s += 0x9E3779B97F4A7C15ull;
    uint64_t z = s;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return uint32_t((z ^ (z >> 31)) >> 16);
  }
};

const ip::Address kUs = ip::Address::v4(10, 0, 2, 15);
const ip::Address kServer = ip::Address::v4(10, 0, 2, 3);

struct DnsSocket : ::testing::Test {
  FakeDevice dev;
  Interface iface{Config{5, HardwareAddress::ip()}, dev, Instant::from_secs(0)};
  SocketSet sockets;
  SeededRandom random{42};
  SocketHandle h;
  dns::QueryHandle q;
  uint16_t port = 0, txid = 0;
  Bytes qname = name({"www", "example", "org"});

  DnsSocket() {
    // The log test needs low-level messages to be kept. The level is global and is not restored
    // afterwards.
    klogger::MAX_LEVEL.store(uint8_t(klogger::Level::Trace));
    // Our address and the server share this /24, so queries need no gateway.
    iface.update_ip_addrs([](IpAddrs& a) { a.push(ip::Cidr::new_(kUs, 24)); });
    lib::Vec<lib::Option<dns::DnsQuery>> slots;
    for (int i = 0; i < 2; ++i) slots.push(lib::None);
    h = sockets.add(
        dns::Socket(lib::Slice<const ip::Address>(&kServer, 1), std::move(slots), random));
    q = sock().start_query("www.example.org", wdns::Type(wdns::Type::A)).unwrap();
    auto sent = poll(0);
    // A constructor cannot use ASSERT, hence the EXPECT and the check for an empty list before
    // indexing.
    EXPECT_EQ(sent.size(), 1u);
    if (!sent.empty()) read_query(sent[0]);
    // Throws away the setup's log lines, so a test sees only its own.
    ostrel_test::take_log();
  }
  dns::Socket& sock() { return sockets.get<dns::Socket>(h); }
  std::vector<Bytes> poll(int64_t ms, std::vector<Bytes> in = {}) {
    for (auto& p : in) dev.rx_queue.push_back(std::move(p));
    // Clearing first means the returned packets are those of this poll alone.
    dev.sent.clear();
    iface.poll(Instant::from_millis(ms), dev, sockets);
    return dev.sent;
  }
  // The query's port and id, and a check of the datagram.
  void read_query(const Bytes& b) {
    // The device carries bare IP packets, so the bytes start with the IPv4 header and no Ethernet
    // frame.
    auto p4 = ipv4::Packet<const uint8_t>(lib::Bytes(b.data(), b.size()));
    EXPECT_EQ(ip::Address(p4.src_addr()), kUs);
    EXPECT_EQ(ip::Address(p4.dst_addr()), kServer);
    wudp::Packet<const uint8_t> u(p4.payload());
    EXPECT_EQ(u.dst_port(), 53);
    port = u.src_port();
    EXPECT_GE(port, 49152);
    lib::Bytes d = u.payload();
    // The id is read from the packet and then used in the expected bytes, so the comparison checks
    // everything except the id.
    txid = uint16_t(d[0] << 8 | d[1]);
    EXPECT_EQ(Bytes(d.begin(), d.end()),
              cat({header(txid, 0x0100, 1, 0), qname, be16(1), be16(1)}));
  }
  // Wraps data in an 8-byte UDP and a 20-byte IPv4 header addressed to us. src must be an IPv4
  // address; it goes into both the IP header and the UDP checksum.
  Bytes udp_in(ip::Address src, uint16_t sport, uint16_t dport, const Bytes& data) {
    Bytes u(8 + data.size());
    wudp::Repr{sport, dport}.emit_copy(wudp::Packet<uint8_t>(lib::MutBytes(u.data(), u.size())),
                                       src, kUs, lib::Bytes(data.data(), data.size()), kCaps);
    Bytes b(20 + u.size());
    ipv4::Repr r{src.as_ipv4(), kUs.as_ipv4(), ip::Protocol::Udp, u.size(), 64};
    r.emit(ipv4::Packet<uint8_t>(lib::MutBytes(b.data(), b.size())), kCaps);
    std::copy(u.begin(), u.end(), b.begin() + 20);
    return b;
  }
  // A response to the query: its question (name at offset 12) and the answers.
  Bytes response(const std::vector<Bytes>& answers, uint16_t flags = 0x8180,
                 lib::Option<uint16_t> id = lib::None, const Bytes* question_name = nullptr) {
    Bytes m = cat({header(id.unwrap_or(txid), flags, 1, uint16_t(answers.size())),
                   question_name ? *question_name : qname, be16(1), be16(1)});
    for (const auto& a : answers) m.insert(m.end(), a.begin(), a.end());
    return m;
  }
  void deliver(const Bytes& msg, ip::Address src = kServer, uint16_t sport = 53,
               lib::Option<uint16_t> dport = lib::None) {
    // Time 100 ms is before the first retransmission at 1000 ms, so any packet sent here would be
    // a reaction to the message.
    auto sent = poll(100, {udp_in(src, sport, dport.unwrap_or(port), msg)});
    EXPECT_TRUE(sent.empty());  // never a port unreachable for an accepted answer
  }
  dns::State::Kind state() { return sock().query_state(q).kind; }
  ip::Address result() {
    auto r = sock().get_query_result(q);
    EXPECT_TRUE(r.is_ok());
    // Anything but exactly one address gives a default Address, so the caller's comparison fails
    // instead of the test crashing.
    return r.is_ok() && r.unwrap().len() == 1 ? r.unwrap()[0] : ip::Address();
  }
};

const Bytes kPtrQ = {0xC0, 12};  // the question's name

TEST_F(DnsSocket, AnswerCompletesTheQuery) {
  deliver(response({record(kPtrQ, 1, {93, 184, 216, 34})}));
  EXPECT_EQ(state(), dns::State::Kind::Completed);
  EXPECT_EQ(result(), ip::Address::v4(93, 184, 216, 34));
}

TEST_F(DnsSocket, CnameThenAddressOfTheCanonicalName) {
  // CNAME www.example.org -> edge.net (at offset 12 + qname + 4 + 12 of the first record).
  size_t cname_at = 12 + qname.size() + 4 + 2 + 10;
  Bytes target = name({"edge", "net"});
  deliver(response({record(kPtrQ, 5, target), record({0xC0, uint8_t(cname_at)}, 1, {10, 1, 1, 1}),
                    record(kPtrQ, 1, {10, 2, 2, 2})}));
  // The record for the old name after the CNAME no longer matches.
  EXPECT_EQ(result(), ip::Address::v4(10, 1, 1, 1));
}

TEST_F(DnsSocket, TwoAddressesKeepTheFirst) {
  deliver(response({record(kPtrQ, 1, {1, 1, 1, 1}), record(kPtrQ, 1, {2, 2, 2, 2})}));
  // Found only because the fixture raised the log level to Trace.
  EXPECT_NE(ostrel_test::take_log().find("too many addresses in response, ignoring 2.2.2.2"),
            std::string::npos);
  EXPECT_EQ(result(), ip::Address::v4(1, 1, 1, 1));
}

TEST_F(DnsSocket, FailuresEndTheQuery) {
  // A valid response without a usable address ends the query at once; no retransmission is
  // awaited.
  deliver(response({record(kPtrQ, 16, {3, 'a', 'b', 'c'})}));  // only TXT
  EXPECT_EQ(state(), dns::State::Kind::Failure);
  auto r = sock().get_query_result(q);
  EXPECT_EQ(r.unwrap_err(), dns::GetQueryResultError::Failed);
  EXPECT_TRUE(sock().find_free_query().is_some());
}

TEST_F(DnsSocket, NxdomainFails) {
  // The low four bits of 0x8183 are 3, the code for a name that does not exist.
  deliver(response({}, 0x8183));
  EXPECT_EQ(state(), dns::State::Kind::Failure);
}

// Each bad datagram must leave the query pending, neither completed nor failed, so that a stray
// packet cannot end it. In the broken CNAME row a well-formed address record follows, and it must
// not be used either.
TEST_F(DnsSocket, ForeignOrMismatchedAnswersLeaveItPending) {
  Bytes good = response({record(kPtrQ, 1, {9, 9, 9, 9})});
  Bytes upper = name({"WWW", "example", "org"});
  Bytes broken_cname = response({record(kPtrQ, 5, {0x40, 0}), record(kPtrQ, 1, {6, 6, 6, 6})});
  struct Case {
    const char* what;
    Bytes msg;
    ip::Address src;
    uint16_t sport;
    int dport_delta;
  } cases[] = {
      {"another id", response({record(kPtrQ, 1, {6, 6, 6, 6})}, 0x8180, uint16_t(txid + 1)),
       kServer, 53, 0},
      {"another host", good, ip::Address::v4(10, 0, 2, 66), 53, 0},
      {"another port", good, kServer, 53, 1},
      {"multicast DNS port, any host", good, ip::Address::v4(10, 0, 2, 66), 5353, 0},
      {"multicast DNS port, the server", good, kServer, 5353, 0},
      {"not a response", response({record(kPtrQ, 1, {6, 6, 6, 6})}, 0x0100), kServer, 53, 0},
      {"name differs in case",
       response({record(kPtrQ, 1, {6, 6, 6, 6})}, 0x8180, lib::None, &upper), kServer, 53, 0},
      {"malformed canonical name", broken_cname, kServer, 53, 0},
      {"truncated", Bytes(good.begin(), good.begin() + 11), kServer, 53, 0},
  };
  for (const auto& c : cases) {
    // deliver is not used here because it expects silence, and a datagram no socket accepts may be
    // answered.
    dev.rx_queue.push_back(udp_in(c.src, c.sport, uint16_t(port + c.dport_delta), c.msg));
    iface.poll(Instant::from_millis(100), dev, sockets);
    EXPECT_EQ(state(), dns::State::Kind::Pending) << c.what;
  }
  // A correct answer still completes it.
  deliver(good);
  // Shows that the refused datagrams changed nothing: the original port and id still work.
  EXPECT_EQ(result(), ip::Address::v4(9, 9, 9, 9));
}

// The fixture sent the first query at 0. The waits then double: 1, 2 and 4 seconds lead to sends
// at 1, 3 and 7, and after 8 more the query fails at 15.
TEST_F(DnsSocket, RetransmitsAt1And3And7ThenFailsAt15) {
  // Virtual time: every poll at the time the interface asks for.
  std::vector<int64_t> sent_at;
  int64_t now = 0;
  while (state() == dns::State::Kind::Pending) {
    auto at = iface.poll_at(Instant::from_millis(now), sockets);
    ASSERT_TRUE(at.is_some());
    // Jumping exactly to the requested time means a wrong deadline shows up as a wrong number in
    // sent_at.
    now = at->total_millis();
    for (auto& s : poll(now)) {
      read_query(s);
      sent_at.push_back(now);
    }
    // Stops the loop if the query goes on past its last deadline.
    ASSERT_LE(now, 15000);
  }
  EXPECT_EQ(sent_at, (std::vector<int64_t>{1000, 3000, 7000}));
  EXPECT_EQ(now, 15000);
  EXPECT_EQ(state(), dns::State::Kind::Failure);
  // A finished query must leave no timer behind, or the interface would keep asking to be polled.
  EXPECT_FALSE(iface.poll_at(Instant::from_millis(now), sockets).is_some());
}

TEST(DnsQueries, IdsAndPortsAreDrawnFromTheGivenSource) {
  // Lives outside the seed loop, so all 12 queries are compared with each other, across sockets as
  // well.
  std::vector<std::pair<uint16_t, uint16_t>> seen;
  for (uint64_t seed : {1, 2, 3}) {
    SeededRandom random(seed);
    lib::Vec<lib::Option<dns::DnsQuery>> slots;
    for (int i = 0; i < 4; ++i) slots.push(lib::None);
    dns::Socket s(lib::Slice<const ip::Address>(&kServer, 1), std::move(slots), random);
    for (int i = 0; i < 4; ++i) {
      auto qh = s.start_query("a.b", wdns::Type(wdns::Type::A)).unwrap();
      const auto& p = s.query_state(qh).pending;
      EXPECT_GE(p.port, 49152);
      for (auto& [port, id] : seen) EXPECT_FALSE(port == p.port && id == p.txid);
      seen.emplace_back(p.port, p.txid);
    }
    // All four slots are taken, so a fifth query is refused and does not replace an older one.
    EXPECT_EQ(s.start_query("a.b", wdns::Type(wdns::Type::A)).unwrap_err(),
              dns::StartQueryError::NoFreeSlot);
  }
}

TEST(DnsQueries, NamesAreChecked) {
  SeededRandom random(1);
  lib::Vec<lib::Option<dns::DnsQuery>> slots;
  // With a single slot, the valid query further down can start only if the refused names did not
  // use it up.
  slots.push(lib::None);
  dns::Socket s(lib::Slice<const ip::Address>(&kServer, 1), std::move(slots), random);
  std::string l64(64, 'x'), l63(63, 'x');
  // Each label is legal at 63, but the wire form takes 4 * 64 + 1 = 257 bytes, over the limit of
  // 255.
  std::string long_name = l63 + "." + l63 + "." + l63 + "." + l63;
  EXPECT_EQ(s.start_query("", wdns::Type(wdns::Type::A)).unwrap_err(),
            dns::StartQueryError::InvalidName);
  EXPECT_EQ(s.start_query("a..b", wdns::Type(wdns::Type::A)).unwrap_err(),
            dns::StartQueryError::InvalidName);
  EXPECT_EQ(
      s.start_query(lib::StrView(l64.data(), l64.size()), wdns::Type(wdns::Type::A)).unwrap_err(),
      dns::StartQueryError::InvalidName);
  EXPECT_EQ(
      s.start_query(lib::StrView(long_name.data(), long_name.size()), wdns::Type(wdns::Type::A))
          .unwrap_err(),
      dns::StartQueryError::NameTooLong);
  // A trailing dot is accepted and adds no empty label, while "a..b" is refused.
  auto qh = s.start_query("example.com.", wdns::Type(wdns::Type::Aaaa)).unwrap();
  const auto& n = s.query_state(qh).pending.name;
  EXPECT_EQ(Bytes(n.begin(), n.end()), name({"example", "com"}));
  EXPECT_EQ(s.get_query_result(qh).unwrap_err(), dns::GetQueryResultError::Pending);
  s.cancel_query(qh);
  // The socket has just this slot, so finding a free one proves that the cancel released it.
  EXPECT_TRUE(s.find_free_query().is_some());
}

}  // namespace
