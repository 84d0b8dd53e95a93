// Cycles per interface poll with idle sockets, and per received UDP datagram from ingress
// to the socket's queue. Run by hand; prints figures, checks nothing.
#include <x86intrin.h>

#include <cstdio>
#include <vector>

#include "../test/fake_device.h"
#include "ostrel/iface/interface.h"

using namespace ostrel;
namespace ip = ostrel::wire::ip;

namespace {

// Both vectors are pushed to full length first and then moved, so the returned buffer takes over
// their storage and the caller keeps nothing to free.
template <class H>
storage::PacketBuffer<H> buffer(size_t packets, size_t bytes) {
  lib::Vec<storage::PacketMetadata<H>> meta;
  for (size_t i = 0; i < packets; ++i) meta.push(storage::PacketMetadata<H>{});
  lib::Vec<uint8_t> data;
  for (size_t i = 0; i < bytes; ++i) data.push(0);
  return storage::PacketBuffer<H>(std::move(meta), std::move(data));
}

// Both addresses fall in the /24 given to the interface below, so the peer is on the local network
// and no route is added.
const ip::Address kUs = ip::Address::v4(10, 0, 2, 15), kPeer = ip::Address::v4(10, 0, 2, 2);

// Nothing is ever queued on the device or the sockets, so the figures show how the cost of poll
// and poll_at grows with n.
void idle_polls(size_t n) {
  ostrel_test::FakeDevice dev;
  Interface iface(Config{5, HardwareAddress::ip()}, dev, Instant{});
  iface.update_ip_addrs([](IpAddrs& a) { a.push(ip::Cidr::new_(kUs, 24)); });
  SocketSet set;
  // Each socket gets its own port: with n = 1024 they run from 1000 to 2023, well inside 16 bits.
  for (size_t i = 0; i < n; ++i) {
    auto h =
        set.add(udp::Socket(buffer<udp::UdpMetadata>(4, 256), buffer<udp::UdpMetadata>(4, 256)));
    (void)set.get<udp::Socket>(h).bind(ip::ListenEndpoint{lib::None, uint16_t(1000 + i)});
  }
  constexpr int kRounds = 20000;
  uint64_t t0 = __rdtsc();
  // Stack time advances one microsecond a round, just under 20 ms in all.
  for (int i = 0; i < kRounds; ++i) iface.poll(Instant::from_micros(i), dev, set);
  uint64_t t1 = __rdtsc();
  for (int i = 0; i < kRounds; ++i) (void)iface.poll_at(Instant::from_micros(i), set);
  uint64_t t2 = __rdtsc();
  std::printf("poll, %4zu idle sockets: %8.0f cycles; poll_at: %8.0f cycles\n", n,
              double(t1 - t0) / kRounds, double(t2 - t1) / kRounds);
}

void udp_ingress(size_t payload) {
  ostrel_test::FakeDevice dev;
  Interface iface(Config{5, HardwareAddress::ip()}, dev, Instant{});
  iface.update_ip_addrs([](IpAddrs& a) { a.push(ip::Cidr::new_(kUs, 24)); });
  SocketSet set;
  // The receive side has room for a whole batch: 32 datagrams of 1472 bytes need 32 of the 64
  // slots and 47104 of the 131072 bytes.
  auto h = set.add(
      udp::Socket(buffer<udp::UdpMetadata>(64, 128 * 1024), buffer<udp::UdpMetadata>(4, 256)));
  auto& s = set.get<udp::Socket>(h);
  (void)s.bind(ip::ListenEndpoint{lib::None, 7});
  // One datagram, built once; the device hands out copies.
  std::vector<uint8_t> pkt(28 + payload);
  std::vector<uint8_t> data(payload, 0x42);
  wire::ipv4::Repr{kPeer.as_ipv4(), kUs.as_ipv4(), ip::Protocol::Udp, 8 + payload, 64}.emit(
      wire::ipv4::Packet<uint8_t>(lib::MutBytes(pkt.data(), pkt.size())), {});
  // The UDP header starts after the 20-byte IPv4 header; destination port 7 is the one bound
  // above.
  wire::udp::Repr{9, 7}.emit_copy(
      wire::udp::Packet<uint8_t>(lib::MutBytes(pkt.data() + 20, 8 + payload)), kPeer, kUs,
      lib::Bytes(data.data(), data.size()), {});
  constexpr int kBatch = 32, kRounds = 2000;
  uint64_t cycles = 0;
  for (int r = 0; r < kRounds; ++r) {
    for (int i = 0; i < kBatch; ++i) dev.rx_queue.push_back(pkt);
    // Only the stack's part is counted: the copies above are the device's.
    uint64_t t0 = __rdtsc();
    iface.poll(Instant::from_micros(r), dev, set);
    cycles += __rdtsc() - t0;
    // Draining is untimed and runs until recv fails. Without it, two batches of 32 would fill the
    // 64 slots.
    while (s.recv().is_ok()) {
    }
  }
  std::printf("udp ingress, %4zu-byte payload: %8.0f cycles per datagram (incl. device token)\n",
              payload, double(cycles) / (kRounds * kBatch));
}

}  // namespace

int main() {
  for (size_t n : {size_t(1), size_t(64), size_t(1024)}) idle_polls(n);
  // The largest payload makes a 1500-byte IP packet: 1472 + 8 + 20.
  for (size_t p : {size_t(16), size_t(512), size_t(1472)}) udp_ingress(p);
  return 0;
}
