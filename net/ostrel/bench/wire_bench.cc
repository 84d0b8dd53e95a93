// Checksum throughput over 1460-byte payloads and cycles per TCP header parse and emit.
// Built on the host (not a test). The ctest build carries sanitizers; for figures, build
// it at -O2 without them, with the stack's, lib's, klogger's and kspin's sources and every
// component's include directory.
#include <x86intrin.h>

#include <chrono>
#include <cstdio>
#include <vector>

#include "ostrel/wire/tcp.h"

using namespace ostrel::wire;

namespace {

// The 16-bit reference, kept scalar like every kernel build (no SIMD there).
uint16_t bytewise(const uint8_t* p, size_t n) {
  uint32_t s = 0;
#pragma clang loop vectorize(disable)
  for (size_t i = 0; i + 1 < n; i += 2) s += uint32_t(p[i]) << 8 | p[i + 1];
  if (n & 1) s += uint32_t(p[n - 1]) << 8;
  while (s >> 16) s = (s & 0xFFFF) + (s >> 16);
  return uint16_t(s);
}

template <class F>
void throughput(const char* name, F&& f) {
  constexpr int kRounds = 200000;
  constexpr size_t kLen = 1460;
  auto t0 = std::chrono::steady_clock::now();
  uint32_t sink = 0;
  for (int i = 0; i < kRounds; ++i) sink += f(kLen);
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("%-16s %8.0f MiB/s (%u)\n", name, kRounds * double(kLen) / secs / (1 << 20),
              sink & 1);
}

}  // namespace

int main() {
  std::vector<uint8_t> src(1500), dst(1500);
  for (size_t i = 0; i < src.size(); ++i) src[i] = uint8_t(i * 7);
  throughput("byte-wise", [&](size_t n) { return bytewise(src.data(), n); });
  throughput("64-bit", [&](size_t n) { return ip::checksum::data(lib::Bytes(src.data(), n)); });
  throughput("copy-and-sum",
             [&](size_t n) { return ip::checksum::copy_and_sum(dst.data(), src.data(), n); });

  const ip::Address s = ip::Address::v4(10, 0, 2, 15), d = ip::Address::v4(10, 0, 2, 2);
  tcp::Repr r;
  r.src_port = 49152, r.dst_port = 80, r.seq_number = tcp::SeqNumber::from_u32(1);
  r.ack_number = tcp::SeqNumber::from_u32(2), r.window_len = 65535;
  r.timestamp = tcp::TcpTimestampRepr{1, 2};
  r.payload = lib::Bytes(src.data(), 1460);
  std::vector<uint8_t> seg(r.buffer_len());
  constexpr int kIters = 100000;
  uint64_t c0 = __rdtsc();
  for (int i = 0; i < kIters; ++i)
    r.emit(tcp::Packet<uint8_t>(lib::MutBytes(seg.data(), seg.size())), s, d, {});
  uint64_t c1 = __rdtsc();
  size_t total = 0;
  for (int i = 0; i < kIters; ++i)
    total += tcp::Repr::parse(tcp::Packet<const uint8_t>(lib::Bytes(seg.data(), seg.size())), s, d,
                              ostrel::phy::ChecksumCapabilities::ignored())
                 ->payload.size();
  uint64_t c2 = __rdtsc();
  std::printf("tcp emit (1460 B, checksum)  %6.0f cycles\n", double(c1 - c0) / kIters);
  std::printf("tcp parse (header, no sum)   %6.0f cycles (%zu)\n", double(c2 - c1) / kIters,
              total & 1);
  return 0;
}
