// Host builds have no hypervisor: the layer is NoFirmware unless a test installs one.
#include <atomic>

#include "csv_firmware/csv_firmware.h"

namespace csv_firmware {
namespace {
constinit NoFirmware NONE;
constinit std::atomic<CsvFirmware*> INSTALLED{nullptr};
}  // namespace

CsvFirmware& firmware() {
  if (auto* fw = INSTALLED.load(std::memory_order_acquire)) return *fw;
  return NONE;
}

void install_firmware(CsvFirmware* fw) { INSTALLED.store(fw, std::memory_order_release); }

}  // namespace csv_firmware
