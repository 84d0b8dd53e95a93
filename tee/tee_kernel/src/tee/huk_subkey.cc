/*
 * Derives a 32-byte subkey as an HMAC-SM3 keyed with the hardware-unique key, computed over the
 * usage number and then the optional caller data.
 */
#include "tee_kernel/huk_subkey.h"

#include "klogger/klogger.h"
#include "mbedtls/md.h"
#include "tee_kernel/hygon_csv.h"

namespace tee_kernel {

TeeResult<void> huk_subkey_derive(HukSubkeyUsage usage,
                                  lib::Option<lib::Slice<const uint8_t>> const_data,
                                  lib::Slice<uint8_t> subkey) {
  // This turns away oversized requests before the hardware key is read; the exact length is
  // checked after the MAC.
  if (subkey.size() > HUK_SUBKEY_MAX_LEN) return lib::Err(TeeError::BadParameters);
  TeeHwUniqueKey huk;
  TRY(tee_otp_get_hw_unique_key(huk));
  KLOG_DEBUG("tee_kernel::tee::huk_subkey", "hardware-unique key derived");
  const uint32_t u = static_cast<uint32_t>(usage);
  // Shifting fixes the byte order whatever the CPU: 0x0102 becomes 02 01 00 00.
  const uint8_t usage_le[4] = {uint8_t(u), uint8_t(u >> 8), uint8_t(u >> 16), uint8_t(u >> 24)};
  uint8_t mac[HUK_SUBKEY_MAX_LEN];
  mbedtls_md_context_t md;
  mbedtls_md_init(&md);
  const mbedtls_md_info_t* info = mbedtls_md_info_from_type(MBEDTLS_MD_SM3);
  bool ok = info != nullptr && mbedtls_md_setup(&md, info, 1) == 0 &&
            mbedtls_md_hmac_starts(&md, huk.data, sizeof(huk.data)) == 0 &&
            mbedtls_md_hmac_update(&md, usage_le, sizeof(usage_le)) == 0;
  // Absent and empty data add nothing to the MAC, so both give the same subkey.
  if (ok && const_data.is_some() && const_data->size() != 0)
    ok = mbedtls_md_hmac_update(&md, const_data->data(), const_data->size()) == 0;
  ok = ok && mbedtls_md_hmac_finish(&md, mac) == 0;
  mbedtls_md_free(&md);
  // The MAC output step takes exactly the digest's 32 bytes.
  ok = ok && subkey.size() == HUK_SUBKEY_MAX_LEN;
  if (ok) __builtin_memcpy(subkey.data(), mac, HUK_SUBKEY_MAX_LEN);
  // Reached on failure too, because errors are collected in ok instead of returning early.
  secure_wipe(mac, sizeof(mac));
  if (!ok) return lib::Err(TeeError::BadParameters);
  return lib::Ok();
}

}  // namespace tee_kernel
