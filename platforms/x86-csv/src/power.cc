#include "kcpu/instructions.h"
#include "klogger/klogger.h"
#include "kplat/hooks.h"

extern "C" [[noreturn]] void __SysCtrl_shutdown() {
  KLOG_INFO("x86_csv::power", "Shutting down...");
  // ACPI PM1a control of the virtual machine: sleep enable with sleep type 0 (soft-off).
  kcpu::outw(0x604, 0x2000);
  kcpu::cli();
  kcpu::hlt();
  KLOG_WARN("x86_csv::power", "It should shutdown!");
  kcpu::halt_forever();
}
