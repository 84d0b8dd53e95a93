// The kernel's own consistency checks that only self-test images make (the lock validator,
// blocking with interrupts off). The self-test main turns them on before the first test;
// production images never do, so the checks cost one relaxed load there.
#pragma once

#include <atomic>

namespace kspin::checks {

inline constinit std::atomic<bool> ENABLED{false};

inline bool enabled() { return ENABLED.load(std::memory_order_relaxed); }
inline void enable() { ENABLED.store(true, std::memory_order_relaxed); }

}  // namespace kspin::checks
