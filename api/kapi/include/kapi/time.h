// The Linux time records (timespec, timeval, itimerval, tms), their checked conversions to
// time values, and the clock ids of clock_gettime and its relatives.
#pragma once

#include <cstdint>

#include "kcore/time.h"
#include "kerrno/kerror.h"
#include "lib/option.h"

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
struct Itimerval {
  Timeval it_interval;
  Timeval it_value;
};
// CPU times in clock ticks (CLK_TCK a second).
struct Tms {
  int64_t tms_utime;
  int64_t tms_stime;
  int64_t tms_cutime;
  int64_t tms_cstime;
};

// sysconf(_SC_CLK_TCK): the unit of times(2).
inline constexpr uint64_t CLK_TCK = 100;
constexpr int64_t ns_to_clock_ticks(uint64_t ns) { return int64_t(ns / (1000000000 / CLK_TCK)); }
constexpr uint64_t NANOS_PER_SEC = 1000000000;

// What a clock id reads: the wall clock, the monotonic clock, the calling thread's CPU time
// (user + system), or its process's (every thread's, those that ended included).
enum class ClockKind : uint8_t { Wall, Monotonic, ThreadCpu, ProcessCpu };
// The clocks Linux knows by number: REALTIME 0, MONOTONIC 1, PROCESS_CPUTIME_ID 2,
// THREAD_CPUTIME_ID 3, MONOTONIC_RAW 4, REALTIME_COARSE 5, MONOTONIC_COARSE 6, BOOTTIME 7,
// REALTIME_ALARM 8, BOOTTIME_ALARM 9, TAI 11. Anything else, the negative CPU-clock ids of
// other processes and threads included, is unknown (none).
constexpr lib::Option<ClockKind> clock_kind(int32_t id) {
  switch (id) {
    case 0:
    case 5:
    case 8:
    case 11:
      return ClockKind::Wall;
    case 1:
    case 4:
    case 6:
    case 7:
    case 9:
      return ClockKind::Monotonic;
    case 2:
      return ClockKind::ProcessCpu;
    case 3:
      return ClockKind::ThreadCpu;
    default:
      return lib::None;
  }
}
// The resolution clock_getres reports for every known clock.
inline constexpr int64_t CLOCK_RES_NS = 1000;

// InvalidInput for a negative second count or a fraction outside its range.
kerrno::KResult<TimeValue> try_into_time_value(const Timespec& ts);
kerrno::KResult<TimeValue> try_into_time_value(const Timeval& tv);
Timespec timespec_from_time_value(const TimeValue& v);
// Microseconds rounded down.
Timeval timeval_from_time_value(const TimeValue& v);
constexpr Timespec timespec_from_nanos(uint64_t ns) {
  return Timespec{int64_t(ns / NANOS_PER_SEC), int64_t(ns % NANOS_PER_SEC)};
}
// The remaining time of an interval timer: rounded down to microseconds, except that an
// armed timer never reads as 0 (which would say disarmed), as Linux reports it.
Timeval itimer_timeval(const TimeValue& v);

}  // namespace kapi::time
