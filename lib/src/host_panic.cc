// Host builds: a panic prints where it happened and aborts (tests catch it as a death).
#include <cstdio>
#include <cstdlib>

#include "lib/panic.h"

namespace lib {

[[noreturn]] void panic_str(const char* msg, SourceLocation loc) {
  std::fprintf(stderr, "panicked at %s:%u:%u:\n%s\n", loc.file, loc.line, loc.column, msg);
  std::fflush(stderr);
  std::abort();
}

}  // namespace lib
