#pragma once

#include <cstddef>

// The runtime's start-up routine, bound at link time.
extern "C" [[noreturn]] void __kplat_main(size_t cpu_id, size_t boot_arg);

namespace kplat {
[[noreturn]] inline void entry(size_t cpu_id, size_t boot_arg) { __kplat_main(cpu_id, boot_arg); }
}  // namespace kplat
