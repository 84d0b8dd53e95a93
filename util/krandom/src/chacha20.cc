/*
 * Computes ChaCha20 blocks and runs them as a random generator that replaces its key on every
 * fill. Seeds enter through reseed, directly or by way of seed_from_entropy; fill turns the key
 * into output, and next_u64 is an eight-byte fill. The key and the seeded flag are the whole
 * state, and nothing here locks, so callers that share a generator must serialize their calls.
 * Seeding has to come before the first fill, which panics otherwise.
 */
#include "krandom/chacha20.h"

#include "lib/panic.h"

namespace krandom {

namespace {

// n must lie in 1..31: with 0 the right shift would be by 32, which is undefined for a 32-bit
// value.
constexpr uint32_t rotl(uint32_t v, int n) { return (v << n) | (v >> (32 - n)); }

inline void quarter(uint32_t* s, int a, int b, int c, int d) {
  s[a] += s[b], s[d] = rotl(s[d] ^ s[a], 16);
  s[c] += s[d], s[b] = rotl(s[b] ^ s[c], 12);
  s[a] += s[b], s[d] = rotl(s[d] ^ s[a], 8);
  s[c] += s[d], s[b] = rotl(s[b] ^ s[c], 7);
}

inline uint32_t load_le(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

inline void store_le(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v), p[1] = uint8_t(v >> 8), p[2] = uint8_t(v >> 16), p[3] = uint8_t(v >> 24);
}

// Output bytes drawn under one key before the generator re-keys (keeps the 32-bit block
// counter far from wrapping).
constexpr size_t kChunk = 64 * 1024;

}  // namespace

void chacha20_block(const uint32_t key[8], uint32_t counter, const uint32_t nonce[3],
                    uint8_t out[kBlockSize]) {
  uint32_t init[16] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};
  for (int i = 0; i < 8; ++i) init[4 + i] = key[i];
  init[12] = counter;
  for (int i = 0; i < 3; ++i) init[13 + i] = nonce[i];
  uint32_t s[16];
  for (int i = 0; i < 16; ++i) s[i] = init[i];
  for (int round = 0; round < 10; ++round) {
    // Four columns, then four diagonals; ten such passes make the cipher's 20 rounds.
    quarter(s, 0, 4, 8, 12), quarter(s, 1, 5, 9, 13);
    quarter(s, 2, 6, 10, 14), quarter(s, 3, 7, 11, 15);
    quarter(s, 0, 5, 10, 15), quarter(s, 1, 6, 11, 12);
    quarter(s, 2, 7, 8, 13), quarter(s, 3, 4, 9, 14);
  }
  // The rounds alone can be run backwards; adding the input words stops a reader of the block from
  // recovering the key that way.
  for (int i = 0; i < 16; ++i) store_le(out + 4 * i, s[i] + init[i]);
  wipe(s, sizeof(s));
  wipe(init, sizeof(init));
}

void wipe(void* p, size_t n) {
  volatile uint8_t* b = static_cast<volatile uint8_t*>(p);
  for (size_t i = 0; i < n; ++i) b[i] = 0;
}

void ChaCha20State::reseed(const uint8_t seed[kKeySize]) {
  uint32_t mixed[8];
  if (seeded_) {
    uint8_t block[kBlockSize];
    const uint32_t nonce[3] = {0, 0, 1};  // a stream of its own, apart from fill's
    chacha20_block(key_, 0, nonce, block);
    for (int i = 0; i < 8; ++i) mixed[i] = load_le(block + 4 * i) ^ load_le(seed + 4 * i);
    wipe(block, sizeof(block));
  } else {
    for (int i = 0; i < 8; ++i) mixed[i] = load_le(seed + 4 * i);
  }
  for (int i = 0; i < 8; ++i) key_[i] = mixed[i];
  wipe(mixed, sizeof(mixed));
  seeded_ = true;
}

void ChaCha20State::fill(lib::Slice<uint8_t> buf) {
  if (!seeded_) LIB_PANIC("random generator used before it was seeded");
  const uint32_t nonce[3] = {0, 0, 0};
  uint8_t block[kBlockSize];
  uint32_t key[8];
  size_t done = 0;
  // The body runs at least once, so even an empty request replaces the key.
  do {
    const size_t chunk = buf.size() - done < kChunk ? buf.size() - done : kChunk;
    // Block 0 under the current key: its first half is the next key, so the current key
    // is gone before any output leaves.
    for (int i = 0; i < 8; ++i) key[i] = key_[i];
    uint32_t counter = 0;
    chacha20_block(key, counter++, nonce, block);
    for (int i = 0; i < 8; ++i) key_[i] = load_le(block + 4 * i);
    // Block 0 yields only 32 output bytes: a request for 100 takes 32 from block 0, 64 from block
    // 1 and 4 from block 2.
    size_t pos = kKeySize;
    for (size_t i = 0; i < chunk; ++i) {
      if (pos == kBlockSize) {
        chacha20_block(key, counter++, nonce, block);
        pos = 0;
      }
      buf[done + i] = block[pos++];
    }
    done += chunk;
  } while (done < buf.size());
  wipe(block, sizeof(block));
  wipe(key, sizeof(key));
}

uint64_t ChaCha20State::next_u64() {
  uint8_t b[8];
  fill(lib::Slice<uint8_t>(b, 8));
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | b[i];
  wipe(b, sizeof(b));
  return v;
}

bool ChaCha20State::seed_from_entropy() {
  uint8_t seed[kKeySize];
  // On failure the old key and the seeded flag stay as they were.
  if (!EntropySource::fill(seed, sizeof(seed))) return false;
  reseed(seed);
  wipe(seed, sizeof(seed));
  return true;
}

}  // namespace krandom
