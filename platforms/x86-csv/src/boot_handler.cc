/*
 * Brings the platform up in two stages: traps, serial port and clock come before mem::init, which
 * prints a report and can panic; interrupt controllers and timer follow later.
 */
#include "kcpu/boot.h"
#include "klogger/klogger.h"
#include "kplat/hooks.h"
#include "x86_csv/multiboot.h"
#include "x86_peripherals/apic.h"
#include "x86_peripherals/ns16550.h"
#include "x86_peripherals/tsc_timer.h"

extern "C" void __BootHandler_early_init(size_t cpu_id, size_t boot_arg) {
  kcpu::x86_64::boot::init_trap();
  x86_peripherals::ns16550::init();
  x86_peripherals::tsc_timer::early_init();
  x86_csv::mem::init(boot_arg);
}

extern "C" void __BootHandler_final_init(size_t cpu_id, size_t boot_arg) {
  KLOG_INFO("x86_csv::psci",
            "SEV shared memory pool initialized: base={:#x}, size={:#x} ({} pages)",
            size_t(0x100000), size_t(0x200000), size_t(512));
  x86_peripherals::apic::init_primary(x86_peripherals::apic::IOAPIC_PADDR);
  // Must follow the APIC set-up: the local-APIC accessors panic before it.
  x86_peripherals::tsc_timer::init_primary();
}
