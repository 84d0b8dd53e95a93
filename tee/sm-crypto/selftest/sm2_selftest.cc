// Self-tests of SM2 in the kernel's Mbed TLS: a key pair and a signature and a ciphertext
// made by OpenSSL on a host, our own signatures and ciphertexts under that key, and the
// operations per second under the emulator for the benchmark report.
#include "klogger/klogger.h"
#include "kplat/kplat.h"
#include "mbedtls/pk.h"
#include "sm-crypto/sm2.h"
#include "unittest/unittest.h"

#define UNITTEST_MODULE "sm_crypto::sm2"

using unittest::TestResult;

namespace {

bool unhex(const char* s, unsigned char* out, size_t n) {
  auto nib = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  for (size_t i = 0; i < n; i++) {
    const int hi = nib(s[2 * i]), lo = nib(s[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<unsigned char>(hi << 4 | lo);
  }
  return s[2 * n] == 0;
}

// `openssl genpkey -algorithm SM2`, `pkeyutl -sign` over a 32-byte digest and `pkeyutl
// -encrypt` of "talvex sm2 kat 1".
constexpr char kD[] = "137c8c645b348682ac471b9690ae3d72ce7e96788fbf5c7e566a9841e26cfd87";
constexpr char kQ[] =
    "042321e2982faa44dc1b7510e3e5e6eb67c9f19c8fb1dd15346a035b04efd93af2ebbe6eb2e37116967ee4fae540"
    "d0cd137eecf3b16f0a76880a16fb54978f96cf";
constexpr char kDigest[] = "af0b7e2fb19ec2004da34b0e31621ff4db91a3be0c5b87829b5bc6f47aa3a8b7";
constexpr char kSig[] =
    "30450221008423dbe369363b6533c61181a93d08e4b1ff64deca5e38316b76e02f212bfd670220554026a3460e9c"
    "c1cea9eb6b81a0b10e99065882c9b6c16a0a08736d56641b92";
constexpr char kCt[] =
    "3079022046a1f1838ee20fd46a03049bd4f13b85b2c17f6cbd979da0f9a370148956ae930221009a530e69b061a1"
    "8aa661fe493c87418ff57cefaf970e0eb88cfd0b4bd72feea80420716c440e5d7e26ccdc33b6a7f72b1563e33e12"
    "f3712e1c701a7d20d26683822a0410377cf9141a8551f728ccdfc469fbd58f";
constexpr char kMsg[] = "talvex sm2 kat 1";

// Test randomness (xorshift seeded from the clock): the TEE's generator is not needed here.
struct TestRng {
  uint64_t s;
  static int cb(void* p, unsigned char* out, size_t n) {
    auto* self = static_cast<TestRng*>(p);
    for (size_t i = 0; i < n; i++) {
      self->s ^= self->s << 13;
      self->s ^= self->s >> 7;
      self->s ^= self->s << 17;
      out[i] = static_cast<unsigned char>(self->s >> 24);
    }
    return 0;
  }
};

// The KAT key in a pk context of type 8.
struct Key {
  mbedtls_pk_context pk;
  bool ok = false;
  Key() {
    mbedtls_pk_init(&pk);
    unsigned char d[32], q[65];
    if (!unhex(kD, d, 32) || !unhex(kQ, q, 65) ||
        mbedtls_pk_setup(&pk, mbedtls_pk_info_from_type(MBEDTLS_PK_SM2)) != 0) {
      return;
    }
    mbedtls_ecp_keypair* kp = mbedtls_pk_ec(pk);
    ok = mbedtls_ecp_group_load(&kp->grp, MBEDTLS_ECP_DP_SM2P256R1) == 0 &&
         mbedtls_mpi_read_binary(&kp->d, d, 32) == 0 &&
         mbedtls_ecp_point_read_binary(&kp->grp, &kp->Q, q, 65) == 0 &&
         mbedtls_ecp_check_pubkey(&kp->grp, &kp->Q) == 0;
  }
  ~Key() { mbedtls_pk_free(&pk); }
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
};

UNITTEST(test_cryp_sm2_sign_verify) {
  Key key;
  UT_ASSERT(key.ok);
  unsigned char digest[32], sig[80];
  UT_ASSERT(unhex(kDigest, digest, 32));
  // OpenSSL's signature verifies.
  const size_t kat_len = (sizeof(kSig) - 1) / 2;
  UT_ASSERT(unhex(kSig, sig, kat_len));
  UT_ASSERT_EQ(mbedtls_pk_verify(&key.pk, MBEDTLS_MD_SM3, digest, 32, sig, kat_len), 0);
  // Ours verifies; another digest does not.
  TestRng rng{kplat::timer::now_ns() | 1};
  size_t len = 0;
  UT_ASSERT_EQ(mbedtls_pk_sign(&key.pk, MBEDTLS_MD_SM3, digest, 32, sig, &len, TestRng::cb, &rng),
               0);
  UT_ASSERT(len <= 72);
  UT_ASSERT_EQ(mbedtls_pk_verify(&key.pk, MBEDTLS_MD_SM3, digest, 32, sig, len), 0);
  digest[0] ^= 1;
  UT_ASSERT_EQ(mbedtls_pk_verify(&key.pk, MBEDTLS_MD_SM3, digest, 32, sig, len),
               MBEDTLS_ERR_SM2_VERIFY_FAILED);
  return TestResult::Ok;
}

UNITTEST(test_cryp_sm2_enc_dec) {
  Key key;
  UT_ASSERT(key.ok);
  mbedtls_sm2_context* ctx = mbedtls_pk_ec(key.pk);
  TestRng rng{kplat::timer::now_ns() | 1};
  // OpenSSL's DER ciphertext decrypts.
  unsigned char ct[160], out[64];
  const size_t ct_len = (sizeof(kCt) - 1) / 2;
  UT_ASSERT(unhex(kCt, ct, ct_len));
  size_t len = 0;
  UT_ASSERT_EQ(mbedtls_sm2_decrypt_asn1(ctx, MBEDTLS_MD_SM3, ct, ct_len, out, &len, sizeof(out),
                                        TestRng::cb, &rng),
               0);
  UT_ASSERT_EQ(len, sizeof(kMsg) - 1);
  UT_ASSERT_EQ(__builtin_memcmp(out, kMsg, len), 0);
  // Raw form: 16 bytes give 113 starting 04 and come back; a changed C2 gives nothing.
  const auto* msg = reinterpret_cast<const unsigned char*>(kMsg);
  UT_ASSERT_EQ(mbedtls_sm2_encrypt_raw(ctx, MBEDTLS_MD_SM3, msg, 16, ct, &len, TestRng::cb, &rng),
               0);
  UT_ASSERT_EQ(len, 113u);
  UT_ASSERT_EQ(ct[0], 0x04);
  UT_ASSERT_EQ(mbedtls_sm2_decrypt_raw(ctx, MBEDTLS_MD_SM3, ct, 113, out, &len, TestRng::cb, &rng),
               0);
  UT_ASSERT_EQ(len, 16u);
  UT_ASSERT_EQ(__builtin_memcmp(out, kMsg, 16), 0);
  ct[112] ^= 1;
  UT_ASSERT_EQ(mbedtls_sm2_decrypt_raw(ctx, MBEDTLS_MD_SM3, ct, 113, out, &len, TestRng::cb, &rng),
               MBEDTLS_ERR_SM2_HASH_MISMATCH);
  for (size_t i = 0; i < 16; i++) UT_ASSERT_EQ(out[i], 0);
  return TestResult::Ok;
}

// Signatures and verifications per second, each on a context built once and on a context
// rebuilt for every operation (as the TEE's back end does: no cached table for G).
uint64_t per_second(uint64_t ops, uint64_t ns) { return ns == 0 ? 0 : ops * 1000000000 / ns; }

UNITTEST(bench_sm2_sign_verify) {
  constexpr int kOps = 4;
  unsigned char digest[32] = {1, 2, 3}, sig[80];
  size_t len = 0;
  TestRng rng{kplat::timer::now_ns() | 1};
  for (bool rebuilt : {false, true}) {
    Key reused;
    UT_ASSERT(reused.ok);
    uint64_t sign_ns = 0, verify_ns = 0;
    for (int i = 0; i < kOps; i++) {
      digest[31] = static_cast<unsigned char>(i);
      {
        Key fresh;
        Key& key = rebuilt ? fresh : reused;
        UT_ASSERT(key.ok);
        const uint64_t t0 = kplat::timer::now_ns();
        UT_ASSERT_EQ(
            mbedtls_pk_sign(&key.pk, MBEDTLS_MD_SM3, digest, 32, sig, &len, TestRng::cb, &rng), 0);
        sign_ns += kplat::timer::now_ns() - t0;
      }
      {
        Key fresh;
        Key& key = rebuilt ? fresh : reused;
        UT_ASSERT(key.ok);
        const uint64_t t0 = kplat::timer::now_ns();
        UT_ASSERT_EQ(mbedtls_pk_verify(&key.pk, MBEDTLS_MD_SM3, digest, 32, sig, len), 0);
        verify_ns += kplat::timer::now_ns() - t0;
      }
    }
    (void)klogger::print_fmt(
        "crypto bench: SM2 ({} context): {} signatures/s, {} verifications/s ({} each)\n",
        rebuilt ? "per-operation" : "reused", per_second(kOps, sign_ns),
        per_second(kOps, verify_ns), kOps);
  }
  return TestResult::Ok;
}

}  // namespace
