// /dev/csv-guest: one ioctl that passes a program's attestation request to the CSV firmware
// (through the `csv_firmware` layer) and copies the report back over the program's buffer.
// The sealing key the firmware puts in the report (bytes 2484 to 2515, the root of this VM's
// storage keys) is zeroed first: a verifier checks the report's signature with the
// firmware's certificate and never needs this VM's secret.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kcore/vfs/device.h"

namespace kapi::vfs::dev {

using kerrno::KErrorKind;
using kerrno::KResult;

// The ioctl's argument record.
struct CsvReportReq {
  uint64_t report_address;
  uint32_t len;
  uint32_t reserved;
};
static_assert(sizeof(CsvReportReq) == 16);

namespace csv_guest {
inline constexpr uint32_t CSV_GET_REPORT = 0xC0104401;
inline constexpr size_t MIN_LEN = 112;
inline constexpr size_t MAX_LEN = 4096;
// At most this many request bytes reach the firmware.
inline constexpr size_t REQUEST_LEN = 132;
inline constexpr size_t MARKER_OFFSET = 112;
inline constexpr size_t SEALING_KEY_OFFSET = 2484;
inline constexpr size_t SEALING_KEY_LEN = 32;
}  // namespace csv_guest

class CsvGuestDevice final : public kcore::vfs::DeviceOps {
 public:
  KResult<size_t> read_at(lib::Slice<uint8_t>, uint64_t) override {
    return lib::Err(KErrorKind::InvalidInput);
  }
  KResult<size_t> write_at(lib::Slice<const uint8_t>, uint64_t) override {
    return lib::Err(KErrorKind::InvalidInput);
  }
  KResult<size_t> ioctl(uint32_t cmd, size_t arg) override;
  kcore::vfs::TypeId type_token() const override { return kcore::vfs::type_id<CsvGuestDevice>(); }
  kcore::vfs::NodeFlags flags() override { return kcore::vfs::NodeFlags::BYPASS_CACHE; }
};

}  // namespace kapi::vfs::dev
