// The kernel's interrupt entry: the member of the trap layer's IRQ handler list.
#pragma once

#include <atomic>
#include <cstddef>

namespace khal::irq {

// Called with each interrupt number that was dispatched to a device handler.
using IrqHook = void (*)(size_t irq);

// A hook slot that takes its first hook and keeps it: later installs change nothing.
class HookSlot {
 public:
  constexpr HookSlot() = default;
  bool install(IrqHook hook) {
    IrqHook expected = nullptr;
    return hook_.compare_exchange_strong(expected, hook, std::memory_order_acq_rel);
  }
  IrqHook get() const { return hook_.load(std::memory_order_acquire); }

 private:
  std::atomic<IrqHook> hook_{nullptr};
};

// Dispatches a vector to the interrupt controller's handler table with preemption
// disabled, then calls the hook (if installed) with the interrupt number; re-enabling
// preemption at the end may switch tasks. Always returns true.
bool irq_handler(size_t vector);

// Installs the hook if none is installed yet; false (and no change) otherwise.
bool register_irq_hook(IrqHook hook);

}  // namespace khal::irq
