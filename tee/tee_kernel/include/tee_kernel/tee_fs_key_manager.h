// The secure storage's key chain. Every storage file has its own random 16-byte file key
// (FEK), stored only wrapped in the file's head:
//
//   SSK (32 bytes)          = the HUK's subkey for usage Ssk, derived on first use
//   TA storage key (16)     = HMAC-MD5(SSK, the owner's 16 UUID bytes), made per call
//   wrapped FEK (16)        = SM4-ECB(TA storage key, FEK), no padding
//
//   TRY(tee_fs_fek_crypt(uuid, TEE_MODE_ENCRYPT, fek, 16, head.enc_fek));
//
// No key is logged or kept outside kernel memory; every buffer that held one is wiped.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lib/fmt.h"
#include "lib/option.h"
#include "lib/slice.h"
#include "tee_kernel/tee_error.h"
#include "tee_raw_sys/tee_api_types.h"

namespace tee_kernel {

using tee_raw_sys::TEE_UUID;

inline constexpr uint32_t TEE_MODE_ENCRYPT = 0;
inline constexpr uint32_t TEE_MODE_DECRYPT = 1;
inline constexpr uint32_t TEE_ALG_AES_ECB_NOPAD = 0x10000010;
inline constexpr uint32_t TEE_ALG_SM4_ECB_NOPAD = 0x10000014;
inline constexpr size_t TEE_FS_KM_FEK_SIZE = 16;
inline constexpr size_t TEE_FS_KM_SSK_SIZE = 32;

struct TeeFsSsk {
  bool is_init = false;
  uint8_t key[TEE_FS_KM_SSK_SIZE] = {};
  // Shows whether the key is derived, never the key.
  lib::fmt::Result fmt_debug(lib::fmt::Formatter& f) const;
};

// Derives the SSK from the hardware-unique key ("init_ssk: huk_subkey_derive failed" and a
// zero key with is_init false when that fails).
TeeFsSsk init_ssk();

// HMAC-MD5 of `data` under `key`: the 16-byte MAC at the start of `out` (at least 16 bytes).
TeeResult<void> do_hmac(lib::Slice<uint8_t> out, lib::Slice<const uint8_t> key,
                        lib::Slice<const uint8_t> data);

// One pass of AES or SM4 (TEE_ALG_*_ECB_NOPAD) in ECB mode without padding: mode 0 encrypts,
// 1 decrypts; `in` must be whole blocks and `out` exactly as long.
TeeResult<void> crypto_cipher_ecb_nopad(uint32_t algo, uint32_t mode, lib::Slice<const uint8_t> key,
                                        lib::Slice<const uint8_t> in, lib::Slice<uint8_t> out);

// Wraps (mode 0) or unwraps (mode 1) one FEK for the owner `uuid` (none: the HMAC runs over
// the two bytes 00 01). Bad arguments or a failing HMAC or cipher give BadParameters;
// while the SSK cannot be derived (it is tried again at every call until it succeeds)
// the answer is BadState, "key not available", and nothing is touched. `out_key` is
// written only on success.
TeeResult<void> tee_fs_fek_crypt(lib::Option<const TEE_UUID&> uuid, uint32_t mode,
                                 lib::Option<lib::Slice<const uint8_t>> in_key, size_t size,
                                 lib::Option<lib::Slice<uint8_t>> out_key);

// Whether the SSK is (or can now be) derived: StorageNotAvailable while it cannot. The
// storage back end asks before it touches any file.
TeeResult<void> tee_fs_ssk_check();

namespace testing {
// Forgets the derived SSK (tests of the derivation and its retry).
void reset_ssk();
}  // namespace testing

}  // namespace tee_kernel
