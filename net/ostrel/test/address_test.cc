/*
 * Checks how addresses are read from text and printed, first against a fixed table and then
 * against the host's libc on seeded random values. Further tests cover CIDR membership, the
 * printed forms of endpoints, hardware addresses and durations, and the preconditions that abort
 * the process. Most inputs pass through sv and parse_ip_address, so a parser fault can show up in
 * tests of other things.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "host_hooks.h"
#include "ostrel/parsers.h"
#include "ostrel/time.h"
#include "ostrel/wire/ip.h"

using namespace ostrel::wire;
using ostrel::parsers::parse_ip_address;
using ostrel_test::debug;
using ostrel_test::display;

namespace {

lib::StrView sv(const char* s) { return lib::StrView(s, strlen(s)); }

// The host's libc result: nullopt-like empty string when it refuses the text.
std::string libc_canonical(const char* text) {
  uint8_t buf[16];
  char out[64];
  // The IPv4 attempt fails on any text with colons, so the order of the two attempts does not
  // affect the result. The return type copies the text out of the local buffer.
  if (inet_pton(AF_INET, text, buf) == 1) return inet_ntop(AF_INET, buf, out, sizeof out);
  if (inet_pton(AF_INET6, text, buf) == 1) return inet_ntop(AF_INET6, buf, out, sizeof out);
  return "";
}

// The accepted rows fix several choices: "::" may stand for no group at all between eight written
// ones, a single zero group is not shortened, the first of two equal zero runs is, and "010" is
// decimal 10, not octal. A dotted tail is taken only after the ::ffff prefix.
TEST(AddressText, ParserTable) {
  struct Case {
    const char* text;
    const char* canonical;  // nullptr: refused
  } cases[] = {
      {"::", "::"},
      {"::1", "::1"},
      {"1::", "1::"},
      {"1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8"},
      {"1:2:3:4:5:6::7:8", "1:2:3:4:5:6:7:8"},
      {"1::3:4:5:6:7:8", "1:0:3:4:5:6:7:8"},
      {"ABCD::ef", "abcd::ef"},
      {"::ffff:10.0.2.15", "::ffff:10.0.2.15"},
      {"0:0:0:0:0:ffff:10.0.2.15", "::ffff:10.0.2.15"},
      {"fe80::1:0:0:1", "fe80::1:0:0:1"},
      {"1:0:0:2:0:0:0:3", "1:0:0:2::3"},
      {"1:0:0:2:0:0:3:4", "1::2:0:0:3:4"},
      {"1:0:2:3:4:5:6:7", "1:0:2:3:4:5:6:7"},
      {"10.0.2.15", "10.0.2.15"},
      {"010.000.002.015", "10.0.2.15"},
      {"255.255.255.255", "255.255.255.255"},
      {"1:2:3:4:5:6:7", nullptr},
      {"1:2:3:4:5:6:7:8:9", nullptr},
      {"1:2:3:4:5:6:7::", nullptr},
      {"::2:3:4:5:6:7:8", nullptr},
      {"::10.0.2.15", nullptr},
      {"64:ff9b::1.2.3.4", nullptr},
      {"::ffff:1.2.3.4:5", nullptr},  // the dotted quad ends the address
      {"::ffff:1.2.3", nullptr},
      {"1:::2", nullptr},
      {":1::2", nullptr},
      {"1::2:", nullptr},
      {"1::2::3", nullptr},
      {"12345::", nullptr},
      {"256.0.0.1", nullptr},
      {"1.2.3", nullptr},
      {"1.2.3.4.5", nullptr},
      {"1.2.3.4 ", nullptr},
      {" 1.2.3.4", nullptr},
      {"[::1]", nullptr},
      {"fe80::1%eth0", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    auto a = parse_ip_address(sv(c.text));
    if (!c.canonical) {
      EXPECT_FALSE(a.is_some()) << c.text;
      continue;
    }
    // Must be ASSERT, because the next line dereferences the result.
    ASSERT_TRUE(a.is_some()) << c.text;
    EXPECT_EQ(display(*a), c.canonical) << c.text;
  }
}

// Display equals the host's inet_ntop for random addresses with many zero groups (the
// IPv4-compatible ::a.b.c.d form, which libc prints as a quad and RFC 5952 does not, is
// left out); parsing our text gives the address back, and libc reads it the same way.
TEST(AddressText, AgreesWithLibc) {
  // The fixed seed makes every run test the same addresses.
  std::mt19937 rng(7);
  for (int n = 0; n < 20000; ++n) {
    ipv6::Address a;
    for (int g = 0; g < 8; ++g) {
      // About a third of the groups are random, a sixth are 1 and half are 0, which gives many
      // competing zero runs for the "::" choice.
      uint16_t v = (rng() % 3 == 0) ? uint16_t(rng()) : (rng() % 4 == 0 ? 1 : 0);
      a.bytes[2 * g] = uint8_t(v >> 8);
      a.bytes[2 * g + 1] = uint8_t(v);
    }
    if (n % 10 == 0) a = ipv6::Address::from_ipv4_mapped(ipv4::Address::from_u32(rng()));
    bool compat = true;
    for (int i = 0; i < 12; ++i) compat &= a.bytes[i] == 0;
    // Only a nonzero group 6 makes libc print the quad, so ::1 and the like are still compared.
    if (compat && (a.group(6) != 0)) continue;
    char ref[64];
    ASSERT_TRUE(inet_ntop(AF_INET6, a.bytes, ref, sizeof ref));
    std::string ours = display(ip::Address(a));
    ASSERT_EQ(ours, ref);
    auto back = parse_ip_address(sv(ours.c_str()));
    ASSERT_TRUE(back.is_some()) << ours;
    EXPECT_EQ(*back, ip::Address(a));
    EXPECT_EQ(libc_canonical(ours.c_str()), ref);
  }
  for (int n = 0; n < 2000; ++n) {
    ipv4::Address a = ipv4::Address::from_u32(rng());
    char ref[32];
    inet_ntop(AF_INET, a.bytes, ref, sizeof ref);
    EXPECT_EQ(display(a), ref);
    EXPECT_EQ(*parse_ip_address(sv(ref)), ip::Address(a));
  }
}

TEST(Cidr, Containment) {
  // Parses either family despite its name, and dereferences without a check, so each text in the
  // table must be valid.
  auto v4 = [](const char* t) { return *parse_ip_address(sv(t)); };
  struct Case {
    const char* cidr;
    uint8_t len;
    const char* addr;
    bool in;
  } cases[] = {
      {"0.0.0.0", 0, "255.1.2.3", true},
      {"0.0.0.0", 0, "::1", false},
      {"::", 0, "fe80::1", true},
      {"::", 0, "1.2.3.4", false},
      {"10.0.2.0", 24, "10.0.2.255", true},
      {"10.0.2.0", 24, "10.0.3.0", false},
      {"10.0.2.15", 32, "10.0.2.15", true},
      {"10.0.2.15", 32, "10.0.2.14", false},
      {"fe80::", 10, "febf::1", true},
      {"fe80::", 10, "fec0::1", false},
      {"2001:db8::1", 128, "2001:db8::1", true},
      {"2001:db8::1", 128, "2001:db8::2", false},
  };
  // A zero-length prefix still holds only its own family. For fe80::/10 the first ten bits decide:
  // febf shares them, fec0 does not. The length is cast to int because a uint8_t would stream as a
  // character.
  for (const auto& c : cases)
    EXPECT_EQ(ip::Cidr::new_(v4(c.cidr), c.len).contains_addr(v4(c.addr)), c.in)
        << c.cidr << "/" << int(c.len) << " " << c.addr;
}

TEST(AddressForms, DisplayAndDebug) {
  auto a4 = ip::Address::v4(10, 0, 2, 15);
  auto a6 = *parse_ip_address(sv("fe80::1"));
  EXPECT_EQ(debug(a4), "Ipv4(10.0.2.15)");
  EXPECT_EQ(debug(a6), "Ipv6(fe80::1)");
  EXPECT_EQ(display(ip::Cidr::new_(a4, 24)), "10.0.2.15/24");
  EXPECT_EQ(debug(ip::Cidr::new_(a4, 24)), "Ipv4(Cidr { address: 10.0.2.15, prefix_len: 24 })");
  EXPECT_EQ(display(ip::Endpoint{a6, 80}), "fe80::1:80");
  EXPECT_EQ(display(ip::ListenEndpoint{lib::None, 80}), "*:80");
  EXPECT_EQ(display(ip::ListenEndpoint{a4, 8080}), "10.0.2.15:8080");
  ethernet::Address mac{{0x52, 0x54, 0x00, 0x12, 0x34, 0x56}};
  EXPECT_EQ(display(mac), "52-54-00-12-34-56");
  EXPECT_EQ(display(HardwareAddress(mac)), "52-54-00-12-34-56");
  EXPECT_EQ(display(HardwareAddress::ip()), "no hardware addr");
  EXPECT_EQ(display(ostrel::time::Duration::from_micros(2500000)), "2.500s");
  // 1999 microseconds are cut to whole milliseconds, not rounded to 0.002s.
  EXPECT_EQ(display(ostrel::time::Duration::from_micros(1999)), "0.001s");
  EXPECT_EQ(debug(Error{}), "Error");
  EXPECT_EQ(debug(ip::Protocol(ip::Protocol::Tcp)), "Tcp");
  EXPECT_EQ(debug(ip::Protocol::from_number(99)), "Unknown(99)");
}

TEST(AddressForms, UnicastAndSolicitedNode) {
  EXPECT_FALSE(ip::Address::v4(255, 255, 255, 255).is_unicast());
  EXPECT_FALSE(ip::Address::v4(224, 0, 0, 1).is_unicast());
  EXPECT_FALSE(ip::Address::v4(0, 0, 0, 0).is_unicast());
  EXPECT_TRUE(ip::Address::v4(10, 0, 2, 15).is_unicast());
  auto a = *ostrel::parsers::parse_ipv6_address(sv("2001:db8::12:3456:789a"));
  // Only the low 24 bits go into the multicast address: from 3456:789a, 56:789a is kept and 0x34
  // is dropped.
  EXPECT_EQ(display(a.solicited_node()), "ff02::1:ff56:789a");
  // EXPECT_DEATH runs the call in a child process and matches the text against its stderr, so the
  // abort does not end this test.
  EXPECT_DEATH(ipv6::Address::unspecified().solicited_node(), "x_is_unicast");
  EXPECT_DEATH(ipv4::Cidr::new_(ipv4::Address(), 33), "prefix_len <= 32");
  uint8_t five[5] = {};
  EXPECT_DEATH(ipv4::Address::from_bytes(lib::Bytes(five, 5)), "slice length");
  EXPECT_DEATH(HardwareAddress::ip().ethernet_or_panic(), "HardwareAddress is not Ethernet.");
}

}  // namespace
