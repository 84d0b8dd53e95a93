#include "khal/irq.h"

#include <atomic>

#include "kcpu/excp.h"
#include "kplat/hooks.h"
#include "kspin/spin.h"

namespace khal::irq {

namespace {
constinit std::atomic<IrqHook> IRQ_HOOK{nullptr};
}  // namespace

bool irq_handler(size_t vector) {
  kspin::ScopeGuard<kspin::NoPreempt> no_preempt;
  size_t irq;
  if (__IntrManager_dispatch_irq(vector, &irq)) {
    if (IrqHook hook = IRQ_HOOK.load(std::memory_order_acquire)) hook(irq);
  }
  return true;
}

bool register_irq_hook(IrqHook hook) {
  IrqHook expected = nullptr;
  return IRQ_HOOK.compare_exchange_strong(expected, hook, std::memory_order_acq_rel);
}

KCPU_REGISTER_IRQ_HANDLER(irq_handler);

}  // namespace khal::irq
