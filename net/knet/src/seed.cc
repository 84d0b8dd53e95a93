// The network's seed material: the interface's generator seed and the TCP key.
#include <cstdint>

#include "kcpu/instructions.h"
#include "knet/network.h"

namespace knet {

namespace {
bool rdrand64(uint64_t* out) {
  unsigned char ok;
  for (int i = 0; i < 10; ++i) {
    asm volatile("rdrand %0; setc %1" : "=r"(*out), "=qm"(ok));
    if (ok) return true;
  }
  return false;
}
}  // namespace

void fill_network_seed(lib::Slice<uint8_t> out) {
  if (!(kcpu::cpuid(1).ecx & (1u << 30))) LIB_PANIC("no random source for the network seed");
  for (size_t i = 0; i < out.size(); i += 8) {
    uint64_t v;
    if (!rdrand64(&v)) LIB_PANIC("no random source for the network seed");
    for (size_t k = 0; k < 8 && i + k < out.size(); ++k) out[i + k] = uint8_t(v >> (8 * k));
  }
}

}  // namespace knet
