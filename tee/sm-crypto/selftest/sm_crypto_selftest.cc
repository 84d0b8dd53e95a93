// Self-tests of the kernel's Mbed TLS with SM3 and SM4 registered: the standards' examples
// through the library's md and cipher layers (built freestanding, on the kernel heap and
// the kernel mutex), and throughput figures for the benchmark report.
#include "klogger/klogger.h"
#include "kplat/kplat.h"
#include "mbedtls/cipher.h"
#include "mbedtls/md.h"
#include "sm-crypto/sm3.h"
#include "sm-crypto/sm4.h"
#include "threading_alt.h"
#include "unittest/unittest.h"

#define UNITTEST_MODULE "sm_crypto::tests"

using unittest::TestResult;

// Declared by hand with C linkage, which carries no parameter types: a signature that drifts from
// the C library's would still link, so keep both exactly as the standard has them.
extern "C" void* calloc(size_t count, size_t size);
extern "C" void free(void* ptr);
// The library's mutex entry points (mbedtls/threading.h pulls in the hosted <stdlib.h> in
// C++ code).
extern "C" void (*mbedtls_mutex_init)(mbedtls_threading_mutex_t*);
// These are pointer variables, not functions. Declared as plain functions they would still link,
// but a call would then jump into the storage of the pointer itself.
extern "C" void (*mbedtls_mutex_free)(mbedtls_threading_mutex_t*);
extern "C" int (*mbedtls_mutex_lock)(mbedtls_threading_mutex_t*);
extern "C" int (*mbedtls_mutex_unlock)(mbedtls_threading_mutex_t*);

namespace {

// Fills exactly n bytes from 2n digits. The terminator must follow directly, so a longer string is
// refused rather than cut. On failure, out may already hold the bytes decoded so far.
bool unhex(const char* s, unsigned char* out, size_t n) {
  auto nib = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i < n; i++) {
    const int hi = nib(s[2 * i]), lo = nib(s[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    // The shift binds tighter than the OR: "a9" gives 10 << 4 | 9 = 169, which is 0xa9.
    out[i] = static_cast<unsigned char>(hi << 4 | lo);
  }
  return s[2 * n] == 0;
}

// Compares bytes, not text, so the upper-case and lower-case vectors below both work. An
// expectation that is malformed or longer than 128 bytes counts as a mismatch.
bool equals_hex(const unsigned char* p, const char* hex, size_t n) {
  unsigned char want[128];
  if (n > sizeof(want) || !unhex(hex, want, n)) return false;
  return __builtin_memcmp(p, want, n) == 0;
}

// The length comes from strlen, so a message ends at its first zero byte. The caller's out must
// hold the whole digest, 32 bytes for both SM3 and SHA-256.
int digest(mbedtls_md_type_t type, const char* msg, unsigned char* out) {
  return mbedtls_md(mbedtls_md_info_from_type(type), reinterpret_cast<const unsigned char*>(msg),
                    __builtin_strlen(msg), out);
}

// One call of the cipher layer (key, IV, input as hexadecimal) compared with the expected
// output.
bool cipher_case(mbedtls_cipher_type_t type, mbedtls_operation_t op, const char* key_hex,
                 const char* iv_hex, const char* in_hex, const char* out_hex) {
  // Callers must keep to these sizes: a 16-byte key, an IV of at most 16 bytes and an input of at
  // most 64. The output has one 16-byte block more than the input, the slack mbedtls_cipher_crypt
  // asks for.
  unsigned char key[16], iv[16], in[64], out[80];
  const size_t ivn = __builtin_strlen(iv_hex) / 2, n = __builtin_strlen(in_hex) / 2;
  if (!unhex(key_hex, key, 16) || !unhex(iv_hex, iv, ivn) || !unhex(in_hex, in, n)) return false;
  mbedtls_cipher_context_t ctx;
  mbedtls_cipher_init(&ctx);
  size_t olen = 0;
  // The chain stops at the first failing step, yet control still reaches the free below. Demanding
  // olen == n also means no padding may be added: the 32-byte CBC message would grow to 48 bytes
  // under PKCS#7.
  const bool ok = mbedtls_cipher_setup(&ctx, mbedtls_cipher_info_from_type(type)) == 0 &&
                  mbedtls_cipher_setkey(&ctx, key, 128, op) == 0 &&
                  mbedtls_cipher_crypt(&ctx, iv, ivn, in, n, out, &olen) == 0 && olen == n &&
                  equals_hex(out, out_hex, n);
  mbedtls_cipher_free(&ctx);
  return ok;
}

// Serves as both key and plaintext block in the ECB cases.
constexpr char kSm4Key[] = "0123456789abcdeffedcba9876543210";
constexpr char kSm4Ct[] = "681edf34d206965e86b3e94f536e4246";
constexpr char kCbcIv[] = "000102030405060708090a0b0c0d0e0f";
// The same block twice. The two halves of kCbcCt differ, so a mode that failed to chain the blocks
// would be caught.
constexpr char kCbcPt[] = "0123456789abcdeffedcba98765432100123456789abcdeffedcba9876543210";
constexpr char kCbcCt[] = "a9a268883a336315bac0c9c9ff350ab1b236a4a85616d4aabf0a83555c7d4115";

// RFC 8998, A.1: SM4-GCM.
constexpr char kGcmKey[] = "0123456789ABCDEFFEDCBA9876543210";
constexpr char kGcmNonce[] = "00001234567800000000ABCD";
constexpr char kGcmAad[] = "FEEDFACEDEADBEEFFEEDFACEDEADBEEFABADDAD2";
constexpr char kGcmPt[] =
    "AAAAAAAAAAAAAAAABBBBBBBBBBBBBBBBCCCCCCCCCCCCCCCCDDDDDDDDDDDDDDDDEEEEEEEEEEEEEEEEFFFFFFFFFFFF"
    "FFFFEEEEEEEEEEEEEEEEAAAAAAAAAAAAAAAA";
// 64 bytes of ciphertext followed by the 16-byte tag, the joined layout that the _ext calls write
// and read.
constexpr char kGcmCtTag[] =
    "17F399F08C67D5EE19D0DC9969C4BB7D5FD46FD3756489069157B282BB200735D82710CA5C22F0CCFA7CBF93D496"
    "AC15A56834CBCF98C397B4024A2691233B8D83DE3541E4C2B58177E065A9BF7B62EC";

// Runs the one vector in the direction of op, which also selects the direction for the key set-up.
bool gcm_case(mbedtls_operation_t op) {
  unsigned char key[16], nonce[12], aad[20], pt[64], ct[80], out[80];
  if (!unhex(kGcmKey, key, 16) || !unhex(kGcmNonce, nonce, 12) || !unhex(kGcmAad, aad, 20) ||
      !unhex(kGcmPt, pt, 64) || !unhex(kGcmCtTag, ct, 80)) {
    return false;
  }
  mbedtls_cipher_context_t ctx;
  mbedtls_cipher_init(&ctx);
  size_t olen = 0;
  bool ok =
      mbedtls_cipher_setup(&ctx, mbedtls_cipher_info_from_type(MBEDTLS_CIPHER_SM4_128_GCM)) == 0 &&
      mbedtls_cipher_setkey(&ctx, key, 128, op) == 0;
  // One comparison covers ciphertext and tag, as olen counts both: 64 + 16 = 80.
  if (ok && op == MBEDTLS_ENCRYPT) {
    ok = mbedtls_cipher_auth_encrypt_ext(&ctx, nonce, 12, aad, 20, pt, 64, out, sizeof(out), &olen,
                                         16) == 0 &&
         olen == 80 && __builtin_memcmp(out, ct, 80) == 0;
  } else if (ok) {
    ok = mbedtls_cipher_auth_decrypt_ext(&ctx, nonce, 12, aad, 20, ct, 80, out, sizeof(out), &olen,
                                         16) == 0 &&
         olen == 64 && __builtin_memcmp(out, pt, 64) == 0;
    // With one ciphertext bit flipped, the unchanged tag no longer fits and decryption must report
    // an authentication failure. The context can be used again because each call is handed the
    // nonce anew. Testing ok first keeps an earlier failure from being overwritten.
    ct[0] ^= 1;
    ok = ok && mbedtls_cipher_auth_decrypt_ext(&ctx, nonce, 12, aad, 20, ct, 80, out, sizeof(out),
                                               &olen, 16) == MBEDTLS_ERR_CIPHER_AUTH_FAILED;
  }
  mbedtls_cipher_free(&ctx);
  return ok;
}

UNITTEST(test_cryp_hash_sm3) {
  unsigned char out[32];
  UT_ASSERT_EQ(digest(MBEDTLS_MD_SM3, "abc", out), 0);
  UT_ASSERT(
      equals_hex(out, "66c7f0f462eeedd9d1f2d46bdc10e4e24167c4875cf2f7a2297da02b8f4ba8e0", 32));
  return TestResult::Ok;
}

UNITTEST(test_cryp_hmac_sm3) {
  unsigned char key[16], out[32];
  UT_ASSERT(unhex("000102030405060708090a0b0c0d0e0f", key, 16));
  UT_ASSERT_EQ(mbedtls_md_hmac(mbedtls_md_info_from_type(MBEDTLS_MD_SM3), key, 16,
                               reinterpret_cast<const unsigned char*>("abc"), 3, out),
               0);
  UT_ASSERT(
      equals_hex(out, "83FD35B3FF6211428A38C070431AD42C23A86EACA25A5EA81A1DED4704A12C7C", 32));
  return TestResult::Ok;
}

UNITTEST(test_cryp_sm4_ecb_encrypt) {
  // ECB has no use for the IV; it is passed only because cipher_case takes one for every mode.
  UT_ASSERT(
      cipher_case(MBEDTLS_CIPHER_SM4_128_ECB, MBEDTLS_ENCRYPT, kSm4Key, kCbcIv, kSm4Key, kSm4Ct));
  return TestResult::Ok;
}

UNITTEST(test_cryp_sm4_ecb_decrypt) {
  UT_ASSERT(
      cipher_case(MBEDTLS_CIPHER_SM4_128_ECB, MBEDTLS_DECRYPT, kSm4Key, kCbcIv, kSm4Ct, kSm4Key));
  return TestResult::Ok;
}

UNITTEST(test_cryp_sm4_cbc_encrypt) {
  UT_ASSERT(
      cipher_case(MBEDTLS_CIPHER_SM4_128_CBC, MBEDTLS_ENCRYPT, kSm4Key, kCbcIv, kCbcPt, kCbcCt));
  return TestResult::Ok;
}

UNITTEST(test_cryp_sm4_cbc_decrypt) {
  UT_ASSERT(
      cipher_case(MBEDTLS_CIPHER_SM4_128_CBC, MBEDTLS_DECRYPT, kSm4Key, kCbcIv, kCbcCt, kCbcPt));
  return TestResult::Ok;
}

UNITTEST(test_cryp_sm4_gcm_encrypt) {
  UT_ASSERT(gcm_case(MBEDTLS_ENCRYPT));
  return TestResult::Ok;
}

UNITTEST(test_cryp_sm4_gcm_decrypt) {
  UT_ASSERT(gcm_case(MBEDTLS_DECRYPT));
  return TestResult::Ok;
}

// The library's own algorithms in the freestanding build: FIPS-197 C.1 and SHA-256 "abc".
UNITTEST(test_mbedtls_aes128_and_sha256) {
  UT_ASSERT(cipher_case(MBEDTLS_CIPHER_AES_128_ECB, MBEDTLS_ENCRYPT,
                        "000102030405060708090a0b0c0d0e0f", kCbcIv,
                        "00112233445566778899aabbccddeeff", "69c4e0d86a7b0430d8cdb78070b4c55a"));
  unsigned char out[32];
  UT_ASSERT_EQ(digest(MBEDTLS_MD_SHA256, "abc", out), 0);
  UT_ASSERT(
      equals_hex(out, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad", 32));
  return TestResult::Ok;
}

// The lock is never contended here, so this covers the binding and the status codes, not sleeping
// or waking.
UNITTEST(test_mbedtls_mutex_binding) {
  mbedtls_threading_mutex_t m;
  mbedtls_mutex_init(&m);
  UT_ASSERT_EQ(mbedtls_mutex_lock(&m), 0);
  UT_ASSERT_EQ(mbedtls_mutex_unlock(&m), 0);
  mbedtls_mutex_free(&m);
  return TestResult::Ok;
}

// Throughput over 1 MiB under the emulator, in MiB/s.
constexpr size_t kBenchBytes = 1 << 20;

// Valid only for a run of exactly 1 MiB, where the rate is 10^9 / ns. Adding ns / 2 rounds to
// nearest: 6000000 ns gives 1003000000 / 6000000 = 167, where plain division would give 166. A
// zero time yields 0 instead of a division by zero.
uint64_t mib_per_s(uint64_t ns) { return ns == 0 ? 0 : (uint64_t{1000000000} + ns / 2) / ns; }

void report(const char* name, uint64_t ns) {
  (void)klogger::print_fmt("crypto bench: {} over 1 MiB: {} us, {} MiB/s\n", name, ns / 1000,
                           mib_per_s(ns));
}

UNITTEST(bench_crypto_throughput) {
  // The 16 spare bytes take the GCM tag, since encryption is done in place.
  auto* buf = static_cast<unsigned char*>(calloc(1, kBenchBytes + 16));
  UT_ASSERT(buf != nullptr);
  unsigned char out[64], key[16] = {1, 2, 3}, iv[16] = {};
  for (mbedtls_md_type_t t : {MBEDTLS_MD_SM3, MBEDTLS_MD_SHA256}) {
    const uint64_t t0 = kplat::timer::now_ns();
    UT_ASSERT_EQ(mbedtls_md(mbedtls_md_info_from_type(t), buf, kBenchBytes, out), 0);
    // The clock is read while the arguments are evaluated, before report prints, so logging is not
    // timed.
    report(t == MBEDTLS_MD_SM3 ? "SM3" : "SHA-256", kplat::timer::now_ns() - t0);
  }
  struct Case {
    const char* name;
    mbedtls_cipher_type_t type;
  };
  // Each mode overwrites buf, so the next one starts from its output. Only time is measured; the
  // results are not compared.
  for (const Case& c :
       {Case{"SM4-ECB", MBEDTLS_CIPHER_SM4_128_ECB}, Case{"SM4-GCM", MBEDTLS_CIPHER_SM4_128_GCM},
        Case{"AES-128-GCM", MBEDTLS_CIPHER_AES_128_GCM}}) {
    mbedtls_cipher_context_t ctx;
    mbedtls_cipher_init(&ctx);
    UT_ASSERT_EQ(mbedtls_cipher_setup(&ctx, mbedtls_cipher_info_from_type(c.type)), 0);
    UT_ASSERT_EQ(mbedtls_cipher_setkey(&ctx, key, 128, MBEDTLS_ENCRYPT), 0);
    // Started after the key set-up, so the figure leaves out key expansion.
    const uint64_t t0 = kplat::timer::now_ns();
    size_t olen = 0;
    if (c.type == MBEDTLS_CIPHER_SM4_128_ECB) {
      // ECB works a block per call through the layer.
      for (size_t off = 0; off < kBenchBytes; off += 16) {
        // 1048576 / 16 = 65536 calls, so the ECB figure includes the layer's cost per call.
        UT_ASSERT_EQ(mbedtls_cipher_update(&ctx, buf + off, 16, buf + off, &olen), 0);
      }
    } else {
      // The output limit must count the tag: 1048576 + 16 = 1048592 bytes, exactly the size of
      // buf.
      UT_ASSERT_EQ(mbedtls_cipher_auth_encrypt_ext(&ctx, iv, 12, nullptr, 0, buf, kBenchBytes, buf,
                                                   kBenchBytes + 16, &olen, 16),
                   0);
    }
    report(c.name, kplat::timer::now_ns() - t0);
    mbedtls_cipher_free(&ctx);
  }
  free(buf);
  return TestResult::Ok;
}

}  // namespace
