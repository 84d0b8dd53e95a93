/*
 * Detects a CSV guest by a chain of early returns whose order keeps the MSR read behind the CPUID
 * tests.
 */
#include "csv_firmware/csv_firmware.h"

namespace csv_firmware {

bool runs_in_csv_guest(CpuProbe& cpu) {
  const auto vendor = cpu.cpuid(0);
  // "HygonGenuine" in ebx, edx, ecx.
  if (vendor.ebx != 0x6f677948 || vendor.edx != 0x6e65476e || vendor.ecx != 0x656e6975) {
    return false;
  }
  if (cpu.cpuid(0x80000000).eax < 0x8000001F) return false;
  if ((cpu.cpuid(0x8000001F).eax & 0x2) == 0) return false;
  return (cpu.rdmsr(0xC0010131) & 0x1) != 0;
}

}  // namespace csv_firmware
