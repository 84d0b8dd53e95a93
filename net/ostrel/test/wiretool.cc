// Parses packets given as hex lines and prints their fields and their re-emitted bytes, for
// the scapy and tshark checks (test/scapy_oracle.py). One input line: "eth HEX", "arp HEX"
// or "ip HEX" (a bare IPv4 or IPv6 packet); one output line: "error" or "ok k=v ... emit=HEX".
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "host_hooks.h"
#include "ostrel/wire/ethernet.h"
#include "ostrel/wire/icmpv4.h"
#include "ostrel/wire/icmpv6.h"
#include "ostrel/wire/ip_repr.h"
#include "ostrel/wire/tcp.h"
#include "ostrel/wire/udp.h"

using namespace ostrel::wire;
using ostrel_test::display;
using Buf = std::vector<uint8_t>;

namespace {

// The parsers and emitters below that take checksum settings share this one default-constructed
// value, so reading and re-emitting run under the same rules.
const ostrel::phy::ChecksumCapabilities kAll{};

// Writes two lower-case digits per byte, high nibble first: 0xAB gives 'a' (0xAB >> 4 is 10) and
// then 'b' (0xAB & 15 is 11). With n 0 the result is an empty string.
std::string hex(const uint8_t* p, size_t n) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) s += {d[p[i] >> 4], d[p[i] & 15]};
  return s;
}
std::string hex(const Buf& b) { return hex(b.data(), b.size()); }

Buf unhex(const std::string& s) {
  Buf b;
  // The test adds to i rather than subtracting from size(), which is unsigned: for an empty string
  // size() - 1 would wrap to a huge bound. "45c0" gives the bytes 0x45 and 0xC0.
  for (size_t i = 0; i + 1 < s.size(); i += 2)
    b.push_back(uint8_t(std::stoi(s.substr(i, 2), nullptr, 16)));
  return b;
}

lib::Bytes B(const Buf& b) { return lib::Bytes(b.data(), b.size()); }
// The view points into the vector's own storage, so the buffer must have its final size before
// this is called; resizing it while the view is in use could leave the view dangling.
lib::MutBytes M(Buf& b) { return lib::MutBytes(b.data(), b.size()); }

struct Out {
  std::ostringstream s;
  // Each field brings its own leading space, so the text can follow "ok" directly. A uint8_t would
  // be streamed as a character, which is why callers cast small numbers and enums to int.
  template <class T>
  void kv(const char* k, const T& v) {
    s << ' ' << k << '=' << v;
  }
};

// Picks the parser by protocol number, appends the fields to `o` and rebuilds the whole packet in
// `emit` from the parsed values. On false, the address fields that ip_packet already wrote stay in
// `o`, but main then prints only "error".
bool transport(Out& o, const ip::Repr& iph, lib::Bytes payload, Buf& emit) {
  ip::Address src = iph.src_addr(), dst = iph.dst_addr();
  size_t hl = iph.header_len();
  switch (iph.next_header().number) {
    case ip::Protocol::Tcp: {
      auto r = tcp::Repr::parse(tcp::Packet<const uint8_t>(payload), src, dst, kAll);
      if (r.is_err()) return false;
      o.kv("sport", r->src_port);
      o.kv("dport", r->dst_port);
      o.kv("seq", r->seq_number.to_u32());
      // Optional fields are printed only when present, so a missing key can be told apart from an
      // option whose value is zero.
      if (r->ack_number) o.kv("ack", r->ack_number->to_u32());
      o.kv("control", int(r->control));
      o.kv("win", r->window_len);
      if (r->max_seg_size) o.kv("mss", *r->max_seg_size);
      if (r->window_scale) o.kv("wscale", int(*r->window_scale));
      if (r->sack_permitted) o.kv("sackok", 1);
      for (const auto& s : r->sack_ranges)
        if (s) o.kv("sack", std::to_string(s->left) + "-" + std::to_string(s->right));
      if (r->timestamp)
        o.kv("ts", std::to_string(r->timestamp->tsval) + "-" + std::to_string(r->timestamp->tsecr));
      o.kv("len", r->payload.size());
      // The 0xEE fill makes a byte that no emitter writes show up as "ee" in the output instead of
      // passing for a plausible zero. The other cases do the same.
      emit.assign(hl + r->buffer_len(), 0xEE);
      // Only the addresses, protocol, payload length and hop limit reach the new IP header, so
      // other header fields of the input can differ in the emitted bytes.
      ip::Repr::new_(src, dst, iph.next_header(), r->buffer_len(), iph.hop_limit())
          .emit(M(emit), kAll);
      // The addresses are needed because the TCP checksum also covers a pseudo-header made from
      // them.
      r->emit(tcp::Packet<uint8_t>(lib::MutBytes(emit.data() + hl, emit.size() - hl)), src, dst,
              kAll);
      return true;
    }
    case ip::Protocol::Udp: {
      udp::Packet<const uint8_t> p(payload);
      auto r = udp::Repr::parse(p, src, dst, kAll);
      if (r.is_err()) return false;
      o.kv("sport", r->src_port);
      o.kv("dport", r->dst_port);
      o.kv("len", p.payload().size());
      // 8 is the UDP header length. A 4-byte payload gives n = 12, and behind a 20-byte IP header
      // `emit` becomes 32 bytes. The payload is passed separately to emit_copy below.
      size_t n = 8 + p.payload().size();
      emit.assign(hl + n, 0xEE);
      ip::Repr::new_(src, dst, iph.next_header(), n, iph.hop_limit()).emit(M(emit), kAll);
      r->emit_copy(udp::Packet<uint8_t>(lib::MutBytes(emit.data() + hl, n)), src, dst, p.payload(),
                   kAll);
      return true;
    }
    case ip::Protocol::Icmp: {
      auto r = icmpv4::Repr::parse(icmpv4::Packet<const uint8_t>(payload), kAll);
      if (r.is_err()) return false;
      o.kv("kind", int(r->kind));
      o.kv("id", r->ident);
      o.kv("seqno", r->seq_no);
      o.kv("code", int(r->code));
      o.kv("len", r->data.size());
      emit.assign(hl + r->buffer_len(), 0xEE);
      ip::Repr::new_(src, dst, iph.next_header(), r->buffer_len(), iph.hop_limit())
          .emit(M(emit), kAll);
      r->emit(icmpv4::Packet<uint8_t>(lib::MutBytes(emit.data() + hl, r->buffer_len())), kAll);
      return true;
    }
    case ip::Protocol::Icmpv6: {
      auto r = icmpv6::Repr::parse(src.as_ipv6(), dst.as_ipv6(),
                                   icmpv6::Packet<const uint8_t>(payload), kAll);
      if (r.is_err()) return false;
      o.kv("kind", int(r->kind));
      o.kv("code", int(r->code));
      // `kind` decides which part of the record is printed, so a reader of the output must look at
      // "kind" before expecting "target", "mcast" or "id".
      if (r->kind == icmpv6::Repr::Kind::Ndisc) {
        o.kv("nd", int(r->ndisc.kind));
        o.kv("target", display(r->ndisc.target_addr));
        o.kv("flags", int(r->ndisc.flags));
        if (r->ndisc.lladdr) o.kv("lladdr", display(*r->ndisc.lladdr));
        if (r->ndisc.mtu) o.kv("mtu", *r->ndisc.mtu);
        if (r->ndisc.prefix_info) o.kv("prefix", display(r->ndisc.prefix_info->prefix));
      } else if (r->kind == icmpv6::Repr::Kind::Mld) {
        o.kv("qrv", int(r->mld.qrv));
        o.kv("s", int(r->mld.s_flag));
        o.kv("mcast", display(r->mld.mcast_addr));
      } else {
        o.kv("id", r->ident);
        o.kv("seqno", r->seq_no);
        o.kv("len", r->data.size());
      }
      emit.assign(hl + r->buffer_len(), 0xEE);
      ip::Repr::new_(src, dst, iph.next_header(), r->buffer_len(), iph.hop_limit())
          .emit(M(emit), kAll);
      r->emit(src.as_ipv6(), dst.as_ipv6(),
              icmpv6::Packet<uint8_t>(lib::MutBytes(emit.data() + hl, r->buffer_len())), kAll);
      return true;
    }
    default:
      return false;
  }
}

bool ip_packet(Out& o, const Buf& b, Buf& emit) {
  // The version check below reads b[0], so an empty packet has to be turned away first.
  if (b.empty()) return false;
  // The top nibble is the IP version: 0x45 >> 4 is 4. Any other value, not just 6, is handed to
  // the IPv6 parser.
  if (b[0] >> 4 == 4) {
    ipv4::Packet<const uint8_t> p(B(b));
    auto r = ipv4::Repr::parse(p, kAll);
    if (r.is_err()) return false;
    o.kv("src", display(r->src_addr));
    o.kv("dst", display(r->dst_addr));
    o.kv("proto", int(r->next_header.number));
    o.kv("ttl", int(r->hop_limit));
    return transport(o, ip::Repr(*r), p.payload(), emit);
  }
  ipv6::Packet<const uint8_t> p(B(b));
  auto r = ipv6::Repr::parse(p);
  if (r.is_err()) return false;
  o.kv("src", display(r->src_addr));
  o.kv("dst", display(r->dst_addr));
  o.kv("proto", int(r->next_header.number));
  o.kv("ttl", int(r->hop_limit));
  return transport(o, ip::Repr(*r), p.payload(), emit);
}

}  // namespace

int main() {
  std::string kind, h;
  // Each record is two blank-separated words. An empty packet is spelled "-", because >> skips
  // blanks and would otherwise take the next line's first word as the hex.
  while (std::cin >> kind >> h) {
    Buf b = unhex(h == "-" ? "" : h), emit;
    Out o;
    bool ok = false;
    if (kind == "ip") {
      ok = ip_packet(o, b, emit);
    } else if (kind == "arp") {
      auto r = arp::Repr::parse(arp::Packet<const uint8_t>(B(b)));
      if ((ok = r.is_ok())) {
        o.kv("op", r->operation.number);
        o.kv("hwsrc", display(r->source_hardware_addr));
        o.kv("psrc", display(r->source_protocol_addr));
        o.kv("hwdst", display(r->target_hardware_addr));
        o.kv("pdst", display(r->target_protocol_addr));
        // An ARP packet for Ethernet and IPv4 has 8 fixed bytes and two pairs of a 6-byte hardware
        // and a 4-byte protocol address: 8 + 2 * (6 + 4) = 28.
        emit.assign(28, 0xEE);
        r->emit(arp::Packet<uint8_t>(M(emit)));
      }
    } else if (kind == "eth") {
      auto f = ethernet::Frame<const uint8_t>::new_checked(B(b));
      if ((ok = f.is_ok())) {
        auto r = *ethernet::Repr::parse(*f);
        o.kv("src", display(r.src_addr));
        o.kv("dst", display(r.dst_addr));
        o.kv("type", r.ethertype.number);
        // Starting from a copy of the input keeps the payload behind the header; the emitter then
        // writes the parsed header fields over the front.
        emit = b;
        r.emit(ethernet::Frame<uint8_t>(M(emit)));
      }
    }
    if (ok)
      std::cout << "ok" << o.s.str() << " emit=" << (emit.empty() ? "-" : hex(emit)) << "\n";
    else
      std::cout << "error\n";
  }
  return 0;
}
