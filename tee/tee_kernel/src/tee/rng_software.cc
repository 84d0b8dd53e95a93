/*
 * Supplies random bytes from ChaCha20 generators, either one shared generator behind a mutex or a
 * fresh one per call. Both are seeded from the entropy source, with krandom::fill_random as the
 * fallback.
 */
#include "tee_kernel/rng_software.h"

#include "ksync/mutex.h"
#include "tee_kernel/utils.h"

namespace tee_kernel {
namespace {
// The shared generator, seeded by its first user under its mutex.
[[clang::no_destroy]] constinit ksync::Mutex<krandom::ChaCha20State> GLOBAL_TEE_SOFTWARE_RAND;
}  // namespace

void seed_tee_generator(krandom::ChaCha20State& g) {
  uint8_t seed[krandom::kKeySize];
  if (!krandom::EntropySource::fill(seed, sizeof(seed)))
    krandom::fill_random(lib::Slice<uint8_t>(seed, sizeof(seed)));
  g.reseed(seed);
  // The seed would reproduce the generator's output, so it must not stay on the stack.
  krandom::wipe(seed, sizeof(seed));
}

void tee_software_get_rand(lib::Slice<uint8_t> buf) {
  // Held across seeding and output, so concurrent callers cannot both seed it or draw the same
  // bytes.
  ksync::MutexLock<krandom::ChaCha20State> g(GLOBAL_TEE_SOFTWARE_RAND);
  if (!g->seeded()) seed_tee_generator(*g);
  if (buf.size() != 0) g->fill(buf);
}

TeeResult<void> crypto_rng_read(lib::Slice<uint8_t> buf) {
  tee_software_get_rand(buf);
  return lib::Ok();
}

int TeeSoftwareRng::call(void* ctx, unsigned char* out, size_t len) {
  if (len != 0) static_cast<TeeSoftwareRng*>(ctx)->rng_.fill(lib::Slice<uint8_t>(out, len));
  return 0;
}

void random_bytes(lib::Slice<uint8_t> buf) {
  krandom::ChaCha20Rng g;
  seed_tee_generator(g);
  if (buf.size() != 0) g.fill(buf);
}

}  // namespace tee_kernel
