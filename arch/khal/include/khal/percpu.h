// Per-CPU fields other components keep through the HAL.
#pragma once

#include <cstdint>

namespace khal::percpu {
// The running task's pointer (one GS-relative access each).
uint64_t current_task_ptr();
void set_current_task_ptr(uint64_t ptr);
}  // namespace khal::percpu
