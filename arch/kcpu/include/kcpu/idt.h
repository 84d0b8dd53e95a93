// The interrupt descriptor table: 256 interrupt gates, one per trap stub, built once and
// shared by all processors.
#pragma once

#include <cstdint>

namespace kcpu::x86_64::idt {

struct IdtEntry {
  uint16_t offset_low;
  uint16_t selector;
  uint16_t options;  // IST index (bits 0..2), type, DPL, present
  uint16_t offset_mid;
  uint32_t offset_high;
  uint32_t reserved;
};
static_assert(sizeof(IdtEntry) == 16);

// Present 64-bit interrupt gates: DPL 0 (0x8E00) or DPL 3 (0xEE00).
inline constexpr uint16_t GATE_KERNEL = 0x8E00;
inline constexpr uint16_t GATE_USER = 0xEE00;

// The gate of vector `vector` for a stub at `handler`: user mode may raise only the
// breakpoint (3) and the system-call vector (0x80); the double fault (8) runs on its own
// interrupt stack.
constexpr IdtEntry make_gate(unsigned vector, uint64_t handler, uint16_t code_selector,
                             uint8_t double_fault_ist) {
  uint16_t options = (vector == 3 || vector == 0x80) ? GATE_USER : GATE_KERNEL;
  if (vector == 8) options |= double_fault_ist & 0x7;
  return IdtEntry{uint16_t(handler),       code_selector,           options,
                  uint16_t(handler >> 16), uint32_t(handler >> 32), 0};
}

struct Idt {
  IdtEntry entries[256];
};

// Builds the IDT on first use and loads it on this processor.
void init();

}  // namespace kcpu::x86_64::idt
