/*
 * Checks the block function against published vectors, then rebuilds the generator's expected
 * output from raw blocks and compares the two. Later tests cover determinism, reseeding, empty and
 * multi-chunk requests, and the shared kernel generator. The small helpers turn hex text and byte
 * vectors into the word arrays that chacha20_block takes.
 */
#include "krandom/chacha20.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

extern "C" {
void __KernelGuardIf_disable_preempt() {}
void __KernelGuardIf_enable_preempt() {}
}

namespace {

using krandom::ChaCha20Rng;

// Two digits make one byte, so "004a" gives 0x00, 0x4a; an odd last digit is dropped.
std::vector<uint8_t> unhex(const std::string& h) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < h.size(); i += 2)
    out.push_back(uint8_t(std::stoi(h.substr(i, 2), nullptr, 16)));
  return out;
}

// Reads little-endian words: bytes 00 01 02 03 become 0x03020100. b must hold at least 4 * n
// bytes, as nothing checks it.
void words(const std::vector<uint8_t>& b, uint32_t* w, size_t n) {
  for (size_t i = 0; i < n; ++i)
    w[i] = uint32_t(b[4 * i]) | uint32_t(b[4 * i + 1]) << 8 | uint32_t(b[4 * i + 2]) << 16 |
           uint32_t(b[4 * i + 3]) << 24;
}

std::vector<uint8_t> block(const std::vector<uint8_t>& key, uint32_t counter,
                           const std::vector<uint8_t>& nonce) {
  uint32_t k[8], n[3];
  words(key, k, 8);
  words(nonce, n, 3);
  std::vector<uint8_t> out(64);
  krandom::chacha20_block(k, counter, n, out.data());
  return out;
}

std::vector<uint8_t> iota32() {
  std::vector<uint8_t> k(32);
  for (int i = 0; i < 32; ++i) k[i] = uint8_t(i);
  return k;
}

// RFC 8439 §2.3.2 and the block-function vectors of appendix A.1.
TEST(ChaCha20, BlockFunctionMatchesRfc8439Vectors) {
  struct Case {
    std::vector<uint8_t> key;
    uint32_t counter;
    const char* nonce;
    const char* out;
  };
  std::vector<uint8_t> one(32);
  // The last key byte is the top byte of key word 7, which becomes 0x01000000.
  one[31] = 1;
  const Case cases[] = {
      {iota32(), 1, "000000090000004a00000000",
       "10f1e7e4d13b5915500fdd1fa32071c4c7d1f4c733c068030422aa9ac3d46c4e"
       "d2826446079faa0914c2d705d98b02a2b5129cd1de164eb9cbd083e8a2503c4e"},
      {std::vector<uint8_t>(32), 0, "000000000000000000000000",
       "76b8e0ada0f13d90405d6ae55386bd28bdd219b8a08ded1aa836efcc8b770dc7"
       "da41597c5157488d7724e03fb8d84a376a43b8f41518a11cc387b669b2ee6586"},
      {std::vector<uint8_t>(32), 1, "000000000000000000000000",
       "9f07e7be5551387a98ba977c732d080dcb0f29a048e3656912c6533e32ee7aed"
       "29b721769ce64e43d57133b074d839d531ed1f28510afb45ace10a1f4b794d6f"},
      {one, 1, "000000000000000000000000",
       "3aeb5224ecf849929b9d828db1ced4dd832025e8018b8160b82284f3c949aa5a"
       "8eca00bbb4a73bdad192b5c42f73f2fd4e273644c8b36125a64addeb006c13a0"},
  };
  for (const Case& c : cases) EXPECT_EQ(block(c.key, c.counter, unhex(c.nonce)), unhex(c.out));
}

// The generator's construction: output is the key stream of the current key from byte 32
// of block 0 on; block 0's first half is the next key.
TEST(ChaCha20Rng, OutputIsKeyStreamPastTheNextKeyAndTheKeyIsErased) {
  const std::vector<uint8_t> seed = iota32();
  const std::vector<uint8_t> zero(12);
  ChaCha20Rng rng(seed.data());
  std::vector<uint8_t> out(100);
  rng.fill(lib::Slice<uint8_t>(out.data(), out.size()));

  std::vector<uint8_t> stream;
  // Three blocks are 192 bytes; past the 32 key bytes 160 remain, enough for the 100 compared.
  for (uint32_t c = 0; c < 3; ++c) {
    auto b = block(seed, c, zero);
    stream.insert(stream.end(), b.begin(), b.end());
  }
  EXPECT_TRUE(std::equal(out.begin(), out.end(), stream.begin() + 32));

  // The second request runs under the key taken from block 0.
  const std::vector<uint8_t> next_key(stream.begin(), stream.begin() + 32);
  std::vector<uint8_t> out2(16);
  rng.fill(lib::Slice<uint8_t>(out2.data(), out2.size()));
  // Sixteen bytes fit in the second half of block 0, so one block is enough here.
  auto b = block(next_key, 0, zero);
  EXPECT_TRUE(std::equal(out2.begin(), out2.end(), b.begin() + 32));
}

TEST(ChaCha20Rng, RequestsDifferAndReseedChangesTheStream) {
  const std::vector<uint8_t> seed = iota32();
  ChaCha20Rng a(seed.data()), b(seed.data());
  uint64_t x = a.next_u64(), y = a.next_u64();
  EXPECT_NE(x, y);
  EXPECT_EQ(b.next_u64(), x);
  // Both generators have drawn one value and hold the same key, so without this reseed b would
  // return y next.
  b.reseed(seed.data());
  EXPECT_NE(b.next_u64(), y);
  // Empty and large requests (past one re-keying chunk) work.
  std::vector<uint8_t> big(200 * 1024, 0);
  // Nothing is written for an empty request, but the key still moves on.
  a.fill(lib::Slice<uint8_t>(big.data(), 0));
  a.fill(lib::Slice<uint8_t>(big.data(), big.size()));
  // Random bytes are zero about once in 256, some 800 times in 204800 bytes; the limit is 1600.
  // One chunk left unfilled, even the last of 8 KiB, would exceed it.
  size_t zeros = 0;
  for (uint8_t v : big) zeros += v == 0;
  EXPECT_LT(zeros, big.size() / 128);
}

TEST(ChaCha20Rng, KernelGeneratorSeedsItselfFromTheEntropySource) {
  uint8_t a[16] = {}, b[16] = {};
  // No init() comes first, so this call has to seed the generator itself.
  krandom::fill_random(lib::Slice<uint8_t>(a, 16));
  krandom::fill_random(lib::Slice<uint8_t>(b, 16));
  EXPECT_NE(std::memcmp(a, b, 16), 0);
  ChaCha20Rng own;
  EXPECT_FALSE(own.seeded());
  ASSERT_TRUE(own.seed_from_entropy());
  EXPECT_TRUE(own.seeded());
}

}  // namespace
