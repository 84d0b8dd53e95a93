// The kernel's interrupt entry: the member of the trap layer's IRQ handler list.
#pragma once

#include <atomic>
#include <cstddef>

namespace khal::irq {

// Called with each interrupt number that was dispatched to a device handler.
using IrqHook = void (*)(size_t irq);

// The subscribers to dispatched interrupts: every installed hook is called with each
// interrupt number, in installation order. Installing a hook that is already there changes
// nothing; hooks are never removed.
class HookList {
 public:
  static constexpr size_t MAX = 8;
  constexpr HookList() = default;
  // False only when the list is full (the hook is not installed then).
  bool install(IrqHook hook) {
    for (auto& slot : hooks_) {
      IrqHook expected = nullptr;
      if (slot.compare_exchange_strong(expected, hook, std::memory_order_acq_rel)) return true;
      if (expected == hook) return true;
    }
    return false;
  }
  void call_all(size_t irq) const {
    for (const auto& slot : hooks_) {
      IrqHook h = slot.load(std::memory_order_acquire);
      if (h == nullptr) return;
      h(irq);
    }
  }
  size_t len() const {
    size_t n = 0;
    while (n < MAX && hooks_[n].load(std::memory_order_acquire) != nullptr) ++n;
    return n;
  }

 private:
  std::atomic<IrqHook> hooks_[MAX] = {};
};

// Dispatches a vector to the interrupt controller's handler table with preemption
// disabled, then calls every installed hook with the interrupt number; re-enabling
// preemption at the end may switch tasks. Always returns true.
bool irq_handler(size_t vector);

// Adds a hook to the kernel's list (a hook already there stays once); false when the list
// is full.
bool register_irq_hook(IrqHook hook);

}  // namespace khal::irq
