// Appending descriptors to a GDT.
#include "kcpu/gdt.h"
#include "lib/panic.h"

namespace kcpu::x86_64::gdt {

// Returns the selector of the slot it filled. Slot 3 with a ring 3 descriptor gives 3 << 3 | 3 =
// 0x1b.
uint16_t Gdt::append(uint64_t descriptor) {
  if (len >= SLOTS) LIB_PANIC("GDT full");
  const uint16_t index = uint16_t(len++);
  table[index] = descriptor;
  // The descriptor's privilege level, bits 45 and 46, becomes the selector's RPL.
  const uint16_t dpl = uint16_t((descriptor >> 45) & 3);
  return uint16_t(index << 3) | dpl;
}

uint16_t Gdt::append_system(SystemDescriptor d) {
  if (len + 2 > SLOTS) LIB_PANIC("GDT requires two free spaces to hold a SystemSegment");
  const uint16_t index = uint16_t(len);
  table[index] = d.low;
  table[index + 1] = d.high;
  len += 2;
  return uint16_t(index << 3);
}

}  // namespace kcpu::x86_64::gdt
