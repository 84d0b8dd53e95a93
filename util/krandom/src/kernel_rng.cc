#include "krandom/chacha20.h"
#include "kspin/spin.h"
#include "lib/panic.h"

namespace krandom {

namespace {

constinit kspin::SpinNoIrq<ChaCha20Rng> KERNEL_RNG;

void seed_locked(ChaCha20Rng& rng) {
  if (!ChaCha20Rng::from_entropy(rng)) LIB_PANIC("no hardware random source (RDSEED/RDRAND)");
}

}  // namespace

void init() {
  auto g = KERNEL_RNG.lock();
  if (!g->seeded()) seed_locked(*g);
}

void fill_random(lib::Slice<uint8_t> buf) {
  auto g = KERNEL_RNG.lock();
  if (!g->seeded()) seed_locked(*g);
  g->fill(buf);
}

}  // namespace krandom
