// SM4 (GB/T 32907): FK, CK, S-box, the linear transforms, the 32 rounds and the final
// reversal as the standard gives them, the ECB, CBC and CTR modes, and the functions the
// Mbed TLS cipher layer calls through its SM4 records.
#include "sm-crypto/sm4.h"

#include "mbedtls/ccm.h"
#include "mbedtls/gcm.h"
#include "mbedtls/platform_util.h"

#if defined(TALVEX_KERNEL)
// The kernel heap's C entry points (mm/kalloc).
extern "C" void* calloc(size_t count, size_t size);
extern "C" void free(void* ptr);
#else
#include <cstdlib>
#endif

namespace {

// The S-box of the standard.
constexpr unsigned char sm4_sbox[256] = {
    0xd6, 0x90, 0xe9, 0xfe, 0xcc, 0xe1, 0x3d, 0xb7, 0x16, 0xb6, 0x14, 0xc2, 0x28, 0xfb, 0x2c, 0x05,
    0x2b, 0x67, 0x9a, 0x76, 0x2a, 0xbe, 0x04, 0xc3, 0xaa, 0x44, 0x13, 0x26, 0x49, 0x86, 0x06, 0x99,
    0x9c, 0x42, 0x50, 0xf4, 0x91, 0xef, 0x98, 0x7a, 0x33, 0x54, 0x0b, 0x43, 0xed, 0xcf, 0xac, 0x62,
    0xe4, 0xb3, 0x1c, 0xa9, 0xc9, 0x08, 0xe8, 0x95, 0x80, 0xdf, 0x94, 0xfa, 0x75, 0x8f, 0x3f, 0xa6,
    0x47, 0x07, 0xa7, 0xfc, 0xf3, 0x73, 0x17, 0xba, 0x83, 0x59, 0x3c, 0x19, 0xe6, 0x85, 0x4f, 0xa8,
    0x68, 0x6b, 0x81, 0xb2, 0x71, 0x64, 0xda, 0x8b, 0xf8, 0xeb, 0x0f, 0x4b, 0x70, 0x56, 0x9d, 0x35,
    0x1e, 0x24, 0x0e, 0x5e, 0x63, 0x58, 0xd1, 0xa2, 0x25, 0x22, 0x7c, 0x3b, 0x01, 0x21, 0x78, 0x87,
    0xd4, 0x00, 0x46, 0x57, 0x9f, 0xd3, 0x27, 0x52, 0x4c, 0x36, 0x02, 0xe7, 0xa0, 0xc4, 0xc8, 0x9e,
    0xea, 0xbf, 0x8a, 0xd2, 0x40, 0xc7, 0x38, 0xb5, 0xa3, 0xf7, 0xf2, 0xce, 0xf9, 0x61, 0x15, 0xa1,
    0xe0, 0xae, 0x5d, 0xa4, 0x9b, 0x34, 0x1a, 0x55, 0xad, 0x93, 0x32, 0x30, 0xf5, 0x8c, 0xb1, 0xe3,
    0x1d, 0xf6, 0xe2, 0x2e, 0x82, 0x66, 0xca, 0x60, 0xc0, 0x29, 0x23, 0xab, 0x0d, 0x53, 0x4e, 0x6f,
    0xd5, 0xdb, 0x37, 0x45, 0xde, 0xfd, 0x8e, 0x2f, 0x03, 0xff, 0x6a, 0x72, 0x6d, 0x6c, 0x5b, 0x51,
    0x8d, 0x1b, 0xaf, 0x92, 0xbb, 0xdd, 0xbc, 0x7f, 0x11, 0xd9, 0x5c, 0x41, 0x1f, 0x10, 0x5a, 0xd8,
    0x0a, 0xc1, 0x31, 0x88, 0xa5, 0xcd, 0x7b, 0xbd, 0x2d, 0x74, 0xd0, 0x12, 0xb8, 0xe5, 0xb4, 0xb0,
    0x89, 0x69, 0x97, 0x4a, 0x0c, 0x96, 0x77, 0x7e, 0x65, 0xb9, 0xf1, 0x09, 0xc5, 0x6e, 0xc6, 0x84,
    0x18, 0xf0, 0x7d, 0xec, 0x3a, 0xdc, 0x4d, 0x20, 0x79, 0xee, 0x5f, 0x3e, 0xd7, 0xcb, 0x39, 0x48,
};
constexpr uint32_t kFk[4] = {0xa3b1bac6, 0x56aa3350, 0x677d9197, 0xb27022dc};

// The count n must stay between 1 and 31, because a zero count would shift right by 32, which is
// undefined for a 32-bit value. The callers here pass constants from 2 to 24.
constexpr uint32_t rotl(uint32_t x, unsigned n) { return (x << n) | (x >> (32 - n)); }

// The round transform T = L(tau(x)) as one table per byte position: L is linear and commutes
// with byte rotations, so the four tables are rotations of the first; only that one is kept.
struct TTable {
  uint32_t t[256];
};
// Entry b is L applied to the S-box output placed in the top byte. For b = 0 the S-box gives 0xd6,
// so x is 0xd6000000 and the entry becomes 0x8ed55b5b.
constexpr TTable make_ttable() {
  TTable r{};
  for (int b = 0; b < 256; b++) {
    const uint32_t x = uint32_t{sm4_sbox[b]} << 24;
    r.t[b] = x ^ rotl(x, 2) ^ rotl(x, 10) ^ rotl(x, 18) ^ rotl(x, 24);
  }
  return r;
}
// Being constexpr, the 1024-byte table is built at compile time, so no setup call has to run
// before the first block.
constexpr TTable kT = make_ttable();

// The table assumes its byte sits at the top of the word. A byte from a lower position therefore
// needs its entry rotated right by 8, 16 or 24 bits, written here as left rotations by 24, 16 and
// 8.
inline uint32_t round_t(uint32_t x) {
  return kT.t[x >> 24] ^ rotl(kT.t[(x >> 16) & 0xFF], 24) ^ rotl(kT.t[(x >> 8) & 0xFF], 16) ^
         rotl(kT.t[x & 0xFF], 8);
}

// T' of the key schedule: the S-box, then L'(B) = B ^ (B <<< 13) ^ (B <<< 23).
inline uint32_t schedule_t(uint32_t x) {
  // kT cannot serve here because it has L folded in, and the key schedule needs L'. The four
  // substituted bytes go back to the positions they came from.
  const uint32_t b = uint32_t{sm4_sbox[x >> 24]} << 24 |
                     uint32_t{sm4_sbox[(x >> 16) & 0xFF]} << 16 |
                     uint32_t{sm4_sbox[(x >> 8) & 0xFF]} << 8 | sm4_sbox[x & 0xFF];
  return b ^ rotl(b, 13) ^ rotl(b, 23);
}

// CK_i: byte j is (4i + j) * 7 mod 256.
inline uint32_t ck(unsigned i) {
  uint32_t v = 0;
  // The first byte ends up highest. For i = 0 the bytes are 0, 7, 14 and 21, giving 0x00070e15;
  // for i = 31 the products wrap past 256 and give 0x646b7279.
  for (unsigned j = 0; j < 4; j++) v = (v << 8) | (((4 * i + j) * 7) & 0xFF);
  return v;
}

// Reading byte by byte gives the same word on either host byte order and puts no alignment demand
// on p.
inline uint32_t load_be(const unsigned char* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}
inline void store_be(unsigned char* p, uint32_t v) {
  p[0] = static_cast<unsigned char>(v >> 24);
  p[1] = static_cast<unsigned char>(v >> 16);
  p[2] = static_cast<unsigned char>(v >> 8);
  p[3] = static_cast<unsigned char>(v);
}

// Runs all 32 rounds with the round keys in the order given, so the same code encrypts or
// decrypts. The input is loaded in full before anything is stored, so in and out may be the same
// block; CBC encryption depends on that.
void crypt_block(const uint32_t rk[32], const unsigned char in[16], unsigned char out[16]) {
  uint32_t x0 = load_be(in), x1 = load_be(in + 4), x2 = load_be(in + 8), x3 = load_be(in + 12);
  for (int i = 0; i < 32; i += 4) {
    // Each line overwrites the oldest of the four words and feeds the result to the next line, so
    // no words need shifting. After four rounds the names line up again, and after the last pass
    // x0 to x3 hold X32 to X35.
    x0 ^= round_t(x1 ^ x2 ^ x3 ^ rk[i]);
    x1 ^= round_t(x2 ^ x3 ^ x0 ^ rk[i + 1]);
    x2 ^= round_t(x3 ^ x0 ^ x1 ^ rk[i + 2]);
    x3 ^= round_t(x0 ^ x1 ^ x2 ^ rk[i + 3]);
  }
  // Output is the reversal (X35, X34, X33, X32).
  store_be(out, x3);
  store_be(out + 4, x2);
  store_be(out + 8, x1);
  store_be(out + 12, x0);
}

// Both operands are copied to locals before dst is written, so dst may be a or b. The copies also
// allow unaligned pointers, and host byte order does not matter to an XOR.
inline void xor_block(unsigned char* dst, const unsigned char* a, const unsigned char* b) {
  uint64_t x[2], y[2];
  __builtin_memcpy(x, a, 16);
  __builtin_memcpy(y, b, 16);
  x[0] ^= y[0];
  x[1] ^= y[1];
  __builtin_memcpy(dst, x, 16);
}

// The counter block as one 128-bit big-endian number, plus one (all ones wraps to zero).
inline void increment_counter(unsigned char counter[16]) {
  for (int i = 15; i >= 0; i--) {
    // A byte that does not become zero produced no carry, so the higher bytes stay as they are. An
    // ending of 00 ff becomes 01 00.
    if (++counter[i] != 0) break;
  }
}

}  // namespace

extern "C" {

void mbedtls_sm4_init(mbedtls_sm4_context* ctx) { __builtin_memset(ctx, 0, sizeof(*ctx)); }

// Wipes the round keys but does not release the context's memory; sm4_ctx_free does both.
void mbedtls_sm4_free(mbedtls_sm4_context* ctx) {
  if (ctx == nullptr) return;
  mbedtls_platform_zeroize(ctx, sizeof(*ctx));
}

int mbedtls_sm4_setkey_enc(mbedtls_sm4_context* ctx, const unsigned char* key,
                           unsigned int keybits) {
  // Checked before the context is touched, so a refused length leaves any earlier key in place.
  if (keybits != 128) return MBEDTLS_ERR_SM4_INVALID_KEY_LENGTH;
  uint32_t k[4];
  for (int i = 0; i < 4; i++) k[i] = load_be(key + 4 * i) ^ kFk[i];
  for (unsigned i = 0; i < 32; i++) {
    // k is a sliding window over the last four schedule words. The new word is both round key i
    // and the input to the following steps.
    const uint32_t next = k[0] ^ schedule_t(k[1] ^ k[2] ^ k[3] ^ ck(i));
    ctx->rk[i] = next;
    k[0] = k[1];
    k[1] = k[2];
    k[2] = k[3];
    k[3] = next;
  }
  // The window now holds the last four round keys, from which the schedule could be run backwards
  // to the key.
  mbedtls_platform_zeroize(k, sizeof(k));
  return 0;
}

int mbedtls_sm4_setkey_dec(mbedtls_sm4_context* ctx, const unsigned char* key,
                           unsigned int keybits) {
  const int ret = mbedtls_sm4_setkey_enc(ctx, key, keybits);
  if (ret != 0) return ret;
  // Decryption is the same rounds with the keys reversed. Sixteen swaps suffice, the last being 15
  // with 16; going on to 32 would restore the encryption order.
  for (int i = 0; i < 16; i++) {
    const uint32_t t = ctx->rk[i];
    ctx->rk[i] = ctx->rk[31 - i];
    ctx->rk[31 - i] = t;
  }
  return 0;
}

int mbedtls_sm4_crypt_ecb(mbedtls_sm4_context* ctx, int mode, const unsigned char input[16],
                          unsigned char output[16]) {
  (void)mode;  // the round-key order makes the direction
  crypt_block(ctx->rk, input, output);
  return 0;
}

// Here mode selects only the chaining, while the round-key order selects the block direction, so
// mode must match the setkey function used. On return iv holds the last ciphertext block, letting
// a further call continue the chain; a zero length succeeds and leaves iv unchanged.
int mbedtls_sm4_crypt_cbc(mbedtls_sm4_context* ctx, int mode, size_t length, unsigned char iv[16],
                          const unsigned char* input, unsigned char* output) {
  if (length % 16 != 0) return MBEDTLS_ERR_SM4_INVALID_INPUT_LENGTH;
  if (mode == MBEDTLS_SM4_DECRYPT) {
    unsigned char kept[16];
    for (size_t off = 0; off < length; off += 16) {
      __builtin_memcpy(kept, input + off, 16);  // input and output may be the same buffer
      crypt_block(ctx->rk, input + off, output + off);
      xor_block(output + off, output + off, iv);
      __builtin_memcpy(iv, kept, 16);
    }
  } else {
    for (size_t off = 0; off < length; off += 16) {
      xor_block(output + off, input + off, iv);
      crypt_block(ctx->rk, output + off, output + off);
      __builtin_memcpy(iv, output + off, 16);
    }
  }
  return 0;
}

// Encryption and decryption are the same XOR, and both need a context from mbedtls_sm4_setkey_enc.
// The offset, counter and stream block carry the position between calls, and *nc_off must be 0 to
// 15 on entry. From offset 0, 20 bytes use one whole block and 4 bytes of a second, leaving offset
// 4 and the counter advanced by two.
int mbedtls_sm4_crypt_ctr(mbedtls_sm4_context* ctx, size_t length, size_t* nc_off,
                          unsigned char nonce_counter[16], unsigned char stream_block[16],
                          const unsigned char* input, unsigned char* output) {
  size_t n = *nc_off;
  size_t i = 0;
  // The rest of a stream block left by an earlier call, byte by byte.
  while (i < length && n != 0) {
    output[i] = input[i] ^ stream_block[n];
    n = (n + 1) & 0x0F;
    i++;
  }
  // Whole blocks a word at a time.
  while (length - i >= 16) {
    // This is reached only with n at 0, since the loop above stops earlier only when the input is
    // used up.
    crypt_block(ctx->rk, nonce_counter, stream_block);
    increment_counter(nonce_counter);
    xor_block(output + i, input + i, stream_block);
    i += 16;
  }
  // A tail starts a new stream block that the next call continues.
  while (i < length) {
    // True only for the first tail byte, because fewer than 16 bytes remain and n cannot wrap back
    // to 0 before they end.
    if (n == 0) {
      crypt_block(ctx->rk, nonce_counter, stream_block);
      increment_counter(nonce_counter);
    }
    output[i] = input[i] ^ stream_block[n];
    n = (n + 1) & 0x0F;
    i++;
  }
  *nc_off = n;
  return 0;
}

int sm4_crypt_ecb_wrap(void* ctx, mbedtls_operation_t operation, const unsigned char* input,
                       unsigned char* output) {
  return mbedtls_sm4_crypt_ecb(static_cast<mbedtls_sm4_context*>(ctx), operation, input, output);
}

// The operation value is passed on as mode, so the decrypt value of mbedtls_operation_t has to
// equal MBEDTLS_SM4_DECRYPT for the right chaining to be chosen.
int sm4_crypt_cbc_wrap(void* ctx, mbedtls_operation_t operation, size_t length, unsigned char* iv,
                       const unsigned char* input, unsigned char* output) {
  return mbedtls_sm4_crypt_cbc(static_cast<mbedtls_sm4_context*>(ctx), operation, length, iv, input,
                               output);
}

int sm4_crypt_ctr_wrap(void* ctx, size_t length, size_t* nc_off, unsigned char* nonce_counter,
                       unsigned char* stream_block, const unsigned char* input,
                       unsigned char* output) {
  return mbedtls_sm4_crypt_ctr(static_cast<mbedtls_sm4_context*>(ctx), length, nc_off,
                               nonce_counter, stream_block, input, output);
}

int sm4_setkey_enc_wrap(void* ctx, const unsigned char* key, unsigned int key_bitlen) {
  return mbedtls_sm4_setkey_enc(static_cast<mbedtls_sm4_context*>(ctx), key, key_bitlen);
}

int sm4_setkey_dec_wrap(void* ctx, const unsigned char* key, unsigned int key_bitlen) {
  return mbedtls_sm4_setkey_dec(static_cast<mbedtls_sm4_context*>(ctx), key, key_bitlen);
}

void* sm4_ctx_alloc(void) {
  auto* ctx = static_cast<mbedtls_sm4_context*>(calloc(1, sizeof(mbedtls_sm4_context)));
  if (ctx == nullptr) return nullptr;
  mbedtls_sm4_init(ctx);
  return ctx;
}

void sm4_ctx_free(void* ctx) {
  // The wipe must come before the release, while the memory still belongs to this context.
  mbedtls_sm4_free(static_cast<mbedtls_sm4_context*>(ctx));
  free(ctx);
}

// ctx is a GCM context, so one from sm4_ctx_alloc does not fit here. The cipher id tells the GCM
// layer which block cipher to run underneath.
int gcm_sm4_setkey_wrap(void* ctx, const unsigned char* key, unsigned int key_bitlen) {
  return mbedtls_gcm_setkey(static_cast<mbedtls_gcm_context*>(ctx), MBEDTLS_CIPHER_ID_SM4, key,
                            key_bitlen);
}

// As with GCM, ctx must be the mode's own context type, here a CCM one, and the status of the CCM
// layer is returned unchanged.
int ccm_sm4_setkey_wrap(void* ctx, const unsigned char* key, unsigned int key_bitlen) {
  return mbedtls_ccm_setkey(static_cast<mbedtls_ccm_context*>(ctx), MBEDTLS_CIPHER_ID_SM4, key,
                            key_bitlen);
}

}  // extern "C"
