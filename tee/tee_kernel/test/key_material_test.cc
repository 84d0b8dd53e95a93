// Key material: BigNum conversions and their edge cases, TeeCryptObj::create for every kind
// of object type, want of memory at each allocation, and wiped frees of key bytes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "lib/alloc.h"
#include "mbedtls/platform.h"
#include "tee_kernel/bignum.h"
#include "tee_kernel/crypt_obj.h"
#include "tee_kernel/secret.h"

namespace {

using namespace tee_kernel;

// Mbed TLS allocations share lib's failure countdown, so one counter fails "the n-th
// allocation" whichever heap user makes it.
void* counting_calloc(size_t n, size_t size) {
  // At 0 the countdown stays at 0, so once one allocation fails the later ones fail too until a
  // test resets it. A negative value skips both tests and means no limit; a value of 2 lets two
  // allocations through and refuses the third.
  if (lib::testing::alloc_fail_after == 0) return nullptr;
  if (lib::testing::alloc_fail_after > 0) --lib::testing::alloc_fail_after;
  return calloc(n, size);
}

class KeyMaterial : public ::testing::Test {
 protected:
  // With the countdown at -1 the hook simply forwards to calloc, so leaving it installed after a
  // test does no harm.
  void SetUp() override { mbedtls_platform_set_calloc_free(counting_calloc, free); }
  void TearDown() override {
    // Done here and not only in the test bodies: an ASSERT may leave a test early, and one test
    // ends with the countdown still at 0.
    lib::testing::alloc_fail_after = -1;
    // The callback writes through g_freed to a vector local to its test, so it must not outlive
    // that test.
    tee_kernel::testing::on_wiped_free = nullptr;
  }
};

TEST_F(KeyMaterial, BigNumConversions) {
  const uint8_t in[] = {0x00, 0x01, 0x00, 0x01};
  BigNum a;
  // Input is big-endian and the leading zero byte carries no weight: 00 01 00 01 is 65537, which
  // takes 3 bytes and 17 bits.
  ASSERT_TRUE(crypto_bignum_bin2bn({in, 4}, a).is_ok());
  EXPECT_TRUE(a == BigNum::create(65537).unwrap());
  EXPECT_EQ(crypto_bignum_num_bytes(a), 3u);
  EXPECT_EQ(crypto_bignum_num_bits(a), 17u);
  uint8_t out[5] = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
  ASSERT_TRUE(crypto_bignum_bn2bin(a, {out, 5}).is_ok());
  // The number goes to the front of the buffer without padding; the two 0xEE bytes behind it show
  // that the rest is untouched.
  EXPECT_EQ(std::vector<uint8_t>(out, out + 5), (std::vector<uint8_t>{1, 0, 1, 0xEE, 0xEE}));

  // A destination shorter than the number: ShortBuffer, nothing written.
  uint8_t small[2] = {0x55, 0x55};
  auto r = crypto_bignum_bn2bin(a, {small, 2});
  ASSERT_TRUE(r.is_err());
  EXPECT_EQ(to_u32(r.unwrap_err()), 0xFFFF0010u);
  EXPECT_EQ(small[0], 0x55);
  EXPECT_EQ(small[1], 0x55);

  // Zero: no bytes, no bits; writing it leaves the buffer alone; empty input gives zero.
  BigNum z;
  ASSERT_TRUE(crypto_bignum_bin2bn({}, z).is_ok());
  EXPECT_EQ(crypto_bignum_num_bytes(z), 0u);
  EXPECT_EQ(crypto_bignum_num_bits(z), 0u);
  ASSERT_TRUE(crypto_bignum_bn2bin(z, {out, 5}).is_ok());
  // The 1 is left from writing 65537 above, so it shows that writing zero stored nothing.
  EXPECT_EQ(out[0], 1);
  ASSERT_TRUE(crypto_bignum_bn2bin(z, {}).is_ok());

  BigNum c;
  ASSERT_TRUE(crypto_bignum_copy(c, a).is_ok());
  EXPECT_EQ(crypto_bignum_compare(c, a), 0);
  EXPECT_EQ(crypto_bignum_compare(z, a), -1);
  EXPECT_EQ(crypto_bignum_compare(a, z), 1);
  // Taken before the clear, to tell a value set to zero from storage given up.
  const size_t reserved = c.capacity_limbs();
  crypto_bignum_clear(c);
  EXPECT_TRUE(c == z);
  EXPECT_EQ(c.capacity_limbs(), reserved) << "storage stays reserved";
  EXPECT_EQ(crypto_bignum_compare(a, BigNum::create(65537).unwrap()), 0) << "copy is independent";
  EXPECT_EQ(crypto_bignum_copy_from_mpi(c, *a.mpi()), 0);
  EXPECT_TRUE(c == a);
  crypto_bignum_free(std::move(c));
}

TEST_F(KeyMaterial, AllocateReservesAtMost4096Bits) {
  // A limb is 64 bits and sizes round up: 1 bit takes 1 limb, 2048 bits take 32. 8192 bits would
  // take 128, but the reservation stops at 4096 / 64 = 64.
  EXPECT_EQ(crypto_bignum_allocate(0).unwrap().capacity_limbs(), 0u);
  EXPECT_EQ(crypto_bignum_allocate(1).unwrap().capacity_limbs(), 1u);
  EXPECT_EQ(crypto_bignum_allocate(2048).unwrap().capacity_limbs(), 32u);
  EXPECT_EQ(crypto_bignum_allocate(8192).unwrap().capacity_limbs(), 64u);

  auto obj = TeeCryptObj::create(tee_type::RSA_KEYPAIR, 8192).unwrap();
  RsaKeypair& k = obj.rsa_keypair();
  for (BigNum* b : {&k.e, &k.d, &k.n}) EXPECT_EQ(b->capacity_limbs(), 64u);
  // Only e, d and n are reserved up front; the other five numbers start without storage and must
  // grow when first filled.
  for (BigNum* b : {&k.p, &k.q, &k.qp, &k.dp, &k.dq}) EXPECT_EQ(b->capacity_limbs(), 0u);
  // A larger value than reserved still fits.
  std::vector<uint8_t> bytes(1024, 0xA5);
  ASSERT_TRUE(crypto_bignum_bin2bn({bytes.data(), bytes.size()}, k.n).is_ok());
  // 1024 bytes of 0xA5 have the top bit set, so the count is exactly 1024 * 8 = 8192 bits, or 128
  // limbs: twice what was reserved.
  EXPECT_EQ(crypto_bignum_num_bits(k.n), 8192u);
}

TEST_F(KeyMaterial, CreateByObjectType) {
  struct Case {
    uint32_t type;
    TeeCryptObj::Kind kind;
    uint32_t curve;
  };
  using K = TeeCryptObj::Kind;
  // The last column is compared for the two ECC kinds only. 0 there means that the type alone does
  // not settle the curve, while the SM2 types bring theirs with them.
  const Case cases[] = {
      {tee_type::GENERIC_SECRET, K::ObjSecret, 0},
      {tee_type::HMAC_SM3, K::ObjSecret, 0},
      {tee_type::AES, K::ObjSecret, 0},
      {tee_type::DES3, K::ObjSecret, 0},
      {tee_type::SM4, K::ObjSecret, 0},
      {tee_type::RSA_PUBLIC_KEY, K::RsaPublicKey, 0},
      {tee_type::RSA_KEYPAIR, K::RsaKeypair, 0},
      {tee_type::ECDSA_PUBLIC_KEY, K::EccPublicKey, 0},
      {tee_type::SM2_PKE_PUBLIC_KEY, K::EccPublicKey, 0x400},
      {tee_type::ECDH_KEYPAIR, K::EccKeypair, 0},
      {tee_type::ECDSA_KEYPAIR, K::EccKeypair, 0},
      {tee_type::SM2_DSA_KEYPAIR, K::EccKeypair, 0x400},
      {tee_type::DATA, K::None, 0},
  };
  for (const auto& c : cases) {
    auto r = TeeCryptObj::create(c.type, 256);
    ASSERT_TRUE(r.is_ok()) << std::hex << c.type;
    TeeCryptObj obj = std::move(r).unwrap();
    EXPECT_EQ(obj.kind(), c.kind) << std::hex << c.type;
    if (c.kind == K::EccKeypair) EXPECT_EQ(obj.ecc_keypair().curve, c.curve);
    if (c.kind == K::EccPublicKey) EXPECT_EQ(obj.ecc_public_key().curve, c.curve);
    if (c.kind == K::ObjSecret) {
      EXPECT_EQ(obj.obj_secret().head().key_size, 0u);
      EXPECT_EQ(obj.obj_secret().head().alloc_size, 256u) << "bits taken as bytes, unchanged";
    }
  }
  // DATA holds no key, so even a size of 2^30 creates the empty kind without an error.
  EXPECT_EQ(TeeCryptObj::create(tee_type::DATA, 1u << 30).unwrap().kind(), K::None);
  EXPECT_EQ(to_u32(TeeCryptObj::create(0xA0000012, 128).unwrap_err()), 0xFFFF000Au);
  EXPECT_EQ(to_u32(TeeCryptObj::create(0xA1000043, 256).unwrap_err()), 0xFFFF000Au);
  // Asked directly, EccKeypair::create answers an unsuitable type with another code than
  // TeeCryptObj::create does for the same value two lines up. A public key type is unsuitable for
  // it as well.
  EXPECT_EQ(to_u32(EccKeypair::create(0xA1000043, 256).unwrap_err()), 0xFFFF0009u);
  EXPECT_EQ(to_u32(EccKeypair::create(tee_type::ECDSA_PUBLIC_KEY, 256).unwrap_err()), 0xFFFF0009u);
}

TEST_F(KeyMaterial, WantOfMemoryAtEachStepFailsCleanly) {
  // LeakSanitizer reports anything a failed step leaves behind.
  for (uint32_t type : {tee_type::RSA_KEYPAIR, tee_type::RSA_PUBLIC_KEY, tee_type::ECDSA_KEYPAIR,
                        tee_type::SM2_PKE_PUBLIC_KEY, tee_type::AES}) {
    int successes = 0;
    // n is the number of allocations allowed to succeed, so each round fails one step later than
    // the round before. The loop ends at the first success; a create that needs more than 19
    // allocations would leave successes at 0.
    for (long n = 0; n < 20; n++) {
      lib::testing::alloc_fail_after = n;
      auto r = TeeCryptObj::create(type, 2048);
      // Lifted before the result is looked at, so that neither the checks nor the release of r run
      // under the limit.
      lib::testing::alloc_fail_after = -1;
      if (r.is_ok()) {
        successes++;
        break;
      }
      EXPECT_EQ(to_u32(r.unwrap_err()), 0xFFFF000Cu) << std::hex << type << " step " << n;
    }
    EXPECT_EQ(successes, 1) << std::hex << type;
  }
  // A size no heap can serve is an error, not a stop.
  EXPECT_EQ(to_u32(TeeCryptObj::create(tee_type::AES, SIZE_MAX / 2).unwrap_err()), 0xFFFF000Cu);
  // Left at 0 for the remaining calls, each of which must fail at its first allocation; TearDown
  // lifts it.
  lib::testing::alloc_fail_after = 0;
  EXPECT_EQ(to_u32(SecretBuf::try_zeroed(16).unwrap_err()), 0xFFFF000Cu);
  BigNum b;
  const uint8_t in[] = {1, 2, 3};
  // Of these calls, bin2bn alone reports the lack of memory as 0xFFFF0006.
  EXPECT_EQ(to_u32(crypto_bignum_bin2bn({in, 3}, b).unwrap_err()), 0xFFFF0006u);
  EXPECT_EQ(to_u32(crypto_bignum_allocate(64).unwrap_err()), 0xFFFF000Cu);
}

// The callback below captures nothing, so it reaches the test's local vector through this pointer.
std::vector<std::vector<uint8_t>>* g_freed;

TEST_F(KeyMaterial, SecretBlocksAreWipedBeforeFree) {
  std::vector<std::vector<uint8_t>> freed;
  g_freed = &freed;
  tee_kernel::testing::on_wiped_free = [](const void* p, size_t len) {
    auto* b = static_cast<const uint8_t*>(p);
    // The bytes are copied at once, since the block does not outlast the callback for long.
    g_freed->emplace_back(b, b + len);
  };
  {
    auto obj = TeeCryptObj::create(tee_type::AES, 32).unwrap();
    auto& s = obj.obj_secret();
    // Filled with a non-zero byte, so that zeros seen at the free can only come from the wipe.
    for (auto& byte : s.key_area()) byte = 0x5A;
    s.head().key_size = 32;
    // key() follows key_size, which create leaves at 0, and not the size of the key area.
    EXPECT_EQ(s.key().size(), 32u);
    EXPECT_EQ(s.layout().size, 8u + 32u);
  }
  {
    auto buf = SecretBuf::try_zeroed(48).unwrap();
    for (auto& byte : buf.as_mut_slice()) byte = 0xC3;
    SecretBuf moved = std::move(buf);  // only the new owner frees
  }
  // Two blocks, in the order their scopes ended; a third entry would mean that the moved-from
  // buffer was freed too.
  ASSERT_EQ(freed.size(), 2u);
  // 40 is the 8-byte head plus the 32-byte key area: key_size and alloc_size are wiped along with
  // the key.
  EXPECT_EQ(freed[0], std::vector<uint8_t>(40, 0));
  EXPECT_EQ(freed[1], std::vector<uint8_t>(48, 0));
}

}  // namespace
