// Packet builders shared by the socket layer's host tests.
#pragma once

#include <string>
#include <vector>

#include "fake_card.h"
#include "ostrel/wire/ethernet.h"

namespace knet_test {

using knet::Instant;
using knet::IpAddress;
using knet::Ipv4Address;
using knet::MacAddr;

inline Ipv4Address v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  return Ipv4Address::new_(a, b, c, d);
}
inline Instant secs(double s) { return Instant{int64_t(s * 1e6)}; }
inline lib::Bytes view(const Frame& f) { return lib::Bytes(f.data(), f.size()); }

inline const MacAddr kOurMac{{0x52, 0x54, 0x00, 0x12, 0x34, 0x56}};
inline const MacAddr kGwMac{{0x52, 0x55, 0x0a, 0x00, 0x02, 0x02}};

// An IPv4 packet with a 20-byte header (no checksum; the devices do not read it), `n`
// payload bytes numbered from `tag`.
inline Frame ipv4_packet(Ipv4Address src, Ipv4Address dst, size_t n = 8, uint8_t tag = 0,
                         uint8_t proto = 17) {
  Frame p(20 + n, 0);
  p[0] = 0x45;
  p[2] = uint8_t((20 + n) >> 8);
  p[3] = uint8_t(20 + n);
  p[8] = 64;
  p[9] = proto;
  for (int i = 0; i < 4; ++i) p[12 + i] = src.bytes[i], p[16 + i] = dst.bytes[i];
  for (size_t i = 0; i < n; ++i) p[20 + i] = uint8_t(tag + i);
  return p;
}

inline Frame ethernet(const MacAddr& dst, const MacAddr& src, uint16_t type, const Frame& payload) {
  Frame f;
  f.insert(f.end(), dst.bytes, dst.bytes + 6);
  f.insert(f.end(), src.bytes, src.bytes + 6);
  f.push_back(uint8_t(type >> 8));
  f.push_back(uint8_t(type));
  f.insert(f.end(), payload.begin(), payload.end());
  return f;
}

// An ARP frame as the stack's own wire code emits it (an independent encoder).
inline Frame arp_frame(uint16_t op, MacAddr sha, Ipv4Address spa, MacAddr tha, Ipv4Address tpa,
                       MacAddr eth_dst) {
  namespace arp = ostrel::wire::arp;
  arp::Repr r{
      op == 1 ? arp::Operation(arp::Operation::Request) : arp::Operation(arp::Operation::Reply),
      sha, spa, tha, tpa};
  Frame payload(28, 0);
  r.emit(arp::Packet<uint8_t>(lib::MutBytes(payload.data(), payload.size())));
  return ethernet(eth_dst, sha, 0x0806, payload);
}

inline uint16_t ethertype(const Frame& f) { return uint16_t(f[12] << 8 | f[13]); }
inline MacAddr eth_dst(const Frame& f) { return MacAddr::from_bytes(lib::Bytes(f.data(), 6)); }
inline Frame eth_payload(const Frame& f) { return Frame(f.begin() + 14, f.end()); }

}  // namespace knet_test
