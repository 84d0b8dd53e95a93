// The platform's time-stamp-counter clock, for the vDSO's time page: one link-time hook
// (x86_csv defines it), declared here alone so that its users need not see every hook.
#pragma once

#include <cstdint>

extern "C" {
// Fills out[0..5] with the counter at monotonic time 0, the ticks per microsecond, that
// divisor's multiplier and two shifts (as the kernel divides), and the wall clock's offset
// from the monotonic clock in nanoseconds; false when the clock is not the counter.
bool __GlobalTimer_tsc_params(uint64_t out[6]);
}
