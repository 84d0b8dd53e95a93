// The shared IDT, built once from the trap stubs' table.
#include "kcpu/idt.h"

#include "kcpu/gdt.h"
#include "lib/once.h"

extern "C" const uint64_t trap_handler_table[256];

namespace kcpu::x86_64::idt {

constinit lib::Once<Idt> IDT;

namespace {
struct [[gnu::packed]] DescriptorTablePointer {
  uint16_t limit;
  uint64_t base;
};

uint16_t current_cs() {
  uint16_t cs;
  asm volatile("mov %%cs, %0" : "=r"(cs));
  return cs;
}
}  // namespace

void init() {
  // Only the first call fills the table, but every call goes on to LIDT, because each processor
  // has its own IDTR.
  IDT.call_once([] {
    Idt idt{};
    // The gates keep the selector in force at this first call, so a later change of CS would not
    // reach them.
    const uint16_t cs = current_cs();
    for (unsigned v = 0; v < 256; ++v)
      idt.entries[v] = make_gate(v, trap_handler_table[v], cs, gdt::DOUBLE_FAULT_IST_INDEX);
    return idt;
  });
  Idt& idt = *IDT.get();
  const DescriptorTablePointer ptr{uint16_t(sizeof(Idt) - 1), reinterpret_cast<uint64_t>(&idt)};
  asm volatile("lidt %0" ::"m"(ptr) : "memory");
}

}  // namespace kcpu::x86_64::idt
