// What compiled C++ needs from its runtime in a kernel without a C++ library.
#include "lib/panic.h"

extern "C" [[noreturn]] void __cxa_pure_virtual() { LIB_PANIC("pure virtual function called"); }

#include <cstddef>

// The compiler emits calls to it for text whose length is not a constant.
extern "C" __attribute__((no_builtin)) size_t strlen(const char* s) {
  size_t n = 0;
  while (s[n]) n++;
  return n;
}

#include <new>

// The tag object of the non-throwing allocation forms.
namespace std {
const nothrow_t nothrow{};
}  // namespace std
