// The stack as a host program on a TUN device at 10.9.0.2/24, the host kernel's stack at
// 10.9.0.1 as its peer: a UDP echo socket on port 7, at start a datagram from port 4000 to a
// closed port of the peer, whose port unreachable an ICMP socket must receive, and a DNS
// socket with the server 10.9.0.1 resolving "good.test" (must give 10.9.9.9) and then
// "nx.test" (must fail). Runs until SIGTERM; exit status 0 when that ICMP message arrived
// and both queries ended as they must. With a third argument "dns" it runs only the queries
// and exits when they ended.
#include <sys/random.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "klogger/klogger.h"
#include "tun_device.h"

using namespace ostrel;
namespace ip = ostrel::wire::ip;

namespace {

volatile sig_atomic_t g_stop = 0;

Instant now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return Instant::from_micros(int64_t(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000);
}

template <class H>
storage::PacketBuffer<H> buffer(size_t packets, size_t bytes) {
  lib::Vec<storage::PacketMetadata<H>> meta;
  for (size_t i = 0; i < packets; ++i) meta.push(storage::PacketMetadata<H>{});
  lib::Vec<uint8_t> data;
  for (size_t i = 0; i < bytes; ++i) data.push(0);
  return storage::PacketBuffer<H>(std::move(meta), std::move(data));
}

// The host's generator stands in for the kernel's.
struct HostRandom final : dns::RandomSource {
  uint32_t next_u32() override {
    uint32_t v = 0;
    if (getrandom(&v, sizeof v, 0) != sizeof v) std::abort();
    return v;
  }
};

// Resolves the names in turn; `done` once each ended, `ok` when each ended as expected.
struct Resolver {
  SocketHandle h;
  lib::Option<dns::QueryHandle> q;
  int step = 0;
  bool ok = true;
  bool done() const { return step == 2; }
  void run(SocketSet& sockets) {
    static const char* names[] = {"good.test", "nx.test"};
    auto& s = sockets.get<dns::Socket>(h);
    if (done()) return;
    if (!q) {
      q = s.start_query(names[step], wire::dns::Type(wire::dns::Type::A)).unwrap();
      const auto& p = s.query_state(*q).pending;
      std::printf("rig: dns query %s id %u port %u\n", names[step], p.txid, p.port);
      return;
    }
    auto r = s.get_query_result(*q);
    if (r.is_err() && r.unwrap_err() == dns::GetQueryResultError::Pending) return;
    bool expected;
    if (r.is_ok()) {
      ip::Address a = r.unwrap()[0];
      std::printf("rig: dns %s -> %u.%u.%u.%u\n", names[step], a.as_bytes()[0], a.as_bytes()[1],
                  a.as_bytes()[2], a.as_bytes()[3]);
      expected = step == 0 && a == ip::Address::v4(10, 9, 9, 9);
    } else {
      std::printf("rig: dns %s failed\n", names[step]);
      expected = step == 1;
    }
    ok = ok && expected;
    q = lib::None;
    ++step;
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s TUN-NAME PCAP [dns]\n", argv[0]);
    return 2;
  }
  std::signal(SIGTERM, [](int) { g_stop = 1; });
  std::signal(SIGINT, [](int) { g_stop = 1; });
  // Whole lines as they come: the script waits for them.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  klogger::MAX_LEVEL.store(uint8_t(klogger::Level::Warn));

  ostrel_test::TunDevice dev;
  if (!dev.open(argv[1], argv[2])) {
    std::perror("rig: opening the TUN device");
    return 2;
  }
  const ip::Address us = ip::Address::v4(10, 9, 0, 2), peer = ip::Address::v4(10, 9, 0, 1);
  Interface iface(Config{uint64_t(now().micros) | 1, HardwareAddress::ip()}, dev, now());
  iface.update_ip_addrs([&](IpAddrs& a) { a.push(ip::Cidr::new_(us, 24)); });

  SocketSet sockets;
  auto echo = sockets.add(udp::Socket(buffer<udp::UdpMetadata>(64, 256 * 1024),
                                      buffer<udp::UdpMetadata>(64, 256 * 1024)));
  (void)sockets.get<udp::Socket>(echo).bind(ip::ListenEndpoint{lib::None, 7});
  auto probe = sockets.add(
      udp::Socket(buffer<udp::UdpMetadata>(4, 4096), buffer<udp::UdpMetadata>(4, 4096)));
  (void)sockets.get<udp::Socket>(probe).bind(ip::ListenEndpoint{lib::None, 4000});
  auto errors =
      sockets.add(icmp::Socket(buffer<ip::Address>(8, 8192), buffer<ip::Address>(8, 8192)));
  (void)sockets.get<icmp::Socket>(errors).bind(
      icmp::Endpoint::of_udp(ip::ListenEndpoint{lib::None, 4000}));
  const uint8_t hello[] = "to a closed port";
  (void)sockets.get<udp::Socket>(probe).send_slice(
      lib::Bytes(hello, sizeof hello), udp::UdpMetadata{ip::Endpoint{peer, 9}, lib::None});

  HostRandom random;
  const ip::Address server = peer;
  lib::Vec<lib::Option<dns::DnsQuery>> slots;
  slots.push(lib::None);
  Resolver resolver;
  resolver.h =
      sockets.add(dns::Socket(lib::Slice<const ip::Address>(&server, 1), std::move(slots), random));
  const bool dns_only = argc > 3 && std::string(argv[3]) == "dns";

  bool unreachable_seen = false;
  size_t echoed = 0;
  while (!g_stop && !(dns_only && resolver.done())) {
    resolver.run(sockets);
    iface.poll(now(), dev, sockets);
    auto& e = sockets.get<udp::Socket>(echo);
    while (e.can_recv() && e.can_send()) {
      auto [data, meta] = e.recv().unwrap();
      if (e.send_slice(data, udp::UdpMetadata{meta.endpoint, meta.local_address}).is_err()) break;
      ++echoed;
    }
    auto m = sockets.get<icmp::Socket>(errors).recv();
    if (m.is_ok()) {
      auto [msg, from] = m.unwrap();
      // Type 3 (destination unreachable), code 3 (port unreachable), from the peer.
      if (msg.size() >= 8 && msg[0] == 3 && msg[1] == 3 && from == peer) {
        std::printf("rig: port unreachable from %u.%u.%u.%u for our udp port 4000\n", 10, 9, 0, 1);
        unreachable_seen = true;
      }
    }
    iface.poll(now(), dev, sockets);
    auto at = iface.poll_at(now(), sockets);
    int timeout = 20;
    if (at && *at <= now()) timeout = 0;
    dev.wait(timeout);
  }
  std::printf("rig: %zu packets in, %zu out, %zu datagrams echoed\n", dev.received, dev.sent,
              echoed);
  std::fflush(stdout);
  if (!resolver.done() || !resolver.ok) std::printf("rig: dns queries did not end as expected\n");
  if (dns_only) return resolver.done() && resolver.ok ? 0 : 1;
  return unreachable_seen && resolver.done() && resolver.ok ? 0 : 1;
}
