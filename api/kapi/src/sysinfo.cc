/*
 * Converts summed CPU times into an rusage, stores a resource limit once it passes its checks, and
 * vets getrandom flags.
 */
#include "kapi/sysinfo.h"

namespace kapi::sysinfo {

using kerrno::KErrorKind;

Rusage rusage_from(const CpuSum& sum) {
  // Zeroed first, so every field but the two CPU times reads 0.
  Rusage r{};
  r.ru_utime = time::timeval_from_time_value(kcore::time::time_value_from_nanos(sum.user_ns));
  r.ru_stime = time::timeval_from_time_value(kcore::time::time_value_from_nanos(sum.system_ns));
  return r;
}

kerrno::KResult<void> apply_limit(kcore::task::Rlimit& entry, const Rlimit64& want, bool nofile) {
  if (want.rlim_cur > want.rlim_max) return lib::Err(KErrorKind::InvalidInput);
  // Every process holds CAP_SYS_RESOURCE here, so a maximum may rise; RLIMIT_NOFILE's no
  // further than NR_OPEN.
  if (nofile && want.rlim_max > entry.max && want.rlim_max > NR_OPEN)
    return lib::Err(KErrorKind::OperationNotPermitted);
  // Written only after both checks, so a refused request leaves the old limits whole.
  entry = kcore::task::Rlimit(want.rlim_cur, want.rlim_max);
  return lib::Ok();
}

kerrno::KResult<void> check_getrandom_flags(uint32_t flags) {
  if ((flags & ~(GRND_NONBLOCK | GRND_RANDOM | GRND_INSECURE)) != 0)
    return lib::Err(KErrorKind::InvalidInput);
  // Only the pair is refused; either flag alone, with or without GRND_NONBLOCK, passes.
  if ((flags & (GRND_RANDOM | GRND_INSECURE)) == (GRND_RANDOM | GRND_INSECURE))
    return lib::Err(KErrorKind::InvalidInput);
  return lib::Ok();
}

}  // namespace kapi::sysinfo
