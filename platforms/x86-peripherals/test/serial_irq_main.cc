// The test scenario whose main waits for bytes on the serial input: the test that the console's
// receive interrupt (IRQ 4) arrives through the IO-APIC on vector 0x24. The check feeds
// the serial input while this runs.
#include <atomic>
#include <cstdint>

#include "kcpu/active_exception_context.h"
#include "kcpu/instructions.h"
#include "khal/irq.h"
#include "klogger/klogger.h"
#include "kplat/kplat.h"

namespace {

std::atomic<uint64_t> VECTOR{0};
std::atomic<size_t> HOOK_IRQ{~size_t(0)};
std::atomic<size_t> RECEIVED{0};
uint8_t BYTES[64];

void on_console_irq() {
  kcpu::active_exception_context::with_active_exception_context(
      [](lib::Option<kcpu::x86_64::ctx::ExceptionContext&> c) {
        if (c.is_some()) VECTOR.store(c->vector);
      });
  const size_t have = RECEIVED.load();
  RECEIVED.store(have + kplat::io::read_data(BYTES + have, sizeof BYTES - have));
}

// The hook also sees the timer's vector (0xF0) on every tick; keep the legacy line only.
void record_hook(size_t irq) {
  if (irq < 0x20) HOOK_IRQ.store(irq);
}

}  // namespace

namespace scenario {

int serial_irq() {
  const size_t irq = *kplat::io::interrupt_id();
  (void)khal::irq::register_irq_hook(record_hook);
  if (!kplat::interrupts::reg_handler(irq, on_console_irq))
    (void)klogger::print_fmt("console interrupt registration failed\n");
  (void)klogger::print_fmt("waiting for console input on IRQ {}\n", irq);
  const uint64_t deadline = kplat::timer::now_ns() + 30000000000ull;
  while (RECEIVED.load() == 0 && kplat::timer::now_ns() < deadline) kcpu::hlt();
  if (RECEIVED.load() == 0) {
    (void)klogger::print_fmt("no console interrupt within 30 s\n");
    return 1;
  }
  (void)klogger::print_fmt("console interrupt: vector {:#x}, irq {}, first byte {:?}\n",
                           VECTOR.load(), HOOK_IRQ.load(), char(BYTES[0]));
  return 0;
}

}  // namespace scenario
