// SM3 (GB/T 32905): initial value, padding, message expansion and compression as the
// standard gives them.
#include "sm-crypto/sm3.h"

#include "mbedtls/platform_util.h"

namespace {

// Eight big-endian words of starting state, copied into hash_state by mbedtls_sm3_starts_ret.
constexpr uint32_t kIv[8] = {0x7380166f, 0x4914b2b9, 0x172442d7, 0xda8a0600,
                             0xa96f30bc, 0x163138aa, 0xe38dee4d, 0xb0fb0e4e};
constexpr uint32_t kT0 = 0x79cc4519;  // rounds 0 to 15
constexpr uint32_t kT1 = 0x7a879d8a;  // rounds 16 to 63

// The round loop passes counts up to 63, so n is reduced mod 32: a count of 33 rotates by 1. Zero
// returns early because x >> 32 is undefined for a 32-bit value.
inline uint32_t rotl(uint32_t x, unsigned n) {
  n &= 31;
  return n == 0 ? x : (x << n) | (x >> (32 - n));
}
inline uint32_t p0(uint32_t x) { return x ^ rotl(x, 9) ^ rotl(x, 17); }
inline uint32_t p1(uint32_t x) { return x ^ rotl(x, 15) ^ rotl(x, 23); }
inline uint32_t load_be(const unsigned char* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}
inline void store_be(unsigned char* p, uint32_t v) {
  p[0] = static_cast<unsigned char>(v >> 24);
  p[1] = static_cast<unsigned char>(v >> 16);
  p[2] = static_cast<unsigned char>(v >> 8);
  p[3] = static_cast<unsigned char>(v);
}

}  // namespace

extern "C" {

// Zeroing does not load kIv, so mbedtls_sm3_starts_ret must still run before any data is added.
void mbedtls_sm3_init(mbedtls_sm3_context* ctx) { __builtin_memset(ctx, 0, sizeof(*ctx)); }

void mbedtls_sm3_free(mbedtls_sm3_context* ctx) {
  if (ctx == nullptr) return;
  mbedtls_platform_zeroize(ctx, sizeof(*ctx));
}

void mbedtls_sm3_clone(mbedtls_sm3_context* dst, const mbedtls_sm3_context* src) { *dst = *src; }

int mbedtls_sm3_starts_ret(mbedtls_sm3_context* ctx) {
  ctx->total[0] = 0;
  ctx->total[1] = 0;
  __builtin_memcpy(ctx->hash_state, kIv, sizeof(kIv));
  return 0;
}

int mbedtls_internal_sm3_process(mbedtls_sm3_context* ctx, const unsigned char data[64]) {
  uint32_t w[68];
  uint32_t w1[64];
  for (int j = 0; j < 16; j++) w[j] = load_be(data + 4 * j);
  // Expansion runs to 68 words because w1[63] below needs w[67].
  for (int j = 16; j < 68; j++) {
    w[j] = p1(w[j - 16] ^ w[j - 9] ^ rotl(w[j - 3], 15)) ^ rotl(w[j - 13], 7) ^ w[j - 6];
  }
  for (int j = 0; j < 64; j++) w1[j] = w[j] ^ w[j + 4];

  uint32_t v[8];
  __builtin_memcpy(v, ctx->hash_state, sizeof(v));
  uint32_t a = v[0], b = v[1], c = v[2], d = v[3], e = v[4], f = v[5], g = v[6], h = v[7];
  for (int j = 0; j < 64; j++) {
    const uint32_t t = j < 16 ? kT0 : kT1;
    const uint32_t a12 = rotl(a, 12);
    const uint32_t ss1 = rotl(a12 + e + rotl(t, j), 7);
    const uint32_t ss2 = ss1 ^ a12;
    uint32_t ff, gg;
    if (j < 16) {
      ff = a ^ b ^ c;
      gg = e ^ f ^ g;
    } else {
      ff = (a & b) | (a & c) | (b & c);
      gg = (e & f) | (~e & g);
    }
    const uint32_t tt1 = ff + d + ss2 + w1[j];
    const uint32_t tt2 = gg + h + ss1 + w[j];
    // The order matters: each register hands on its old value before it is overwritten, and tt1
    // and tt2 are taken before any of them move.
    d = c;
    c = rotl(b, 9);
    b = a;
    a = tt1;
    h = g;
    g = rotl(f, 19);
    f = e;
    e = p0(tt2);
  }
  // The state from before the block is mixed back in, so it must stay unmodified in ctx during the
  // rounds.
  ctx->hash_state[0] ^= a;
  ctx->hash_state[1] ^= b;
  ctx->hash_state[2] ^= c;
  ctx->hash_state[3] ^= d;
  ctx->hash_state[4] ^= e;
  ctx->hash_state[5] ^= f;
  ctx->hash_state[6] ^= g;
  ctx->hash_state[7] ^= h;

  // The expanded message and the working words are derived from secret input.
  mbedtls_platform_zeroize(w, sizeof(w));
  mbedtls_platform_zeroize(w1, sizeof(w1));
  mbedtls_platform_zeroize(v, sizeof(v));
  a = b = c = d = e = f = g = h = 0;
  // The empty asm claims to read the cleared registers, which keeps the compiler from dropping the
  // zeroing as dead stores.
  asm volatile("" : : "r"(a), "r"(b), "r"(c), "r"(d), "r"(e), "r"(f), "r"(g), "r"(h));
  return 0;
}

int mbedtls_sm3_update_ret(mbedtls_sm3_context* ctx, const unsigned char* input, size_t ilen) {
  if (ilen == 0) return 0;
  // Bytes already waiting in buffer, 0 to 63; the count mod 64 survives a wrap of the low word.
  const size_t left = ctx->total[0] & 0x3F;
  const size_t fill = 64 - left;
  ctx->total[0] += static_cast<uint32_t>(ilen);
  // A sum smaller than its addend means the low word wrapped: 0xFFFFFFF0 + 0x20 gives 0x10, so one
  // is carried.
  if (ctx->total[0] < static_cast<uint32_t>(ilen)) ctx->total[1]++;
  // Lengths beyond 32 bits carry their high part into the high word as well.
  ctx->total[1] += static_cast<uint32_t>(static_cast<uint64_t>(ilen) >> 32);

  size_t off = 0;
  // A partial block is completed first. With 60 bytes waiting and 100 arriving, 4 fill the buffer,
  // 64 are compressed straight from input and 32 are kept. An exact fill is compressed at once, so
  // the buffer never stays full.
  if (left != 0) {
    if (ilen < fill) {
      __builtin_memcpy(ctx->buffer + left, input, ilen);
      return 0;
    }
    __builtin_memcpy(ctx->buffer + left, input, fill);
    mbedtls_internal_sm3_process(ctx, ctx->buffer);
    off = fill;
  }
  while (ilen - off >= 64) {
    mbedtls_internal_sm3_process(ctx, input + off);
    off += 64;
  }
  if (off < ilen) __builtin_memcpy(ctx->buffer, input + off, ilen - off);
  return 0;
}

// Padding and the last compression alter buffer and hash_state, so the context needs
// mbedtls_sm3_starts_ret before it hashes another message.
int mbedtls_sm3_finish_ret(mbedtls_sm3_context* ctx, unsigned char output[32]) {
  size_t used = ctx->total[0] & 0x3F;
  ctx->buffer[used++] = 0x80;
  // The last 8 bytes are reserved for the length. With 55 bytes waiting, the marker makes 56 and
  // one block suffices; with 56 it makes 57, so a second block carries the length.
  if (used <= 56) {
    __builtin_memset(ctx->buffer + used, 0, 56 - used);
  } else {
    __builtin_memset(ctx->buffer + used, 0, 64 - used);
    mbedtls_internal_sm3_process(ctx, ctx->buffer);
    __builtin_memset(ctx->buffer, 0, 56);
  }
  // Bytes become bits by a shift of 3 across both words: 0x20000000 bytes give high 1 and low 0.
  const uint32_t high = (ctx->total[1] << 3) | (ctx->total[0] >> 29);
  const uint32_t low = ctx->total[0] << 3;
  store_be(ctx->buffer + 56, high);
  store_be(ctx->buffer + 60, low);
  mbedtls_internal_sm3_process(ctx, ctx->buffer);
  for (int i = 0; i < 8; i++) store_be(output + 4 * i, ctx->hash_state[i]);
  return 0;
}

int mbedtls_sm3_ret(const unsigned char* input, size_t ilen, unsigned char output[32]) {
  mbedtls_sm3_context ctx;
  mbedtls_sm3_init(&ctx);
  mbedtls_sm3_starts_ret(&ctx);
  mbedtls_sm3_update_ret(&ctx, input, ilen);
  mbedtls_sm3_finish_ret(&ctx, output);
  mbedtls_sm3_free(&ctx);
  return 0;
}

}  // extern "C"
