#include "kplat/entry.h"

#include "kcpu/instructions.h"
#include "kplat/hooks.h"
#include "x86_csv/x86_csv.h"

namespace x86_csv {

size_t current_cpu_id() {
  if (kcpu::cpuid(0).eax < 1) return 0;
  return (kcpu::cpuid(1).ebx >> 24) & 0xFF;
}

uint64_t cbit_mask() {
  if (kcpu::cpuid(0x80000000).eax < 0x8000001F) return 0;
  const auto leaf = kcpu::cpuid(0x8000001F);
  if ((leaf.eax & 0x2) == 0) return 0;                 // SEV not supported
  if ((kcpu::rdmsr(0xC0010131) & 0x1) == 0) return 0;  // SEV status: not active
  return uint64_t(1) << (leaf.ebx & 0x3F);
}

extern "C" uint64_t __MemEncryption_cbit_mask() { return cbit_mask(); }

extern "C" void platform_entry(size_t magic, size_t arg) {
  // Anything but a Multiboot hand-off: return, and the entry code halts.
  if (magic != MULTIBOOT_BOOTLOADER_MAGIC) return;
  kplat::entry(current_cpu_id(), arg);
}

extern "C" void platform_entry_secondary(size_t) {}

}  // namespace x86_csv
