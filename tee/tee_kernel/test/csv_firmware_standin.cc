// Test images only: a CSV firmware stand-in for QEMU, which has none. It answers the
// attestation request with a synthetic report: the request's user_data and mnonce echoed,
// the sealing key read from QEMU's fw_cfg file "opt/talvex/sealing-key" (exactly 32 bytes,
// not all zero; the test scripts make it from random bytes), everything else zero. Without
// that file it answers -1 like a machine without firmware. No key is built into any image.
#include <atomic>

#include "csv_firmware/csv_firmware.h"
#include "kcpu/instructions.h"
#include "klogger/klogger.h"
#include "kplat/memory.h"
#include "tee_kernel/hygon_csv.h"
#include "tee_kernel/secret.h"

namespace tee_kernel::hygon_csv {
namespace {

constexpr uint16_t FW_CFG_SELECTOR = 0x510;
constexpr uint16_t FW_CFG_DATA = 0x511;
constexpr uint16_t FW_CFG_SIGNATURE = 0x0000;
constexpr uint16_t FW_CFG_FILE_DIR = 0x0019;
constexpr char KEY_FILE[] = "opt/talvex/sealing-key";

void fw_cfg_select(uint16_t key) { kcpu::outw(FW_CFG_SELECTOR, key); }
void fw_cfg_read(uint8_t* out, size_t n) {
  for (size_t i = 0; i < n; i++) out[i] = kcpu::inb(FW_CFG_DATA);
}
uint32_t be32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// The key file's bytes into key (32 bytes); false when the device, the file or a valid key
// is missing.
bool read_test_key(uint8_t key[SEALING_KEY_SIZE]) {
  uint8_t sig[4];
  fw_cfg_select(FW_CFG_SIGNATURE);
  fw_cfg_read(sig, 4);
  if (sig[0] != 'Q' || sig[1] != 'E' || sig[2] != 'M' || sig[3] != 'U') return false;
  fw_cfg_select(FW_CFG_FILE_DIR);
  uint8_t count_be[4];
  fw_cfg_read(count_be, 4);
  const uint32_t count = be32(count_be);
  for (uint32_t i = 0; i < count; i++) {
    // size (BE32), select (BE16), reserved (16), name (56, NUL-terminated)
    uint8_t e[64];
    fw_cfg_read(e, sizeof(e));
    const char* name = reinterpret_cast<const char*>(e + 8);
    bool match = true;
    for (size_t k = 0; k < sizeof(KEY_FILE); k++)
      if (name[k] != KEY_FILE[k]) match = false;
    if (!match) continue;
    if (be32(e) != SEALING_KEY_SIZE) return false;
    fw_cfg_select(uint16_t(e[4] << 8 | e[5]));
    fw_cfg_read(key, SEALING_KEY_SIZE);
    uint8_t any = 0;
    for (size_t k = 0; k < SEALING_KEY_SIZE; k++) any |= key[k];
    return any != 0;
  }
  return false;
}

class TestFirmware final : public csv_firmware::CsvFirmware {
 public:
  int64_t attestation_request(uint64_t pa, uint64_t len) override {
    if (len < sizeof(csv_attestation_report)) return csv_firmware::NO_FIRMWARE;
    bool expected = false;
    if (warned_.compare_exchange_strong(expected, true))
      KLOG_WARN("tee_kernel::tee::hygon_csv",
                "CSV firmware stand-in: a test sealing key from fw_cfg is in use");
    uint8_t key[SEALING_KEY_SIZE];
    if (!read_test_key(key)) {
      secure_wipe(key, sizeof(key));
      return csv_firmware::NO_FIRMWARE;
    }
    auto* page = reinterpret_cast<uint8_t*>(kplat::memory::p2v(kplat::memory::PhysAddr(pa)).raw());
    csv_guest_user_data_attestation req;
    __builtin_memcpy(&req, page, sizeof(req));
    __builtin_memset(page, 0, len);
    auto* rep = reinterpret_cast<csv_attestation_report*>(page);
    __builtin_memcpy(rep->tee_info.user_data, req.user_data, sizeof(req.user_data));
    __builtin_memcpy(rep->tee_info.mnonce, req.mnonce, sizeof(req.mnonce));
    __builtin_memcpy(rep->sealing_key, key, SEALING_KEY_SIZE);
    secure_wipe(key, sizeof(key));
    return 0;
  }
  const char* name() const override { return "test-standin"; }

 private:
  std::atomic<bool> warned_{false};
};

constinit TestFirmware TEST_FIRMWARE;

}  // namespace
}  // namespace tee_kernel::hygon_csv

extern "C" csv_firmware::CsvFirmware* tee_csv_firmware_override() {
  return &tee_kernel::hygon_csv::TEST_FIRMWARE;
}
