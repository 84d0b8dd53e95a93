// The kernel's random generator: the ChaCha20 block function (RFC 8439 §2.3) run as a
// generator with fast key erasure. Every request draws key-stream blocks under the current
// key (counter from 0, nonce 0); the first 32 bytes become the next key, the rest is output,
// and the block buffer is wiped, so a later compromise of the state reveals nothing that was
// handed out before.
//
//   krandom::ChaCha20Rng rng(seed);     // a 32-byte seed
//   rng.fill(lib::Slice<uint8_t>(buf, n));
#pragma once

#include <cstddef>
#include <cstdint>

#include "lib/slice.h"

namespace krandom {

inline constexpr size_t kKeySize = 32;
inline constexpr size_t kBlockSize = 64;

// One 64-byte block of key stream for (key, counter, nonce), as RFC 8439 §2.3 defines it.
void chacha20_block(const uint32_t key[8], uint32_t counter, const uint32_t nonce[3],
                    uint8_t out[kBlockSize]);

// Overwrites n bytes in a way the compiler cannot drop.
void wipe(void* p, size_t n);

// The generator's state and operations; trivially destructible so that the kernel's
// generator can be a global. Owners that go away wipe it (ChaCha20Rng does so itself).
class ChaCha20State {
 public:
  constexpr ChaCha20State() = default;
  ChaCha20State(const ChaCha20State&) = delete;
  ChaCha20State& operator=(const ChaCha20State&) = delete;

  // Seeds (or reseeds) from the hardware entropy source; false when it gave nothing.
  bool seed_from_entropy();
  // Replaces the key with the seed mixed into the current key (a fresh generator takes the
  // seed as its key).
  void reseed(const uint8_t seed[kKeySize]);
  bool seeded() const { return seeded_; }
  // Fills buf with generator output; never fails, never waits.
  void fill(lib::Slice<uint8_t> buf);
  uint64_t next_u64();
  // Forgets the key.
  void clear() {
    wipe(key_, sizeof(key_));
    seeded_ = false;
  }

 private:
  uint32_t key_[8] = {};
  bool seeded_ = false;
};

// A generator that wipes its key when it goes.
class ChaCha20Rng : public ChaCha20State {
 public:
  constexpr ChaCha20Rng() = default;
  explicit ChaCha20Rng(const uint8_t seed[kKeySize]) { reseed(seed); }
  ~ChaCha20Rng() { clear(); }
};

// ---- The hardware entropy source ----

// RDSEED, else RDRAND, each with retries (the host build reads getrandom). Fills the whole
// buffer or reports false; which instruction serves is fixed at the first call.
class EntropySource {
 public:
  static bool fill(uint8_t* out, size_t n);
  // "rdseed", "rdrand" or "none" (the host build: "getrandom").
  static const char* kind();
};

// ---- The kernel's generator ----

// Seeds the kernel generator from the entropy source; a machine without RDSEED and RDRAND
// stops the kernel here ("no hardware random source").
void init();
// Generator output for the kernel (AT_RANDOM, the random devices' seeds, keys). Seeds the
// generator first when init() has not run.
void fill_random(lib::Slice<uint8_t> buf);

}  // namespace krandom
