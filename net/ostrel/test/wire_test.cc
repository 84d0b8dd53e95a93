// Link, IP and transport headers and the Internet checksum.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "host_hooks.h"
#include "klogger/klogger.h"
#include "ostrel/wire/ethernet.h"
#include "ostrel/wire/ip_repr.h"
#include "ostrel/wire/tcp.h"
#include "ostrel/wire/udp.h"

using namespace ostrel::wire;
using ostrel::phy::ChecksumCapabilities;
using ostrel_test::bytes;
using ostrel_test::display;
using ostrel_test::mut_bytes;

namespace {

const ChecksumCapabilities kAll{};
// Parsing with kNone accepts a wrong sum, so a test can alter a header byte without recomputing
// the checksum and still reach the check it is after.
const ChecksumCapabilities kNone = ChecksumCapabilities::ignored();
const ip::Address kSrc4 = ip::Address::v4(10, 0, 2, 15), kDst4 = ip::Address::v4(10, 0, 2, 2);
const ip::Address kSrc6 = ipv6::Address::from_groups(0xfe80, 0, 0, 0, 0, 0, 0, 1);
const ip::Address kDst6 = ipv6::Address::from_groups(0xfe80, 0, 0, 0, 0, 0, 0, 2);

// RFC 1071's reference: 16-bit big-endian words, an odd last byte as a high half.
uint16_t reference_sum(const uint8_t* p, size_t n) {
  // Carries collect in the upper half and are folded in at the end. 32 bits hold 65537 words of
  // 0xFFFF, far more than the 1000 words of the longest input here.
  uint32_t s = 0;
  for (size_t i = 0; i + 1 < n; i += 2) s += uint32_t(p[i]) << 8 | p[i + 1];
  if (n & 1) s += uint32_t(p[n - 1]) << 8;
  while (s >> 16) s = (s & 0xFFFF) + (s >> 16);
  return uint16_t(s);
}

TEST(Checksum, Rfc1071ExampleAndOddLength) {
  // RFC 1071 section 3: 00 01 f2 03 f4 f5 f6 f7 sums to ddf2.
  std::vector<uint8_t> b{0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7};
  // The words add up to 0x2ddf0, and folding the carry gives 0xddf0 + 2 = 0xddf2. The result is
  // the plain sum, not its complement.
  EXPECT_EQ(ip::checksum::data(bytes(b)), 0xddf2);
  std::vector<uint8_t> odd{0x12};
  EXPECT_EQ(ip::checksum::data(bytes(odd)), 0x1200);
}

TEST(Checksum, WordSumsEqualByteReference) {
  std::mt19937 rng(1);
  // The 8 spare bytes leave room for start offsets up to 7 in front of the longest run of 2000
  // bytes.
  std::vector<uint8_t> src(2000 + 8), dst(2000 + 8);
  for (auto& x : src) x = uint8_t(rng());
  for (size_t align = 0; align < 8; ++align) {
    for (size_t len = 0; len <= 2000; ++len) {
      const uint8_t* p = src.data() + align;
      uint16_t ref = reference_sum(p, len);
      ASSERT_EQ(ip::checksum::data(lib::Bytes(p, len)), ref) << len << "@" << align;
      // With offsets align and 7 - align, one is odd whenever the other is even, so source and
      // destination never share an alignment and the copy can't rely on both being aligned at
      // once.
      uint8_t* d = dst.data() + (7 - align);
      ASSERT_EQ(ip::checksum::copy_and_sum(d, p, len), ref) << len << "@" << align;
      ASSERT_TRUE(std::equal(p, p + len, d));
    }
  }
  // All-ones input carries on nearly every addition, and the odd length adds a half word: 750
  // words of 0xFFFF plus 0xFF00 fold to 0xFF00.
  std::vector<uint8_t> ones(1501, 0xFF);
  EXPECT_EQ(ip::checksum::data(bytes(ones)), reference_sum(ones.data(), ones.size()));
}

TEST(Ethernet, ParseAndEmit) {
  std::vector<uint8_t> f(14);
  // The header takes 14 bytes, so a buffer of 13 must be refused before any field is read.
  EXPECT_TRUE(ethernet::Frame<const uint8_t>::new_checked(bytes(f).first(13)).is_err());
  ethernet::Repr r{ethernet::Address{{0x52, 0x54, 0, 0x12, 0x34, 0x56}},
                   ethernet::Address::broadcast(), ethernet::EtherType::from_number(0x8100)};
  r.emit(ethernet::Frame<uint8_t>(mut_bytes(f)));
  auto p = ethernet::Repr::parse(ethernet::Frame<const uint8_t>(bytes(f)));
  ASSERT_TRUE(p.is_ok());
  EXPECT_EQ(*p, r);
  // The type is kept as a raw number: 0x8100 must come back unchanged and not be taken apart as a
  // tag.
  EXPECT_EQ(p->ethertype.number, 0x8100);
  EXPECT_EQ(ethernet::Frame<const uint8_t>(bytes(f)).payload().size(), 0u);
}

TEST(Arp, Table) {
  arp::Repr r{arp::Operation::Request, ethernet::Address{{2, 0, 0, 0, 0, 1}},
              ipv4::Address::new_(10, 0, 2, 15), ethernet::Address{},
              ipv4::Address::new_(10, 0, 2, 2)};
  // 8 fixed bytes plus two pairs of a 6-byte hardware and a 4-byte protocol address make 28.
  std::vector<uint8_t> b(28);
  r.emit(arp::Packet<uint8_t>(mut_bytes(b)));
  std::vector<uint8_t> want{0,  1, 8, 0,  6, 4, 0, 1, 2, 0, 0,  0, 0, 1,
                            10, 0, 2, 15, 0, 0, 0, 0, 0, 0, 10, 0, 2, 2};
  EXPECT_EQ(b, want);
  auto parse = [](std::vector<uint8_t> v) {
    return arp::Repr::parse(arp::Packet<const uint8_t>(bytes(v)));
  };
  EXPECT_EQ(*parse(b), r);
  // An operation other than request or reply still parses and keeps its number; refusing it is
  // left to the caller.
  auto op3 = b;
  op3[7] = 3;
  EXPECT_EQ(parse(op3)->operation.number, 3);
  auto hw8 = b;
  hw8[4] = 8;
  // Hardware addresses of 8 bytes would need 8 + 2 * (8 + 4) = 32 bytes. Growing the buffer to 40
  // makes sure the refusal comes from the length field and not from a short buffer.
  hw8.resize(40);
  EXPECT_TRUE(parse(hw8).is_err());
  auto v6 = b;
  v6[2] = 0x86, v6[3] = 0xDD;
  EXPECT_TRUE(parse(v6).is_err());
  EXPECT_TRUE(parse(std::vector<uint8_t>(b.begin(), b.begin() + 27)).is_err());
}

std::vector<uint8_t> ipv4_packet(size_t payload, ChecksumCapabilities caps = kAll) {
  // The 0xAB fill shows up in any header byte that emit fails to write, so the zero identification
  // and zero checksum checked below must have been stored by emit.
  std::vector<uint8_t> b(20 + payload, 0xAB);
  ipv4::Repr{kSrc4.as_ipv4(), kDst4.as_ipv4(), ip::Protocol::Udp, payload, 64}.emit(
      ipv4::Packet<uint8_t>(mut_bytes(b)), caps);
  return b;
}

TEST(Ipv4, ParseTable) {
  auto parse = [](const std::vector<uint8_t>& v, ChecksumCapabilities caps = kAll) {
    return ipv4::Repr::parse(ipv4::Packet<const uint8_t>(bytes(v)), caps);
  };
  auto good = ipv4_packet(8);
  EXPECT_EQ(good[4] | good[5], 0);  // identification 0
  EXPECT_EQ(good[6], 0x40);         // don't fragment
  auto r = parse(good);
  ASSERT_TRUE(r.is_ok());
  EXPECT_EQ(r->payload_len, 8u);
  EXPECT_EQ(r->hop_limit, 64);
  // Longer buffer: the payload ends at the total length.
  auto longer = good;
  // The total length is 20 + 8 = 28, so the 12 bytes added here are trailing padding, as a link
  // with a minimum frame size would leave.
  longer.resize(40);
  EXPECT_EQ(parse(longer)->payload_len, 8u);
  EXPECT_EQ(ipv4::Packet<const uint8_t>(bytes(longer)).payload().size(), 8u);
  // Works on a copy, so the cases don't build on each other. The default kNone keeps the stale
  // checksum from causing the refusal, which then has to come from the altered field.
  auto mutate = [&](auto f, ChecksumCapabilities caps = kNone) {
    auto v = good;
    f(v);
    return parse(v, caps);
  };
  EXPECT_TRUE(mutate([](auto& v) { v[3] += 1; }).is_err());              // total past buffer
  // The low nibble counts 32-bit words: 4 means 16 bytes, under the minimum of 20, and 8 in the
  // next case means 32, past the total length of 28.
  EXPECT_TRUE(mutate([](auto& v) { v[0] = 0x44; }).is_err());            // IHL 4
  EXPECT_TRUE(mutate([](auto& v) { v[0] = 0x48; }).is_err());            // IHL past total
  EXPECT_TRUE(mutate([](auto& v) { v[0] = 0x65; }).is_err());            // version 6
  EXPECT_TRUE(mutate([](auto& v) { v[6] = 0x20; }).is_err());            // more fragments
  EXPECT_TRUE(mutate([](auto& v) { v[6] = 0x00, v[7] = 1; }).is_err());  // offset 1
  EXPECT_TRUE(mutate([](auto& v) { v[6] = 0x80; }).is_ok());             // reserved bit
  EXPECT_TRUE(mutate([](auto& v) { v[10] ^= 1; }).is_ok());              // sum unchecked
  EXPECT_TRUE(mutate([](auto& v) { v[10] ^= 1; }, kAll).is_err());       // sum checked
  EXPECT_TRUE(parse(std::vector<uint8_t>(19)).is_err());
  // Options are skipped: a 24-byte header.
  std::vector<uint8_t> opt(24 + 4, 0);
  // IHL 6 means a 24-byte header, so a total length of 28 leaves 4 bytes of payload. The checksum
  // field stays zero, hence kNone.
  opt[0] = 0x46, opt[3] = 28, opt[9] = 17;
  EXPECT_EQ(parse(opt, kNone)->payload_len, 4u);
  // Transmit checksum off leaves the field zero.
  for (auto caps : {ChecksumCapabilities{ostrel::phy::Checksum::Rx},
                    ChecksumCapabilities{ostrel::phy::Checksum::None}}) {
    auto z = ipv4_packet(0, caps);
    EXPECT_EQ(z[10] | z[11], 0);
  }
}

TEST(Ipv6, ParseAndHopByHop) {
  std::vector<uint8_t> b(40);
  ipv6::Repr r{kSrc6.as_ipv6(), kDst6.as_ipv6(), ip::Protocol::Icmpv6, 0, 255};
  r.emit(ipv6::Packet<uint8_t>(mut_bytes(b)));
  EXPECT_EQ(*ipv6::Repr::parse(ipv6::Packet<const uint8_t>(bytes(b))), r);
  b[0] = 0x40;
  EXPECT_TRUE(ipv6::Repr::parse(ipv6::Packet<const uint8_t>(bytes(b))).is_err());
  // The version is put back first, so only the payload length is at fault: it claims 1 byte beyond
  // a buffer that ends with the 40-byte header.
  b[0] = 0x60, b[5] = 1;
  EXPECT_TRUE(ipv6::Repr::parse(ipv6::Packet<const uint8_t>(bytes(b))).is_err());

  // The options refer into the parsed bytes, so every input is kept alive here.
  std::vector<std::vector<uint8_t>> keep;
  auto hbh = [&](std::vector<uint8_t> d) {
    // When the outer vector grows, it moves the inner ones and their heap storage stays put, so
    // results parsed earlier remain valid.
    keep.push_back(std::move(d));
    return ipv6hbh::Repr::parse(bytes(keep.back()));
  };
  // The level is global to the process and not restored, so later tests in the same run keep it
  // until they set their own.
  klogger::MAX_LEVEL.store(uint8_t(klogger::Level::Trace));
  ostrel_test::take_log();
  auto five = hbh({1, 0, 1, 0, 1, 0, 1, 0, 1, 0});
  ASSERT_TRUE(five.is_ok());
  // Five empty PadN options go in and four are kept. Running out of room is logged, yet the parse
  // still succeeds.
  EXPECT_EQ(five->num_options, 4u);
  EXPECT_NE(ostrel_test::take_log().find(
                "error when parsing hop-by-hop options: IPv6 Option PadN length=0 "),
            std::string::npos);
  EXPECT_TRUE(hbh({5, 3, 0, 0, 0, 1}).is_err());  // router alert of length 3
  EXPECT_TRUE(hbh({0, 1}).is_err());              // length byte missing
  EXPECT_TRUE(hbh({}).is_err());
  // One byte of Pad1, which has no length byte, then router alert with value 1, then RPL with one
  // data byte: 1 + 4 + 3 = 8 bytes, which emit must reproduce exactly.
  auto mixed = hbh({0, 5, 2, 0, 1, 0x63, 1, 7});
  ASSERT_TRUE(mixed.is_ok());
  ASSERT_EQ(mixed->num_options, 3u);
  EXPECT_EQ(display(mixed->options[0]), "IPv6 Option Pad1 ");
  EXPECT_EQ(display(mixed->options[1]), "IPv6 Option RouterAlert value=Rsvp");
  EXPECT_EQ(display(mixed->options[2]), "IPv6 Option RPL length=1 ");
  std::vector<uint8_t> out(mixed->buffer_len());
  mixed->emit(mut_bytes(out));
  EXPECT_EQ(out, (std::vector<uint8_t>{0, 5, 2, 0, 1, 0x63, 1, 7}));
  // Extension header bounds.
  std::vector<uint8_t> ext{6, 1, 1, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  // The length field counts 8-byte units after the first, so 1 means 16 bytes and these 15 are one
  // short. With the last byte added, 16 less the two leading bytes leaves 14 of data.
  EXPECT_TRUE(
      ipv6ext_header::Repr::parse(ipv6ext_header::Header<const uint8_t>(bytes(ext))).is_err());
  ext.push_back(0);
  auto e = ipv6ext_header::Repr::parse(ipv6ext_header::Header<const uint8_t>(bytes(ext)));
  ASSERT_TRUE(e.is_ok());
  EXPECT_EQ(e->data.size(), 14u);
  // Mixed address families end the process instead of returning an error, so this takes a death
  // test. The pattern is a regular expression, hence the escaped parentheses.
  EXPECT_DEATH(ip::Repr::new_(kSrc4, kDst6, ip::Protocol::Udp, 0, 64),
               "IP version mismatch: src=Ipv4\\(10.0.2.15\\) dst=Ipv6\\(fe80::2\\)");
}

std::vector<uint8_t> tcp_segment(const tcp::Repr& r, const ip::Address& s = kSrc4,
                                 const ip::Address& d = kDst4) {
  std::vector<uint8_t> b(r.buffer_len());
  r.emit(tcp::Packet<uint8_t>(mut_bytes(b)), s, d, kAll);
  return b;
}

lib::Result<tcp::Repr, Error> parse_tcp(const std::vector<uint8_t>& b,
                                        ChecksumCapabilities caps = kAll) {
  // The addresses enter the checksum through the pseudo header, so under kAll a segment should
  // come from tcp_segment with its default addresses.
  return tcp::Repr::parse(tcp::Packet<const uint8_t>(bytes(b)), kSrc4, kDst4, caps);
}

TEST(Tcp, EmitSynOptions) {
  tcp::Repr r;
  r.src_port = 49152, r.dst_port = 80, r.control = tcp::Control::Syn;
  r.seq_number = tcp::SeqNumber::from_u32(1000);
  r.window_len = 64240, r.max_seg_size = 1460, r.window_scale = 7, r.sack_permitted = true;
  auto b = tcp_segment(r);
  // Options take 4 (MSS) + 3 (window scale) + 2 (SACK permitted) = 9 bytes, padded with zeros to
  // 12, so the header is 32 bytes and the data offset 8 words.
  ASSERT_EQ(b.size(), 32u);
  EXPECT_EQ(b[12] >> 4, 8);
  EXPECT_EQ(b[13], 0x02);
  EXPECT_EQ(std::vector<uint8_t>(b.begin() + 20, b.end()),
            (std::vector<uint8_t>{2, 4, 0x05, 0xb4, 3, 3, 7, 4, 2, 0, 0, 0}));
  auto p = parse_tcp(b);
  ASSERT_TRUE(p.is_ok());
  EXPECT_EQ(*p, r);
  EXPECT_EQ(display(*p), "TCP src=49152 dst=80 syn seq=1000 win=64240 len=0 mss=1460");
  // Every option with an acknowledgement: SACK ranges are written.
  r.control = tcp::Control::None;
  r.ack_number = tcp::SeqNumber::from_u32(5);
  // With two ranges the options need 4 + 3 + 2 + 18 + 10 = 37 bytes, within the 40 a TCP header
  // allows; a third range would take 45.
  r.sack_ranges[0] = tcp::SackRange{10, 20};
  r.sack_ranges[1] = tcp::SackRange{30, 40};
  r.timestamp = tcp::TcpTimestampRepr{1, 2};
  std::vector<uint8_t> payload{1, 2, 3};
  r.payload = bytes(payload);
  auto full = tcp_segment(r);
  EXPECT_EQ(*parse_tcp(full), r);
  // The ACK bit follows from ack_number being set; control is None and adds no flag.
  EXPECT_EQ(full[13], 0x10);
}

TEST(Tcp, ParseTable) {
  tcp::Repr base;
  base.src_port = 1234, base.dst_port = 80, base.seq_number = tcp::SeqNumber::from_u32(7);
  auto good = tcp_segment(base);
  // Splices options in behind the fixed header, zero-filled to a multiple of 4, and sets the data
  // offset to match: {3, 3, 15} grows to 4 bytes, giving a 24-byte header and 0x60 in byte 12. The
  // sum is stale afterwards, hence kNone. The segment is gone once the call returns, so the cases
  // below look at control and options, not at the payload.
  auto with = [&](std::vector<uint8_t> options, uint16_t flags = 0) {
    auto b = good;
    size_t hl = 20 + (options.size() + 3) / 4 * 4;
    options.resize(hl - 20, 0);
    b.insert(b.begin() + 20, options.begin(), options.end());
    b[12] = uint8_t(hl / 4 << 4);
    b[13] = uint8_t(flags);
    return parse_tcp(b, kNone);
  };
  EXPECT_TRUE(parse_tcp(good).is_ok());
  auto off4 = good;
  // Offset 4 means 16 bytes, less than the fixed header.
  off4[12] = 0x40;
  EXPECT_TRUE(parse_tcp(off4, kNone).is_err());
  // Offset 15 is the largest possible, 60 bytes, and takes up the whole buffer, so the payload is
  // empty.
  std::vector<uint8_t> off15(60, 0);
  std::copy(good.begin(), good.end(), off15.begin());
  off15[12] = 0xF0;
  auto p15 = parse_tcp(off15, kNone);
  ASSERT_TRUE(p15.is_ok());
  EXPECT_EQ(p15->payload.size(), 0u);
  auto port0 = good;
  // Bytes 0 and 1 are the source port. TCP refuses zero there, while UDP accepts it in the test
  // further down.
  port0[0] = port0[1] = 0;
  EXPECT_TRUE(parse_tcp(port0, kNone).is_err());
  auto bad_sum = good;
  bad_sum[16] ^= 1;
  EXPECT_TRUE(parse_tcp(bad_sum).is_err());
  EXPECT_TRUE(parse_tcp(bad_sum, kNone).is_ok());
  EXPECT_TRUE(with({}, 0x03).is_err());                   // SYN+FIN
  EXPECT_TRUE(with({}, 0x06).is_err());                   // SYN+RST
  // PSH gives way to SYN or FIN when both are set and is reported only when it stands alone.
  EXPECT_EQ(with({}, 0x0A)->control, tcp::Control::Syn);  // SYN+PSH
  EXPECT_EQ(with({}, 0x09)->control, tcp::Control::Fin);  // FIN+PSH
  EXPECT_EQ(with({}, 0x08)->control, tcp::Control::Psh);
  EXPECT_FALSE(with({}, 0x08)->ack_number.is_some());
  klogger::MAX_LEVEL.store(uint8_t(klogger::Level::Debug));
  ostrel_test::take_log();
  // A shift above 14 is lowered to 14 and logged, not refused.
  EXPECT_EQ(*with({3, 3, 15})->window_scale, 14);
  EXPECT_NE(ostrel_test::take_log().find(
                "10.0.2.15:1234:10.0.2.2:80: parsed window scaling factor >14, setting to 14"),
            std::string::npos);
  EXPECT_TRUE(with({3, 4, 1, 0}).is_err());  // window scale of length 4
  EXPECT_TRUE(with({2, 3, 1}).is_err());     // MSS of length 3
  EXPECT_TRUE(with({4, 3, 0}).is_err());     // SACK-permitted length 3
  EXPECT_TRUE(with({9}).is_err());           // length byte missing
  EXPECT_TRUE(with({9, 1}).is_err());        // length below 2
  EXPECT_TRUE(with({9, 9, 0}).is_err());     // past the options
  // A timestamp option is 10 bytes long. Unlike the wrong lengths above, 8 doesn't fail the
  // segment; the option is just left out.
  auto ts8 = with({8, 8, 0, 0, 0, 1, 0, 2});
  ASSERT_TRUE(ts8.is_ok());
  EXPECT_FALSE(ts8->timestamp.is_some());
  // A SACK option holds 2 bytes plus 8 for each range, and 12 - 2 = 10 is no multiple of 8.
  EXPECT_TRUE(with({5, 12, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0}).is_err());  // SACK length 12
  // 34 = 2 + 4 * 8, so the loop's eight edges form the ranges (1,2), (3,4), (5,6) and (7,8).
  std::vector<uint8_t> sack{5, 34};
  for (uint8_t i = 1; i <= 8; ++i) sack.insert(sack.end(), {0, 0, 0, i});
  auto s = with(sack);
  ASSERT_TRUE(s.is_ok());
  EXPECT_EQ(*s->sack_ranges[0], (tcp::SackRange{1, 2}));
  EXPECT_EQ(*s->sack_ranges[2], (tcp::SackRange{5, 6}));
  // End of list stops the walk; what follows it is not read.
  auto eol = with({0, 3, 4, 1, 0});
  ASSERT_TRUE(eol.is_ok());
  EXPECT_FALSE(eol->window_scale.is_some());
  // Kind 30 is stepped over by its own length, 4, and the MSS after it still has to be found: 2 *
  // 256 + 0 = 0x200.
  auto unknown = with({30, 4, 1, 2, 2, 4, 2, 0});
  ASSERT_TRUE(unknown.is_ok());
  EXPECT_EQ(*unknown->max_seg_size, 0x200);
}

TEST(Tcp, SeqNumber) {
  using S = tcp::SeqNumber;
  S a = S::from_u32(0xFFFFFFF0);
  // 0xFFFFFFF0 + 0x20 wraps to 0x10. The order goes by the signed distance between two numbers, so
  // b is the later one although its raw value is smaller.
  S b = a + 0x20;
  EXPECT_EQ(b.to_u32(), 0x10u);
  EXPECT_TRUE(b > a);
  EXPECT_TRUE(a < b);
  EXPECT_EQ(b - a, 0x20u);
  EXPECT_EQ(a.max(b), b);
  EXPECT_EQ(a.min(b), a);
  EXPECT_EQ((b - size_t(0x20)), a);
  EXPECT_EQ(display(a), "4294967280");
  EXPECT_EQ(ostrel_test::debug(a), "SeqNumber(-16)");
  // Steps have to stay below 2^31, because beyond that the signed distance changes sign and the
  // order would flip. A difference must not be negative either, so a - b dies as well.
  EXPECT_DEATH(a + 0x80000000, "attempt to add to sequence number with unsigned overflow");
  EXPECT_DEATH(a - size_t(0x80000000), "attempt to subtract to sequence number");
  EXPECT_DEATH((void)(a - b), "attempt to subtract sequence numbers with underflow");
  EXPECT_TRUE(S::from_u32(0x7FFFFFFF) > S::from_u32(0));
  // 0x80000001 lies 0x7FFFFFFF behind zero when counted the short way round, so it compares as
  // earlier.
  EXPECT_TRUE(S::from_u32(0x80000001) < S::from_u32(0));
}

TEST(Udp, ChecksumRules) {
  udp::Repr r{5353, 53};
  std::vector<uint8_t> payload{1, 2, 3, 4, 5};
  for (const auto& [s, d] : {std::pair{kSrc4, kDst4}, std::pair{kSrc6, kDst6}}) {
    // 8 header bytes plus 5 of payload; the odd size also takes the checksum through its last-byte
    // case.
    std::vector<uint8_t> b(13);
    r.emit_copy(udp::Packet<uint8_t>(mut_bytes(b)), s, d, bytes(payload), kAll);
    udp::Packet<const uint8_t> p(bytes(b));
    EXPECT_TRUE(p.verify_checksum(s, d));
    EXPECT_EQ(*udp::Repr::parse(p, s, d, kAll), r);
    std::vector<uint8_t> b2(13);
    r.emit(
        udp::Packet<uint8_t>(mut_bytes(b2)), s, d, 5,
        [&](lib::MutBytes out) { std::copy(payload.begin(), payload.end(), out.data()); }, kAll);
    EXPECT_EQ(b2, b);
    // p looks at the same bytes, so it sees the cleared field. A zero checksum means "not
    // computed" in IPv4 and is accepted, but IPv6 requires one, so only kNone lets it through
    // there.
    b[6] = b[7] = 0;
    EXPECT_EQ(udp::Repr::parse(p, s, d, kAll).is_ok(), s.is_ipv4());
    EXPECT_TRUE(udp::Repr::parse(p, s, d, kNone).is_ok());
  }
  auto parse = [](std::vector<uint8_t> v) {
    return udp::Repr::parse(udp::Packet<const uint8_t>(bytes(v)), kSrc4, kDst4, kNone);
  };
  EXPECT_TRUE(parse({0, 1, 0, 0, 0, 8, 0, 0}).is_err());  // destination 0
  EXPECT_TRUE(parse({0, 0, 0, 1, 0, 8, 0, 0}).is_ok());   // source 0
  EXPECT_TRUE(parse({0, 1, 0, 1, 0, 9, 0, 0}).is_err());  // length past the buffer
  EXPECT_TRUE(parse({0, 1, 0, 1, 0, 7, 0, 0}).is_err());  // length below 8
  EXPECT_TRUE(parse({0, 1, 0, 1, 0, 8, 0}).is_err());
  // A datagram whose sum comes out as zero is sent with 0xFFFF: search a payload word.
  for (uint32_t w = 0; w < 0x10000; ++w) {
    std::vector<uint8_t> pl{uint8_t(w >> 8), uint8_t(w)};
    std::vector<uint8_t> b(10);
    r.emit_copy(udp::Packet<uint8_t>(mut_bytes(b)), kSrc4, kDst4, bytes(pl), kAll);
    // Zero on the wire would mean "no checksum", so a computed zero goes out as 0xFFFF. Clearing
    // the field and summing again must give 0xFFFF, whose complement is zero, which proves that
    // the value was substituted.
    if (b[6] == 0xFF && b[7] == 0xFF) {
      b[6] = b[7] = 0;
      EXPECT_EQ(
          ip::checksum::combine(ip::checksum::pseudo_header(kSrc4, kDst4, ip::Protocol::Udp, 10),
                                ip::checksum::data(bytes(b))),
          0xFFFF);
      // The first hit ends the test, so FAIL is reached only when the search found nothing.
      return;
    }
  }
  FAIL() << "no payload gives a zero checksum";
}

}  // namespace
