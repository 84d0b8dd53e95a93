/*
 * Calls the function pointers between two linker symbols, first to last; equal bounds call
 * nothing.
 */
#include "kinit_setup/kinit_setup.h"

extern "C" {
using InitFn = void (*)();
extern InitFn __init_array_start[], __init_array_end[];
}

namespace kinit_setup {
void init_cb() {
  for (InitFn* f = __init_array_start; f < __init_array_end; ++f) (*f)();
}
}  // namespace kinit_setup
