#include "kplat/hooks.h"
#include "x86_csv/multiboot.h"
#include "x86_peripherals/ns16550.h"
#include "x86_peripherals/tsc_timer.h"

extern "C" void __BootHandler_early_init(size_t cpu_id, size_t boot_arg) {
  // Descriptor tables, exception table and system-call registers come first here once
  // the trap layer exists.
  x86_peripherals::ns16550::init();
  x86_peripherals::tsc_timer::early_init();
  x86_csv::mem::init(boot_arg);
}

extern "C" void __BootHandler_final_init(size_t cpu_id, size_t boot_arg) {
  // Interrupt controllers and the one-shot timer are set up here.
}
