// The guest attestation request of the Hygon CSV firmware, behind a layer chosen at boot.
//
// The request is the hypercall `vmmcall` with 0x64 in rax, the physical address of a buffer in
// rbx and its length in rcx; the firmware writes its report into the buffer and the hypervisor
// answers in rax (0 = success). Outside a CSV guest there is no hypervisor to take `vmmcall`
// (under TCG it raises #UD in kernel mode), so the real call is made only when the processor
// says it runs a CSV guest; everywhere else the layer answers -1 without a hypercall.
#pragma once

#include <cstdint>

namespace csv_firmware {

inline constexpr uint64_t ATTESTATION_HYPERCALL = 0x64;
// The answer of a layer that cannot reach a firmware.
inline constexpr int64_t NO_FIRMWARE = -1;

class CsvFirmware {
 public:
  // Issues the guest attestation request over the `len`-byte buffer at physical address `pa`
  // and returns the hypervisor's answer (0 = the report is in the buffer).
  virtual int64_t attestation_request(uint64_t pa, uint64_t len) = 0;
  virtual const char* name() const = 0;

 protected:
  ~CsvFirmware() = default;
};

// The layer every caller uses: on first use the real hypercall when `runs_in_csv_guest`
// holds for this processor, else `NoFirmware`.
CsvFirmware& firmware();

// Test images: replace the layer (a synthetic firmware that writes a report); nullptr puts
// the boot choice back. Not for production paths.
void install_firmware(CsvFirmware* fw);

// The answer without a firmware: -1, nothing written.
class NoFirmware final : public CsvFirmware {
 public:
  int64_t attestation_request(uint64_t, uint64_t) override { return NO_FIRMWARE; }
  const char* name() const override { return "none"; }
};

// What the choice reads of the processor.
class CpuProbe {
 public:
  struct Leaf {
    uint32_t eax, ebx, ecx, edx;
  };
  virtual Leaf cpuid(uint32_t leaf) = 0;
  virtual uint64_t rdmsr(uint32_t msr) = 0;

 protected:
  ~CpuProbe() = default;
};

// True when the vendor is HygonGenuine, leaf 0x8000001F exists and reports SEV/CSV (eax bit
// 1), and the SEV status MSR 0xC0010131 has bit 0 (encryption active). The MSR is read only
// after the CPUID tests passed, since other processors fault on it.
bool runs_in_csv_guest(CpuProbe& cpu);

}  // namespace csv_firmware
