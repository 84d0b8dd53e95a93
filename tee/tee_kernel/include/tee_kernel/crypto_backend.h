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
TeeResult<void> crypto_authenc_init(const TeeCrypStateRef& st, Bytes key, Bytes nonce);
// Collected until the first payload byte; after it BadState; more than MAX_AAD OutOfMemory.
TeeResult<void> crypto_authenc_update_aad(const TeeCrypStateRef& st, Bytes aad);
TeeResult<size_t> crypto_authenc_enc_final(const TeeCrypStateRef& st, Bytes in, Out out, Out tag);
// On a tag mismatch the output area is wiped and the result is BadParameters.
TeeResult<size_t> crypto_authenc_dec_final(const TeeCrypStateRef& st, Bytes in, Out out, Bytes tag);

}  // namespace tee_kernel::crypto
