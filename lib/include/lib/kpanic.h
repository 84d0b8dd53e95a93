// A panic with a formatted message: `KPANIC("bad state {}", s)`. The message is formatted
// while the report is printed, so nothing is allocated and nothing is cut. Like
// `LIB_PANIC`, it is routed to the environment (kernel: the runtime's panic handler; host:
// lib's host support).
#pragma once

#include "lib/fmt.h"
#include "lib/panic.h"

namespace lib {
// Defined once by the environment.
[[noreturn]] void panic_fmt(const fmt::Arguments& message, SourceLocation loc);
}  // namespace lib

#define KPANIC(...)                                      \
  ::lib::panic_fmt(::lib::fmt::format_args(__VA_ARGS__), \
                   ::lib::SourceLocation{__builtin_FILE(), __builtin_LINE(), __builtin_COLUMN()})
