#include "kpoll/irq_waker.h"

#include "khal/irq.h"
#include "kplat/hooks.h"
#include "kpoll/poll_set.h"
#include "kspin/spin.h"
#include "lib/box.h"
#include "lib/panic.h"

namespace kpoll {

namespace {
// Interrupt number to the wakers waiting for it, indexed by number: the hook runs on every
// interrupt, the tick included, so its look-up is one load. A line's poll set is allocated
// by its first registration and lives as long as the kernel. The table is one subscriber of
// the kernel's interrupt hook list, installed with the first registration of any line.
struct IrqTable {
  PollSet* sets[kIrqLines] = {};
};
constinit kspin::SpinLock<kspin::NoPreemptIrqSave, IrqTable> POLL_IRQ{};
}  // namespace

void register_irq_waker(size_t irq, const ktask::Waker& waker) {
  if (irq >= kIrqLines) LIB_PANIC("interrupt number out of range");
  {
    auto g = POLL_IRQ.lock();
    PollSet*& set = g->sets[irq];
    if (set == nullptr) {
      // Installing again is a no-op; a full list would leave the waker never woken.
      if (!khal::irq::register_irq_hook(&irq_hook)) LIB_PANIC("interrupt hook list full");
      set = lib::Box<PollSet>::make().into_raw();
    }
    set->register_waker(waker);
  }
  __IntrManager_enable(irq, true);
}

void irq_hook(size_t irq) {
  if (irq >= kIrqLines) return;
  auto g = POLL_IRQ.lock();
  if (PollSet* set = g->sets[irq]) (void)set->wake();
}

}  // namespace kpoll
