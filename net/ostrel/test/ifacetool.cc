// Feeds received packets (one hex line each on stdin) to an interface and prints what it
// sent back for each (hex, space-separated; "-" for nothing). For the scapy oracles.
//   ifacetool        medium IP, 10.0.2.15/24, a UDP socket on port 7
//   ifacetool ip6    medium IP, fe80::1/64 and 2001:db8::1/64
//   ifacetool eth    medium Ethernet 02:00:00:00:00:01, fe80::1/64 and 2001:db8::1/64
//   ifacetool dns    medium IP, 10.0.2.15/24, a DNS socket with server 10.0.2.3: for each
//                    query it prints the query packet, reads one response packet and prints
//                    "pending", "failed" or the address found
#include <iostream>
#include <string>

#include "fake_device.h"
#include "host_hooks.h"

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

std::vector<uint8_t> from_hex(const std::string& line) {
  std::vector<uint8_t> pkt;
  for (size_t i = 0; i + 1 < line.size(); i += 2)
    pkt.push_back(uint8_t(std::stoi(line.substr(i, 2), nullptr, 16)));
  return pkt;
}

void print_sent(const std::vector<std::vector<uint8_t>>& sent) {
  static const char* hex = "0123456789abcdef";
  if (sent.empty()) std::cout << "-";
  for (size_t i = 0; i < sent.size(); ++i) {
    if (i) std::cout << ' ';
    for (uint8_t b : sent[i]) std::cout << hex[b >> 4] << hex[b & 15];
  }
  std::cout << std::endl;
}

const ip::Address kLinkLocal(wire::ipv6::Address::from_groups(0xfe80, 0, 0, 0, 0, 0, 0, 1));
const ip::Address kGlobal(wire::ipv6::Address::from_groups(0x2001, 0xdb8, 0, 0, 0, 0, 0, 1));

struct Random final : dns::RandomSource {
  uint32_t n = 7;
  uint32_t next_u32() override { return n = n * 1664525u + 1013904223u; }
};

int run_dns() {
  ostrel_test::FakeDevice dev;
  Interface iface(Config{3, HardwareAddress::ip()}, dev, Instant::from_secs(0));
  iface.update_ip_addrs(
      [](IpAddrs& a) { a.push(ip::Cidr::new_(ip::Address::v4(10, 0, 2, 15), 24)); });
  SocketSet set;
  Random random;
  const ip::Address server = ip::Address::v4(10, 0, 2, 3);
  lib::Vec<lib::Option<dns::DnsQuery>> slots;
  slots.push(lib::None);
  auto h =
      set.add(dns::Socket(lib::Slice<const ip::Address>(&server, 1), std::move(slots), random));
  auto& s = set.get<dns::Socket>(h);
  int64_t t = 0;
  for (;;) {
    auto q = s.start_query("www.example.org", wire::dns::Type(wire::dns::Type::A)).unwrap();
    dev.sent.clear();
    iface.poll(Instant::from_secs(t), dev, set);
    print_sent(dev.sent);
    std::string line;
    if (!std::getline(std::cin, line)) return 0;
    dev.rx_queue.push_back(from_hex(line));
    dev.sent.clear();
    iface.poll(Instant::from_secs(t), dev, set);
    auto r = s.get_query_result(q);
    if (r.is_ok())
      std::cout << ostrel_test::display(r.unwrap()[0]) << std::endl;
    else if (r.unwrap_err() == dns::GetQueryResultError::Failed)
      std::cout << "failed" << std::endl;
    else
      std::cout << "pending" << std::endl;
    if (r.is_err() && r.unwrap_err() == dns::GetQueryResultError::Pending) s.cancel_query(q);
    t += 100;  // past every retransmission of the query before
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "dns") return run_dns();
  phy::DeviceCapabilities caps;
  HardwareAddress hw = HardwareAddress::ip();
  if (mode == "eth") {
    caps.medium = phy::Medium::Ethernet;
    caps.max_transmission_unit = 1514;
    hw = HardwareAddress(wire::ethernet::Address{{0x02, 0, 0, 0, 0, 1}});
  }
  ostrel_test::FakeDevice dev(caps);
  Interface iface(Config{3, hw}, dev, Instant::from_secs(1));
  iface.update_ip_addrs([&](IpAddrs& a) {
    if (mode.empty()) {
      a.push(ip::Cidr::new_(ip::Address::v4(10, 0, 2, 15), 24));
    } else {
      a.push(ip::Cidr::new_(kLinkLocal, 64));
      a.push(ip::Cidr::new_(kGlobal, 64));
    }
  });
  SocketSet set;
  auto h =
      set.add(udp::Socket(buffer<udp::UdpMetadata>(8, 8192), buffer<udp::UdpMetadata>(8, 8192)));
  (void)set.get<udp::Socket>(h).bind(ip::ListenEndpoint{lib::None, 7});
  std::string line;
  int64_t t = 2;
  while (std::getline(std::cin, line)) {
    dev.rx_queue.push_back(from_hex(line));
    dev.sent.clear();
    iface.poll(Instant::from_secs(t++), dev, set);
    while (set.get<udp::Socket>(h).recv().is_ok()) {
    }
    print_sent(dev.sent);
  }
  return 0;
}
