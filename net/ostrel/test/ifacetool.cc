// Feeds received IPv4 packets (one hex line each on stdin) to an interface at 10.0.2.15/24
// with a UDP socket on port 7, and prints what it sent back for each (hex, space-separated;
// "-" for nothing). For the scapy oracle.
#include <iostream>
#include <string>

#include "fake_device.h"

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

}  // namespace

int main() {
  ostrel_test::FakeDevice dev;
  Interface iface(Config{3, HardwareAddress::ip()}, dev, Instant::from_secs(1));
  iface.update_ip_addrs(
      [](IpAddrs& a) { a.push(ip::Cidr::new_(ip::Address::v4(10, 0, 2, 15), 24)); });
  SocketSet set;
  auto h =
      set.add(udp::Socket(buffer<udp::UdpMetadata>(8, 8192), buffer<udp::UdpMetadata>(8, 8192)));
  (void)set.get<udp::Socket>(h).bind(ip::ListenEndpoint{lib::None, 7});
  std::string line;
  int64_t t = 2;
  while (std::getline(std::cin, line)) {
    std::vector<uint8_t> pkt;
    for (size_t i = 0; i + 1 < line.size(); i += 2)
      pkt.push_back(uint8_t(std::stoi(line.substr(i, 2), nullptr, 16)));
    dev.rx_queue.push_back(pkt);
    dev.sent.clear();
    iface.poll(Instant::from_secs(t++), dev, set);
    while (set.get<udp::Socket>(h).recv().is_ok()) {
    }
    if (dev.sent.empty()) std::cout << "-";
    static const char* hex = "0123456789abcdef";
    for (size_t i = 0; i < dev.sent.size(); ++i) {
      if (i) std::cout << ' ';
      for (uint8_t b : dev.sent[i]) std::cout << hex[b >> 4] << hex[b & 15];
    }
    std::cout << std::endl;
  }
  return 0;
}
