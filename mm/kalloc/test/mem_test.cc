// The kernel's memcpy, memmove, memset and memcmp (compiled under kmem_ names) against the
// host's on random sizes, overlaps and alignments, and their own rules for null pointers
// and for memcmp's result.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

extern "C" {
// C linkage leaves parameter types out of the symbol names, so these declarations must be kept in
// step with the definitions by hand; a mismatch would still link.
void* kmem_memcpy(void* dst, const void* src, size_t n);
void* kmem_memmove(void* dst, const void* src, size_t n);
void* kmem_memset(void* dst, int value, size_t n);
int kmem_memcmp(const void* left, const void* right, size_t n);
}

namespace {

// The longest run is 4096 bytes and the largest offset 63, so a run ends at 4159 at most, inside
// the 4160 bytes.
constexpr size_t kBuf = 4096 + 64;

std::vector<uint8_t> random_bytes(std::mt19937_64& rng, size_t n) {
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

// A quarter of the draws give 0 to 16, a quarter 0 to 63 and half 0 to 4096, so short lengths,
// zero included, come up often.
size_t random_len(std::mt19937_64& rng) {
  switch (rng() % 4) {
    case 0:
      return rng() % 17;
    case 1:
      return rng() % 64;
    default:
      return rng() % 4097;
  }
}

TEST(MemFunctions, CopyAndFillMatchHost) {
  std::mt19937_64 rng(41);
  for (int round = 0; round < 3000; ++round) {
    auto src = random_bytes(rng, kBuf);
    auto mine = random_bytes(rng, kBuf);
    // Both buffers start equal, so comparing them whole also catches a write outside the target
    // range.
    auto host = mine;
    size_t len = random_len(rng);
    size_t so = rng() % 64, dof = rng() % 64;
    ASSERT_EQ(kmem_memcpy(mine.data() + dof, src.data() + so, len), mine.data() + dof);
    std::memcpy(host.data() + dof, src.data() + so, len);
    ASSERT_EQ(mine, host) << "memcpy len " << len << " offsets " << so << "," << dof;

    int value = static_cast<int>(rng());  // any int: only the low 8 bits count
    ASSERT_EQ(kmem_memset(mine.data() + dof, value, len), mine.data() + dof);
    std::memset(host.data() + dof, value, len);
    ASSERT_EQ(mine, host) << "memset len " << len;
  }
}

// Overlapping moves in both directions, at every distance up to the length and beyond.
TEST(MemFunctions, MoveMatchesHostOnOverlaps) {
  std::mt19937_64 rng(43);
  for (int round = 0; round < 4000; ++round) {
    // The highest byte touched lies below 4159 + 4111 + 4096 = 12366, and the buffer holds 12480.
    auto mine = random_bytes(rng, 3 * kBuf);
    auto host = mine;
    size_t len = random_len(rng);
    size_t a = rng() % kBuf;
    // Runs from 0 to len + 15: the same place, partial overlap, and ranges that no longer touch.
    // Adding 16 also keeps the divisor above zero when len is 0.
    size_t dist = rng() % (len + 16);
    size_t from = a, to = a + dist;
    if (rng() % 2) std::swap(from, to);
    ASSERT_EQ(kmem_memmove(mine.data() + to, mine.data() + from, len), mine.data() + to);
    std::memmove(host.data() + to, host.data() + from, len);
    ASSERT_EQ(mine, host) << "memmove len " << len << " from " << from << " to " << to;
  }
}

TEST(MemFunctions, MoveDirection) {
  uint8_t buf[16];
  for (int i = 0; i < 16; ++i) buf[i] = uint8_t(i);
  // A forward byte loop would fail here: it sets buf[3] to 0 first and later copies that 0 into
  // buf[6], where 3 is expected.
  kmem_memmove(buf + 3, buf, 10);  // downward copy: a+3..a+13 hold what a..a+10 held
  for (int i = 0; i < 10; ++i) EXPECT_EQ(buf[3 + i], i);
  for (int i = 0; i < 16; ++i) buf[i] = uint8_t(i);
  // The mirror case: a backward loop would put 12 into buf[9] and then copy it into buf[6], where
  // 9 is expected.
  kmem_memmove(buf, buf + 3, 10);  // upward copy
  for (int i = 0; i < 10; ++i) EXPECT_EQ(buf[i], i + 3);
}

int sign(int v) { return (v > 0) - (v < 0); }

TEST(MemFunctions, CompareGivesTheByteDifference) {
  EXPECT_EQ(kmem_memcmp("ab", "ac", 2), -1);
  const uint8_t ff = 0xFF, one = 0x01;
  // Bytes compare as unsigned: 255 - 1 = 254. Signed bytes would give -1 - 1 = -2.
  EXPECT_EQ(kmem_memcmp(&ff, &one, 1), 254);
  EXPECT_EQ(kmem_memcmp(&one, &ff, 1), -254);
  EXPECT_EQ(kmem_memcmp("abc", "abd", 0), 0);
  const char* s = "same";
  EXPECT_EQ(kmem_memcmp(s, s, 4), 0);

  std::mt19937_64 rng(47);
  for (int round = 0; round < 3000; ++round) {
    size_t len = random_len(rng);
    auto l = random_bytes(rng, len + 64);
    auto r = l;
    // An empty range has no byte to change, and the test on len avoids a remainder by zero.
    size_t diff = len ? rng() % len : 0;
    if (len && rng() % 4) r[diff] = static_cast<uint8_t>(rng());
    int mine = kmem_memcmp(l.data(), r.data(), len);
    // The C standard fixes only the sign of the host's result, so the exact value is checked
    // separately below against the first differing pair.
    ASSERT_EQ(sign(mine), sign(std::memcmp(l.data(), r.data(), len)));
    size_t i = 0;
    while (i < len && l[i] == r[i]) ++i;
    ASSERT_EQ(mine, i < len ? int(l[i]) - int(r[i]) : 0);
  }
}

TEST(MemFunctions, SetUsesTheLowByte) {
  uint8_t buf[20] = {};
  // Fills indexes 1 to 18 and leaves 0 and 19 as guards; 0x141 cut to eight bits is 0x41.
  kmem_memset(buf + 1, 0x141, 18);
  EXPECT_EQ(buf[0], 0);
  for (int i = 1; i < 19; ++i) EXPECT_EQ(buf[i], 0x41);
  EXPECT_EQ(buf[19], 0);
  kmem_memset(buf, -1, 3);
  EXPECT_EQ(buf[2], 0xFF);
}

TEST(MemFunctions, NullPointersDoNothing) {
  uint8_t buf[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(kmem_memcpy(nullptr, buf, 8), nullptr);
  EXPECT_EQ(kmem_memcpy(buf, nullptr, 8), buf);
  EXPECT_EQ(kmem_memmove(nullptr, buf, 8), nullptr);
  EXPECT_EQ(kmem_memmove(buf, nullptr, 8), buf);
  EXPECT_EQ(kmem_memmove(buf, buf, 8), buf);
  EXPECT_EQ(kmem_memset(nullptr, 0, 8), nullptr);
  // One check after all the calls: none of them, the self-move included, may have changed the
  // buffer.
  for (int i = 0; i < 8; ++i) EXPECT_EQ(buf[i], i + 1);
}

}  // namespace
