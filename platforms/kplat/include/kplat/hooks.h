// The platform's link-time interfaces: each operation is one exported function with
// exactly one definition in the linked kernel (x86_csv implements them; host tests link
// fakes). A missing or duplicate implementation is a link error.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

// BootHandler
void __BootHandler_early_init(size_t cpu_id, size_t boot_arg);
void __BootHandler_final_init(size_t cpu_id, size_t boot_arg);

// ConsoleIf
void __ConsoleIf_write_data(const uint8_t* buf, size_t len);
size_t __ConsoleIf_read_data(uint8_t* buf, size_t len);
// Returns true and sets *irq when the console has an interrupt line.
bool __ConsoleIf_interrupt_id(size_t* irq);

// GlobalTimer
uint64_t __GlobalTimer_now_ticks();
uint64_t __GlobalTimer_t2ns(uint64_t ticks);
// t2ns(now_ticks()) in one call (the clock read of every system call).
uint64_t __GlobalTimer_now_ns();
uint64_t __GlobalTimer_ns2t(uint64_t ns);
uint64_t __GlobalTimer_offset_ns();
size_t __GlobalTimer_interrupt_id();
void __GlobalTimer_arm_timer(uint64_t deadline_ns);

// IntrManager
// An interrupt handler: a function without arguments.
typedef void (*IrqHandlerFn)();
// Unmasks (enabled) or masks an interrupt input.
void __IntrManager_enable(size_t irq, bool enabled);
// Installs a handler for an interrupt number; false if the number is refused or taken.
bool __IntrManager_reg_handler(size_t irq, IrqHandlerFn handler);
// Runs the handler of a vector and acknowledges it. Returns true and sets *irq to the
// interrupt number when the vector is an interrupt.
bool __IntrManager_dispatch_irq(size_t vector, size_t* irq);

// PciIntx
// The interrupt input at which INTx pin `pin` (1 = INTA .. 4 = INTD) of a PCI function
// arrives, given its interrupt-line register `line`; false when the platform cannot say.
bool __PciIntx_route(uint8_t bus, uint8_t device, uint8_t function, uint8_t pin, uint8_t line,
                     size_t* input);

// MemEncryption
// The encryption bit of page-table entries when memory encryption is active, else 0.
uint64_t __MemEncryption_cbit_mask();

// SysCtrl
[[noreturn]] void __SysCtrl_shutdown();
}
