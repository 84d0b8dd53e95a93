// Helpers for the TCP socket's host tests: segments as plain values, their IPv4 packets, one
// stack with one TCP socket over the fake device in virtual time, and SHA-256 for transfers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fake_device.h"
#include "ostrel/iface/interface.h"
#include "sha256.h"

namespace ostrel_test {

using Bytes = std::vector<uint8_t>;

inline const ostrel::wire::ip::Address kUs = ostrel::wire::ip::Address::v4(10, 0, 0, 1);
inline const ostrel::wire::ip::Address kPeer = ostrel::wire::ip::Address::v4(10, 0, 0, 2);
inline constexpr uint16_t kUsPort = 80, kPeerPort = 49500;

// One TCP segment as a test writes or reads it.
struct Seg {
  ostrel::wire::tcp::Control ctl = ostrel::wire::tcp::Control::None;
  uint32_t seq = 0;
  std::optional<uint32_t> ack;
  uint16_t win = 0xFFFF;
  Bytes data;
  std::optional<uint16_t> mss;
  std::optional<uint8_t> ws;
  bool sack_perm = false;
  std::vector<std::pair<uint32_t, uint32_t>> sacks;
  uint16_t sport = kPeerPort, dport = kUsPort;
};
std::string describe(const Seg& s);

// The IPv4 packet of a segment from `src` to `dst` (checksums filled).
Bytes packet_of(const Seg& s, ostrel::wire::ip::Address src = kPeer,
                ostrel::wire::ip::Address dst = kUs);
// Parses an IPv4 packet carrying TCP, checksums verified; false when it is not one.
bool parse_packet(const Bytes& pkt, Seg* out, ostrel::wire::ip::Address* src = nullptr,
                  ostrel::wire::ip::Address* dst = nullptr);

ostrel::tcp::SocketBuffer ring(size_t n);
ostrel::tcp::Socket make_tcp(size_t rx = 65536, size_t tx = 65536);
ostrel::SipKey key_of(uint64_t a, uint64_t b);

// One interface at kUs with one TCP socket, a fake device and a virtual clock.
struct TcpHarness {
  explicit TcpHarness(size_t rx = 65536, size_t tx = 65536, ostrel::SipKey key = key_of(1, 2));
  ostrel::tcp::Socket& s() { return sockets.get<ostrel::tcp::Socket>(h); }
  // Delivers the segments from the peer and polls once; gives what the stack sent.
  std::vector<Seg> send(std::vector<Seg> segs);
  std::vector<Seg> send(Seg seg) { return send(std::vector<Seg>{std::move(seg)}); }
  // Polls once at the current time.
  std::vector<Seg> poll() { return send(std::vector<Seg>{}); }
  void advance_ms(int64_t ms) { now = now + ostrel::Duration::from_millis(uint64_t(ms)); }
  // Advances to the socket's next poll time (at most `limit_ms` ahead) and polls.
  std::vector<Seg> poll_next(int64_t limit_ms = 1000000);

  // Passive open: listen, the peer's SYN (seq `peer_isn`, MSS 1460, window scale and SACK
  // as given), our SYN|ACK, the peer's ACK. Gives our ISN.
  uint32_t accept(uint32_t peer_isn = 1000, std::optional<uint8_t> ws = 7, bool sack = true,
                  uint16_t win = 0xFFFF);
  // Active open against a SYN|ACK with `peer_isn`. Gives our ISN.
  uint32_t connect(uint32_t peer_isn = 5000, std::optional<uint8_t> ws = 7, bool sack = true,
                   uint16_t win = 0xFFFF);

  FakeDevice dev;
  ostrel::Instant now = ostrel::Instant::from_secs(100);
  ostrel::Interface iface;
  ostrel::SocketSet sockets;
  ostrel::SocketHandle h;
};

// A reproducible byte stream: byte i of stream `seed`.
inline uint8_t stream_byte(uint64_t seed, uint64_t i) {
  uint64_t x = (i / 8 + 1) * 0x9E3779B97F4A7C15ULL ^ seed * 0xD1B54A32D192ED03ULL;
  x ^= x >> 31;
  x *= 0xBF58476D1CE4E5B9ULL;
  x ^= x >> 29;
  return uint8_t(x >> (8 * (i % 8)));
}

}  // namespace ostrel_test
