// The per-CPU template block and the boot processor's set-up.
#include "kcpu/percpu.h"

#include "kcpu/instructions.h"

extern "C" {
extern char _percpu_start[], _percpu_end[];
}

namespace kcpu::percpu {

namespace {
constexpr uint32_t MSR_GS_BASE = 0xC0000101;

// Processor 0's block; further processors' blocks follow it in the per-CPU area.
[[gnu::used, gnu::section(".percpu")]] constinit PerCpuBlock PERCPU_TEMPLATE = new_block();

size_t area_count() { return size_t(_percpu_end - _percpu_start) / PERCPU_BLOCK_SIZE; }
}  // namespace

void init_boot_cpu(size_t cpu_id) {
  const size_t areas = area_count();
  if (areas >= 2) {
    for (size_t n = 1; n < areas; ++n) {
      volatile char* dst = _percpu_start + n * PERCPU_BLOCK_SIZE;
      for (size_t i = 0; i < PERCPU_BLOCK_SIZE; ++i) dst[i] = _percpu_start[i];
    }
  }
  auto* block = reinterpret_cast<PerCpuBlock*>(_percpu_start + cpu_id * PERCPU_BLOCK_SIZE);
  wrmsr(MSR_GS_BASE, reinterpret_cast<uint64_t>(block));
  write_u64<PERCPU_SELF_PTR>(reinterpret_cast<uint64_t>(block));
  write_u64<PERCPU_KPCB_ID>(cpu_id);
  asm volatile("movb $1, %%gs:%c0" ::"i"(PERCPU_KPCB_BSP) : "memory");
}

}  // namespace kcpu::percpu
