// The runtime: the start-up routine, the panic handler and the logger's platform adapter.
#pragma once

#include <atomic>
#include <cstddef>

#include "lib/panic.h"

namespace kruntime {

// Processors that finished start-up; start-up is complete when it reaches 1.
extern std::atomic<size_t> INITED_CPUS;
inline bool is_init_ok() { return INITED_CPUS.load(std::memory_order_acquire) == 1; }

// The kernel's panic handler: prints "panicked at {file}:{line}:{column}:" and the message,
// a back trace, and powers off. Never returns.
[[noreturn]] void panic(const char* message, lib::SourceLocation loc);

}  // namespace kruntime

// The first task's body; the production image runs the first process, the self-test
// image runs the self-tests.
int main();

// KPANIC lives in lib (lib/kpanic.h); it reaches panic_args below.
#include "lib/kpanic.h"

namespace kruntime {
[[noreturn]] void panic_args(const lib::fmt::Arguments& message, lib::SourceLocation loc);
}  // namespace kruntime
