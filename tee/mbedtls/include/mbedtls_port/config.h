/* Mbed TLS configuration of talvex, the same for the kernel and the host tests: what the
 * TEE's cryptography uses and nothing more. No file system, network, clock, entropy source
 * or random generator (every operation that needs randomness gets an RNG callback from the
 * TEE), no X.509 or TLS, no AES-NI, PadLock or SSE2 code. */
#ifndef TALVEX_MBEDTLS_CONFIG_H
#define TALVEX_MBEDTLS_CONFIG_H

/* System support. The kernel's runtime has no 128-bit division; bignum's inline assembly
 * uses general registers only. */
#define MBEDTLS_HAVE_ASM
#define MBEDTLS_NO_UDBL_DIVISION

/* Memory from the kernel heap. Host tests keep the C library's calloc/free, replaceable at
 * run time (mbedtls_platform_set_calloc_free) so that they can make allocations fail. */
#define MBEDTLS_PLATFORM_C
#define MBEDTLS_PLATFORM_MEMORY
#if defined(TALVEX_KERNEL)
#define MBEDTLS_PLATFORM_CALLOC_MACRO calloc
#define MBEDTLS_PLATFORM_FREE_MACRO free
#define MBEDTLS_PLATFORM_NO_STD_FUNCTIONS
#define MBEDTLS_PLATFORM_SNPRINTF_MACRO snprintf
/* The kernel's C entry points the macros name (mm/kalloc, tee/mbedtls/src/kernel_libc.cc). */
#include <stddef.h>
#ifdef __cplusplus
extern "C" {
#endif
void* calloc(size_t count, size_t size);
void free(void* ptr);
int snprintf(char* buf, size_t size, const char* fmt, ...);
#ifdef __cplusplus
}
/* Kernel C++ code including the pk or RSA headers: their <stdlib.h> (threading.h) would be
 * libstdc++'s wrapper, which pulls in the hosted <cstdlib>. The declarations above are all
 * the library needs of it, so the wrapper is marked as already included. */
#define _GLIBCXX_STDLIB_H 1
#endif
#endif

/* Locks: the alternative threading layer over the kernel's sleeping mutex. */
#define MBEDTLS_THREADING_C
#define MBEDTLS_THREADING_ALT

/* Digests, MACs and key derivation. */
#define MBEDTLS_MD_C
#define MBEDTLS_MD5_C
#define MBEDTLS_SHA1_C
#define MBEDTLS_SHA256_C
#define MBEDTLS_SHA512_C
#define MBEDTLS_HKDF_C

/* Block ciphers and modes. */
#define MBEDTLS_CIPHER_C
#define MBEDTLS_CIPHER_MODE_CBC
#define MBEDTLS_CIPHER_MODE_CTR
#define MBEDTLS_CIPHER_MODE_XTS
#define MBEDTLS_AES_C
#define MBEDTLS_DES_C
#define MBEDTLS_GCM_C
#define MBEDTLS_CCM_C

/* The system's own algorithms, registered into the pk, md and cipher layers. */
#define MBEDTLS_SM2_C
#define MBEDTLS_SM3_C
#define MBEDTLS_SM4_C

/* Public-key cryptography. */
#define MBEDTLS_BIGNUM_C
#define MBEDTLS_GENPRIME
#define MBEDTLS_RSA_C
#define MBEDTLS_PKCS1_V15
#define MBEDTLS_PKCS1_V21
#define MBEDTLS_ECP_C
#define MBEDTLS_ECP_NO_INTERNAL_RNG /* point blinding draws from the caller's RNG */
#define MBEDTLS_ECP_DP_SECP192R1_ENABLED
#define MBEDTLS_ECP_DP_SECP224R1_ENABLED
#define MBEDTLS_ECP_DP_SECP256R1_ENABLED
#define MBEDTLS_ECP_DP_SECP384R1_ENABLED
#define MBEDTLS_ECP_DP_SECP521R1_ENABLED
#define MBEDTLS_ECP_DP_CURVE25519_ENABLED
#define MBEDTLS_ECP_DP_SM2P256R1_ENABLED /* group 14, registered by the patches */
#define MBEDTLS_ECDSA_C
#define MBEDTLS_ECDH_C
#define MBEDTLS_PK_C
#define MBEDTLS_ASN1_PARSE_C
#define MBEDTLS_ASN1_WRITE_C
#define MBEDTLS_OID_C

/* The library's own self-test functions: host tests only. */
#if defined(TALVEX_HOST)
#define MBEDTLS_SELF_TEST
#endif

#include "mbedtls/check_config.h"

#endif /* TALVEX_MBEDTLS_CONFIG_H */
