// Waiting for an interrupt line: `register_irq_waker(irq, waker)` stores a copy of the
// waker in the line's poll set and unmasks the line; the interrupt handler's hook wakes
// (and removes) every waker of a line after each of its interrupts, so a waiter that wants
// the next interrupt registers again.
#pragma once

#include <cstddef>

#include "ktask/future.h"

namespace kpoll {

// Interrupt numbers are below this (the interrupt controller's vector space); registering
// a larger one is a panic.
inline constexpr size_t kIrqLines = 256;

void register_irq_waker(size_t irq, const ktask::Waker& waker);

// The table's subscriber to the interrupt hook list (installed by the first registration):
// wakes the wakers of `irq`; numbers never registered (or out of range) are ignored.
// Interrupt context only.
void irq_hook(size_t irq);

}  // namespace kpoll
