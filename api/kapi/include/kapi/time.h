// The Linux timespec and timeval records and their checked conversions to time values.
#pragma once

#include <atomic>
#include <cstdint>

#include "kcore/time.h"
#include "kerrno/kerror.h"

namespace kapi::time {

using kcore::time::TimeValue;

struct Timespec {
  int64_t tv_sec;
  int64_t tv_nsec;
};
struct Timeval {
  int64_t tv_sec;
  int64_t tv_usec;
};

// Timer ticks counted by the tick callback that start-up registers (/proc/interrupts).
inline constinit std::atomic<uint64_t> IRQ_CNT{0};
inline uint64_t irq_cnt() { return IRQ_CNT.load(std::memory_order_relaxed); }

// InvalidInput for a negative second count or a fraction outside its range.
kerrno::KResult<TimeValue> try_into_time_value(const Timespec& ts);
kerrno::KResult<TimeValue> try_into_time_value(const Timeval& tv);
Timespec timespec_from_time_value(const TimeValue& v);
// Microseconds rounded down.
Timeval timeval_from_time_value(const TimeValue& v);

}  // namespace kapi::time
