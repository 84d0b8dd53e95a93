// 16550-compatible UART driver (COM1 at I/O port 0x3F8): polled output, non-waiting input,
// receive interrupt on IRQ input 4.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lib/option.h"

namespace x86_peripherals::ns16550 {

struct Uart {
  uint16_t base;
};
inline constexpr Uart COM1{0x3F8};

void init();
// The bytes that go on the line for one byte written: line feed as CR LF, backspace and
// delete as BS, blank, BS (a visible erase), anything else as itself. Returns the count.
constexpr size_t line_bytes(uint8_t c, uint8_t out[3]) {
  switch (c) {
    case 0x08:
    case 0x7F:
      out[0] = 0x08;
      out[1] = ' ';
      out[2] = 0x08;
      return 3;
    case '\n':
      out[0] = '\r';
      out[1] = '\n';
      return 2;
    default:
      out[0] = c;
      return 1;
  }
}
// Sends one byte; line feed goes out as CR LF, backspace and delete as BS, blank, BS.
void putchar(uint8_t c);
// A received byte, without waiting.
lib::Option<uint8_t> getchar();

}  // namespace x86_peripherals::ns16550
