/*
 * Keeps a per-TA clock offset and answers time queries from the wall clock, corrected by that
 * offset for persistent time. set_ta_time stores the signed difference between the requested time
 * and the wall clock in a TeeTimeOffsets table, and get_time looks it up by UUID and applies it to
 * a new reading. The table's mutex guards each lookup and update. The cancellation check uses the
 * same millisecond conversion to compare a deadline with the present.
 */
#include "tee_kernel/tee_time.h"

#include "tee_kernel/user_access.h"

namespace tee_kernel {

[[clang::no_destroy]] constinit TeeTimeOffsets TEE_TIME_OFFS;

// Returns a copy, so the caller can use the entry after the mutex is released. A table not yet
// created and an unknown UUID both give none.
lib::Option<TeeTaTimeOffs> TeeTimeOffsets::find(const TEE_UUID& uuid) {
  ksync::MutexLock<lib::Option<lib::Vec<TeeTaTimeOffs>>> g(table_);
  if (g->is_none()) return lib::Option<TeeTaTimeOffs>();
  for (const TeeTaTimeOffs& e : **g)
    if (e.uuid == uuid) return e;
  return lib::Option<TeeTaTimeOffs>();
}

TeeResult<void> TeeTimeOffsets::set(const TEE_UUID& uuid, uint32_t seconds, uint32_t millis,
                                    bool positive) {
  const TeeTaTimeOffs entry{uuid, TeeTime{seconds, millis}, positive};
  ksync::MutexLock<lib::Option<lib::Vec<TeeTaTimeOffs>>> g(table_);
  if (g->is_none()) *g = lib::Vec<TeeTaTimeOffs>();
  // An existing entry is overwritten in place, which keeps at most one per UUID and needs no
  // allocation.
  for (TeeTaTimeOffs& e : **g) {
    if (e.uuid == uuid) {
      e.offs = entry.offs;
      e.positive = positive;
      return lib::Ok();
    }
  }
  if ((*g)->try_push(entry).is_err()) return lib::Err(TeeError::OutOfMemory);
  return lib::Ok();
}

TeeTime tee_time_of(WallTime w) { return TeeTime{uint32_t(w.secs), w.nanos / 1000000}; }

namespace {

// The persistent time for an offset and a wall-clock reading; Overflow when its seconds
// do not fit 32 bits.
TeeResult<TeeTime> persistent(const TeeTaTimeOffs& o, WallTime now) {
  const uint64_t s = now.secs;
  const uint32_t m = now.nanos / 1000000;
  const uint64_t os = o.offs.seconds;
  const uint32_t om = o.offs.millis;
  if (o.positive) {
    uint64_t secs = s + os;
    uint32_t millis = m + om;
    // One carry is enough for two parts below 1000: 700 + 600 gives 300 and one more second.
    if (millis >= 1000) {
      millis -= 1000;
      secs += 1;
    }
    if (secs > 0xFFFFFFFF) return lib::Err(TeeError::Overflow);
    return TeeTime{uint32_t(secs), millis};
  }
  uint64_t secs = s < os ? 0 : s - os;
  if (m >= om) return TeeTime{uint32_t(secs), m - om};
  // Borrows a second: 10.200 minus 3.500 gives 6.700. The test s > os keeps secs - 1 from wrapping
  // below zero.
  if (s > os) return TeeTime{uint32_t(secs - 1), m + 1000 - om};
  return TeeTime{0, 0};
}

}  // namespace

TeeResult<void> get_time(uint64_t cat, uint64_t teetime, const TEE_UUID& client,
                         TeeTimeOffsets& table, WallClockFn wall) {
  TeeTime t{};
  switch (cat) {
    case TIME_SYSTEM:
    case TIME_REE:
      t = tee_time_of(wall());
      break;
    case TIME_TA_PERSISTENT: {
      const auto o = table.find(client);
      if (o.is_none()) return lib::Err(TeeError::TimeNotSet);
      auto p = persistent(*o, wall());
      if (p.is_err()) {
        // On overflow the caller still receives the uncorrected wall time, along with the Overflow
        // status.
        TRY(user_access::copy_to_user_struct(teetime, tee_time_of(wall())));
        return lib::Err(TeeError::Overflow);
      }
      t = *p;
      break;
    }
    default:
      return lib::Err(TeeError::BadParameters);
  }
  return user_access::copy_to_user_struct(teetime, t);
}

TeeResult<void> tee_time_ta_set_offs(TeeTimeOffsets& table, const TEE_UUID& uuid, uint32_t seconds,
                                     uint32_t millis, bool positive) {
  return table.set(uuid, seconds, millis, positive);
}

TeeResult<void> set_ta_time(const TeeTime& t, const TEE_UUID& client, TeeTimeOffsets& table,
                            WallClockFn wall) {
  if (t.millis > 999) return lib::Err(TeeError::BadParameters);
  const WallTime w = wall();
  const uint64_t s = w.secs;
  const uint32_t m = w.nanos / 1000000;
  // An equal time counts as not later and is stored as a zero offset with positive false.
  const bool later = t.seconds > s || (t.seconds == s && t.millis > m);
  // (hi_s, hi_m) - (lo_s, lo_m) with a borrow.
  uint64_t hi_s = t.seconds, lo_s = s;
  uint32_t hi_m = t.millis, lo_m = m;
  if (!later) {
    hi_s = s;
    lo_s = t.seconds;
    hi_m = m;
    lo_m = t.millis;
  }
  uint64_t ds = hi_s - lo_s;
  uint32_t dm;
  // With the wall clock at 100.800 and a requested 103.200, 200 < 800 borrows: the offset becomes
  // +2.400.
  if (hi_m < lo_m) {
    dm = hi_m + 1000 - lo_m;
    ds -= 1;
  } else {
    dm = hi_m - lo_m;
  }
  return tee_time_ta_set_offs(table, client, uint32_t(ds), dm, later);
}

// The mask wins over everything, then an explicit cancel, then the deadline. Seconds of 0xFFFFFFFF
// mean no deadline, and a deadline equal to the present millisecond has already passed.
uint32_t cancellation_flag(bool cancel_mask, bool cancel, const TeeTime& cancel_time,
                           WallClockFn wall) {
  if (cancel_mask) return 0;
  if (cancel) return 1;
  if (cancel_time.seconds == 0xFFFFFFFF) return 0;
  const TeeTime now = tee_time_of(wall());
  if (cancel_time.seconds < now.seconds) return 1;
  return cancel_time.seconds == now.seconds && cancel_time.millis <= now.millis ? 1 : 0;
}

}  // namespace tee_kernel
