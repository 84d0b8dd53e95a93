// The kernel's interrupt entry: the member of the trap layer's IRQ handler list.
#pragma once

#include <cstddef>

namespace khal::irq {

// Called with each interrupt number that was dispatched to a device handler.
using IrqHook = void (*)(size_t irq);

// Dispatches a vector to the interrupt controller's handler table with preemption
// disabled, then calls the hook (if installed) with the interrupt number; re-enabling
// preemption at the end may switch tasks. Always returns true.
bool irq_handler(size_t vector);

// Installs the hook if none is installed yet; false (and no change) otherwise.
bool register_irq_hook(IrqHook hook);

}  // namespace khal::irq
