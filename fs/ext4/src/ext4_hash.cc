/*
 * Turns a directory entry name into the 32-bit major and minor hash used by indexed directories.
 * ext2_htree_hash checks its arguments, picks one of three algorithms and sets the starting state.
 * For half MD4 and TEA, ext2_prep_hashbuf packs the name block by block and a transform folds each
 * block into the same state, so blocks must go in name order. The hashes must match those already
 * stored on disk, so a change to the arithmetic would make existing names unfindable.
 */
#include "ext4/ext4_hash.h"

#include "ext4/ext4_errno.h"

namespace {

// s must lie within 1 to 31, since a shift by 32 is undefined; the step tables use 3 to 19.
constexpr uint32_t rol32(uint32_t v, int s) { return (v << s) | (v >> (32 - s)); }

// The three boolean functions and round constants of MD4 (RFC 1320), cut to the
// eight-word block and three rounds of eight steps the directory hash uses.
constexpr uint32_t md4_f(uint32_t x, uint32_t y, uint32_t z) { return z ^ (x & (y ^ z)); }
constexpr uint32_t md4_g(uint32_t x, uint32_t y, uint32_t z) { return (x & y) + ((x ^ y) & z); }
constexpr uint32_t md4_h(uint32_t x, uint32_t y, uint32_t z) { return x ^ y ^ z; }
constexpr uint32_t kMd4K2 = 0x5A827999;
constexpr uint32_t kMd4K3 = 0x6ED9EBA1;

void half_md4_transform(uint32_t buf[4], const uint32_t in[8]) {
  uint32_t a = buf[0], b = buf[1], c = buf[2], d = buf[3];
  struct Step {
    uint8_t word, shift;
  };
  // Each round updates a, d, c, b in turn, cycling the register roles.
  static constexpr Step r1[8] = {{0, 3}, {1, 7}, {2, 11}, {3, 19},
                                 {4, 3}, {5, 7}, {6, 11}, {7, 19}};
  static constexpr Step r2[8] = {{1, 3}, {3, 5}, {5, 9}, {7, 13}, {0, 3}, {2, 5}, {4, 9}, {6, 13}};
  static constexpr Step r3[8] = {{3, 3}, {7, 9}, {2, 11}, {6, 15},
                                 {1, 3}, {5, 9}, {0, 11}, {4, 15}};
  uint32_t* regs[4] = {&a, &d, &c, &b};
  for (int i = 0; i < 8; i++) {
    uint32_t& t = *regs[i % 4];
    // With i = 0 the target is a and x, y, z are b, c, d; with i = 1 the target is d and they are
    // a, b, c.
    uint32_t x = *regs[(i + 3) % 4], y = *regs[(i + 2) % 4], z = *regs[(i + 1) % 4];
    t = rol32(t + md4_f(x, y, z) + in[r1[i].word], r1[i].shift);
  }
  for (int i = 0; i < 8; i++) {
    uint32_t& t = *regs[i % 4];
    uint32_t x = *regs[(i + 3) % 4], y = *regs[(i + 2) % 4], z = *regs[(i + 1) % 4];
    t = rol32(t + md4_g(x, y, z) + in[r2[i].word] + kMd4K2, r2[i].shift);
  }
  for (int i = 0; i < 8; i++) {
    uint32_t& t = *regs[i % 4];
    uint32_t x = *regs[(i + 3) % 4], y = *regs[(i + 2) % 4], z = *regs[(i + 1) % 4];
    t = rol32(t + md4_h(x, y, z) + in[r3[i].word] + kMd4K3, r3[i].shift);
  }
  // Adding to the old state chains the blocks: the next call starts from what this one leaves.
  buf[0] += a;
  buf[1] += b;
  buf[2] += c;
  buf[3] += d;
}

// Sixteen rounds of the Tiny Encryption Algorithm over two words, keyed by four.
void tea_transform(uint32_t buf[4], const uint32_t in[4]) {
  constexpr uint32_t kDelta = 0x9E3779B9;
  uint32_t sum = 0, b0 = buf[0], b1 = buf[1];
  const uint32_t a = in[0], b = in[1], c = in[2], d = in[3];
  for (int n = 0; n < 16; n++) {
    sum += kDelta;
    b0 += ((b1 << 4) + a) ^ (b1 + sum) ^ ((b1 >> 5) + b);
    b1 += ((b0 << 4) + c) ^ (b0 + sum) ^ ((b0 >> 5) + d);
  }
  // Only the first two state words change, so the last two seed words have no effect on a TEA
  // hash.
  buf[0] += b0;
  buf[1] += b1;
}

uint32_t legacy_hash(const char* name, int len, bool unsigned_char) {
  uint32_t h0 = 0x12A3FE2D, h1 = 0x37ABE8F9;
  for (int i = 0; i < len; i++) {
    // Byte 0xE9 counts as 233 or as -23, so the signed and unsigned variants differ only for names
    // with bytes above 0x7F.
    const int c = unsigned_char ? static_cast<int>(static_cast<unsigned char>(name[i]))
                                : static_cast<int>(static_cast<signed char>(name[i]));
    uint32_t h = h1 + (h0 ^ static_cast<uint32_t>(c * 7152373));
    // Folds the top bit back in: 0x80000005 becomes 6.
    if (h & 0x80000000u) h -= 0x7FFFFFFF;
    h1 = h0;
    h0 = h;
  }
  return h0 << 1;
}

}  // namespace

void ext2_prep_hashbuf(const char* src, uint32_t slen, uint32_t* dst, int dlen, int unsigned_char) {
  // Words are padded with the length repeated in every byte.
  uint32_t pad = slen | (slen << 8);
  pad |= pad << 16;
  uint32_t val = pad;
  const uint32_t len =
      slen < static_cast<uint32_t>(dlen) * 4 ? slen : static_cast<uint32_t>(dlen) * 4;
  int left = dlen;
  for (uint32_t i = 0; i < len; i++) {
    const int c = unsigned_char ? static_cast<int>(static_cast<unsigned char>(src[i]))
                                : static_cast<int>(static_cast<signed char>(src[i]));
    // For "abc" the pad is 0x03030303 and val runs through 0x03030361, 0x03036162 and 0x03616263.
    // Four characters push the pad out entirely.
    val = static_cast<uint32_t>(c) + (val << 8);
    if (i % 4 == 3) {
      *dst++ = val;
      val = pad;
      left--;
    }
  }
  // Writes the partial word, or a plain pad word if the name ended on a word boundary; a full
  // buffer has left at 0 and gets nothing. Five characters into four words give one full word, one
  // partial and two of padding.
  if (--left >= 0) *dst++ = val;
  while (--left >= 0) *dst++ = pad;
}

int ext2_htree_hash(const char* name, int len, const uint32_t* hash_seed, int hash_version,
                    uint32_t* hash_major, uint32_t* hash_minor) {
  uint32_t hash = 0, minor = 0;
  if (len < 1 || len > 255 || hash_version < 0 || hash_version > EXT2_HTREE_TEA_UNSIGNED) {
    if (hash_major) *hash_major = 0;
    if (hash_minor) *hash_minor = 0;
    return EXT4_ENOTSUP;
  }
  uint32_t buf[4] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476};
  // A null or all-zero seed keeps the fixed starting words.
  if (hash_seed && (hash_seed[0] | hash_seed[1] | hash_seed[2] | hash_seed[3]))
    for (int i = 0; i < 4; i++) buf[i] = hash_seed[i];

  const bool unsigned_char = hash_version >= EXT2_HTREE_LEGACY_UNSIGNED;
  uint32_t in[8];
  const char* p = name;
  int left = len;
  // The unsigned variants repeat the order of the signed three, so the remainder names the
  // algorithm alone.
  switch (hash_version % 3) {
    case EXT2_HTREE_LEGACY:
      // This algorithm ignores the seed and leaves the minor hash 0.
      hash = legacy_hash(name, len, unsigned_char);
      break;
    case EXT2_HTREE_HALF_MD4:
      while (left > 0) {
        // The length passed is what remains, so a 40-byte name is padded from 40 in the first
        // block and from 8 in the second.
        ext2_prep_hashbuf(p, static_cast<uint32_t>(left), in, 8, unsigned_char);
        half_md4_transform(buf, in);
        left -= 32;
        p += 32;
      }
      hash = buf[1];
      minor = buf[2];
      break;
    case EXT2_HTREE_TEA:
      while (left > 0) {
        ext2_prep_hashbuf(p, static_cast<uint32_t>(left), in, 4, unsigned_char);
        tea_transform(buf, in);
        left -= 16;
        p += 16;
      }
      hash = buf[0];
      minor = buf[1];
      break;
  }
  hash &= ~1u;
  // The value built from EXT2_HTREE_EOF is kept free as the end mark; a name that hashes to it
  // moves down by 2.
  if (hash == (EXT2_HTREE_EOF << 1)) hash = (EXT2_HTREE_EOF - 1) << 1;
  if (hash_major) *hash_major = hash;
  if (hash_minor) *hash_minor = minor;
  return EXT4_EOK;
}
