/*
 * Chooses the firmware layer on the running processor. firmware() prefers an installed layer, then
 * the cached choice, and probes the processor only when neither is set.
 */
#include <atomic>

#include "csv_firmware/csv_firmware.h"
#include "kcpu/instructions.h"

namespace csv_firmware {
namespace {

class HardwareProbe final : public CpuProbe {
 public:
  Leaf cpuid(uint32_t leaf) override {
    const auto r = kcpu::cpuid(leaf);
    return {r.eax, r.ebx, r.ecx, r.edx};
  }
  uint64_t rdmsr(uint32_t msr) override { return kcpu::rdmsr(msr); }
};

class HypercallFirmware final : public CsvFirmware {
 public:
  int64_t attestation_request(uint64_t pa, uint64_t len) override {
    uint64_t rax = ATTESTATION_HYPERCALL;
    // rax carries the request number in and the answer out. The memory clobber makes the compiler
    // reload the buffer, which the firmware fills unseen by it.
    asm volatile("vmmcall" : "+a"(rax) : "b"(pa), "c"(len) : "memory");
    return static_cast<int64_t>(rax);
  }
  const char* name() const override { return "csv-hypercall"; }
};

constinit HypercallFirmware HYPERCALL;
constinit NoFirmware NONE;
constinit std::atomic<CsvFirmware*> CHOSEN{nullptr};
constinit std::atomic<CsvFirmware*> INSTALLED{nullptr};

}  // namespace

CsvFirmware& firmware() {
  if (auto* fw = INSTALLED.load(std::memory_order_acquire)) return *fw;
  auto* fw = CHOSEN.load(std::memory_order_acquire);
  // Calls that race here each probe and store a pointer to a static object, so no lock is needed.
  if (fw == nullptr) {
    HardwareProbe cpu;
    fw = runs_in_csv_guest(cpu) ? static_cast<CsvFirmware*>(&HYPERCALL) : &NONE;
    CHOSEN.store(fw, std::memory_order_release);
  }
  return *fw;
}

void install_firmware(CsvFirmware* fw) { INSTALLED.store(fw, std::memory_order_release); }

}  // namespace csv_firmware
