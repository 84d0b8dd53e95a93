// The arithmetic of the signal and futex waits, free of kernel state so that host tests
// run it: time-out records to wall-clock deadlines, and futex operation codes.
#pragma once

#include <cstdint>

#include "kerrno/kerror.h"
#include "lib/option.h"

namespace kapi::syscall::waitcalc {

using kerrno::KErrorKind;
using kerrno::KResult;

inline constexpr uint64_t NS_PER_SEC = 1000000000;

// A time-out record as a count of nanoseconds: InvalidInput for negative seconds or a
// fraction of a second or more; none when it does not fit (no limit in practice).
inline KResult<lib::Option<uint64_t>> timespec_ns(int64_t sec, int64_t nsec) {
  if (sec < 0 || uint64_t(nsec) >= NS_PER_SEC) return lib::Err(KErrorKind::InvalidInput);
  if (uint64_t(sec) > (UINT64_MAX - uint64_t(nsec)) / NS_PER_SEC) return lib::Option<uint64_t>();
  return lib::Option<uint64_t>(uint64_t(sec) * NS_PER_SEC + uint64_t(nsec));
}

// now + d, or none past the clock's range.
inline lib::Option<uint64_t> add_ns(uint64_t now, uint64_t d) {
  if (d > UINT64_MAX - now) return lib::None;
  return now + d;
}

// futex_op: the command and its two flags.
inline constexpr uint32_t kFutexWait = 0;
inline constexpr uint32_t kFutexWake = 1;
inline constexpr uint32_t kFutexFd = 2;
inline constexpr uint32_t kFutexRequeue = 3;
inline constexpr uint32_t kFutexCmpRequeue = 4;
inline constexpr uint32_t kFutexWakeOp = 5;
inline constexpr uint32_t kFutexWaitBitset = 9;
inline constexpr uint32_t kFutexWakeBitset = 10;
inline constexpr uint32_t kFutexPrivateFlag = 0x80;
inline constexpr uint32_t kFutexClockRealtime = 0x100;

struct FutexOp {
  uint32_t cmd;
  bool realtime;
};
constexpr FutexOp decode_futex_op(uint32_t op) {
  return {op & ~(kFutexPrivateFlag | kFutexClockRealtime), (op & kFutexClockRealtime) != 0};
}

// The wall-clock deadline of a futex wait with time-out `ns` (see timespec_ns): WAIT counts
// it from now; WAIT_BITSET takes it as an absolute time of CLOCK_MONOTONIC (the clock since
// boot, `mono_now`), or of CLOCK_REALTIME (the wall clock) with kFutexClockRealtime.
// None: no limit.
inline lib::Option<uint64_t> futex_deadline(FutexOp op, lib::Option<uint64_t> ns, uint64_t mono_now,
                                            uint64_t wall_now) {
  if (!ns) return lib::None;
  if (op.cmd != kFutexWaitBitset) return add_ns(wall_now, *ns);
  if (op.realtime) return *ns;
  // wall = monotonic + (wall_now - mono_now); the wall clock never runs behind it.
  return add_ns(*ns, wall_now - mono_now);
}

}  // namespace kapi::syscall::waitcalc
