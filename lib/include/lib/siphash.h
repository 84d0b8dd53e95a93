// SipHash-2-4 (Aumasson and Bernstein, "SipHash: a fast short-input PRF"): a keyed 64-bit
// hash of a short message under a 128-bit secret key. For tables and digests whose inputs
// come from outside (connection tuples, stored ids): without the key nobody can pick inputs
// that collide.
#pragma once

#include <cstddef>
#include <cstdint>

namespace lib {

struct SipKey {
  uint8_t bytes[16] = {};
};

// The 64-bit tag of `len` bytes at `msg`; the key's two halves are read little-endian.
uint64_t siphash24(const SipKey& key, const uint8_t* msg, size_t len);

}  // namespace lib
