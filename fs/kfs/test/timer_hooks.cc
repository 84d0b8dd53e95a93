// The platform clock for host tests: a settable wall time (nanoseconds since the epoch).
#include <cstddef>
#include <cstdint>

uint64_t g_test_wall_ns = 1700000000ull * 1000000000ull;

extern "C" {
uint64_t __GlobalTimer_now_ticks() { return g_test_wall_ns; }
uint64_t __GlobalTimer_t2ns(uint64_t t) { return t; }
uint64_t __GlobalTimer_now_ns() { return g_test_wall_ns; }
uint64_t __GlobalTimer_ns2t(uint64_t ns) { return ns; }
uint64_t __GlobalTimer_offset_ns() { return 0; }
size_t __GlobalTimer_interrupt_id() { return 0; }
void __GlobalTimer_arm_timer(uint64_t) {}
}
