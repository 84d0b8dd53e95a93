// Self-tests of key generation and the asymmetric calls as a trusted application makes them
// (custom mode: the user thread of a fresh test process), and the RSA figures under the
// emulator for the benchmark report.
#include "kapi/unittest_support.h"
#include "klogger/klogger.h"
#include "kplat/kplat.h"
#include "tee_kernel/acipher.h"
#include "tee_kernel/cryp_attrs.h"
#include "tee_kernel/syscall/handlers.h"
#include "tee_raw_sys/utee_types.h"
#include "unittest/unittest.h"
#include "user_mem.h"

namespace {

using kapi::unittest_support::TestUserBuffer;
using H = tee_kernel::syscall::TeeHandlers;
using tee_kernel::TeeError;

// Turns a result into a plain number so that one UT_ASSERT_EQ can name the exact error expected.
// Success gives 0, a failure gives its error code.
template <class R>
uint32_t code(const R& r) {
  return r.is_ok() ? 0u : uint32_t(r.unwrap_err());
}

using tee_kernel::selftest::Mem;

// The call hands the handle back through user memory, in the word at h. 0 stands for a failed
// allocation here. `bits` is the largest key the object may hold, not the size of a key generated
// later.
uint32_t new_obj(Mem& m, uint32_t type, uint64_t bits) {
  const uint64_t h = m.word(0);
  if (H::syscall_cryp_obj_alloc(type, bits, h).is_err()) return 0;
  return uint32_t(Mem::get(h));
}
// The outcome goes out through `status` because the returned handle cannot show it: the first
// state of a process may well have handle 0. Callers must look at `status` before they use the
// handle.
uint32_t new_state(Mem& m, uint32_t algo, uint32_t mode, uint64_t k1, uint32_t* status) {
  const uint64_t s = m.word(0);
  *status = code(H::syscall_cryp_state_alloc(algo, mode, k1, 0, s));
  return uint32_t(Mem::get(s));
}
// The generated key's attribute length (0 when it cannot be read).
uint64_t attr_len(Mem& m, uint32_t obj, uint32_t id) {
  // The size word works both ways: it goes in as the room at `out`, 512 bytes, and comes back as
  // the attribute's length.
  const uint64_t out = m.take(512), sz = m.word(512);
  return H::syscall_cryp_obj_get_attr(obj, id, out, sz).is_ok() ? Mem::get(sz) : 0;
}
uint32_t obj_size(Mem& m, uint32_t obj) {
  // obj_size follows the key the object holds, while the maximum given at allocation is a separate
  // field. A failed call reads as 0.
  const uint64_t info = m.take(sizeof(tee_raw_sys::utee_object_info));
  if (H::syscall_cryp_obj_get_info(obj, info).is_err()) return 0;
  return reinterpret_cast<const tee_raw_sys::utee_object_info*>(info)->obj_size;
}

// Signs a digest with `kp` under `algo` and verifies it with a copy of the key of type
// `verify_type`; a changed digest must then fail.
bool sign_verify(Mem& m, uint32_t algo, uint32_t kp, uint32_t verify_type, uint64_t bits) {
  uint32_t st;
  // Mode 2 gives the state that signs, mode 3 further down the one that verifies.
  const uint32_t signer = new_state(m, algo, 2, kp, &st);
  if (st) return false;
  // A state keeps its key object busy, so the verifier cannot share `kp` with the signer, which is
  // still open. It gets an object of its own, filled by the copy. With a public `verify_type` this
  // also shows that the public part alone is enough to verify.
  const uint32_t vk = new_obj(m, verify_type, bits);
  if (vk == 0 || H::syscall_cryp_obj_copy(vk, kp).is_err()) return false;
  const uint32_t verifier = new_state(m, algo, 3, vk, &st);
  if (st) return false;
  // `sz` enters the signing call as 512, the room at `sig`, and leaves it as the signature's true
  // length, which both verifications then pass on.
  const uint64_t dg = m.take(32), sig = m.take(512), sz = m.word(512);
  if (H::syscall_cryp_random_number_generate(dg, 32).is_err()) return false;
  if (H::syscall_asymm_operate(signer, 0, 0, dg, 32, sig, sz).is_err()) return false;
  if (H::syscall_asymm_verify(verifier, 0, 0, dg, 32, sig, Mem::get(sz)).is_err()) return false;
  // One flipped bit leaves every length and address valid, so the refusal has to come from the
  // signature check itself. That is why the exact error is compared and not just a failure.
  Mem::bytes(dg)[0] ^= 1;
  return code(H::syscall_asymm_verify(verifier, 0, 0, dg, 32, sig, Mem::get(sz))) ==
         uint32_t(TeeError::SignatureInvalid);
}

#define UNITTEST_MODULE "tee_kernel::tee::tee_svc_cryp::tests_tee_svc_cryp"

UNITTEST_CUSTOM(test_syscall_cryp_generate_secret_key) {
  auto b = TestUserBuffer::new_(4096);
  UT_ASSERT(b.is_ok());
  Mem m{std::move(*b)};
  // The user addresses passed to the calls are taken from this one buffer, which Mem owns from
  // here on.
  const uint32_t aes = new_obj(m, 0xA0000010, 256);
  // The object has room for 256 bits but the key is generated with 128. The size and the length
  // below must follow the key: 128 / 8 = 16 bytes.
  UT_ASSERT(H::syscall_obj_generate_key(aes, 128, 0, 0).is_ok());
  UT_ASSERT_EQ(obj_size(m, aes), 128u);
  UT_ASSERT_EQ(attr_len(m, aes, 0xC0000000), 16u);
  // An object that already holds a key refuses a second generation.
  UT_ASSERT_EQ(code(H::syscall_obj_generate_key(aes, 128, 0, 0)), uint32_t(TeeError::BadState));
  // DES counts 56 key bits but stores 8 bytes, since each byte carries a parity bit: 56 + 8 = 64
  // bits. So the object's size and the attribute's length differ on purpose.
  const uint32_t des = new_obj(m, 0xA0000011, 56);
  UT_ASSERT(H::syscall_obj_generate_key(des, 56, 0, 0).is_ok());
  UT_ASSERT_EQ(obj_size(m, des), 56u);
  UT_ASSERT_EQ(attr_len(m, des, 0xC0000000), 8u);
  // The size is checked against the key type and not only against the object's maximum: 120 is
  // below 168 but is no triple-DES key size.
  const uint32_t des3 = new_obj(m, 0xA0000013, 168);
  UT_ASSERT_EQ(code(H::syscall_obj_generate_key(des3, 120, 0, 0)),
               uint32_t(TeeError::NotSupported));
  // A public key cannot be generated by itself, so the type is refused even though 1024 is a size
  // it was allocated with.
  const uint32_t pub = new_obj(m, 0xA0000030, 1024);
  UT_ASSERT_EQ(code(H::syscall_obj_generate_key(pub, 1024, 0, 0)), uint32_t(TeeError::BadFormat));
  return unittest::TestResult::Ok;
}

UNITTEST_CUSTOM(test_syscall_cryp_generate_key_sm4) {
  auto b = TestUserBuffer::new_(4096);
  UT_ASSERT(b.is_ok());
  Mem m{std::move(*b)};
  const uint32_t o = new_obj(m, 0xA0000014, 128);
  // Generating a symmetric key takes no parameters, so a surplus one is an error. The refusal must
  // leave the object empty, or the plain generation that follows would fail.
  UT_ASSERT_EQ(code(H::syscall_obj_generate_key(o, 128, m.value_attr(0xF0000441, 3), 1)),
               uint32_t(TeeError::ItemNotFound));
  UT_ASSERT(H::syscall_obj_generate_key(o, 128, 0, 0).is_ok());
  UT_ASSERT_EQ(attr_len(m, o, 0xC0000000), 16u);
  return unittest::TestResult::Ok;
}

UNITTEST_CUSTOM(test_syscall_cryp_generate_key_hmac_sm3) {
  auto b = TestUserBuffer::new_(4096);
  UT_ASSERT(b.is_ok());
  Mem m{std::move(*b)};
  const uint32_t o = new_obj(m, 0xA0000007, 256);
  UT_ASSERT(H::syscall_obj_generate_key(o, 256, 0, 0).is_ok());
  UT_ASSERT_EQ(attr_len(m, o, 0xC0000000), 32u);
  return unittest::TestResult::Ok;
}

UNITTEST_CUSTOM(test_syscall_cryp_generate_key_rsa) {
  auto b = TestUserBuffer::new_(4096 * 2);
  UT_ASSERT(b.is_ok());
  Mem m{std::move(*b)};
  const uint32_t o = new_obj(m, 0xA1000030, 512);
  UT_ASSERT(H::syscall_obj_generate_key(o, 512, 0, 0).is_ok());
  UT_ASSERT_EQ(obj_size(m, o), 512u);
  // 512 modulus bits make 64 bytes. No exponent was supplied, so the default is used; 65537 is 01
  // 00 01, hence the length of 3 on the next line.
  UT_ASSERT_EQ(attr_len(m, o, 0xD0000130), 64u);
  UT_ASSERT_EQ(attr_len(m, o, 0xD0000230), 3u);
  UT_ASSERT(sign_verify(m, 0x70414930, o, 0xA1000030, 512));
  return unittest::TestResult::Ok;
}

UNITTEST_CUSTOM(test_syscall_cryp_generate_key_ecc_keypair) {
  auto b = TestUserBuffer::new_(4096 * 2);
  UT_ASSERT(b.is_ok());
  Mem m{std::move(*b)};
  const uint32_t ec = new_obj(m, 0xA1000041, 256);
  // An elliptic-curve key needs its curve as a parameter, as the size alone does not choose one.
  // The same object is used again below, so this failure must not change it.
  UT_ASSERT_EQ(code(H::syscall_obj_generate_key(ec, 256, 0, 0)), uint32_t(TeeError::ItemNotFound));
  UT_ASSERT(H::syscall_obj_generate_key(ec, 256, m.value_attr(0xF0000441, 3), 1).is_ok());
  // The private value is a random number that can begin with zero bytes, so 32 is an upper bound
  // and not a fixed length.
  UT_ASSERT(attr_len(m, ec, 0xC0000341) <= 32);
  UT_ASSERT(sign_verify(m, 0x70003042, ec, 0xA0000041, 256));
  // The SM2 type implies its curve, so it is generated without the parameter that the previous key
  // needed.
  const uint32_t sm2 = new_obj(m, 0xA1000045, 256);
  UT_ASSERT(H::syscall_obj_generate_key(sm2, 256, 0, 0).is_ok());
  UT_ASSERT(sign_verify(m, 0x70006045, sm2, 0xA0000045, 256));
  return unittest::TestResult::Ok;
}

#undef UNITTEST_MODULE
// The macro must be undefined before it gets a new value; the tests that follow come under this
// module name.
#define UNITTEST_MODULE "tee_kernel::tee::crypto::acipher"

UNITTEST(test_crypto_ecc_keypair_ops_generate) {
  using tee_kernel::crypto::EccKeyPurpose;
  tee_kernel::EccKeypair k;
  // The curve has to be in the key before generation, which reads it from there.
  k.curve = tee_kernel::TEE_ECC_CURVE_SM2;
  UT_ASSERT(
      tee_kernel::crypto::crypto_ecc_keypair_ops_generate(k, EccKeyPurpose::Sm2Pke, 256).is_ok());
  UT_ASSERT(tee_kernel::crypto_bignum_num_bits(k.d) > 0);
  // The key still names the SM2 curve, which has no 384-bit form, so size and curve contradict
  // each other. With curve 0 below the size is fine but there is no curve to use, which is a
  // different error.
  UT_ASSERT_EQ(
      code(tee_kernel::crypto::crypto_ecc_keypair_ops_generate(k, EccKeyPurpose::Com, 384)),
      uint32_t(TeeError::BadParameters));
  k.curve = 0;
  UT_ASSERT_EQ(
      code(tee_kernel::crypto::crypto_ecc_keypair_ops_generate(k, EccKeyPurpose::Com, 256)),
      uint32_t(TeeError::NotSupported));
  // The operations object answers NotImplemented for these two calls; generation works through the
  // free function used above.
  const tee_kernel::crypto::EccKeypairOps ops{EccKeyPurpose::Sm2Dsa};
  UT_ASSERT_EQ(code(ops.generate(256)), uint32_t(TeeError::NotImplemented));
  UT_ASSERT_EQ(code(ops.decrypt({}, {})), uint32_t(TeeError::NotImplemented));
  return unittest::TestResult::Ok;
}

UNITTEST(test_rsa_keypair) {
  auto k = tee_kernel::RsaKeypair::create(0xA1000030, 512);
  UT_ASSERT(k.is_ok());
  // An exponent of five bytes reaches the library as 0 and is refused; e stays.
  static constexpr uint8_t BIG[5] = {1, 0, 0, 0, 1};
  UT_ASSERT(tee_kernel::crypto_bignum_bin2bn({BIG, 5}, k->e).is_ok());
  UT_ASSERT_EQ(code(tee_kernel::crypto::crypto_acipher_gen_rsa_key(*k, 512)),
               uint32_t(TeeError::BadParameters));
  // A refused generation leaves the exponent as it was and the modulus empty, so the same object
  // can be given a good exponent and used again.
  UT_ASSERT_EQ(tee_kernel::crypto_bignum_num_bytes(k->e), 5u);
  UT_ASSERT_EQ(tee_kernel::crypto_bignum_num_bits(k->n), 0u);
  static constexpr uint8_t F4[3] = {1, 0, 1};
  UT_ASSERT(tee_kernel::crypto_bignum_bin2bn({F4, 3}, k->e).is_ok());
  UT_ASSERT(tee_kernel::crypto::crypto_acipher_gen_rsa_key(*k, 512).is_ok());
  UT_ASSERT_EQ(tee_kernel::crypto_bignum_num_bits(k->n), 512u);
  // The two primes share the modulus length equally: 512 / 2 = 256 bits.
  UT_ASSERT_EQ(tee_kernel::crypto_bignum_num_bits(k->p), 256u);
  return unittest::TestResult::Ok;
}

// Multiplies before dividing to keep precision, then rounds down: 5 operations in 2000000000 ns
// give 2. The product fits in 64 bits up to about 18 billion operations. A clock that did not
// advance gives 0 instead of a division by zero.
uint64_t per_second(uint64_t ops, uint64_t ns) { return ns == 0 ? 0 : ops * 1000000000 / ns; }

// RSA-2048 under the emulator: one generation through the call, then signatures (each
// rebuilds the private key from p, q and e, as every operation does).
UNITTEST_CUSTOM(bench_rsa2048) {
  auto b = TestUserBuffer::new_(4096);
  UT_ASSERT(b.is_ok());
  Mem m{std::move(*b)};
  const uint32_t o = new_obj(m, 0xA1000030, 2048);
  // This is a single sample. The search for primes is random, so the figure differs from run to
  // run.
  const uint64_t t0 = kplat::timer::now_ns();
  UT_ASSERT(H::syscall_obj_generate_key(o, 2048, 0, 0).is_ok());
  const uint64_t gen_ns = kplat::timer::now_ns() - t0;
  uint32_t st;
  const uint32_t s = new_state(m, 0x70414930, 2, o, &st);
  UT_ASSERT_EQ(st, 0u);
  const uint64_t dg = m.take(32), sig = m.take(256), sz = m.word(256);
  constexpr int kOps = 5;
  const uint64_t t1 = kplat::timer::now_ns();
  // The signing call writes the signature's length into the size word, so every round sets it back
  // to the full room first: 2048 / 8 = 256 bytes.
  for (int i = 0; i < kOps; i++) {
    *reinterpret_cast<uint64_t*>(sz) = 256;
    UT_ASSERT(H::syscall_asymm_operate(s, 0, 0, dg, 32, sig, sz).is_ok());
  }
  const uint64_t sign_ns = kplat::timer::now_ns() - t1;
  (void)klogger::print_fmt(
      "crypto bench: RSA-2048 generation {} ms; {} private operations/s ({} each)\n",
      gen_ns / 1000000, per_second(kOps, sign_ns), kOps);
  return unittest::TestResult::Ok;
}

}  // namespace
