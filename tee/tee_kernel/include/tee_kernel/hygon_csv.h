// The sealing key of this virtual machine, from the Hygon CSV firmware's attestation report,
// and the hardware-unique key (HUK) derived from it with HKDF-SM3. Nothing is cached: every
// request runs a fresh attestation with new random user data and nonce. Every buffer that
// held key material (the report page, the sealing key, the HUK) is wiped before release.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lib/slice.h"
#include "tee_kernel/secret.h"
#include "tee_kernel/tee_error.h"

namespace tee_kernel::hygon_csv {

struct csv_guest_user_data_attestation {
  uint8_t user_data[64];
  uint8_t mnonce[16];
  uint8_t hash[32];  // SM3 of user_data ‖ mnonce
};
static_assert(sizeof(csv_guest_user_data_attestation) == 112);

struct hygon_signature {
  uint8_t r[72];
  uint8_t s[72];
};

struct csv_attestation_tee_info {
  uint8_t user_pubkey_digest[32];
  uint8_t vm_id[16];
  uint8_t vm_version[16];
  uint8_t user_data[64];  // echo of the request's
  uint8_t mnonce[16];     // echo of the request's
  uint8_t measure[32];
  uint8_t policy[4];
  uint8_t sig_usage[4];
  uint8_t sig_algo[4];
  uint8_t anonce[4];
  union {
    uint8_t sig1[144];
    hygon_signature ecc_sig1;
  };
};
static_assert(sizeof(csv_attestation_tee_info) == 336);

struct csv_attestation_report {
  csv_attestation_tee_info tee_info;
  uint8_t pek_cert[2084];
  uint8_t chip_id[64];
  uint8_t sealing_key[32];
  uint8_t sm3_hmac[32];
};
static_assert(sizeof(csv_attestation_report) == 2548);
static_assert(offsetof(csv_attestation_report, sealing_key) == 2484);
static_assert(offsetof(csv_attestation_report, sm3_hmac) == 2516);
static_assert(offsetof(csv_attestation_tee_info, user_data) == 64 &&
              offsetof(csv_attestation_tee_info, mnonce) == 128 &&
              offsetof(csv_attestation_tee_info, policy) == 176 &&
              offsetof(csv_attestation_tee_info, sig1) == 192);

inline constexpr size_t REPORT_PAGE_SIZE = 4096;
inline constexpr size_t SEALING_KEY_SIZE = 32;
// The HKDF salt: the label without terminator.
inline constexpr char HUK_SALT[] = "Mirth Dune Cobalt Tag";
inline constexpr size_t HUK_SALT_LEN = sizeof(HUK_SALT) - 1;

// A filled request: random user_data, then a random mnonce, and their SM3 digest
// (BadState when the digest fails).
TeeResult<csv_guest_user_data_attestation> construct_user_data();

// The 4096-byte page the firmware wrote its report into; wiped when released.
class ReportPage {
 public:
  static TeeResult<ReportPage> try_new();
  ReportPage(ReportPage&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
  ReportPage(const ReportPage&) = delete;
  ReportPage& operator=(const ReportPage&) = delete;
  ReportPage& operator=(ReportPage&&) = delete;
  ~ReportPage();
  uint8_t* data() { return p_; }
  const csv_attestation_report& report() const {
    return *reinterpret_cast<const csv_attestation_report*>(p_);
  }

 private:
  explicit ReportPage(uint8_t* p) : p_(p) {}
  uint8_t* p_;
};

// Runs the attestation request and checks that the report echoes the request's user data
// and nonce; BadState when the firmware refuses or the echo differs, OutOfMemory when no
// page can be had.
TeeResult<ReportPage> get_csv_report(const csv_guest_user_data_attestation& req);
// The 32-byte sealing key.
TeeResult<SecretBuf> get_sealing_key();
// HKDF-SM3 (salt HUK_SALT, key the sealing key, empty info) into all of out.
TeeResult<void> get_huk_key(lib::Slice<uint8_t> out);

}  // namespace tee_kernel::hygon_csv

namespace tee_kernel {

struct TeeHwUniqueKey {
  uint8_t data[16] = {};
  ~TeeHwUniqueKey() { secure_wipe(data, sizeof(data)); }
};

TeeResult<void> tee_otp_get_hw_unique_key(TeeHwUniqueKey& key);

}  // namespace tee_kernel
