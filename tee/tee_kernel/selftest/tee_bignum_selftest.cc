// Big numbers over the kernel's Mbed TLS: conversions, copies, comparison and clearing.
#include "tee_kernel/bignum.h"
#include "unittest/unittest.h"

#define UNITTEST_MODULE "tee_kernel::tests"

using unittest::TestResult;
using namespace tee_kernel;

namespace {

UNITTEST(test_tee_bignum) {
  // Big-endian 65537 with a spare zero byte in front. The zero must not count: 3 bytes, 17 bits.
  const uint8_t in[] = {0x00, 0x01, 0x00, 0x01};
  BigNum a;
  UT_ASSERT(crypto_bignum_bin2bn({in, sizeof(in)}, a).is_ok());
  auto e = BigNum::create(65537);
  UT_ASSERT(e.is_ok());
  UT_ASSERT(a == e.unwrap());
  UT_ASSERT_EQ(crypto_bignum_num_bytes(a), 3u);
  UT_ASSERT_EQ(crypto_bignum_num_bits(a), 17u);
  uint8_t out[4] = {0xEE, 0xEE, 0xEE, 0xEE};
  // The number is written from the front without padding, so the fourth byte keeps its marker.
  UT_ASSERT(crypto_bignum_bn2bin(a, {out, sizeof(out)}).is_ok());
  UT_ASSERT(out[0] == 0x01 && out[1] == 0x00 && out[2] == 0x01 && out[3] == 0xEE);

  BigNum b;
  UT_ASSERT(crypto_bignum_copy(b, a).is_ok());
  UT_ASSERT_EQ(crypto_bignum_compare(a, b), 0);
  crypto_bignum_clear(a);
  UT_ASSERT_EQ(crypto_bignum_num_bits(a), 0u);
  // Clearing leaves 0, which is below 65537; the copy is independent and keeps its value.
  UT_ASSERT_EQ(crypto_bignum_compare(a, b), -1);

  auto big = crypto_bignum_allocate(8192);
  UT_ASSERT(big.is_ok());
  // The request for 8192 bits is capped at 4096, that is 64 limbs.
  UT_ASSERT_EQ(big.unwrap().capacity_limbs(), 4096u / 64);
  crypto_bignum_free(std::move(b));
  return TestResult::Ok;
}

}  // namespace
