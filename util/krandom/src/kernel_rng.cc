/*
 * Serves the whole kernel from one generator behind a lock; checking and seeding happen under that
 * same lock, so racing first callers seed it once.
 */
#include "krandom/chacha20.h"
#include "kspin/spin.h"
#include "lib/panic.h"

namespace krandom {

namespace {

constinit kspin::SpinNoIrq<ChaCha20State> KERNEL_RNG;

void seed_locked(ChaCha20State& rng) {
  if (!rng.seed_from_entropy()) LIB_PANIC("no hardware random source (RDSEED/RDRAND)");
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
