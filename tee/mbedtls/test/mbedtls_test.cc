// The library as configured and patched: its own self-tests pass (registering SM3 and SM4
// broke nothing), and the threading layer runs on the kernel mutex.
#include <gtest/gtest.h>

#include "mbedtls/aes.h"
#include "mbedtls/bignum.h"
#include "mbedtls/ccm.h"
#include "mbedtls/ecp.h"
#include "mbedtls/gcm.h"
#include "mbedtls/md5.h"
#include "mbedtls/rsa.h"
#include "mbedtls/sha1.h"
#include "mbedtls/sha256.h"
#include "mbedtls/sha512.h"
#include "mbedtls/threading.h"

namespace {

TEST(Mbedtls, OwnSelfTestsPass) {
  struct Case {
    const char* name;
    int (*fn)(int);
  };
  const Case cases[] = {
      {"md5", mbedtls_md5_self_test},       {"sha1", mbedtls_sha1_self_test},
      {"sha256", mbedtls_sha256_self_test}, {"sha512", mbedtls_sha512_self_test},
      {"aes", mbedtls_aes_self_test},       {"gcm", mbedtls_gcm_self_test},
      {"ccm", mbedtls_ccm_self_test},       {"bignum", mbedtls_mpi_self_test},
      {"ecp", mbedtls_ecp_self_test},       {"rsa", mbedtls_rsa_self_test},
  };
  for (const auto& c : cases) EXPECT_EQ(c.fn(0), 0) << c.name;
}

TEST(Mbedtls, MutexBindingLocksAndRejectsFreedMutex) {
  mbedtls_threading_mutex_t m;
  mbedtls_mutex_init(&m);
  EXPECT_EQ(mbedtls_mutex_lock(&m), 0);
  EXPECT_EQ(mbedtls_mutex_unlock(&m), 0);
  mbedtls_mutex_free(&m);
  EXPECT_EQ(mbedtls_mutex_lock(&m), MBEDTLS_ERR_THREADING_BAD_INPUT_DATA);
  mbedtls_mutex_free(&m);  // a second free is harmless
}

}  // namespace
