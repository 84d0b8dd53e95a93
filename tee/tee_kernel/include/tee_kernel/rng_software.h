// The TEE's random generators: ChaCha20 (the kernel's generator with fast key erasure),
// each seeded with 32 bytes of the hardware entropy source when it is created.
//
//   crypto_rng_read(buf)              the shared generator (sleeping mutex; not in interrupts)
//   TeeSoftwareRng rng; rng.call(...)  a generator of one operation, Mbed TLS's f_rng
//   random_bytes(buf)                 a generator of its own for one call (utils)
#pragma once

#include <cstddef>
#include <cstdint>

#include "krandom/chacha20.h"
#include "lib/slice.h"
#include "tee_kernel/tee_error.h"

namespace tee_kernel {

// Seeds `g` from the entropy source (from the kernel's generator, itself seeded from the
// hardware at start-up, should the source give nothing).
void seed_tee_generator(krandom::ChaCha20State& g);

// Fills buf from the shared generator, creating it on first use. Always succeeds.
TeeResult<void> crypto_rng_read(lib::Slice<uint8_t> buf);
// The filling step of crypto_rng_read: lock, fill, unlock.
void tee_software_get_rand(lib::Slice<uint8_t> buf);

class TeeSoftwareRng {
 public:
  TeeSoftwareRng() { seed_tee_generator(rng_); }
  TeeSoftwareRng(const TeeSoftwareRng&) = delete;
  TeeSoftwareRng& operator=(const TeeSoftwareRng&) = delete;

  // The context pointer Mbed TLS passes back to call().
  void* data_ptr() { return this; }
  // Mbed TLS's random callback: fills len bytes at out from ctx's generator; 0 (success).
  static int call(void* ctx, unsigned char* out, size_t len);

 private:
  krandom::ChaCha20Rng rng_;
};

}  // namespace tee_kernel
