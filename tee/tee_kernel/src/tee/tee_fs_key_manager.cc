// The secure storage's key chain: the SSK from the HUK, the TA storage key by HMAC-MD5, the
// file key wrapped with SM4-ECB.
#include "tee_kernel/tee_fs_key_manager.h"

#include <atomic>

#include "klogger/klogger.h"
#include "ksync/mutex.h"
#include "mbedtls/cipher.h"
#include "mbedtls/md.h"
#include "tee_kernel/huk_subkey.h"
#include "tee_kernel/secret.h"

namespace tee_kernel {
namespace {

constexpr const char* TARGET = "tee_kernel::tee::tee_fs_key_manager";

// The SSK, derived by its first user; a failed derivation is tried again by the next one.
[[clang::no_destroy]] constinit ksync::Mutex<TeeFsSsk> TEE_FS_SSK;
// The derivation's failure is reported once per boot.
constinit std::atomic<bool> SSK_FAILURE_LOGGED{false};

}  // namespace

// Shows the flag and leaves the key out, so that a debug print cannot put it in the log.
lib::fmt::Result TeeFsSsk::fmt_debug(lib::fmt::Formatter& f) const {
  return f.debug_struct("TeeFsSsk").field("is_init", is_init).finish_non_exhaustive();
}

// Returns the key by value with `is_init` telling whether it holds one; on failure the key bytes
// are wiped. The caller must wipe its own copy after storing it.
TeeFsSsk init_ssk() {
  TeeFsSsk ssk;
  if (huk_subkey_derive(HukSubkeyUsage::Ssk, lib::None, lib::Slice<uint8_t>(ssk.key)).is_ok()) {
    ssk.is_init = true;
    return ssk;
  }
  secure_wipe(ssk.key, sizeof(ssk.key));
  if (!SSK_FAILURE_LOGGED.exchange(true)) KLOG_ERROR(TARGET, "init_ssk: huk_subkey_derive failed");
  return ssk;
}

// Writes the 16 bytes of an HMAC-MD5 and leaves the rest of a longer `out` as it was. The size
// check is needed because mbedtls is not told how much room there is.
TeeResult<void> do_hmac(lib::Slice<uint8_t> out, lib::Slice<const uint8_t> key,
                        lib::Slice<const uint8_t> data) {
  if (out.size() < 16) return lib::Err(TeeError::BadParameters);
  mbedtls_md_context_t md;
  mbedtls_md_init(&md);
  const mbedtls_md_info_t* info = mbedtls_md_info_from_type(MBEDTLS_MD_MD5);
  // mbedtls_md_free wipes the HMAC pads before it frees them.
  bool ok = info != nullptr && mbedtls_md_setup(&md, info, 1) == 0 &&
            mbedtls_md_hmac_starts(&md, key.data(), key.size()) == 0 &&
            mbedtls_md_hmac_update(&md, data.data(), data.size()) == 0 &&
            mbedtls_md_hmac_finish(&md, out.data()) == 0;
  mbedtls_md_free(&md);
  if (!ok) return lib::Err(TeeError::Generic);
  return lib::Ok();
}

// One-shot ECB with no padding: the input must be whole blocks and the output exactly as long. An
// unknown mode gives BadParameters, an unknown algorithm NotSupported.
TeeResult<void> crypto_cipher_ecb_nopad(uint32_t algo, uint32_t mode, lib::Slice<const uint8_t> key,
                                        lib::Slice<const uint8_t> in, lib::Slice<uint8_t> out) {
  mbedtls_operation_t op;
  if (mode == TEE_MODE_ENCRYPT)
    op = MBEDTLS_ENCRYPT;
  else if (mode == TEE_MODE_DECRYPT)
    op = MBEDTLS_DECRYPT;
  else
    return lib::Err(TeeError::BadParameters);
  mbedtls_cipher_id_t id;
  if (algo == TEE_ALG_AES_ECB_NOPAD)
    id = MBEDTLS_CIPHER_ID_AES;
  else if (algo == TEE_ALG_SM4_ECB_NOPAD)
    id = MBEDTLS_CIPHER_ID_SM4;
  else
    return lib::Err(TeeError::NotSupported);
  const mbedtls_cipher_info_t* info =
      mbedtls_cipher_info_from_values(id, int(key.size() * 8), MBEDTLS_MODE_ECB);
  if (info == nullptr) return lib::Err(TeeError::BadParameters);
  const size_t bs = info->block_size;
  if (in.size() % bs != 0 || out.size() != in.size()) return lib::Err(TeeError::BadParameters);
  mbedtls_cipher_context_t ctx;
  mbedtls_cipher_init(&ctx);
  bool ok = mbedtls_cipher_setup(&ctx, info) == 0 &&
            mbedtls_cipher_setkey(&ctx, key.data(), int(key.size() * 8), op) == 0 &&
            mbedtls_cipher_reset(&ctx) == 0;
  size_t done = 0;
  // mbedtls takes exactly one block per update in ECB mode. For 32 bytes with 16-byte blocks this
  // makes two updates, and `done` must end at 32.
  for (size_t off = 0; ok && off < in.size(); off += bs) {
    size_t n = 0;
    ok = mbedtls_cipher_update(&ctx, in.data() + off, bs, out.data() + done, &n) == 0;
    done += n;
  }
  size_t n = 0;
  ok = ok && mbedtls_cipher_finish(&ctx, out.data() + done, &n) == 0;
  done += n;
  // mbedtls_cipher_free wipes the key schedule and the context.
  mbedtls_cipher_free(&ctx);
  if (!ok || done != in.size()) return lib::Err(TeeError::Generic);
  return lib::Ok();
}

// Wraps or unwraps a file key, as `mode` says. The HMAC of the TA's identity under the SSK gives
// the TA's storage key, which then keys SM4. `out_key` is written only on success. An `in_key` of
// the wrong length is refused by the cipher function, which compares it with `work`.
TeeResult<void> tee_fs_fek_crypt(lib::Option<const TEE_UUID&> uuid, uint32_t mode,
                                 lib::Option<lib::Slice<const uint8_t>> in_key, size_t size,
                                 lib::Option<lib::Slice<uint8_t>> out_key) {
  if (in_key.is_none() || out_key.is_none() || size != TEE_FS_KM_FEK_SIZE ||
      out_key->size() != TEE_FS_KM_FEK_SIZE)
    return lib::Err(TeeError::BadParameters);
  // The TA storage key and the result live in wiped heap blocks.
  auto tsk = SecretBuf::try_zeroed(TEE_FS_KM_SSK_SIZE);
  if (tsk.is_err()) return lib::Err(TeeError::OutOfMemory);
  auto work = SecretBuf::try_zeroed(TEE_FS_KM_FEK_SIZE);
  if (work.is_err()) return lib::Err(TeeError::OutOfMemory);

  // Held until the return, so only one caller derives the SSK and tee_fs_ssk_check or a reset
  // cannot change it during use.
  ksync::MutexLock<TeeFsSsk> g(TEE_FS_SSK);
  if (!g->is_init) {
    TeeFsSsk fresh = init_ssk();
    if (fresh.is_init) *g = fresh;
    // `fresh` is a second copy of the key on the stack and has to go whether or not the derivation
    // worked.
    secure_wipe(fresh.key, sizeof(fresh.key));
  }
  if (!g->is_init) {
    KLOG_ERROR(TARGET, "tee_fs_fek_crypt: TEE_FS_SSK is not initialized");
    return lib::Err(TeeError::BadState);
  }
  // Stands in for the identity when there is no UUID. Two bytes cannot equal the 16 bytes of a
  // UUID.
  const uint8_t no_identity[2] = {0x00, 0x01};
  lib::Slice<const uint8_t> data(no_identity, sizeof(no_identity));
  uint8_t id_bytes[16];
  if (uuid.is_some()) {
    const TEE_UUID& u = *uuid;
    // Spelled out byte by byte so the result does not depend on the machine: timeLow 0x11223344
    // gives 44 33 22 11. Another order would give another storage key, and file keys wrapped
    // before could no longer be unwrapped.
    const uint32_t tl = u.timeLow;
    const uint8_t head[8] = {uint8_t(tl),
                             uint8_t(tl >> 8),
                             uint8_t(tl >> 16),
                             uint8_t(tl >> 24),
                             uint8_t(u.timeMid),
                             uint8_t(u.timeMid >> 8),
                             uint8_t(u.timeHiAndVersion),
                             uint8_t(u.timeHiAndVersion >> 8)};
    __builtin_memcpy(id_bytes, head, 8);
    __builtin_memcpy(id_bytes + 8, u.clockSeqAndNode, 8);
    data = lib::Slice<const uint8_t>(id_bytes, sizeof(id_bytes));
  }
  if (do_hmac(tsk->as_mut_slice(), lib::Slice<const uint8_t>(g->key, sizeof(g->key)), data)
          .is_err())
    return lib::Err(TeeError::BadParameters);
  auto r = crypto_cipher_ecb_nopad(TEE_ALG_SM4_ECB_NOPAD, mode, tsk->as_slice().first(16), *in_key,
                                   work->as_mut_slice());
  if (r.is_err()) {
    KLOG_ERROR(TARGET, "tee_fs_fek_crypt: crypto_cipher_ecb_nopad failed: {:X}",
               to_u32(r.unwrap_err()));
    return lib::Err(TeeError::BadParameters);
  }
  __builtin_memcpy(out_key->data(), work->data(), TEE_FS_KM_FEK_SIZE);
  return lib::Ok();
}

// Derives the SSK if nobody has yet, so a caller can learn that storage is unavailable before it
// needs a file key.
TeeResult<void> tee_fs_ssk_check() {
  ksync::MutexLock<TeeFsSsk> g(TEE_FS_SSK);
  if (!g->is_init) {
    TeeFsSsk fresh = init_ssk();
    if (fresh.is_init) *g = fresh;
    secure_wipe(fresh.key, sizeof(fresh.key));
  }
  if (!g->is_init) return lib::Err(TeeError::StorageNotAvailable);
  return lib::Ok();
}

namespace testing {
// Puts the state back to that before first use: the next user derives the key again, and a new
// failure is logged again.
void reset_ssk() {
  ksync::MutexLock<TeeFsSsk> g(TEE_FS_SSK);
  secure_wipe(g->key, sizeof(g->key));
  g->is_init = false;
  SSK_FAILURE_LOGGED.store(false);
}
}  // namespace testing

}  // namespace tee_kernel
