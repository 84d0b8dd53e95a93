#include "kpoll/irq_waker.h"

#include "khal/irq.h"
#include "kplat/hooks.h"
#include "kpoll/poll_set.h"
#include "kspin/spin.h"
#include "lib/box.h"
#include "lib/ordered_map.h"

namespace kpoll {

namespace {
using IrqTable = lib::OrderedMap<size_t, lib::Box<PollSet>>;
// Interrupt number to the wakers waiting for it. The table is allocated by the first
// registration and lives as long as the kernel; entries are never removed.
constinit kspin::SpinLock<kspin::NoPreemptIrqSave, IrqTable*> POLL_IRQ{nullptr};
}  // namespace

void register_irq_waker(size_t irq, const ktask::Waker& waker) {
  {
    auto g = POLL_IRQ.lock();
    if (*g == nullptr) *g = lib::Box<IrqTable>::make().into_raw();
    IrqTable& table = **g;
    auto set = table.get(irq);
    if (set.is_none()) {
      (void)khal::irq::register_irq_hook(&irq_hook);  // only the first hook is taken
      table.insert(irq, lib::Box<PollSet>::make());
      set = table.get(irq);
    }
    (*set)->register_waker(waker);
  }
  __IntrManager_enable(irq, true);
}

void irq_hook(size_t irq) {
  auto g = POLL_IRQ.lock();
  if (*g == nullptr) return;
  if (auto set = (*g)->get(irq); set.is_some()) (void)(*set)->wake();
}

}  // namespace kpoll
