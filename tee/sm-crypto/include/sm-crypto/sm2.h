/* SM2, the elliptic-curve public-key scheme of GB/T 32918: digital signatures (part 2) and
 * public-key encryption (part 4, ciphertext order C1 || C3 || C2) on the recommended curve
 * of part 5, which Mbed TLS loads as group 14 (MBEDTLS_ECP_DP_SM2P256R1). Registered into
 * the library's pk layer as type 8 "SM2" (mbedtls_sm2_info). Mbed TLS's C conventions: 0 for
 * success, negative statuses; statuses of the library's arithmetic, digest and random steps
 * are passed on unchanged.
 *
 * Signing and verification take a digest e the caller computed (no user-identity digest ZA
 * is computed here). Every point multiplication with a secret scalar gets the caller's
 * random callback for the library's blinding. */
#ifndef SM_CRYPTO_SM2_H
#define SM_CRYPTO_SM2_H

#include <stddef.h>
#include <stdint.h>

#include "mbedtls/bignum.h"
#include "mbedtls/ecp.h"
#include "mbedtls/md.h"
#include "mbedtls/pk.h"

#ifdef __cplusplus
extern "C" {
#endif

/** Bad input: digest or C3 length differs from the digest size, raw ciphertext not longer
 * than 97 bytes, empty plaintext in DER form, no place for the signature length. */
#define MBEDTLS_ERR_SM2_BAD_INPUT_DATA -0x4800
/** Memory exhausted. */
#define MBEDTLS_ERR_SM2_ALLOC_FAILED -0x4880
/** The derived key stream t is all zero. */
#define MBEDTLS_ERR_SM2_KDF_ZERO -0x4900
/** C3 does not match the decrypted message. */
#define MBEDTLS_ERR_SM2_HASH_MISMATCH -0x4980
/** No usable random scalar. */
#define MBEDTLS_ERR_SM2_RANDOM_FAILED -0x4A00
/** r or s outside 1 to n - 1. */
#define MBEDTLS_ERR_SM2_BAD_SIGNATURE -0x4A81
/** (r + s) mod n is 0. */
#define MBEDTLS_ERR_SM2_BAD_SIGNATURE_SUM -0x4A82
/** The signature does not verify. */
#define MBEDTLS_ERR_SM2_VERIFY_FAILED -0x4A83

/** Bytes per coordinate and per scalar (L). */
#define MBEDTLS_SM2_COORD_SIZE 32
/** Raw ciphertext length beyond the plaintext with SM3: 0x04, x1, y1, C3. */
#define MBEDTLS_SM2_RAW_OVERHEAD (1 + 2 * MBEDTLS_SM2_COORD_SIZE + 32)
/** Work area of the DER encoders: the longest DER signature or ciphertext. */
#define MBEDTLS_SM2_DER_MAX 139

/** An SM2 context is exactly an Mbed TLS EC key pair on group 14. */
typedef mbedtls_ecp_keypair mbedtls_sm2_context;

typedef int (*mbedtls_sm2_rng_t)(void*, unsigned char*, size_t);

/** Writes (r, s) as a signature; returns a status. */
typedef int (*mbedtls_sm2_sig_writer_t)(const mbedtls_sm2_context* ctx, const mbedtls_mpi* r,
                                        const mbedtls_mpi* s, unsigned char* sig, size_t* slen);

/** Encodes C1 = (x1, y1) and C3 || C2 (len bytes) into out, which holds osize bytes. */
typedef int (*mbedtls_sm2_encoder_t)(const mbedtls_md_info_t* md_info, const mbedtls_mpi* x1,
                                     const mbedtls_mpi* y1, const unsigned char* c3c2, size_t len,
                                     unsigned char* out, size_t* olen, size_t osize);

void mbedtls_sm2_init(mbedtls_sm2_context* ctx);
void mbedtls_sm2_free(mbedtls_sm2_context* ctx);

/** k uniform in 1 to n - 1; -0x4A00 after 30 rejected candidates. */
int sm2_get_rand(const mbedtls_sm2_context* ctx, mbedtls_mpi* k, mbedtls_sm2_rng_t f_rng,
                 void* p_rng);

/** Signs the digest (as many bytes as md's digest size) and hands (r, s) to the writer. */
int mbedtls_sm2_sign_wrap(mbedtls_sm2_context* ctx, mbedtls_md_type_t md,
                          const unsigned char* digest, unsigned char* sig, size_t* slen,
                          mbedtls_sm2_sig_writer_t writer, mbedtls_sm2_rng_t f_rng, void* p_rng);
/** Signs into a DER SEQUENCE { INTEGER r, INTEGER s } of at most 72 bytes. */
int mbedtls_sm2_sign_asn1(mbedtls_sm2_context* ctx, mbedtls_md_type_t md,
                          const unsigned char* digest, unsigned char* sig, size_t* slen,
                          mbedtls_sm2_rng_t f_rng, void* p_rng);
int sm2_signature_to_asn1(const mbedtls_sm2_context* ctx, const mbedtls_mpi* r,
                          const mbedtls_mpi* s, unsigned char* sig, size_t* slen);

int mbedtls_sm2_verify_internal(mbedtls_sm2_context* ctx, mbedtls_md_type_t md,
                                const mbedtls_mpi* r, const mbedtls_mpi* s,
                                const unsigned char* digest, size_t dlen);
int mbedtls_sm2_verify_asn1(mbedtls_sm2_context* ctx, mbedtls_md_type_t md,
                            const unsigned char* digest, size_t dlen, const unsigned char* sig,
                            size_t slen);

/** Encrypts to the public point Q and hands x1, y1 and C3 || C2 to the encoder, which
 * writes at most osize bytes. */
int mbedtls_sm2_encrypt_wrap(mbedtls_sm2_context* ctx, mbedtls_md_type_t md,
                             const unsigned char* input, size_t ilen, unsigned char* output,
                             size_t* olen, size_t osize, mbedtls_sm2_encoder_t encoder,
                             mbedtls_sm2_rng_t f_rng, void* p_rng);
/** Raw form 0x04 || x1 || y1 || C3 || C2: output holds at least 1 + 2L + h + ilen bytes. */
int mbedtls_sm2_encrypt_raw(mbedtls_sm2_context* ctx, mbedtls_md_type_t md,
                            const unsigned char* input, size_t ilen, unsigned char* output,
                            size_t* olen, mbedtls_sm2_rng_t f_rng, void* p_rng);
/** DER form SEQUENCE { INTEGER x1, INTEGER y1, OCTET STRING C3, OCTET STRING C2 }, at most
 * 139 bytes; an encoding longer than osize gives -0x4080. */
int mbedtls_sm2_encrypt_asn1(mbedtls_sm2_context* ctx, mbedtls_md_type_t md,
                             const unsigned char* input, size_t ilen, unsigned char* output,
                             size_t* olen, size_t osize, mbedtls_sm2_rng_t f_rng, void* p_rng);
int mbedtls_sm2_encrypt_data_to_raw(const mbedtls_md_info_t* md_info, const mbedtls_mpi* x1,
                                    const mbedtls_mpi* y1, const unsigned char* c3c2, size_t len,
                                    unsigned char* out, size_t* olen, size_t osize);
int sm2_encrypt_data_to_asn1(const mbedtls_md_info_t* md_info, const mbedtls_mpi* x1,
                             const mbedtls_mpi* y1, const unsigned char* c3c2, size_t len,
                             unsigned char* out, size_t* olen, size_t osize);

/** Decrypts C1, C3, C2 into output (c2len bytes). The output is written only once C3 has
 * matched; on any failure the output area is wiped and olen set to 0. */
int mbedtls_sm2_decrypt_internal(mbedtls_sm2_context* ctx, mbedtls_md_context_t* md_ctx,
                                 const mbedtls_ecp_point* c1, const unsigned char* c3, size_t c3len,
                                 const unsigned char* c2, size_t c2len, unsigned char* output,
                                 size_t* olen, mbedtls_sm2_rng_t f_rng, void* p_rng);
/** Raw form; output holds at least ilen - 97 bytes (with SM3). */
int mbedtls_sm2_decrypt_raw(mbedtls_sm2_context* ctx, mbedtls_md_type_t md,
                            const unsigned char* input, size_t ilen, unsigned char* output,
                            size_t* olen, mbedtls_sm2_rng_t f_rng, void* p_rng);
/** DER form; a C2 longer than osize gives -0x4080. */
int mbedtls_sm2_decrypt_asn1(mbedtls_sm2_context* ctx, mbedtls_md_type_t md,
                             const unsigned char* input, size_t ilen, unsigned char* output,
                             size_t* olen, size_t osize, mbedtls_sm2_rng_t f_rng, void* p_rng);

/** The key-derivation function of GB/T 32918.4 over md_ctx's digest: klen bytes of
 * Hash(Z || ct) for ct = 1, 2, ... (32-bit big-endian). */
int mbedtls_sm2_pbkdf2(mbedtls_md_context_t* md_ctx, const unsigned char* z, size_t zlen,
                       uint32_t klen, unsigned char* out);

/* Called by the pk layer through mbedtls_sm2_info (Mbed TLS 2.28 argument order). */
void* sm2_alloc_wrap(void);
void sm2_free_wrap(void* ctx);
int sm2_can_do(mbedtls_pk_type_t type);
int sm2_sign_wrap(void* ctx, mbedtls_md_type_t md_alg, const unsigned char* hash, size_t hash_len,
                  unsigned char* sig, size_t* sig_len, mbedtls_sm2_rng_t f_rng, void* p_rng);
int sm2_verify_wrap(void* ctx, mbedtls_md_type_t md_alg, const unsigned char* hash, size_t hash_len,
                    const unsigned char* sig, size_t sig_len);
int sm2_encrypt_wrap(void* ctx, const unsigned char* input, size_t ilen, unsigned char* output,
                     size_t* olen, size_t osize, mbedtls_sm2_rng_t f_rng, void* p_rng);
int sm2_decrypt_wrap(void* ctx, const unsigned char* input, size_t ilen, unsigned char* output,
                     size_t* olen, size_t osize, mbedtls_sm2_rng_t f_rng, void* p_rng);

#ifdef __cplusplus
}
#endif

#endif /* SM_CRYPTO_SM2_H */
