// The per-CPU block as the HAL exposes it: set-up at start-up, processor id, current task.
#include "khal/percpu.h"

#include "kcpu/percpu.h"
#include "khal/khal.h"

namespace kplat::cpu {
void boot_cpu_init(size_t cpu_id) { kcpu::percpu::init_boot_cpu(cpu_id); }
size_t id() { return kcpu::percpu::read_u64<PERCPU_KPCB_ID>(); }
}  // namespace kplat::cpu

namespace khal::percpu {
uint64_t current_task_ptr() { return kcpu::percpu::read_u64<PERCPU_CURRENT_TASK_PTR>(); }
void set_current_task_ptr(uint64_t ptr) { kcpu::percpu::write_u64<PERCPU_CURRENT_TASK_PTR>(ptr); }
}  // namespace khal::percpu
