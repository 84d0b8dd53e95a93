// The kernel's own consistency checks that only self-test images make (the lock validator,
// blocking with interrupts off). The self-test main turns them on before the first test;
// production images never do, so the checks cost one relaxed load there.
#pragma once

#include <atomic>
#include <cstdint>

namespace kspin::checks {

inline constinit std::atomic<bool> ENABLED{false};

inline bool enabled() { return ENABLED.load(std::memory_order_relaxed); }
inline void enable() { ENABLED.store(true, std::memory_order_relaxed); }

// Turns the checks off for a scope (benchmarks measure what production images run).
class Suspended {
 public:
  Suspended() : was_(ENABLED.exchange(false, std::memory_order_relaxed)) {}
  ~Suspended() { ENABLED.store(was_, std::memory_order_relaxed); }
  Suspended(const Suspended&) = delete;
  Suspended& operator=(const Suspended&) = delete;

 private:
  bool was_;
};

// Interrupt handlers nest inside this count (kept by the interrupt dispatch).
inline constinit std::atomic<uint32_t> IRQ_DEPTH{0};
inline bool in_irq() { return IRQ_DEPTH.load(std::memory_order_relaxed) != 0; }
class IrqScope {
 public:
  IrqScope() { IRQ_DEPTH.fetch_add(1, std::memory_order_relaxed); }
  ~IrqScope() { IRQ_DEPTH.fetch_sub(1, std::memory_order_relaxed); }
  IrqScope(const IrqScope&) = delete;
  IrqScope& operator=(const IrqScope&) = delete;
};

}  // namespace kspin::checks
