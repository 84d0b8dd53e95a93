// TCP throughput between two stacks over a lossless in-memory link: MiB/s and TSC cycles per
// data segment, split into the application's copies (into the transmit ring and out of the
// receive ring), the sender's poll (dispatch, header build, payload copied and summed into
// the frame) and the receiver's poll (parse, checksum, process, payload into the ring), with
// the checksum and copy costs of one full segment measured apart. Run by hand; prints only.
#include <x86intrin.h>

#include <cstdio>
#include <vector>

#include "../test/tcp_link.h"
#include "klogger/klogger.h"

using namespace ostrel;
using ostrel_test::Link;
using ostrel_test::LinkStack;

namespace {

template <class F>
uint64_t cycles_of(F&& f, int rounds) {
  uint64_t best = ~uint64_t(0);
  for (int r = 0; r < 5; ++r) {
    uint64_t t0 = __rdtsc();
    for (int i = 0; i < rounds; ++i) f();
    uint64_t t = (__rdtsc() - t0) / uint64_t(rounds);
    if (t < best) best = t;
  }
  return best;
}

void segment_costs() {
  static uint8_t a[1460], b[1460];
  for (size_t i = 0; i < sizeof a; ++i) a[i] = uint8_t(i * 7);
  volatile uint16_t sink = 0;
  uint64_t sum =
      cycles_of([&] { sink = wire::ip::checksum::data(lib::Bytes(a, sizeof a)); }, 20000);
  uint64_t copy = cycles_of([&] { detail::copy_bytes(b, a, sizeof a); }, 20000);
  uint64_t both =
      cycles_of([&] { sink = wire::ip::checksum::copy_and_sum(b, a, sizeof a); }, 20000);
  (void)sink;
  std::printf("one 1460-byte segment: checksum %llu cycles, copy %llu, copy-and-sum %llu\n",
              (unsigned long long)sum, (unsigned long long)copy, (unsigned long long)both);
}

void transfer(size_t total) {
  Link link(1, ostrel_test::LinkFaults{}, 0);
  LinkStack a(link, 0, SipKey{}), b(link, 1, SipKey{});
  (void)b.s().listen(wire::ip::ListenEndpoint{lib::None, 80});
  Instant now = Instant::from_secs(1);
  (void)a.s().connect(a.iface.inner(), wire::ip::Endpoint{b.addr, 80},
                      wire::ip::ListenEndpoint{lib::None, 40000});
  for (int i = 0; i < 10 && a.s().state() != tcp::State::Established; ++i) {
    a.iface.poll(now, a.dev, a.sockets);
    b.iface.poll(now, b.dev, b.sockets);
    now = now + Duration::from_micros(10);
  }
  std::vector<uint8_t> chunk(65536, 0x5A), out(65536);
  size_t written = 0, read = 0;
  uint64_t t_write = 0, t_read = 0, t_send = 0, t_recv = 0;
  const uint64_t sent_before = link.sent;
  const uint64_t start = __rdtsc();
  while (read < total) {
    uint64_t t0 = __rdtsc();
    if (written < total) {
      size_t n = total - written < chunk.size() ? total - written : chunk.size();
      written += a.s().send_slice(lib::Bytes(chunk.data(), n)).unwrap_or(0);
    }
    uint64_t t1 = __rdtsc();
    a.iface.poll(now, a.dev, a.sockets);
    uint64_t t2 = __rdtsc();
    b.iface.poll(now, b.dev, b.sockets);
    uint64_t t3 = __rdtsc();
    read += b.s().recv_slice(lib::MutBytes(out.data(), out.size())).unwrap_or(0);
    uint64_t t4 = __rdtsc();
    t_write += t1 - t0;
    t_send += t2 - t1;
    t_recv += t3 - t2;
    t_read += t4 - t3;
    now = now + Duration::from_micros(10);
  }
  const uint64_t cycles = __rdtsc() - start;
  const uint64_t t_start = __rdtsc();
  timespec ts0, ts1;
  clock_gettime(CLOCK_MONOTONIC, &ts0);
  // Wall time of the same amount of cycles, for MiB/s.
  while (__rdtsc() - t_start < 100000000) {
  }
  clock_gettime(CLOCK_MONOTONIC, &ts1);
  double hz = 1e8 / (double(ts1.tv_sec - ts0.tv_sec) + double(ts1.tv_nsec - ts0.tv_nsec) / 1e9);
  const uint64_t packets = link.sent - sent_before;
  const double segs = double(total) / 1460.0;
  std::printf("%zu MiB one way: %.0f MiB/s, %llu packets both ways, %.0f cycles per data segment\n",
              total >> 20, double(total) / 1048576.0 / (double(cycles) / hz),
              (unsigned long long)packets, double(cycles) / segs);
  std::printf(
      "  per data segment: app write %.0f, sender poll %.0f, receiver poll %.0f, app read %.0f "
      "cycles\n",
      double(t_write) / segs, double(t_send) / segs, double(t_recv) / segs, double(t_read) / segs);
}

}  // namespace

int main() {
  klogger::MAX_LEVEL.store(uint8_t(klogger::Level::Warn));
  segment_costs();
  transfer(64 << 20);
  transfer(64 << 20);
  return 0;
}
