/* SM3, the 256-bit hash of GB/T 32905, in Mbed TLS's C conventions: registered into the
 * library's md layer as type 10 "SM3" (HMAC-SM3 and HKDF-SM3 come from that layer). The
 * functions return 0; none of them fails. */
#ifndef SM_CRYPTO_SM3_H
#define SM_CRYPTO_SM3_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define MBEDTLS_SM3_DIGEST_SIZE 32
#define MBEDTLS_SM3_BLOCK_SIZE 64

typedef struct mbedtls_sm3_context {
  uint32_t total[2];        /* bytes hashed so far, low word first */
  uint32_t hash_state[8];   /* chaining value V (A to H) */
  unsigned char buffer[64]; /* unprocessed tail of the message */
} mbedtls_sm3_context;

void mbedtls_sm3_init(mbedtls_sm3_context* ctx);
void mbedtls_sm3_free(mbedtls_sm3_context* ctx);
void mbedtls_sm3_clone(mbedtls_sm3_context* dst, const mbedtls_sm3_context* src);
int mbedtls_sm3_starts_ret(mbedtls_sm3_context* ctx);
int mbedtls_sm3_update_ret(mbedtls_sm3_context* ctx, const unsigned char* input, size_t ilen);
int mbedtls_sm3_finish_ret(mbedtls_sm3_context* ctx, unsigned char output[32]);
int mbedtls_sm3_ret(const unsigned char* input, size_t ilen, unsigned char output[32]);
int mbedtls_internal_sm3_process(mbedtls_sm3_context* ctx, const unsigned char data[64]);

#ifdef __cplusplus
}
#endif

#endif /* SM_CRYPTO_SM3_H */
