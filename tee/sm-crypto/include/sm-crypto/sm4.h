/* SM4, the 128-bit block cipher of GB/T 32907, with its ECB, CBC and CTR modes, in Mbed
 * TLS's C conventions, and the functions through which the library's cipher layer reaches
 * it (cipher id 10, types 80 to 84; GCM and CCM are the library's own modes over the SM4
 * block function). */
#ifndef SM_CRYPTO_SM4_H
#define SM_CRYPTO_SM4_H

#include <stddef.h>
#include <stdint.h>

#include "mbedtls/cipher.h"

#ifdef __cplusplus
extern "C" {
#endif

#define MBEDTLS_SM4_ENCRYPT 1
#define MBEDTLS_SM4_DECRYPT 0
#define MBEDTLS_SM4_BLOCK_SIZE 16
/** Key length other than 128 bits. */
#define MBEDTLS_ERR_SM4_INVALID_KEY_LENGTH -0x006D
/** CBC length not a multiple of the block size. */
#define MBEDTLS_ERR_SM4_INVALID_INPUT_LENGTH -0x005F

typedef struct mbedtls_sm4_context {
  uint32_t rk[32]; /* round keys; reversed in a decryption context */
} mbedtls_sm4_context;

void mbedtls_sm4_init(mbedtls_sm4_context* ctx);
void mbedtls_sm4_free(mbedtls_sm4_context* ctx);
int mbedtls_sm4_setkey_enc(mbedtls_sm4_context* ctx, const unsigned char* key,
                           unsigned int keybits);
int mbedtls_sm4_setkey_dec(mbedtls_sm4_context* ctx, const unsigned char* key,
                           unsigned int keybits);
int mbedtls_sm4_crypt_ecb(mbedtls_sm4_context* ctx, int mode, const unsigned char input[16],
                          unsigned char output[16]);
int mbedtls_sm4_crypt_cbc(mbedtls_sm4_context* ctx, int mode, size_t length, unsigned char iv[16],
                          const unsigned char* input, unsigned char* output);
int mbedtls_sm4_crypt_ctr(mbedtls_sm4_context* ctx, size_t length, size_t* nc_off,
                          unsigned char nonce_counter[16], unsigned char stream_block[16],
                          const unsigned char* input, unsigned char* output);

/* Called by the library's cipher layer through its SM4 records. */
int sm4_crypt_ecb_wrap(void* ctx, mbedtls_operation_t operation, const unsigned char* input,
                       unsigned char* output);
int sm4_crypt_cbc_wrap(void* ctx, mbedtls_operation_t operation, size_t length, unsigned char* iv,
                       const unsigned char* input, unsigned char* output);
int sm4_crypt_ctr_wrap(void* ctx, size_t length, size_t* nc_off, unsigned char* nonce_counter,
                       unsigned char* stream_block, const unsigned char* input,
                       unsigned char* output);
int sm4_setkey_enc_wrap(void* ctx, const unsigned char* key, unsigned int key_bitlen);
int sm4_setkey_dec_wrap(void* ctx, const unsigned char* key, unsigned int key_bitlen);
void* sm4_ctx_alloc(void);
void sm4_ctx_free(void* ctx);
int gcm_sm4_setkey_wrap(void* ctx, const unsigned char* key, unsigned int key_bitlen);
int ccm_sm4_setkey_wrap(void* ctx, const unsigned char* key, unsigned int key_bitlen);

#ifdef __cplusplus
}
#endif

#endif /* SM_CRYPTO_SM4_H */
