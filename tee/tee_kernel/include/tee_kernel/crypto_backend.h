// The symmetric back end: digests, HMAC, block ciphers and GCM over Mbed TLS's md and cipher
// layers (SM3 and SM4 included). Each function locks the operation state for its whole run
// and keeps the library context in the state. Mbed TLS failures are BadParameters; an
// algorithm outside a function's table is NotImplemented.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lib/option.h"
#include "lib/slice.h"
#include "tee_kernel/tee_error.h"
#include "tee_kernel/tee_obj.h"

namespace tee_kernel::crypto {

using Bytes = lib::Slice<const uint8_t>;
using Out = lib::Slice<uint8_t>;

// Most additional data one GCM operation collects.
inline constexpr size_t MAX_AAD = 64 * 1024;

// Digest size of a digest or HMAC identifier (0 when unknown to the tables).
size_t hash_size(uint32_t algo);
// Cipher block size of a cipher or GCM identifier (0 when not served).
size_t cipher_block_size(uint32_t algo);

TeeResult<void> crypto_hash_init(const TeeCrypStateRef& st);
TeeResult<void> crypto_hash_update(const TeeCrypStateRef& st, Bytes data);
TeeResult<size_t> crypto_hash_final(const TeeCrypStateRef& st, Out out);
TeeResult<void> crypto_mac_init(const TeeCrypStateRef& st, Bytes key);
TeeResult<void> crypto_mac_update(const TeeCrypStateRef& st, Bytes data);
TeeResult<size_t> crypto_mac_final(const TeeCrypStateRef& st, Out out);
// CBC, CTR and XTS need an IV of the block size (BadParameters otherwise).
TeeResult<void> crypto_cipher_init(const TeeCrypStateRef& st, Bytes key, lib::Option<Bytes> iv,
                                   CipherPaddingMode padding);
// Output room: input + one block (ECB: one block). GCM may write fewer bytes than it took
// (it carries an incomplete block to the next piece).
TeeResult<size_t> crypto_cipher_update(const TeeCrypStateRef& st, Bytes in, Out out);
TeeResult<size_t> crypto_cipher_final(const TeeCrypStateRef& st, Out out);
// Whether GlobalPlatform allows a tag of `bits` for the authenticated-encryption algorithm
// (GCM: 96, 104, 112, 120 and 128 bits). The whole 64-bit value counts.
bool authenc_tag_bits_allowed(uint32_t algo, uint64_t bits);
// The tag length in bits is fixed here for the operation: a length the algorithm does not
// allow is BadParameters, and the state stays as it was.
TeeResult<void> crypto_authenc_init(const TeeCrypStateRef& st, Bytes key, Bytes nonce,
                                    uint64_t tag_bits);
// Collected until the first payload byte; after it BadState; more than MAX_AAD OutOfMemory.
TeeResult<void> crypto_authenc_update_aad(const TeeCrypStateRef& st, Bytes aad);
// The finals need output room for the carried bytes and `in` (ShortBuffer otherwise, nothing
// fed). Encryption writes the tag of the length fixed at init to the start of `tag`
// (ShortBuffer when it does not fit, nothing fed).
TeeResult<size_t> crypto_authenc_enc_final(const TeeCrypStateRef& st, Bytes in, Out out, Out tag);
// A tag of another length than the one fixed at init is MacInvalid before anything is fed; a
// tag that does not match is MacInvalid with the output area wiped.
TeeResult<size_t> crypto_authenc_dec_final(const TeeCrypStateRef& st, Bytes in, Out out, Bytes tag);

}  // namespace tee_kernel::crypto
