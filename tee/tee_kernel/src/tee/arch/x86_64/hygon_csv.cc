/*
 * Derives the hardware unique key from a sealing key that the CSV firmware returns inside an
 * attestation report. A request with fresh random values goes to the firmware in a single page,
 * the report is read from that same page, and it is accepted only if it echoes those values. The
 * sealing key is then copied out and run through HKDF with SM3 to fill the caller's key. A failure
 * at any step is returned to the caller, and no key is derived from a rejected report.
 */
#include "tee_kernel/hygon_csv.h"

#include "csv_firmware/csv_firmware.h"
#include "kplat/memory.h"
#include "lib/alloc.h"
#include "mbedtls/hkdf.h"
#include "mbedtls/md.h"
#include "tee_kernel/utils.h"

// Test images link a firmware stand-in that answers in QEMU (tee_kernel/test/
// csv_firmware_standin.cc); every other image has only this default.
extern "C" __attribute__((weak)) csv_firmware::CsvFirmware* tee_csv_firmware_override() {
  return nullptr;
}

namespace tee_kernel::hygon_csv {
namespace {

// Asks for the override on each call; the weak default returns null, which selects the real
// firmware.
csv_firmware::CsvFirmware& attestation_firmware() {
  if (auto* fw = tee_csv_firmware_override()) return *fw;
  return csv_firmware::firmware();
}

// Goes through all n bytes even after a difference, so the time taken does not show where the
// first one is.
bool equal(const uint8_t* a, const uint8_t* b, size_t n) {
  uint8_t diff = 0;
  for (size_t i = 0; i < n; i++) diff |= uint8_t(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace

TeeResult<csv_guest_user_data_attestation> construct_user_data() {
  csv_guest_user_data_attestation req{};
  // New values for each request make a report left from an earlier one fail the echo check in
  // get_csv_report.
  random_bytes(lib::Slice<uint8_t>(req.user_data, sizeof(req.user_data)));
  random_bytes(lib::Slice<uint8_t>(req.mnonce, sizeof(req.mnonce)));
  mbedtls_md_context_t md;
  mbedtls_md_init(&md);
  const mbedtls_md_info_t* info = mbedtls_md_info_from_type(MBEDTLS_MD_SM3);
  // The digest covers user_data and then mnonce, in that order. The chain stops at the first
  // failure, and the context is freed on either outcome.
  const bool ok = info != nullptr && mbedtls_md_setup(&md, info, 0) == 0 &&
                  mbedtls_md_starts(&md) == 0 &&
                  mbedtls_md_update(&md, req.user_data, sizeof(req.user_data)) == 0 &&
                  mbedtls_md_update(&md, req.mnonce, sizeof(req.mnonce)) == 0 &&
                  mbedtls_md_finish(&md, req.hash) == 0;
  mbedtls_md_free(&md);
  if (!ok) return lib::Err(TeeError::BadState);
  return req;
}

TeeResult<ReportPage> ReportPage::try_new() {
  // One page, page-aligned, so its physical bytes are contiguous.
  auto* p = static_cast<uint8_t*>(lib::try_alloc(REPORT_PAGE_SIZE, REPORT_PAGE_SIZE));
  if (p == nullptr) return lib::Err(TeeError::OutOfMemory);
  // Clears old heap contents, so whatever the firmware leaves unwritten reads as zero.
  __builtin_memset(p, 0, REPORT_PAGE_SIZE);
  return ReportPage(p);
}

// The page has held the sealing key, so it is wiped before it is freed; size and alignment repeat
// those of the allocation.
ReportPage::~ReportPage() { wiped_free(p_, REPORT_PAGE_SIZE, REPORT_PAGE_SIZE); }

TeeResult<ReportPage> get_csv_report(const csv_guest_user_data_attestation& req) {
  ReportPage page = TRY(ReportPage::try_new());
  __builtin_memcpy(page.data(), &req, sizeof(req));
  // The firmware is given a physical address. Its answer is read from the same page, so the echo
  // is compared with the caller's req and not with the copy placed there.
  const uint64_t pa = __HwMemory_v2p(reinterpret_cast<size_t>(page.data()));
  if (attestation_firmware().attestation_request(pa, REPORT_PAGE_SIZE) != 0)
    return lib::Err(TeeError::BadState);
  // The report must answer this request: its echo of user_data and mnonce.
  const csv_attestation_tee_info& info = page.report().tee_info;
  if (!equal(info.user_data, req.user_data, sizeof(req.user_data)) ||
      !equal(info.mnonce, req.mnonce, sizeof(req.mnonce)))
    return lib::Err(TeeError::BadState);
  return page;
}

TeeResult<SecretBuf> get_sealing_key() {
  const csv_guest_user_data_attestation req = TRY(construct_user_data());
  ReportPage page = TRY(get_csv_report(req));
  SecretBuf key = TRY(SecretBuf::try_zeroed(SEALING_KEY_SIZE));
  // The key gets its own buffer because the report page is wiped and freed when this function
  // returns.
  __builtin_memcpy(key.data(), page.report().sealing_key, SEALING_KEY_SIZE);
  return key;
}

TeeResult<void> get_huk_key(lib::Slice<uint8_t> out) {
  SecretBuf sealing = TRY(get_sealing_key());
  // The info input is empty, so the result depends only on the sealing key, the salt and the
  // output length: the same three give the same key again.
  const int rc = mbedtls_hkdf(mbedtls_md_info_from_type(MBEDTLS_MD_SM3),
                              reinterpret_cast<const unsigned char*>(HUK_SALT), HUK_SALT_LEN,
                              sealing.data(), sealing.len(), nullptr, 0, out.data(), out.size());
  if (rc != 0) return lib::Err(TeeError::BadParameters);
  return lib::Ok();
}

}  // namespace tee_kernel::hygon_csv

namespace tee_kernel {

TeeResult<void> tee_otp_get_hw_unique_key(TeeHwUniqueKey& key) {
  return hygon_csv::get_huk_key(lib::Slice<uint8_t>(key.data, sizeof(key.data)));
}

}  // namespace tee_kernel
