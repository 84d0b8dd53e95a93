// Self-tests of the network start-up and the stack driving, with stack UDP sockets in
// `SOCKET_SET` driven by `poll_interfaces` (no socket objects yet): a datagram over
// 127.0.0.1; on QEMU's user network an echo from the host through 10.0.2.2 and a DNS query
// to 10.0.2.3 (each reported and ignored when the host does not answer). Also the cycles
// per loopback packet and per idle pass.
#include <cstddef>
#include <cstdint>

#include "kcpu/instructions.h"
#include "klogger/klogger.h"
#include "knet/inet.h"
#include "knet/network.h"
#include "ktask/api.h"
#include "ktask/timeout.h"
#include "ostrel/socket/datagram.h"
#include "unittest/unittest.h"
#include "x86_csv/multiboot.h"

// The tests move known bytes through loopback and through QEMU's gateway and compare what comes
// back. UDP tests use a small wrapper that puts a stack socket directly into the shared set;
// sending and receiving take the set's lock for the socket access and release it before calling
// poll_interfaces, which moves the packets. TCP tests go through socket objects instead, feeding
// them from and into plain byte buffers. All tests but the benchmark run their body on a separate
// task, and those that need the host return Ignored when eth0 is absent or nothing answers.
#define UNITTEST_MODULE "knet"

using unittest::TestResult;
using namespace knet;

namespace {

// The ports of the host's echoes on 127.0.0.1: the boot options "echo_port" and
// "tcp_echo_port" (tests/qemu/52-network.sh picks free ones per run), else these.
constexpr uint16_t DEFAULT_ECHO_PORT = 47123;
constexpr uint16_t DEFAULT_TCP_ECHO_PORT = 47124;

// Accepts plain decimal digits from 1 to 65535; a missing or empty option, any other character,
// zero or a larger number gives the fallback.
uint16_t port_option(lib::StrView key, uint16_t fallback) {
  auto v = x86_csv::mem::boot_option(key);
  if (v.is_none() || v->empty()) return fallback;
  uint32_t n = 0;
  for (size_t i = 0; i < v->size(); ++i) {
    const char c = v->data()[i];
    if (c < '0' || c > '9') return fallback;
    n = n * 10 + uint32_t(c - '0');
    // Checking after each digit also keeps n from overflowing: it is at most 65535 before the next
    // step, so it never passes 655359. For "70000" n runs 7, 70, 700, 7000, 70000 and the fallback
    // is returned.
    if (n > 65535) return fallback;
  }
  return n == 0 ? fallback : uint16_t(n);
}

// Kernel bytes as a socket's byte source and sink.
class BytesSource final : public kio::ReadBuf {
 public:
  explicit BytesSource(lib::Bytes b) : b_(b) {}
  KResult<size_t> read(lib::MutBytes out) override {
    // at_ never exceeds the size, so the subtraction cannot wrap. Once everything is read, n is 0
    // and the call succeeds with 0.
    const size_t n = out.size() < b_.size() - at_ ? out.size() : b_.size() - at_;
    for (size_t i = 0; i < n; ++i) out.data()[i] = b_.data()[at_ + i];
    at_ += n;
    return n;
  }
  size_t remaining() const override { return b_.size() - at_; }

 private:
  lib::Bytes b_;
  size_t at_ = 0;
};
class BytesSink final : public kio::WriteBuf {
 public:
  explicit BytesSink(lib::MutBytes b) : b_(b) {}
  KResult<size_t> write(lib::Bytes in) override {
    // Takes only what still fits: a 4-byte buffer offered 10 bytes stores 4 and returns 4, and the
    // next write returns 0.
    const size_t n = in.size() < b_.size() - at_ ? in.size() : b_.size() - at_;
    for (size_t i = 0; i < n; ++i) b_.data()[at_ + i] = in.data()[i];
    at_ += n;
    return n;
  }
  // Nothing is held back, as write stores straight into the buffer.
  KResult<void> flush() override { return lib::Ok(); }
  size_t remaining_mut() const override { return b_.size() - at_; }
  size_t filled() const { return at_; }

 private:
  lib::MutBytes b_;
  size_t at_ = 0;
};

SocketAddrEx ip_addr(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint16_t port) {
  IpSocketAddr ip;
  ip.addr[0] = a, ip.addr[1] = b, ip.addr[2] = c, ip.addr[3] = d;
  ip.port = port;
  return SocketAddrEx::of_ip(ip);
}

// Sends `n` pattern bytes on `tx` and reads them back on `rx`; true when all came back.
bool exchange(Socket& tx, Socket& rx, size_t n) {
  // Static, to keep 128 KiB off the task's stack. This limits n to 65536 and means that two calls
  // must not run at the same time.
  static uint8_t out[65536], in[65536];
  // The i >> 8 term makes successive 256-byte blocks differ: i = 0 gives 0 and i = 256 gives 1,
  // where i * 13 alone would give 0 for both. Data displaced by a whole block is therefore
  // noticed.
  for (size_t i = 0; i < n; ++i) out[i] = uint8_t(i * 13 + (i >> 8));
  BytesSource src(lib::Bytes(out, n));
  // Nothing is read until this one send returns, so n must fit in what the connection can buffer
  // on its way.
  if (tx.send(src, SendOptions{}).unwrap_or(0) != n) return false;
  BytesSink sink(lib::MutBytes(in, n));
  // A stream may hand the bytes over in pieces, so this reads on until the sink is full. A count
  // of 0 here means the stream ended early.
  while (sink.remaining_mut() != 0) {
    auto r = rx.recv(sink, RecvOptions{});
    if (r.is_err() || *r == 0) return false;
  }
  for (size_t i = 0; i < n; ++i)
    if (in[i] != out[i]) return false;
  return true;
}

using ostrel::udp::UdpMetadata;
using ostrel::wire::ip::Endpoint;
using ostrel::wire::ip::ListenEndpoint;

// Owns one bound UDP socket in the shared set for as long as the object lives. Don't copy it: the
// destructor removes the handle, and a copy would remove it a second time.
struct Udp {
  ostrel::SocketHandle h;
  // The devices that serve the bound address, one bit each; recv leaves its waker with these.
  uint32_t mask;
  explicit Udp(ListenEndpoint ep) : mask(device_mask_for(ep)) {
    ksync::MutexLock<NetSockets> net(socket_set().inner);
    ostrel::SocketSet* set = &net->set;
    h = set->add(ostrel::udp::Socket(make_packet_buffer<UdpMetadata>(8, 8192),
                                     make_packet_buffer<UdpMetadata>(8, 8192)));
    (void)set->get<ostrel::udp::Socket>(h).bind(ep);
  }
  // Takes the set's lock, so an object must not go out of scope while its own task still holds
  // that lock.
  ~Udp() {
    ksync::MutexLock<NetSockets> net(socket_set().inner);
    ostrel::SocketSet* set = &net->set;
    (void)set->remove(h);
  }
  // True means the stack accepted the datagram for sending, not that it arrived anywhere.
  bool send(lib::Bytes data, Endpoint to) {
    bool ok;
    {
      // The inner scope gives the lock back before poll_interfaces, which works on the same
      // sockets.
      ksync::MutexLock<NetSockets> net(socket_set().inner);
      ostrel::SocketSet* set = &net->set;
      ok = set->get<ostrel::udp::Socket>(h).send_slice(data, UdpMetadata{to, lib::None}).is_ok();
    }
    poll_interfaces();
    return ok;
  }
  // Waits up to `secs` for a datagram, sleeping between attempts on the service's wakers.
  lib::Option<size_t> recv(lib::MutBytes out, uint64_t secs, Endpoint* from = nullptr) {
    // Stays empty when the time runs out, which is why the result of block_on can be ignored.
    lib::Option<size_t> got;
    // Polls first, so that packets waiting at the devices reach the socket before it is asked. An
    // error from recv_slice counts as nothing received yet.
    auto attempt = [&]() {
      poll_interfaces();
      ksync::MutexLock<NetSockets> net(socket_set().inner);
      ostrel::SocketSet* set = &net->set;
      auto r = set->get<ostrel::udp::Socket>(h).recv_slice(out);
      if (r.is_err()) return false;
      got = r->first;
      if (from) *from = r->second.endpoint;
      return true;
    };
    (void)ktask::block_on(
        ktask::timeout(lib::Option<ktask::Duration>(ktask::Duration{secs, 0}),
                       ktask::poll_fn([&](ktask::Context& cx) -> ktask::Poll<ktask::Unit> {
                         if (attempt()) return ktask::Ready();
                         // The second attempt after registering is needed: a datagram that came
                         // between the first attempt and the registration would have woken nobody,
                         // and the task would sleep until the time-out.
                         register_rx_waker(mask, cx.waker());
                         if (attempt()) return ktask::Ready();
                         return ktask::Pending;
                       })));
    return got;
  }
};

lib::Bytes text(const char* s, size_t n) {
  return lib::Bytes(reinterpret_cast<const uint8_t*>(s), n);
}

// Runs a test body on a task of its own: wakers left with the devices, the interrupt line
// and the stack timer after the test then name a task that has gone, not the runner.
template <class F>
TestResult on_own_task(F body) {
  // Failed stands unless the body returns a result. The task writes r and uses body by reference,
  // so the join must come before this function returns.
  TestResult r = TestResult::Failed;
  auto t =
      ktask::api::spawn_task(ktask::TaskInner::make([&] { r = body(); }, "knet-test", 0x40000));
  (void)t->join();
  return r;
}

bool have_eth0() { return device_mask_for(ListenEndpoint{IpAddress::v4(10, 0, 2, 15), 1}) == 2; }

}  // namespace

UNITTEST(test_udp_over_loopback) {
  return on_own_task([]() -> TestResult {
    UT_ASSERT(network_ready());
    Udp a(ListenEndpoint{IpAddress::v4(127, 0, 0, 1), 5001});
    Udp b(ListenEndpoint{IpAddress::v4(127, 0, 0, 1), 5002});
    UT_ASSERT_EQ(a.mask, 1u);
    UT_ASSERT(a.send(text("ping over lo", 12), Endpoint{IpAddress::v4(127, 0, 0, 1), 5002}));
    uint8_t buf[64];
    Endpoint from;
    auto n = b.recv(lib::MutBytes(buf, sizeof(buf)), 2, &from);
    UT_ASSERT(n.is_some());
    UT_ASSERT_EQ(*n, size_t(12));
    UT_ASSERT_EQ(from.port, uint16_t(5001));
    auto src = get_source_address(IpAddress::v4(127, 0, 0, 53));
    UT_ASSERT(src.is_some() && *src == IpAddress::v4(127, 0, 0, 1));
    return TestResult::Ok;
  });
}

UNITTEST(test_udp_echo_through_gateway) {
  if (!have_eth0()) return TestResult::Ignored;
  return on_own_task([]() -> TestResult {
    const uint16_t echo_port = port_option("echo_port", DEFAULT_ECHO_PORT);
    Udp s(ListenEndpoint{IpAddress::v4(10, 0, 2, 15), 5003});
    const char msg[] = "talvex echo 1234567890";
    uint8_t buf[64];
    lib::Option<size_t> n;
    // A few tries: the first datagram waits for the gateway's ARP reply.
    for (int i = 0; i < 3 && n.is_none(); ++i) {
      UT_ASSERT(
          s.send(text(msg, sizeof(msg) - 1), Endpoint{IpAddress::v4(10, 0, 2, 2), echo_port}));
      // Each try waits up to 2 seconds, so a silent host costs about 6 seconds. A late reply to an
      // earlier try is as good, since all tries send the same 22 bytes.
      n = s.recv(lib::MutBytes(buf, sizeof(buf)), 2);
    }
    if (n.is_none()) {
      (void)klogger::print_fmt("knet: no UDP echo from 10.0.2.2:{}\n", echo_port);
      return TestResult::Ignored;
    }
    UT_ASSERT_EQ(*n, sizeof(msg) - 1);
    for (size_t i = 0; i < *n; ++i) UT_ASSERT_EQ(buf[i], uint8_t(msg[i]));
    (void)klogger::print_fmt("knet: UDP echo from 10.0.2.2:{} ok\n", echo_port);
    return TestResult::Ok;
  });
}

UNITTEST(test_tcp_sockets_over_loopback) {
  return on_own_task([]() -> TestResult {
    // Declared outside the inner scope because the count is compared after the three sockets there
    // are dropped.
    size_t before = 0;
    {
      auto l = new_tcp_socket();
      UT_ASSERT(l.is_ok());
      UT_ASSERT(l->bind(ip_addr(127, 0, 0, 1, 5010)).is_ok());
      UT_ASSERT(l->listen(16).is_ok());
      auto c = new_tcp_socket();
      // One task plays both ends, so connect has to complete against the listener's backlog before
      // accept is called.
      UT_ASSERT(c->connect(ip_addr(127, 0, 0, 1, 5010)).is_ok());
      auto s = l->accept();
      UT_ASSERT(s.is_ok());
      UT_ASSERT(exchange(*c, *s, 65536));  // a whole ring's worth
      UT_ASSERT(exchange(*s, *c, 1000));
      UT_ASSERT(c->shutdown(Shutdown::Write).is_ok());
      uint8_t b[4];
      BytesSink sink(lib::MutBytes(b, 4));
      // An error turns into 99, so only a true end of stream gives the expected 0.
      UT_ASSERT_EQ(s->recv(sink, RecvOptions{}).unwrap_or(99), size_t(0));
      before = socket_set().with([](NetSockets& n) { return n.set.len(); });
    }
    // Dropped connections finish their close in the background; the listener goes at once
    // and the client's side waits in TIME-WAIT as an orphan.
    UT_ASSERT(socket_set().with([](NetSockets& n) { return n.orphans.len(); }) >= 1);
    UT_ASSERT(socket_set().with([](NetSockets& n) { return n.set.len(); }) < before);
    return TestResult::Ok;
  });
}

UNITTEST(test_tcp_echo_through_gateway) {
  if (!have_eth0()) return TestResult::Ignored;
  return on_own_task([]() -> TestResult {
    const uint16_t tcp_echo_port = port_option("tcp_echo_port", DEFAULT_TCP_ECHO_PORT);
    auto c = new_tcp_socket();
    UT_ASSERT(c.is_ok());
    // Without these limits a host that accepts but never answers would block the test for good.
    const Duration limit{5, 0};
    UT_ASSERT(
        c->set_option(SetSocketOption::of_time(SocketOptionKind::ReceiveTimeout, limit)).is_ok());
    UT_ASSERT(
        c->set_option(SetSocketOption::of_time(SocketOptionKind::SendTimeout, limit)).is_ok());
    // Only a failed connect is ignored; once connected, a lost or changed byte fails the test.
    auto r = c->connect(ip_addr(10, 0, 2, 2, tcp_echo_port));
    if (r.is_err()) {
      (void)klogger::print_fmt("knet: no TCP echo at 10.0.2.2:{}: {:?}\n", tcp_echo_port,
                               r.unwrap_err());
      return TestResult::Ignored;
    }
    // The same socket is both ends, as the host returns what it receives.
    UT_ASSERT(exchange(*c, *c, 65536));
    (void)klogger::print_fmt("knet: TCP echo from 10.0.2.2:{} ok\n", tcp_echo_port);
    return TestResult::Ok;
  });
}

UNITTEST(test_dns_query_to_slirp) {
  if (!have_eth0()) return TestResult::Ignored;
  return on_own_task([]() -> TestResult {
    Udp s(ListenEndpoint{IpAddress::v4(10, 0, 2, 15), 5004});
    // "example.com" A, recursion desired, id 0x7a3c.
    const uint8_t q[] = {0x7a, 0x3c, 0x01, 0x00, 0,   1, 0,   0,   0,   0, 0, 0, 7, 'e', 'x',
                         'a',  'm',  'p',  'l',  'e', 3, 'c', 'o', 'm', 0, 0, 1, 0, 1};
    UT_ASSERT(s.send(lib::Bytes(q, sizeof(q)), Endpoint{IpAddress::v4(10, 0, 2, 3), 53}));
    uint8_t buf[512];
    Endpoint from;
    auto n = s.recv(lib::MutBytes(buf, sizeof(buf)), 5, &from);
    if (n.is_none()) {
      (void)klogger::print_fmt("knet: DNS query skipped: 10.0.2.3 did not answer\n");
      return TestResult::Ignored;
    }
    // 12 bytes is the length of a DNS header, so the bytes read below are all present.
    UT_ASSERT(*n >= 12);
    UT_ASSERT_EQ(from.port, uint16_t(53));
    // The answer must carry the id of the query. The rcode is printed but not checked, so an
    // answer reporting an error passes too.
    UT_ASSERT_EQ(buf[0], uint8_t(0x7a));
    UT_ASSERT_EQ(buf[1], uint8_t(0x3c));
    UT_ASSERT(buf[2] & 0x80);  // a response
    (void)klogger::print_fmt("knet: DNS answer from 10.0.2.3, rcode {}\n", buf[3] & 0xF);
    return TestResult::Ok;
  });
}

// Runs on the caller's task: it never uses Udp::recv, so it leaves no waker behind.
UNITTEST(bench_knet_loopback) {
  Udp a(ListenEndpoint{IpAddress::v4(127, 0, 0, 1), 5005});
  Udp b(ListenEndpoint{IpAddress::v4(127, 0, 0, 1), 5006});
  constexpr int N = 2000;
  uint8_t payload[64] = {};
  uint8_t buf[64];
  uint64_t total = 0;
  for (int i = 0; i < N; ++i) {
    {
      ksync::MutexLock<NetSockets> net(socket_set().inner);
      ostrel::SocketSet* set = &net->set;
      UT_ASSERT(set->get<ostrel::udp::Socket>(a.h)
                    .send_slice(lib::Bytes(payload, sizeof(payload)),
                                UdpMetadata{Endpoint{IpAddress::v4(127, 0, 0, 1), 5006}, lib::None})
                    .is_ok());
    }
    // Only the poll is timed; queueing the datagram and taking it out stay outside the count.
    const uint64_t t0 = kcpu::rdtsc();
    poll_interfaces();
    total += kcpu::rdtsc() - t0;
    ksync::MutexLock<NetSockets> net(socket_set().inner);
    ostrel::SocketSet* set = &net->set;
    // There is no retry, so a single poll must carry the datagram all the way from a to b.
    UT_ASSERT(
        set->get<ostrel::udp::Socket>(b.h).recv_slice(lib::MutBytes(buf, sizeof(buf))).is_ok());
  }
  constexpr int IDLE = 10000;
  const uint64_t t0 = kcpu::rdtsc();
  // Both sockets are still in the set but have nothing queued, so this measures a pass that finds
  // no work.
  for (int i = 0; i < IDLE; ++i) poll_interfaces();
  const uint64_t idle = (kcpu::rdtsc() - t0) / IDLE;
  (void)klogger::print_fmt(
      "knet bench: {} cycles per loopback datagram (stack egress, router, lo, stack ingress), "
      "{} cycles per idle poll_interfaces pass\n",
      total / N, idle);
  return TestResult::Ok;
}
