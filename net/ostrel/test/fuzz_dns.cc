// libFuzzer over the DNS socket and names: every input is a response payload delivered from
// the server's port 53 to a pending query (its id patched in, so the checks past the id are
// reached), and a message whose names are walked, copied and compared from every offset.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fake_device.h"
#include "ostrel/iface/interface.h"

using namespace ostrel;
namespace ip = ostrel::wire::ip;

namespace {

struct Counter final : dns::RandomSource {
  uint32_t n = 0x12345;
  uint32_t next_u32() override { return n = n * 1664525u + 1013904223u; }
};

const ip::Address kUs = ip::Address::v4(10, 0, 2, 15);
const ip::Address kServer = ip::Address::v4(10, 0, 2, 3);

struct Rig {
  ostrel_test::FakeDevice dev;
  Interface iface{Config{99, HardwareAddress::ip()}, dev, Instant::from_secs(1)};
  SocketSet sockets;
  Counter random;
  SocketHandle h;
  Rig() {
    iface.update_ip_addrs([](IpAddrs& a) { a.push(ip::Cidr::new_(kUs, 24)); });
    lib::Vec<lib::Option<dns::DnsQuery>> slots;
    slots.push(lib::None);
    h = sockets.add(
        dns::Socket(lib::Slice<const ip::Address>(&kServer, 1), std::move(slots), random));
  }
};

std::vector<uint8_t> udp_in(uint16_t dport, const std::vector<uint8_t>& data) {
  std::vector<uint8_t> b(28 + data.size());
  lib::MutBytes all(b.data(), b.size());
  wire::udp::Repr{53, dport}.emit_copy(wire::udp::Packet<uint8_t>(all.slice_from(20)), kServer, kUs,
                                       lib::Bytes(data.data(), data.size()), {});
  wire::ipv4::Repr{kServer.as_ipv4(), kUs.as_ipv4(), wire::ip::Protocol::Udp, 8 + data.size(), 64}
      .emit(wire::ipv4::Packet<uint8_t>(all), {});
  return b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Rig* rig = new Rig;
  static int64_t t = 2;
  if (size > 1400) return 0;
  auto& s = rig->sockets.get<dns::Socket>(rig->h);
  auto q = s.start_query("www.example.org", wire::dns::Type(wire::dns::Type::A)).unwrap();
  const dns::PendingQuery p = s.query_state(q).pending;
  std::vector<uint8_t> msg(data, data + size);
  if (msg.size() >= 2) {
    msg[0] = uint8_t(p.txid >> 8);
    msg[1] = uint8_t(p.txid);
  }
  rig->dev.rx_queue.push_back(udp_in(p.port, msg));
  rig->iface.poll(Instant::from_secs(t++), rig->dev, rig->sockets);
  auto r = s.get_query_result(q);
  if (r.is_err() && r.unwrap_err() == dns::GetQueryResultError::Pending) s.cancel_query(q);
  if (r.is_ok() && r.unwrap().len() != 1) __builtin_trap();

  // Names from every offset: each walk ends within the message's length in steps.
  lib::Bytes m(data, size);
  for (size_t at = 0; at < size; ++at) {
    auto it = wire::dns::Packet<const uint8_t>(m).parse_name(m.slice_from(at));
    lib::Bytes label;
    size_t steps = 0;
    for (;;) {
      auto n = it.next(&label);
      if (n.is_err() || !n.unwrap()) break;
      if (++steps > size) __builtin_trap();
    }
    dns::Name copy;
    if (dns::copy_name(copy, m, m.slice_from(at)).is_ok()) {
      if (copy.len() > dns::MAX_NAME_LEN || copy.len() == 0) __builtin_trap();
      auto same = dns::eq_names(m, m.slice_from(at), copy.as_slice(), copy.as_slice());
      if (same.is_err() || !same.unwrap()) __builtin_trap();
    }
  }
  return 0;
}
