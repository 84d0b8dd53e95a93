/*
 * Joins the kernel's console hooks to the COM1 serial port, one byte at a time and polled.
 */
#include "kplat/hooks.h"
#include "x86_peripherals/ns16550.h"

namespace ns16550 = x86_peripherals::ns16550;

extern "C" {

void __ConsoleIf_write_data(const uint8_t* buf, size_t len) {
  for (size_t i = 0; i < len; i++) ns16550::putchar(buf[i]);
}

size_t __ConsoleIf_read_data(uint8_t* buf, size_t len) {
  size_t n = 0;
  while (n < len) {
    auto c = ns16550::getchar();
    // Nothing waiting: return the bytes so far, possibly 0, without blocking.
    if (c.is_none()) break;
    buf[n++] = *c;
  }
  return n;
}

bool __ConsoleIf_interrupt_id(size_t* irq) {
  *irq = 4;  // COM1
  return true;
}
}
