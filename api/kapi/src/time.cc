/*
 * Converts between the user-visible Timespec and Timeval records and the kernel's TimeValue,
 * refusing negative or out-of-range fields on the way in.
 */
#include "kapi/time.h"

namespace kapi::time {

namespace {
kerrno::KError invalid() { return kerrno::KError(kerrno::KErrorKind::InvalidInput); }
}  // namespace

kerrno::KResult<TimeValue> try_into_time_value(const Timespec& ts) {
  if (ts.tv_nsec < 0 || ts.tv_nsec > 999999999 || ts.tv_sec < 0) return lib::Err(invalid());
  return TimeValue{uint64_t(ts.tv_sec), uint32_t(ts.tv_nsec)};
}

kerrno::KResult<TimeValue> try_into_time_value(const Timeval& tv) {
  if (tv.tv_usec < 0 || tv.tv_usec > 999999 || tv.tv_sec < 0) return lib::Err(invalid());
  return TimeValue{uint64_t(tv.tv_sec), uint32_t(tv.tv_usec) * 1000};
}

Timespec timespec_from_time_value(const TimeValue& v) {
  return Timespec{int64_t(v.secs), int64_t(v.nanos)};
}

Timeval timeval_from_time_value(const TimeValue& v) {
  return Timeval{int64_t(v.secs), int64_t(v.nanos / 1000)};
}

Timeval itimer_timeval(const TimeValue& v) {
  // 500 ns would divide down to 0 us, and a zero itimer value means a disarmed timer, so a
  // remainder below 1 us is reported as 1 us.
  if (v.secs == 0 && v.nanos != 0 && v.nanos < 1000) return Timeval{0, 1};
  return timeval_from_time_value(v);
}

}  // namespace kapi::time
