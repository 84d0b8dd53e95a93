// 16550-compatible UART driver (COM1 at I/O port 0x3F8): polled output, non-waiting input,
// receive interrupt on IRQ input 4.
#pragma once

#include <cstdint>

#include "lib/option.h"

namespace x86_peripherals::ns16550 {

struct Uart {
  uint16_t base;
};
inline constexpr Uart COM1{0x3F8};

void init();
// Sends one byte; line feed goes out as CR LF, backspace and delete as BS, blank, BS.
void putchar(uint8_t c);
// A received byte, without waiting.
lib::Option<uint8_t> getchar();

}  // namespace x86_peripherals::ns16550
