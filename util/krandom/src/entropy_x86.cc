// The kernel's entropy source: RDSEED (a conditioned seed straight from the processor's
// entropy source), else RDRAND (its DRBG output). Both may report "not ready" (carry clear)
// under load; each word is retried a bounded number of times.
#include "kcpu/instructions.h"
#include "krandom/chacha20.h"

namespace krandom {

namespace {

enum class Kind : uint8_t { Unknown, RdSeed, RdRand, None };
constinit Kind KIND = Kind::Unknown;

constexpr int kSeedRetries = 128;  // RDSEED runs dry more readily than RDRAND
constexpr int kRandRetries = 16;

bool rdseed64(uint64_t* v) {
  bool ok;
  asm volatile("rdseed %0" : "=r"(*v), "=@ccc"(ok));
  return ok;
}

bool rdrand64(uint64_t* v) {
  bool ok;
  asm volatile("rdrand %0" : "=r"(*v), "=@ccc"(ok));
  return ok;
}

Kind probe() {
  // CPUID.(7,0):EBX bit 18 RDSEED; CPUID.1:ECX bit 30 RDRAND.
  const bool has_seed = kcpu::cpuid(0).eax >= 7 && (kcpu::cpuid(7, 0).ebx >> 18 & 1) != 0;
  const bool has_rand = (kcpu::cpuid(1).ecx >> 30 & 1) != 0;
  if (has_seed) {
    uint64_t v;
    for (int i = 0; i < kSeedRetries; ++i)
      if (rdseed64(&v)) return Kind::RdSeed;
  }
  return has_rand ? Kind::RdRand : Kind::None;
}

bool word(Kind k, uint64_t* v) {
  if (k == Kind::RdSeed) {
    for (int i = 0; i < kSeedRetries; ++i) {
      if (rdseed64(v)) return true;
      kcpu::pause();
    }
    // A source that stays dry falls back to RDRAND for this word when it exists.
    if ((kcpu::cpuid(1).ecx >> 30 & 1) == 0) return false;
  }
  for (int i = 0; i < kRandRetries; ++i)
    if (rdrand64(v)) return true;
  return false;
}

}  // namespace

bool EntropySource::fill(uint8_t* out, size_t n) {
  if (KIND == Kind::Unknown) KIND = probe();
  if (KIND == Kind::None) return false;
  for (size_t done = 0; done < n;) {
    uint64_t v;
    if (!word(KIND, &v)) return false;
    for (int i = 0; i < 8 && done < n; ++i, ++done) out[done] = uint8_t(v >> (8 * i));
    wipe(&v, sizeof(v));
  }
  return true;
}

const char* EntropySource::kind() {
  if (KIND == Kind::Unknown) KIND = probe();
  switch (KIND) {
    case Kind::RdSeed:
      return "rdseed";
    case Kind::RdRand:
      return "rdrand";
    default:
      return "none";
  }
}

}  // namespace krandom
