// ICMPv4, ICMPv6, neighbour discovery and MLD messages.
#include "ostrel/wire/icmp.h"

#include <gtest/gtest.h>

#include <vector>

#include "host_hooks.h"
#include "ostrel/wire/icmpv4.h"
#include "ostrel/wire/icmpv6.h"

using namespace ostrel::wire;
using ostrel::phy::ChecksumCapabilities;
using ostrel_test::bytes;
using ostrel_test::mut_bytes;
using Buf = std::vector<uint8_t>;

namespace {

// Checks the ICMP parsers and emitters against byte buffers written by hand. A buffer goes through
// parse4 or parse6, which ignore checksums unless told otherwise, so hand-made bytes need no valid
// one and a refusal has some other cause. In the other direction a Repr is emitted with checksums
// on, then parsed back with checksums on and compared with the original. Expected offsets and
// sizes are spelled out too, because a round trip alone would miss an error that both directions
// share.
const ChecksumCapabilities kAll{};
const ChecksumCapabilities kNone = ChecksumCapabilities::ignored();
const ipv6::Address kSrc = ipv6::Address::from_groups(0xfe80, 0, 0, 0, 0, 0, 0, 1);
const ipv6::Address kDst = ipv6::Address::from_groups(0xfe80, 0, 0, 0, 0, 0, 0, 2);

lib::Result<icmpv4::Repr, Error> parse4(const Buf& b, ChecksumCapabilities caps = kNone) {
  return icmpv4::Repr::parse(icmpv4::Packet<const uint8_t>(bytes(b)), caps);
}
lib::Result<icmpv6::Repr, Error> parse6(const Buf& b, ChecksumCapabilities caps = kNone) {
  return icmpv6::Repr::parse(kSrc, kDst, icmpv6::Packet<const uint8_t>(bytes(b)), caps);
}
// The buffer gets exactly buffer_len() bytes, so the size of the result also tests that function.
// With a non-zero fill such as 0xEE, a byte that emit leaves untouched shows up as 0xEE; the
// checks on reserved bytes depend on this.
Buf emit6(const icmpv6::Repr& r, uint8_t fill = 0) {
  Buf b(r.buffer_len(), fill);
  r.emit(kSrc, kDst, icmpv6::Packet<uint8_t>(mut_bytes(b)), kAll);
  return b;
}

TEST(Icmpv4, Messages) {
  Buf payload{1, 2, 3};
  auto echo = icmpv4::Repr::echo(icmpv4::Repr::Kind::EchoRequest, 0x1234, 7, bytes(payload));
  Buf b(echo.buffer_len());
  echo.emit(icmpv4::Packet<uint8_t>(mut_bytes(b)), kAll);
  EXPECT_EQ(*parse4(b, kAll), echo);
  auto bad = b;
  // Byte 2 lies in the checksum field, so the rest of the message stays valid: checked it is
  // refused, ignored it is accepted.
  bad[2] ^= 1;
  EXPECT_TRUE(parse4(bad, kAll).is_err());
  EXPECT_TRUE(parse4(bad, kNone).is_ok());
  auto code1 = b;
  // Changing the code also makes the checksum stale, but parse4 ignores checksums by default, so
  // the refusal comes from the code alone.
  code1[1] = 1;
  EXPECT_TRUE(parse4(code1).is_err());
  for (uint8_t type : {5, 4, 13, 12}) {  // redirect, source quench, timestamp, param problem
    Buf m(36, 0);
    m[0] = type;
    EXPECT_TRUE(parse4(m).is_err()) << int(type);
  }
  // A destination unreachable quoting a 20-byte header and 8 bytes of a 1500-byte datagram.
  Buf du(8 + 20 + 8, 0);
  du[0] = 3, du[1] = 3;
  // The quoted IPv4 header starts at offset 8: 0x45 is version 4 with five 32-bit words (20
  // bytes), 1500 is split into 5 and 220 (5 * 256 + 220), and offsets 16 and 17 hold TTL 64 and
  // protocol 17, UDP.
  du[8] = 0x45, du[10] = 1500 >> 8, du[11] = 1500 & 0xFF, du[16] = 64, du[17] = 17;
  auto r = parse4(du);
  ASSERT_TRUE(r.is_ok());
  EXPECT_EQ(r->kind, icmpv4::Repr::Kind::DstUnreachable);
  EXPECT_EQ(r->code, 3);
  EXPECT_EQ(r->data.size(), 8u);
  // The quoted header announces 1500 - 20 = 1480 payload bytes, but only 8 follow it, and the
  // parsed length is that of the bytes present.
  EXPECT_EQ(r->header.payload_len, 8u);
  // Four bytes fewer leave 8 + 20 + 4, so the quote carries only half of the 8 data bytes and is
  // refused.
  EXPECT_TRUE(parse4(Buf(du.begin(), du.end() - 4)).is_err());
  // Emitting it writes zero into bytes 4-7 whatever was there.
  Buf out(r->buffer_len(), 0xEE);
  r->emit(icmpv4::Packet<uint8_t>(mut_bytes(out)), kAll);
  EXPECT_EQ(out[4] | out[5] | out[6] | out[7], 0);
  EXPECT_EQ(*parse4(out, kAll), *r);
  icmp::Repr either(*r);
  EXPECT_EQ(either.version(), ip::Version::Ipv4);
  EXPECT_EQ(either.buffer_len(), 36u);
  EXPECT_FALSE(either == icmp::Repr(icmpv6::Repr{}));
}

TEST(Icmpv6, Messages) {
  Buf payload{9, 8, 7, 6};
  icmpv6::Repr echo;
  echo.kind = icmpv6::Repr::Kind::EchoReply;
  echo.ident = 1, echo.seq_no = 2, echo.data = bytes(payload);
  auto b = emit6(echo);
  EXPECT_EQ(*parse6(b, kAll), echo);
  b[3] ^= 1;
  EXPECT_TRUE(parse6(b, kAll).is_err());
  EXPECT_TRUE(parse6(b, kNone).is_ok());
  for (uint8_t type : {131, 155, 200}) {
    Buf m(48, 0);
    m[0] = type;
    EXPECT_TRUE(parse6(m).is_err()) << int(type);
  }
  // One byte short of the 24 that a solicitation needs: 8 bytes of header and reserved field, then
  // a 16-byte target address.
  Buf ns(23, 0);
  ns[0] = 135;
  EXPECT_TRUE(parse6(ns).is_err());
  // Errors: any destination-unreachable code, packet-too-big only with code 0.
  Buf du(8 + 40 + 4, 0);
  // Only the version nibble of the quoted header is set, so its own length field reads 0; the data
  // still comes out as the 4 bytes behind the 40-byte header.
  du[0] = 1, du[1] = 9, du[8] = 0x60;
  auto r = parse6(du);
  ASSERT_TRUE(r.is_ok());
  EXPECT_EQ(r->code, 9);
  EXPECT_EQ(r->data.size(), 4u);
  du[0] = 2, du[1] = 1;
  EXPECT_TRUE(parse6(du).is_err());
  EXPECT_TRUE(parse6(Buf(du.begin(), du.begin() + 47)).is_err());
  // A 2000-byte quote is cut to a 1240-byte message with 1192 data bytes.
  Buf big(2000, 0x5A);
  icmpv6::Repr err;
  err.kind = icmpv6::Repr::Kind::DstUnreachable;
  err.code = 4;
  // The sizes add up as 8 + 40 + 1192 = 1240. Only the data is cut: the quoted header keeps its
  // payload length of 2000, which is why it still equals err.header after the round trip.
  err.header = ipv6::Repr{kDst, kSrc, ip::Protocol::Udp, 2000, 64};
  err.data = bytes(big);
  auto e = emit6(err, 0xEE);
  ASSERT_EQ(e.size(), 1240u);
  EXPECT_EQ(e[4] | e[5] | e[6] | e[7], 0);
  auto back = parse6(e, kAll);
  ASSERT_TRUE(back.is_ok());
  EXPECT_EQ(back->data.size(), 1192u);
  EXPECT_EQ(back->header, err.header);
  Buf rs(8);
  rs[0] = 128;
  EXPECT_DEATH(icmpv6::Packet<uint8_t>(mut_bytes(rs)).clear_reserved(),
               "Message type `echo request` does not have any reserved fields.");
}

// A neighbour solicitation with the given option bytes after the 24-byte message.
Buf ns_with(Buf opts) {
  Buf b(24, 0);
  b[0] = 135;
  // Bytes 8 to 23 are the target address, here fe80::2. A neighbour advertisement has the same
  // layout, so a test can turn this message into one by changing byte 0.
  b[8] = 0xfe, b[9] = 0x80, b[23] = 2;
  b.insert(b.end(), opts.begin(), opts.end());
  return b;
}

TEST(Ndisc, ParseOptions) {
  // Option lengths count units of 8 bytes, so length 2 covers all 16 bytes given here. Fourteen
  // bytes follow type and length, yet only the first six are kept as the address.
  Buf ll2 = ns_with({1, 2, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14});
  auto r = parse6(ll2);
  ASSERT_TRUE(r.is_ok());
  ASSERT_TRUE(r->ndisc.lladdr.is_some());
  EXPECT_EQ(r->ndisc.lladdr->len, 6);
  EXPECT_EQ(r->ndisc.lladdr->bytes[5], 6);
  // A zero length is refused: a walk over the options that advanced by it would never move on.
  EXPECT_TRUE(parse6(ns_with({1, 0, 1, 2, 3, 4, 5, 6})).is_err());
  EXPECT_TRUE(parse6(ns_with({1, 1, 1, 2, 3, 4, 5})).is_err());     // fewer than 8 bytes
  EXPECT_TRUE(parse6(ns_with({1, 2, 1, 2, 3, 4, 5, 6})).is_err());  // length past the end
  // Length 5 makes this a 40-byte option of type 3, one unit more than the 32 bytes of a prefix
  // information option. It is passed over and the solicitation still parses, whereas the 24-byte
  // one below makes the whole message fail.
  Buf pi5(40, 0);
  pi5[0] = 3, pi5[1] = 5;
  auto skipped = parse6(ns_with(pi5));
  ASSERT_TRUE(skipped.is_ok());
  EXPECT_EQ(skipped->ndisc.kind, ndisc::Repr::Kind::NeighborSolicit);
  EXPECT_FALSE(skipped->ndisc.lladdr.is_some());
  Buf pi3(24, 0);
  pi3[0] = 3, pi3[1] = 3;
  EXPECT_TRUE(parse6(ns_with(pi3)).is_err());  // prefix information below 4

  // A router advertisement with two MTU options keeps the second.
  Buf ra(16, 0);
  // Byte 4 is the hop limit, byte 5 the flags, bytes 6-7 the lifetime in seconds and bytes 8-11
  // the reachable time in milliseconds. Of the flag byte 0xFF only the top two bits survive, hence
  // 0xC0 below.
  ra[0] = 134, ra[4] = 64, ra[5] = 0xFF, ra[7] = 30, ra[11] = 100;
  for (uint8_t mtu : {1, 2}) ra.insert(ra.end(), {5, 1, 0, 0, 0, 0, 5, mtu});
  auto adv = parse6(ra);
  ASSERT_TRUE(adv.is_ok());
  EXPECT_EQ(*adv->ndisc.mtu, 0x502u);
  EXPECT_EQ(adv->ndisc.flags, 0xC0);
  EXPECT_EQ(adv->ndisc.router_lifetime.total_micros(), 30000000u);
  EXPECT_EQ(adv->ndisc.reachable_time.total_millis(), 100u);

  // A neighbour advertisement with only a source address option has no link-layer address.
  Buf na = ns_with({1, 1, 1, 2, 3, 4, 5, 6});
  na[0] = 136;
  auto nadv = parse6(na);
  ASSERT_TRUE(nadv.is_ok());
  EXPECT_FALSE(nadv->ndisc.lladdr.is_some());
  // A redirect with a target link-layer address option.
  Buf redirect(40, 0);
  redirect[0] = 137;
  redirect.insert(redirect.end(), {2, 1, 0xa, 0xb, 0xc, 0xd, 0xe, 0xf});
  auto red = parse6(redirect);
  ASSERT_TRUE(red.is_ok());
  EXPECT_EQ(red->ndisc.lladdr->bytes[0], 0xa);
}

TEST(Ndisc, Emit) {
  icmpv6::Repr r;
  r.kind = icmpv6::Repr::Kind::Ndisc;
  r.ndisc.kind = ndisc::Repr::Kind::NeighborAdvert;
  r.ndisc.flags = ndisc::neighbor_flags::SOLICITED | ndisc::neighbor_flags::OVERRIDE;
  r.ndisc.target_addr = kSrc;
  r.ndisc.lladdr = RawHardwareAddress::from_bytes(ethernet::Address{{2, 0, 0, 0, 0, 1}}.as_bytes());
  auto b = emit6(r, 0xEE);
  ASSERT_EQ(b.size(), 32u);
  // SOLICITED and OVERRIDE are 0x40 and 0x20 of the first flag byte. The option starts at 24 with
  // type 2, the target's address, and length 1, giving 24 + 8 = 32 bytes in all.
  EXPECT_EQ(b[4], 0x60);
  EXPECT_EQ(b[5] | b[6] | b[7], 0);
  EXPECT_EQ(b[24], 2);
  EXPECT_EQ(b[25], 1);
  EXPECT_EQ(*parse6(b, kAll), r);

  // A router advertisement with every option, and a redirect carrying a header.
  icmpv6::Repr ra;
  ra.kind = icmpv6::Repr::Kind::Ndisc;
  ra.ndisc.kind = ndisc::Repr::Kind::RouterAdvert;
  ra.ndisc.hop_limit = 64;
  ra.ndisc.flags = ndisc::router_flags::MANAGED;
  ra.ndisc.router_lifetime = ostrel::time::Duration::from_secs(1800);
  ra.ndisc.reachable_time = ostrel::time::Duration::from_millis(30000);
  ra.ndisc.retrans_time = ostrel::time::Duration::from_millis(1000);
  ra.ndisc.lladdr = r.ndisc.lladdr;
  ra.ndisc.mtu = 1500;
  ra.ndisc.prefix_info = ndiscoption::PrefixInformation{
      64, ndiscoption::prefix_flags::ON_LINK, ostrel::time::Duration::from_secs(86400),
      ostrel::time::Duration::from_secs(14400),
      ipv6::Address::from_groups(0x2001, 0xdb8, 0, 0, 0, 0, 0, 0)};
  auto rb = emit6(ra, 0xEE);
  // The fixed part takes 16 bytes, the link-layer address and MTU options 8 each and the prefix
  // information 32. The MTU option therefore begins at 24, behind the address option.
  ASSERT_EQ(rb.size(), 16u + 8 + 8 + 32);
  EXPECT_EQ(rb[24 + 2] | rb[24 + 3], 0);  // MTU option bytes 2-3
  EXPECT_EQ(*parse6(rb, kAll), ra);

  Buf inner(12, 0x77);
  icmpv6::Repr red;
  red.kind = icmpv6::Repr::Kind::Ndisc;
  red.ndisc.kind = ndisc::Repr::Kind::Redirect;
  red.ndisc.target_addr = kSrc;
  red.ndisc.dest_addr = kDst;
  red.ndisc.redirected_hdr =
      ndiscoption::RedirectedHeader{ipv6::Repr{kDst, kSrc, ip::Protocol::Udp, 12, 3}, bytes(inner)};
  auto redb = emit6(red, 0xEE);
  // The redirected-header option needs 8 + 40 + 12 = 60 bytes and is padded to 64, a multiple of
  // 8. The comparison below also shows that the 4 padding bytes do not come back as data.
  EXPECT_EQ(redb.size(), 40u + 64);
  EXPECT_EQ(*parse6(redb, kAll), red);
}

TEST(Mld, QueryReportAndRecords) {
  Buf q(24, 0);
  q[0] = 130;
  EXPECT_TRUE(parse6(q).is_err());
  q.resize(28);
  // In 0x0F bit 3 is the S flag and the low three bits are the robustness value, 7. That value has
  // three bits only, so emitting 8 further down must die rather than spill into the flag.
  q[8] = 0xff, q[9] = 0x02, q[23] = 0x16, q[24] = 0x0F, q[25] = 125;
  auto r = parse6(q);
  ASSERT_TRUE(r.is_ok());
  EXPECT_EQ(r->mld.qrv, 7);
  EXPECT_TRUE(r->mld.s_flag);
  EXPECT_EQ(r->mld.qqic, 125);
  auto back = emit6(*r, 0xEE);
  EXPECT_EQ(back[6] | back[7], 0);
  EXPECT_EQ(*parse6(back, kAll), *r);
  r->mld.qrv = 8;
  EXPECT_DEATH(emit6(*r), "assertion failed: value < 8");

  // Records: the message is sized 8 + 20 per record, never overrun.
  mld::AddressRecordRepr recs[2] = {{mld::RecordType::ChangeToExclude,
                                     0,
                                     0,
                                     ipv6::Address::from_groups(0xff02, 0, 0, 0, 0, 0, 0, 0xfb),
                                     {}},
                                    {mld::RecordType::ChangeToInclude,
                                     0,
                                     0,
                                     ipv6::Address::from_groups(0xff02, 0, 0, 0, 0, 1, 0xff00, 1),
                                     {}}};
  icmpv6::Repr rep;
  rep.kind = icmpv6::Repr::Kind::Mld;
  rep.mld.kind = mld::Repr::Kind::ReportRecordReprs;
  rep.mld.records = lib::Slice<const mld::AddressRecordRepr>(recs, 2);
  EXPECT_EQ(rep.buffer_len(), 48u);
  auto rb = emit6(rep);
  EXPECT_EQ(rb[0], 143);
  EXPECT_EQ(rb[7], 2);
  // Records start at offset 8 and are 20 bytes apart, so bytes 8 and 28 are their types and byte
  // 47 ends the second address.
  EXPECT_EQ(rb[8], 4);
  EXPECT_EQ(rb[28], 3);
  EXPECT_EQ(rb[47], 1);
  auto parsed = parse6(rb, kAll);
  ASSERT_TRUE(parsed.is_ok());
  EXPECT_EQ(parsed->mld.nr_mcast_addr_rcrds, 2);
  // Parsing does not give record structs back: it yields the count and the 2 * 20 raw bytes.
  EXPECT_EQ(parsed->mld.data.size(), 40u);
  // The report refers to recs through a slice, so this change reaches rep without setting it
  // again. The address is now unicast, which emit refuses.
  recs[1].mcast_addr = kSrc;
  EXPECT_DEATH(emit6(rep), "assertion failed: addr.is_multicast\\(\\)");
}

}  // namespace
