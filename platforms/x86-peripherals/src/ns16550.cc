#include "x86_peripherals/ns16550.h"

#include "kcpu/instructions.h"
#include "kspin/spin.h"

namespace x86_peripherals::ns16550 {
namespace {

constexpr uint16_t DATA = 0, IER = 1, FCR = 2, LCR = 3, MCR = 4, LSR = 5;
constexpr uint8_t LSR_DATA_READY = 0x01;
constexpr uint8_t LSR_THR_EMPTY = 0x20;

void out(uint16_t reg, uint8_t v) { kcpu::outb(COM1.base + reg, v); }
uint8_t in(uint16_t reg) { return kcpu::inb(COM1.base + reg); }

void send_raw(uint8_t c) {
  while ((in(LSR)&LSR_THR_EMPTY) == 0) kcpu::pause();
  out(DATA, c);
}

}  // namespace

void init() {
  kspin::ScopeGuard<kspin::NoPreemptIrqSave> guard;
  out(IER, 0x00);
  out(LCR, 0x80);   // divisor latch on
  out(DATA, 0x03);  // divisor 3: 38400 baud from the 115200 base
  out(IER, 0x00);
  out(LCR, 0x03);  // 8 data bits, no parity, 1 stop bit
  out(FCR, 0xC7);  // FIFOs on and cleared, 14-byte trigger
  out(MCR, 0x0B);  // DTR, RTS, OUT2
  out(IER, 0x01);  // interrupt on received data
}

void putchar(uint8_t c) {
  kspin::ScopeGuard<kspin::NoPreemptIrqSave> guard;
  uint8_t bytes[3];
  const size_t n = line_bytes(c, bytes);
  for (size_t i = 0; i < n; i++) send_raw(bytes[i]);
}

lib::Option<uint8_t> getchar() {
  kspin::ScopeGuard<kspin::NoPreemptIrqSave> guard;
  if (in(LSR)&LSR_DATA_READY) return in(DATA);
  return lib::None;
}

}  // namespace x86_peripherals::ns16550
