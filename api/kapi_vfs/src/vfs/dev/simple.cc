/*
 * Implements the small character devices: zero-filled reads, random bytes from a ChaCha20
 * generator owned by each Random, and a clock that turns wall time into a calendar record. The
 * ioctls refuse an unknown command before they touch the user pointer.
 */
#include "kapi/vfs/dev/simple.h"

#include "kapi/user_buf.h"
#include "kplat/kplat.h"

namespace kapi::vfs::dev {

namespace {
void zero_fill(lib::Slice<uint8_t> buf) {
  for (size_t i = 0; i < buf.size(); ++i) buf[i] = 0;
}
}  // namespace

KResult<size_t> Zero::read_at(lib::Slice<uint8_t> buf, uint64_t) {
  zero_fill(buf);
  return buf.size();
}

KResult<size_t> Full::read_at(lib::Slice<uint8_t> buf, uint64_t) {
  zero_fill(buf);
  return buf.size();
}

Random::Random(bool polled) : polled_(polled) {
  ksync::MutexLock<krandom::ChaCha20Rng> g(rng_);
  // When seeding from entropy fails, the key comes from fill_random instead, and its stack copy is
  // wiped after use.
  if (!g->seed_from_entropy()) {
    uint8_t seed[krandom::kKeySize];
    krandom::fill_random(lib::Slice<uint8_t>(seed, sizeof(seed)));
    g->reseed(seed);
    krandom::wipe(seed, sizeof(seed));
  }
}

KResult<size_t> Random::read_at(lib::Slice<uint8_t> buf, uint64_t) {
  // Held for the whole fill, so concurrent readers take turns on the generator state.
  ksync::MutexLock<krandom::ChaCha20Rng> g(rng_);
  g->fill(buf);
  return buf.size();
}

RtcTime rtc_time_from_ns(int64_t wall_ns) {
  int64_t secs = wall_ns / 1000000000;
  // Division truncates toward zero; this makes it a floor, so -1 ns falls in second -1.
  if (wall_ns % 1000000000 < 0) --secs;
  int64_t days = secs / 86400;
  int64_t rem = secs % 86400;
  // Same floor for days: second -1 becomes day -1, second 86399, which is 23:59:59.
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  // Civil date from days since 1970-01-01 in the proleptic Gregorian calendar, counted in
  // 400-year eras that start on 1 March.
  const int64_t z = days + 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  // Takes the leap days out before dividing: the era's last day, 146096, gives 145999 / 365 = 399,
  // not 400.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months count from March: day 30 gives 0 (March), day 31 gives 1 (April).
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t mday = doy - (153 * mp + 2) / 5 + 1;
  const int64_t month = mp < 10 ? mp + 3 : mp - 9;  // 1..12
  // January and February close a March-based year, so they belong to the next civil year.
  const int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  RtcTime t{};
  t.tm_sec = int32_t(rem % 60);
  t.tm_min = int32_t(rem / 60 % 60);
  t.tm_hour = int32_t(rem / 3600);
  t.tm_mday = int32_t(mday);
  t.tm_mon = int32_t(month - 1);
  t.tm_year = int32_t(year - 1900);
  return t;
}

KResult<size_t> Random::ioctl(uint32_t cmd, size_t arg) {
  if (cmd != RNDGETENTCNT) return lib::Err(KErrorKind::NotATty);
  TRY(kapi::mm::UserPtr<int32_t>(arg).write(kEntropyBits));
  return size_t(0);
}

KResult<size_t> Rtc::ioctl(uint32_t cmd, size_t arg) {
  if (cmd != RTC_RD_TIME) return lib::Err(KErrorKind::NotATty);
  const RtcTime t = rtc_time_from_ns(int64_t(kplat::timer::wall_ns()));
  TRY(kapi::mm::UserPtr<RtcTime>(arg).write(t));
  return size_t(0);
}

}  // namespace kapi::vfs::dev
