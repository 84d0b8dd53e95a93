// Local APIC (xAPIC or x2APIC), IO-APIC and the table of interrupt handlers.
//
// Vectors: 0x20..0x3F are IO-APIC inputs 0..31, 0x40..0xEF message-signalled
// interrupts, 0xF0 the local-APIC timer, 0xF1 spurious, 0xF2 local-APIC error. A legacy
// input's handler sits in the table slot of its input number, every other handler in
// the slot of its vector.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lib/option.h"

namespace x86_peripherals::apic {

inline constexpr uint64_t IOAPIC_PADDR = 0xFEC00000;
inline constexpr uint8_t IRQ_VECTOR_BASE = 0x20;
inline constexpr uint8_t MSI_VECTOR_BASE = 0x40;
inline constexpr uint8_t APIC_TIMER_VECTOR = 0xF0;
inline constexpr uint8_t APIC_SPURIOUS_VECTOR = 0xF1;
inline constexpr uint8_t APIC_ERROR_VECTOR = 0xF2;
// User-mode INT 0x80 is a system call, so no device may own this vector.
inline constexpr size_t SYSCALL_VECTOR = 0x80;

using Handler = void (*)();

// ---- Pure rules (host-tested) -------------------------------------------------------

// IO-APIC redirection entry i as programmed at start-up: vector 0x20 + i, masked; inputs
// 10 and above level-triggered and active-low. The high dword is 0 (local APIC 0).
constexpr uint32_t IOAPIC_MASKED = 1u << 16;
constexpr uint32_t IOAPIC_LEVEL = 1u << 15;
constexpr uint32_t IOAPIC_ACTIVE_LOW = 1u << 13;
constexpr uint32_t ioapic_redirection_low(unsigned input) {
  uint32_t v = (IRQ_VECTOR_BASE + input) | IOAPIC_MASKED;
  if (input >= 10) v |= IOAPIC_LEVEL | IOAPIC_ACTIVE_LOW;
  return v;
}
constexpr uint32_t ioapic_set_masked(uint32_t low, bool masked) {
  return masked ? (low | IOAPIC_MASKED) : (low & ~IOAPIC_MASKED);
}
// The highest redirection-entry index, from the version register (register 1).
constexpr unsigned ioapic_max_entry(uint32_t version) { return (version >> 16) & 0xFF; }
constexpr uint32_t ioapic_redirection_reg(unsigned input) { return 0x10 + 2 * input; }

// Whether a handler may be registered for this interrupt number.
constexpr bool may_register(size_t number) { return number <= 0xFF && number != SYSCALL_VECTOR; }

// What dispatching a vector does: which handler slot runs, which interrupt number is
// reported, whether an empty slot masks the input, whether an end of interrupt is due.
struct DispatchPlan {
  enum class Kind : uint8_t { Legacy, Msi, Local };
  Kind kind;
  size_t slot;
  size_t number;
  bool mask_if_unhandled;
  bool eoi;
  friend constexpr bool operator==(const DispatchPlan&, const DispatchPlan&) = default;
};
// Nothing for vectors below 0x20 (not an interrupt). The spurious vector gets no end of
// interrupt: the local APIC does not set an in-service bit for it, so an EOI would
// acknowledge some other interrupt in service.
inline lib::Option<DispatchPlan> plan_dispatch(size_t vector) {
  using K = DispatchPlan::Kind;
  if (vector < IRQ_VECTOR_BASE) return lib::None;
  if (vector < MSI_VECTOR_BASE) {
    const size_t irq = vector - IRQ_VECTOR_BASE;
    return DispatchPlan{K::Legacy, irq, irq, true, true};
  }
  if (vector < APIC_TIMER_VECTOR) return DispatchPlan{K::Msi, vector, vector, false, true};
  return DispatchPlan{K::Local, vector, vector, false, vector != APIC_SPURIOUS_VECTOR};
}

// Local-APIC timer counts for a deadline: 1 when it has passed (fire at once), else the
// remaining nanoseconds times the ratio, at least 1. Above 0xFFFFFFFF is a panic.
uint32_t lapic_timer_count(uint64_t deadline_ns, uint64_t now_ns, uint64_t ratio_num,
                           uint64_t ratio_den);

// ---- Hardware -----------------------------------------------------------------------
#if defined(TALVEX_KERNEL)
// Masks the 8259s, enables the local APIC (timer periodic at 10,000,000 counts for the
// first tick, error and spurious vectors) and programs every IO-APIC entry masked.
void init_primary(uint64_t ioapic_paddr);
// Unmasks or masks IO-APIC input `irq`; numbers above 0x3F are ignored.
void enable(size_t irq, bool enabled);
// Whether IO-APIC input `irq` is masked (inputs past the last one count as masked).
bool ioapic_input_masked(size_t irq);
// Fills the handler slot of `number` if it is free (atomic); false otherwise. Does not
// check the number (see may_register) nor unmask anything.
bool set_handler(size_t number, Handler h);
// Runs the handler for a vector, masks an unhandled legacy input, signals end of
// interrupt; returns the interrupt number, or nothing below vector 0x20.
lib::Option<size_t> dispatch_irq(size_t vector);

// Local-APIC timer registers (x2APIC or memory-mapped).
void lapic_timer_set_oneshot(uint8_t vector);
void lapic_timer_set_initial_count(uint32_t count);
bool is_x2apic();
#endif

}  // namespace x86_peripherals::apic
