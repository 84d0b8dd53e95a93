// TEE time and cancellation: system and REE time are the wall clock; a trusted
// application's persistent time is the wall clock moved by an offset kept per client UUID in
// the global table TEE_TIME_OFFS (every application has the all-zero client UUID, so they
// share one entry). Lock order: a thread's session context, then TEE_TIME_OFFS.
#pragma once

#include <cstdint>

#include "ksync/mutex.h"
#include "lib/fn_ref.h"
#include "lib/option.h"
#include "lib/vec.h"
#include "tee_kernel/tee_error.h"
#include "tee_raw_sys/tee_api_types.h"

namespace tee_kernel {

using tee_raw_sys::TEE_UUID;
using tee_raw_sys::TeeTime;

// A wall-clock reading: seconds since the epoch and nanoseconds.
struct WallTime {
  uint64_t secs;
  uint32_t nanos;
};
using WallClockFn = lib::FnRef<WallTime()>;

// 28 bytes: the persistent time is ahead of the wall clock by `offs` when `positive`,
// behind it otherwise.
struct TeeTaTimeOffs {
  TEE_UUID uuid;
  TeeTime offs;
  bool positive;
};
static_assert(sizeof(TeeTaTimeOffs) == 28);

class TeeTimeOffsets {
 public:
  constexpr TeeTimeOffsets() = default;
  // The entry of `uuid`, if one was set.
  lib::Option<TeeTaTimeOffs> find(const TEE_UUID& uuid);
  // Overwrites the entry of `uuid` or appends one (the table is made by the first);
  // OutOfMemory when it cannot grow.
  TeeResult<void> set(const TEE_UUID& uuid, uint32_t seconds, uint32_t millis, bool positive);

 private:
  ksync::Mutex<lib::Option<lib::Vec<TeeTaTimeOffs>>> table_;
};

extern TeeTimeOffsets TEE_TIME_OFFS;

enum TimeCategory : uint64_t { TIME_SYSTEM = 0, TIME_TA_PERSISTENT = 1, TIME_REE = 2 };

// The wall clock as a TeeTime: seconds truncated to 32 bits, milliseconds.
TeeTime tee_time_of(WallTime w);

// 513 after the client UUID was taken: writes the category's time to `teetime`.
TeeResult<void> get_time(uint64_t cat, uint64_t teetime, const TEE_UUID& client,
                         TeeTimeOffsets& table, WallClockFn wall);
// 514's checks and record, for a time already read from the user.
TeeResult<void> set_ta_time(const TeeTime& t, const TEE_UUID& client, TeeTimeOffsets& table,
                            WallClockFn wall);
TeeResult<void> tee_time_ta_set_offs(TeeTimeOffsets& table, const TEE_UUID& uuid, uint32_t seconds,
                                     uint32_t millis, bool positive);

// 509's flag: 0 when masked, 1 when cancelled or past a deadline (seconds 0xFFFFFFFF: none).
uint32_t cancellation_flag(bool cancel_mask, bool cancel, const TeeTime& cancel_time,
                           WallClockFn wall);

}  // namespace tee_kernel
