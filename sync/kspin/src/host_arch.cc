/*
 * Holds each thread's modelled interrupt flag, which starts enabled as 0x200.
 */
#include <cstdint>

namespace kspin::arch {
thread_local uint64_t host_flags = 0x200;
}  // namespace kspin::arch
