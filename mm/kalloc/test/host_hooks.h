// Host stand-ins for the kernel's link-time hooks used by the heap: preemption control
// (counted, so tests can see that every lock was released) and the logger's output
// (captured, so tests can read the log lines).
#pragma once

#include <string>

namespace kalloc_test {

// Nesting depth of disabled preemption; 0 when no heap lock is held.
int preempt_depth();
// Everything the logger wrote since the last clear.
const std::string& log_text();
void clear_log();

}  // namespace kalloc_test
