// Hardware abstraction used by start-up: the boot argument and the early platform step.
#pragma once

#include <cstddef>

#include "lib/once.h"

namespace khal {

namespace dtb {
// The boot argument: the physical address of the Multiboot information block.
extern lib::Once<size_t> BOOTARG;
size_t get_bootarg();
}  // namespace dtb

// Stores the boot argument (a second store is a panic) and runs the platform's early
// initialisation.
void early_init(size_t cpu_id, size_t boot_arg);

}  // namespace khal

namespace kplat::cpu {
// Sets up this processor's per-CPU block and GS base.
void boot_cpu_init(size_t cpu_id);
// This processor's id, from its per-CPU block.
size_t id();
}  // namespace kplat::cpu
