// The IntrManager interface over the APIC driver.
#include "klogger/klogger.h"
#include "kplat/hooks.h"
#include "x86_peripherals/apic.h"

namespace apic = x86_peripherals::apic;

extern "C" {

void __IntrManager_enable(size_t irq, bool enabled) { apic::enable(irq, enabled); }

bool __IntrManager_reg_handler(size_t irq, IrqHandlerFn handler) {
  // 0x80 is refused besides full slots and numbers past the table: user-mode INT 0x80 is
  // a system call, so a device interrupt on that vector would be taken for one.
  if (!apic::may_register(irq) || !apic::set_handler(irq, handler)) {
    KLOG_WARN("x86_csv", "reg_handler handler for IRQ {} failed", irq);
    return false;
  }
  apic::enable(irq, true);
  return true;
}

bool __IntrManager_dispatch_irq(size_t vector, size_t* irq) {
  auto n = apic::dispatch_irq(vector);
  if (n.is_none()) return false;
  *irq = *n;
  return true;
}

// q35 routes INTx of the root bus's slots through PIRQ E..H to IO-APIC inputs 20..23,
// rotated by slot; the line register holds the firmware's 8259 number instead.
bool __PciIntx_route(uint8_t bus, uint8_t device, uint8_t, uint8_t pin, uint8_t, size_t* input) {
  if (bus != 0 || device > 24 || pin < 1 || pin > 4) return false;
  *input = 20 + (device + pin - 1) % 4;
  return true;
}
}
