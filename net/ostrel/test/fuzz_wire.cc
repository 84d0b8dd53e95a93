// libFuzzer over every parser of the wire formats. OSTREL_FUZZ_FORMAT=N in the environment
// makes it the target of format N alone; without it the first byte picks the format. A
// successful parse is emitted into buffer_len bytes and must parse again to the same value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "ostrel/parsers.h"
#include "ostrel/storage.h"
#include "ostrel/wire/ethernet.h"
#include "ostrel/wire/icmpv4.h"
#include "ostrel/wire/icmpv6.h"
#include "ostrel/wire/ip_repr.h"
#include "ostrel/wire/tcp.h"
#include "ostrel/wire/udp.h"

using namespace ostrel::wire;

namespace {

// Inputs are parsed with kNone, so a wrong checksum does not end the run early. Emitting and
// parsing again use kAll, which tests the checksums the emitters write.
const ostrel::phy::ChecksumCapabilities kAll{};
const ostrel::phy::ChecksumCapabilities kNone = ostrel::phy::ChecksumCapabilities::ignored();
const ipv6::Address kSrc6 = ipv6::Address::from_groups(0xfe80, 0, 0, 0, 0, 0, 0, 1);
const ipv6::Address kDst6 = ipv6::Address::from_groups(0xff02, 0, 0, 0, 0, 0, 0, 1);
const ip::Address kSrc4 = ip::Address::v4(10, 0, 2, 15), kDst4 = ip::Address::v4(10, 0, 2, 2);

void check(bool ok) {
  if (!ok) __builtin_trap();
}

template <class R>
void same(const R& a, const R& b) {
  check(a == b);
}

// 0 Ethernet, 1 ARP, 2 IPv4, 3 IPv6 and extension headers, 4 hop-by-hop options,
// 5 ICMPv4, 6 ICMPv6 with ND and MLD, 7 TCP over IPv4, 8 TCP over IPv6, 9 UDP,
// 10 the TCP option walker, 11 the address text parser.
constexpr int kFormats = 12;

// A rejected input just returns; the checks apply to what a parser accepted.
void fuzz(uint8_t sel, lib::Bytes in) {
  std::vector<uint8_t> out;
  auto mb = [&](size_t n) {
    // Bytes that an emitter fails to write keep 0xA5 instead of a harmless-looking zero. Each call
    // refills out, so views from an earlier call must not be used afterwards.
    out.assign(n, 0xA5);
    return lib::MutBytes(out.data(), out.size());
  };
  auto ob = [&]() { return lib::Bytes(out.data(), out.size()); };
  switch (sel % kFormats) {
    case 0: {
      auto r = ethernet::Repr::parse(ethernet::Frame<const uint8_t>(in));
      if (r.is_err()) return;
      r->emit(ethernet::Frame<uint8_t>(mb(r->buffer_len())));
      same(*ethernet::Repr::parse(ethernet::Frame<const uint8_t>(ob())), *r);
      break;
    }
    case 1: {
      auto r = arp::Repr::parse(arp::Packet<const uint8_t>(in));
      if (r.is_err()) return;
      r->emit(arp::Packet<uint8_t>(mb(r->buffer_len())));
      same(*arp::Repr::parse(arp::Packet<const uint8_t>(ob())), *r);
      break;
    }
    case 2: {
      auto r = ipv4::Repr::parse(ipv4::Packet<const uint8_t>(in), kNone);
      if (r.is_err()) return;
      // The emitted header states payload_len, so the buffer has room for that many bytes too;
      // they stay 0xA5.
      r->emit(ipv4::Packet<uint8_t>(mb(r->buffer_len() + r->payload_len)), kAll);
      same(*ipv4::Repr::parse(ipv4::Packet<const uint8_t>(ob()), kAll), *r);
      break;
    }
    case 3: {
      auto r = ipv6::Repr::parse(ipv6::Packet<const uint8_t>(in));
      if (r.is_err()) return;
      r->emit(ipv6::Packet<uint8_t>(mb(r->buffer_len() + r->payload_len)));
      same(*ipv6::Repr::parse(ipv6::Packet<const uint8_t>(ob())), *r);
      // Reads the same input again from its first byte. Nothing is emitted or compared here; the
      // parsers only have to return.
      auto ext = ipv6ext_header::Repr::parse(ipv6ext_header::Header<const uint8_t>(in));
      if (ext.is_ok()) (void)ipv6hbh::Repr::parse(ext->data);
      break;
    }
    case 4: {
      auto r = ipv6hbh::Repr::parse(in);
      if (r.is_err()) return;
      r->emit(mb(r->buffer_len()));
      same(*ipv6hbh::Repr::parse(ob()), *r);
      break;
    }
    case 5: {
      auto r = icmpv4::Repr::parse(icmpv4::Packet<const uint8_t>(in), kNone);
      if (r.is_err()) return;
      r->emit(icmpv4::Packet<uint8_t>(mb(r->buffer_len())), kAll);
      same(*icmpv4::Repr::parse(icmpv4::Packet<const uint8_t>(ob()), kAll), *r);
      break;
    }
    case 6: {
      auto r = icmpv6::Repr::parse(kSrc6, kDst6, icmpv6::Packet<const uint8_t>(in), kNone);
      if (r.is_err()) return;
      r->emit(kSrc6, kDst6, icmpv6::Packet<uint8_t>(mb(r->buffer_len())), kAll);
      auto again = icmpv6::Repr::parse(kSrc6, kDst6, icmpv6::Packet<const uint8_t>(ob()), kAll);
      check(again.is_ok());
      // An ICMPv6 error quotes the packet that caused it and is cut at a maximum size, so from
      // that length on only a successful second parse is required.
      if (r->buffer_len() < icmpv6::MAX_ERROR_PACKET_LEN) same(*again, *r);
      break;
    }
    case 7:
    case 8: {
      // The two arms differ in value category, so the result is a temporary, which the reference
      // keeps alive until the end of the case.
      const ip::Address& s = sel % kFormats == 7 ? kSrc4 : ip::Address(kSrc6);
      const ip::Address& d = sel % kFormats == 7 ? kDst4 : ip::Address(kDst6);
      auto r = tcp::Repr::parse(tcp::Packet<const uint8_t>(in), s, d, kNone);
      if (r.is_err()) return;
      r->emit(tcp::Packet<uint8_t>(mb(r->buffer_len())), s, d, kAll);
      auto again = tcp::Repr::parse(tcp::Packet<const uint8_t>(ob()), s, d, kAll);
      check(again.is_ok());
      // SACK blocks are only sent with an acknowledgement.
      if (!r->ack_number)
        for (auto& sr : r->sack_ranges) sr = lib::None;
      same(*again, *r);
      break;
    }
    case 9: {
      auto r = udp::Repr::parse(udp::Packet<const uint8_t>(in), kSrc4, kDst4, kNone);
      if (r.is_err()) return;
      lib::Bytes payload = udp::Packet<const uint8_t>(in).payload();
      // The payload is passed separately and follows the 8-byte header; the checksum covers it, so
      // the second parse tests both.
      r->emit_copy(udp::Packet<uint8_t>(mb(8 + payload.size())), kSrc4, kDst4, payload, kAll);
      same(*udp::Repr::parse(udp::Packet<const uint8_t>(ob()), kSrc4, kDst4, kAll), *r);
      break;
    }
    case 10: {
      lib::Bytes rest = in;
      // Ends only if each successful parse leaves next shorter than rest. An end-of-list option is
      // not emitted, but the walk goes on behind it.
      while (!rest.empty()) {
        lib::Bytes next;
        auto o = tcp::TcpOption::parse(rest, &next);
        if (o.is_err()) break;
        if (o->kind != tcp::TcpOption::Kind::EndOfList) {
          o->emit(mb(o->buffer_len()));
          lib::Bytes after;
          // Asks only that the emitted option parses, not that it equals the first.
          check(tcp::TcpOption::parse(ob(), &after).is_ok());
        }
        rest = next;
      }
      break;
    }
    case 11: {
      lib::StrView text(reinterpret_cast<const char*>(in.data()), in.size());
      auto a = ostrel::parsers::parse_ip_address(text);
      if (!a) return;
      // The longest text form of an IPv6 address has 45 characters, so 64 are enough.
      lib::ArrayString<64> s;
      (void)lib::fmt::write(s, "{}", *a);
      auto back = ostrel::parsers::parse_ip_address(s.as_str());
      // Compares values, not text, since one address has several spellings: 0:0:0:0:0:0:0:1 may
      // come back as ::1.
      check(back.is_some() && *back == *a);
      break;
    }
  }
}

// Negative means that the first input byte picks the format.
int g_format = -1;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Runs once before the first input. atoi gives 0 for text that is not a number, which selects
  // Ethernet.
  if (const char* f = std::getenv("OSTREL_FUZZ_FORMAT")) g_format = std::atoi(f);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (g_format >= 0) {
    // The whole input goes to the parser with no selector byte, so plain packets can serve as a
    // corpus. An empty input is parsed here too.
    fuzz(uint8_t(g_format), lib::Bytes(data, size));
    return 0;
  }
  if (size == 0) return 0;
  // The selector wraps: a first byte of 31 gives 31 % 12 = 7, TCP over IPv4, and the parser sees
  // the bytes after it.
  fuzz(data[0], lib::Bytes(data + 1, size - 1));
  return 0;
}
