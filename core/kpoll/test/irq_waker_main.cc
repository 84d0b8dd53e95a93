// The test scenario whose main task sleeps until bytes arrive on the serial input, woken through
// the interrupt-waker table: the console's receive handler drains the bytes, the interrupt path's
// hook wakes the wakers of IRQ 4. The check feeds the serial input while this runs.
#include <atomic>
#include <cstdint>

#include "klogger/klogger.h"
#include "kplat/kplat.h"
#include "kpoll/irq_waker.h"
#include "ktask/api.h"
#include "ktask/timeout.h"

namespace {

std::atomic<size_t> RECEIVED{0};
uint8_t BYTES[64];

void on_console_irq() {
  const size_t have = RECEIVED.load();
  RECEIVED.store(have + kplat::io::read_data(BYTES + have, sizeof BYTES - have));
}

}  // namespace

namespace scenario {

int irq_waker() {
  const size_t irq = *kplat::io::interrupt_id();
  if (!kplat::interrupts::reg_handler(irq, on_console_irq))
    (void)klogger::print_fmt("console interrupt registration failed\n");
  int polls = 0;
  auto waited = ktask::block_on(ktask::timeout(
      lib::Option<ktask::Duration>(ktask::Duration{30, 0}),
      ktask::poll_fn([&](ktask::Context& cx) -> ktask::Poll<ktask::Unit> {
        ++polls;
        if (RECEIVED.load() != 0) return ktask::Ready();
        kpoll::register_irq_waker(irq, cx.waker());
        if (polls == 1) (void)klogger::print_fmt("waiting for an interrupt waker on IRQ {}\n", irq);
        return ktask::Pending;
      })));
  if (waited.is_err()) {
    (void)klogger::print_fmt("no interrupt wake-up within 30 s\n");
    return 1;
  }
  (void)klogger::print_fmt("woken by IRQ {} after {} polls, first byte {:?}\n", irq, polls,
                           char(BYTES[0]));
  return 0;
}

}  // namespace scenario
