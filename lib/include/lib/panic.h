// The support library's one dependency on its environment: how to stop on an
// impossible state. The kernel routes it to its panic handler; host builds abort.
#pragma once

namespace lib {

struct SourceLocation {
  const char* file;
  unsigned line;
  unsigned column;
};

// Defined once by the environment (kernel: kruntime; host: lib's host support).
[[noreturn]] void panic_str(const char* msg, SourceLocation loc);

}  // namespace lib

#define LIB_PANIC(msg)    \
  ::lib::panic_str((msg), \
                   ::lib::SourceLocation{__builtin_FILE(), __builtin_LINE(), __builtin_COLUMN()})
