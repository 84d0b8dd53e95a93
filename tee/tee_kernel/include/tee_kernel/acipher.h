// The asymmetric back end: RSA (PKCS#1 v1.5, OAEP, PSS, raw), ECDSA and SM2 signatures and
// SM2 public-key encryption over Mbed TLS's public-key layer; and key generation (secret
// values, RSA, ECDSA and SM2 key pairs). Every operation rebuilds the library context from
// the state's first key object (state mutex, then the object's), keeps it in the state as
// AsyCtx and runs the library with a random source of its own. Library failures, failed
// verifications included, are BadParameters.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lib/slice.h"
#include "mbedtls/pk.h"
#include "tee_kernel/obj_records.h"
#include "tee_kernel/tee_error.h"
#include "tee_kernel/tee_obj.h"

namespace tee_kernel::crypto {

using ABytes = lib::Slice<const uint8_t>;
using AOut = lib::Slice<uint8_t>;

inline constexpr uint32_t TEE_MODE_ENCRYPT = 0, TEE_MODE_DECRYPT = 1, TEE_MODE_SIGN = 2,
                          TEE_MODE_VERIFY = 3;

// RSA padding, one byte: 11 PKCS#1 v1.5, 13 none (raw RSA), any other value PKCS#1 v2.1
// with that Mbed TLS digest number as the hash of MGF1, OAEP and PSS.
inline constexpr uint8_t RSA_PAD_PKCS1_V15 = 11, RSA_PAD_NONE = 13;

// The Mbed TLS group of a TEE curve; NotSupported for unknown curves, BadParameters for 0.
TeeResult<mbedtls_ecp_group_id> ecc_group_of(uint32_t curve);

TeeResult<void> crypto_rsa_init(const TeeCrypStateRef& cs, uint8_t padding, uint32_t mode);
TeeResult<void> crypto_ecc_init(const TeeCrypStateRef& cs, mbedtls_pk_type_t pk_type);

TeeResult<size_t> crypto_acipher_rsaes_encrypt(const TeeCrypStateRef& cs, ABytes in, AOut out,
                                               ABytes label);
TeeResult<size_t> crypto_acipher_rsaes_decrypt(const TeeCrypStateRef& cs, ABytes in, AOut out,
                                               ABytes label);
TeeResult<size_t> crypto_acipher_rsanopad_encrypt(const TeeCrypStateRef& cs, ABytes in, AOut out);
TeeResult<size_t> crypto_acipher_rsanopad_decrypt(const TeeCrypStateRef& cs, ABytes in, AOut out);
TeeResult<size_t> crypto_acipher_rsassa_sign(const TeeCrypStateRef& cs, ABytes hash, AOut sig);
TeeResult<void> crypto_acipher_rsassa_verify(const TeeCrypStateRef& cs, ABytes hash, ABytes sig);
// ECDSA and SM2 signatures (DER); the signature buffer must hold 141 bytes whatever the curve.
TeeResult<size_t> crypto_acipher_ecc_sign(const TeeCrypStateRef& cs, ABytes hash, AOut sig);
TeeResult<void> crypto_acipher_ecc_verify(const TeeCrypStateRef& cs, ABytes hash, ABytes sig);
// Raw SM2 ciphertexts 0x04 || x1 || y1 || C3 || C2 (input + 97 bytes).
TeeResult<size_t> crypto_acipher_sm2_pke_encrypt(const TeeCrypStateRef& cs, ABytes in, AOut out);
TeeResult<size_t> crypto_acipher_sm2_pke_decrypt(const TeeCrypStateRef& cs, ABytes in, AOut out);

inline constexpr size_t ECC_SIG_ROOM = 141;

// Key generation into an object's key material (the caller holds the object's lock).
// `e` already set (65537 unless given); n exactly key_size bits.
TeeResult<void> crypto_acipher_gen_rsa_key(RsaKeypair& key, size_t key_size);
// The purpose an ECC key pair is generated for; all four generate alike.
enum class EccKeyPurpose : uint8_t { Com, Sm2Dsa, Sm2Kep, Sm2Pke };
// `curve` already set; key_size must be the curve's size.
TeeResult<void> crypto_ecc_keypair_ops_generate(EccKeypair& key, EccKeyPurpose purpose,
                                                size_t key_size);
TeeResult<void> crypto_acipher_gen_ecc_key(EccKeypair& key, size_t key_size, uint32_t obj_type);

// The ECC key-pair operations that no caller uses: each answers NotImplemented.
struct EccKeypairOps {
  EccKeyPurpose purpose;
  TeeResult<void> generate(size_t) const { return lib::Err(TeeError::NotImplemented); }
  TeeResult<size_t> sign(uint32_t, ABytes, AOut) const {
    return lib::Err(TeeError::NotImplemented);
  }
  TeeResult<size_t> shared_secret(const EccPublicKey&, AOut) const {
    return lib::Err(TeeError::NotImplemented);
  }
  TeeResult<size_t> decrypt(ABytes, AOut) const { return lib::Err(TeeError::NotImplemented); }
};

}  // namespace tee_kernel::crypto
