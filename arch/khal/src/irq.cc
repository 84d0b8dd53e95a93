#include "khal/irq.h"

#include "kcpu/excp.h"
#include "kplat/hooks.h"
#include "kspin/checks.h"
#include "kspin/spin.h"

namespace khal::irq {

namespace {
constinit HookList IRQ_HOOKS;
}  // namespace

bool irq_handler(size_t vector) {
  kspin::ScopeGuard<kspin::NoPreempt> no_preempt;
  // Leaves before `no_preempt`: a preemption it lets through switches tasks, and the task
  // switched to must not count as inside an interrupt handler.
  kspin::checks::IrqScope irq_scope;
  size_t irq;
  if (__IntrManager_dispatch_irq(vector, &irq)) {
    IRQ_HOOKS.call_all(irq);
  }
  return true;
}

bool register_irq_hook(IrqHook hook) { return IRQ_HOOKS.install(hook); }

KCPU_REGISTER_IRQ_HANDLER(irq_handler);

}  // namespace khal::irq
