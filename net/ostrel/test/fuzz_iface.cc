// libFuzzer over the interface's ingress: every input is one received IP packet for an
// interface holding UDP, ICMP and raw sockets; after each, the sockets are drained and
// their queues checked, and egress runs. The same bytes also go, behind an Ethernet header,
// to an Ethernet interface (ARP, IPv6 neighbour discovery, the neighbour cache).
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fake_device.h"
#include "ostrel/iface/interface.h"

using namespace ostrel;
namespace ip = ostrel::wire::ip;

namespace {

template <class H>
storage::PacketBuffer<H> buffer(size_t packets, size_t bytes) {
  lib::Vec<storage::PacketMetadata<H>> meta;
  for (size_t i = 0; i < packets; ++i) meta.push(storage::PacketMetadata<H>{});
  lib::Vec<uint8_t> data;
  for (size_t i = 0; i < bytes; ++i) data.push(0);
  return storage::PacketBuffer<H>(std::move(meta), std::move(data));
}

struct Rig {
  ostrel_test::FakeDevice dev;
  Interface iface{Config{99, HardwareAddress::ip()}, dev, Instant::from_secs(1)};
  SocketSet sockets;
  SocketHandle udp_any, udp_addr, icmp_id, icmp_udp, raw_any;
  Rig() {
    iface.update_ip_addrs([](IpAddrs& a) {
      a.push(ip::Cidr::new_(ip::Address::v4(10, 0, 2, 15), 24));
      a.push(ip::Cidr::new_(
          ip::Address(wire::ipv6::Address::from_groups(0xfe80, 0, 0, 0, 0, 0, 0, 1)), 64));
    });
    udp_any = sockets.add(
        udp::Socket(buffer<udp::UdpMetadata>(4, 2048), buffer<udp::UdpMetadata>(4, 2048)));
    (void)sockets.get<udp::Socket>(udp_any).bind(ip::ListenEndpoint{lib::None, 7});
    udp_addr = sockets.add(
        udp::Socket(buffer<udp::UdpMetadata>(4, 2048), buffer<udp::UdpMetadata>(4, 2048)));
    (void)sockets.get<udp::Socket>(udp_addr).bind(
        ip::ListenEndpoint{ip::Address::v4(10, 0, 2, 15), 53});
    icmp_id = sockets.add(icmp::Socket(buffer<ip::Address>(4, 2048), buffer<ip::Address>(4, 2048)));
    (void)sockets.get<icmp::Socket>(icmp_id).bind(icmp::Endpoint::of_ident(0x1234));
    icmp_udp =
        sockets.add(icmp::Socket(buffer<ip::Address>(4, 2048), buffer<ip::Address>(4, 2048)));
    (void)sockets.get<icmp::Socket>(icmp_udp).bind(
        icmp::Endpoint::of_udp(ip::ListenEndpoint{lib::None, 7}));
    raw_any = sockets.add(raw::Socket(lib::None, lib::None, buffer<raw::NoHeader>(4, 4096),
                                      buffer<raw::NoHeader>(4, 4096)));
  }
};

// An Ethernet interface at fe80::1/64 and 10.0.2.15/24; the first input byte picks the
// EtherType.
struct EthRig {
  static constexpr wire::ethernet::Address kMac{{0x02, 0, 0, 0, 0, 1}};
  ostrel_test::FakeDevice dev{[] {
    phy::DeviceCapabilities c;
    c.medium = phy::Medium::Ethernet;
    c.max_transmission_unit = 1514;
    c.checksum = phy::ChecksumCapabilities::ignored();  // reach past the checksums
    return c;
  }()};
  Interface iface{Config{98, HardwareAddress(kMac)}, dev, Instant::from_secs(1)};
  SocketSet sockets;
  EthRig() {
    iface.update_ip_addrs([](IpAddrs& a) {
      a.push(ip::Cidr::new_(ip::Address::v4(10, 0, 2, 15), 24));
      a.push(ip::Cidr::new_(
          ip::Address(wire::ipv6::Address::from_groups(0xfe80, 0, 0, 0, 0, 0, 0, 1)), 64));
    });
  }
  void feed(const uint8_t* data, size_t size, int64_t t) {
    if (size == 0) return;
    static const uint16_t types[] = {0x86DD, 0x0800, 0x0806};
    std::vector<uint8_t> f(14 + size - 1);
    const uint8_t dst[6] = {0x33, 0x33, 0xff, 0, 0, 1};
    for (int i = 0; i < 6; ++i) f[i] = (data[0] & 4) ? kMac.bytes[i] : dst[i];
    for (int i = 0; i < 6; ++i) f[6 + i] = uint8_t(0x02 + i);
    uint16_t type = types[data[0] % 3];
    f[12] = uint8_t(type >> 8);
    f[13] = uint8_t(type);
    for (size_t i = 1; i < size; ++i) f[13 + i] = data[i];
    dev.rx_queue.push_back(std::move(f));
    dev.sent.clear();
    iface.poll(Instant::from_secs(t), dev, sockets);
    if (dev.sent.size() > 1) __builtin_trap();
    for (auto& p : dev.sent)
      if (p.size() > 1514) __builtin_trap();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Rig* rig = new Rig;
  static EthRig* eth = new EthRig;
  static int64_t t = 2;
  eth->feed(data, size, t);
  rig->dev.rx_queue.emplace_back(data, data + size);
  rig->dev.sent.clear();
  rig->iface.poll(Instant::from_secs(t++), rig->dev, rig->sockets);
  if (rig->dev.sent.size() > 1) __builtin_trap();
  for (auto& p : rig->dev.sent)
    if (p.size() > 1500) __builtin_trap();

  // Echo what the UDP socket got (exercises egress), drain everything else.
  auto& u = rig->sockets.get<udp::Socket>(rig->udp_any);
  while (u.can_recv()) {
    auto [bytes, meta] = u.recv().unwrap();
    if (bytes.size() > 2048) __builtin_trap();
    (void)u.send_slice(bytes, meta);
  }
  while (rig->sockets.get<udp::Socket>(rig->udp_addr).recv().is_ok()) {
  }
  while (rig->sockets.get<icmp::Socket>(rig->icmp_id).recv().is_ok()) {
  }
  while (rig->sockets.get<icmp::Socket>(rig->icmp_udp).recv().is_ok()) {
  }
  auto& r = rig->sockets.get<raw::Socket>(rig->raw_any);
  while (r.can_recv()) {
    lib::Bytes b = r.recv().unwrap();
    // Raw sockets may send back what they got: malformed entries must be dropped, not stuck.
    (void)r.send_slice(b);
  }
  rig->iface.poll(Instant::from_secs(t++), rig->dev, rig->sockets);
  if (rig->iface.poll_at(Instant::from_secs(t), rig->sockets).is_some()) __builtin_trap();
  if (rig->sockets.len() != 5) __builtin_trap();
  return 0;
}
