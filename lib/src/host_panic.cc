// Host builds: a panic prints where it happened and aborts (tests catch it as a death).
#include <cstdio>
#include <cstdlib>

#include "lib/kpanic.h"
#include "lib/panic.h"
#include "lib/string.h"

namespace lib {

[[noreturn]] void panic_str(const char* msg, SourceLocation loc) {
  std::fprintf(stderr, "panicked at %s:%u:%u:\n%s\n", loc.file, loc.line, loc.column, msg);
  std::fflush(stderr);
  std::abort();
}

[[noreturn]] void panic_fmt(const fmt::Arguments& message, SourceLocation loc) {
  auto text = fmt::try_vformat(message);
  if (text.is_err()) panic_str("(message not formatted: out of memory)", loc);
  const StrView s = text->as_str();
  std::fprintf(stderr, "panicked at %s:%u:%u:\n%.*s\n", loc.file, loc.line, loc.column,
               int(s.size()), s.data());
  std::fflush(stderr);
  std::abort();
}

}  // namespace lib
