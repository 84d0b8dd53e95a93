// The records and rules of the system-information and resource calls: the uname record
// (one constant), sysinfo, rusage and rlimit64 in their Linux layouts, the limit-change
// rule of prlimit64 and the flag rules of getrandom.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kapi/time.h"
#include "kcore/resources.h"
#include "kerrno/kerror.h"
#include "lib/str.h"

namespace kapi::sysinfo {

inline constexpr size_t UTS_FIELD_LEN = 65;
struct Utsname {
  char sysname[UTS_FIELD_LEN];
  char nodename[UTS_FIELD_LEN];
  char release[UTS_FIELD_LEN];
  char version[UTS_FIELD_LEN];
  char machine[UTS_FIELD_LEN];
  char domainname[UTS_FIELD_LEN];
};
static_assert(sizeof(Utsname) == 390);

// The NIS domain name: fixed, 32 characters.
inline constexpr lib::StrView DOMAIN_NAME = "talvex-csv-guest.localdomain.lan";
static_assert(DOMAIN_NAME.size() == 32);

// The one uname record: every text followed by zero bytes to the end of its field.
constexpr Utsname make_utsname() {
  Utsname u{};
  auto put = [](char* field, lib::StrView s) {
    for (size_t i = 0; i < s.size(); ++i) field[i] = s[i];
  };
  put(u.sysname, "Linux");
  put(u.nodename, "velmor-x");
  put(u.release, "10.0.0");
  put(u.version, "10.0.0");
  put(u.machine, "x86_64");
  put(u.domainname, DOMAIN_NAME);
  return u;
}
inline constexpr Utsname UTSNAME = make_utsname();

struct Sysinfo {
  int64_t uptime;
  uint64_t loads[3];
  uint64_t totalram;
  uint64_t freeram;
  uint64_t sharedram;
  uint64_t bufferram;
  uint64_t totalswap;
  uint64_t freeswap;
  uint16_t procs;
  uint16_t pad;
  uint32_t pad2;
  uint64_t totalhigh;
  uint64_t freehigh;
  uint32_t mem_unit;
  uint32_t pad3;
};
static_assert(sizeof(Sysinfo) == 112 && offsetof(Sysinfo, procs) == 80 &&
              offsetof(Sysinfo, mem_unit) == 104);

struct Rusage {
  time::Timeval ru_utime;
  time::Timeval ru_stime;
  // maxrss, ixrss, idrss, isrss, minflt, majflt, nswap, inblock, oublock, msgsnd, msgrcv,
  // nsignals, nvcsw, nivcsw: always 0.
  int64_t counters[14];
};
static_assert(sizeof(Rusage) == 144);

// getrusage's who.
inline constexpr int32_t RUSAGE_SELF = 0;
inline constexpr int32_t RUSAGE_CHILDREN = -1;
inline constexpr int32_t RUSAGE_THREAD = 1;

// Sums of CPU times (nanoseconds carried into seconds).
struct CpuSum {
  uint64_t user_ns = 0;
  uint64_t system_ns = 0;
  void add(uint64_t u, uint64_t s) {
    user_ns += u;
    system_ns += s;
  }
};
// The record for a sum: seconds, and microseconds rounded down; the counters 0.
Rusage rusage_from(const CpuSum& sum);

struct Rlimit64 {
  uint64_t rlim_cur;
  uint64_t rlim_max;
};
static_assert(sizeof(Rlimit64) == 16);

// The highest RLIMIT_NOFILE maximum (Linux's nr_open default).
inline constexpr uint64_t NR_OPEN = 1048576;

// Checks and applies a new limit to an entry: InvalidInput when its current value exceeds
// its maximum. The one user holds CAP_SYS_RESOURCE, so a maximum may rise, except that of
// RLIMIT_NOFILE (`nofile`) past NR_OPEN (OperationNotPermitted, the entry unchanged), the
// table growing as descriptors need it.
kerrno::KResult<void> apply_limit(kcore::task::Rlimit& entry, const Rlimit64& want,
                                  bool nofile = false);

// getrandom's flags.
inline constexpr uint32_t GRND_NONBLOCK = 0x1;
inline constexpr uint32_t GRND_RANDOM = 0x2;
inline constexpr uint32_t GRND_INSECURE = 0x4;
// Linux's largest transfer of one call.
inline constexpr size_t GETRANDOM_MAX = 33554431;
// InvalidInput for unknown bits and for RANDOM with INSECURE.
kerrno::KResult<void> check_getrandom_flags(uint32_t flags);

}  // namespace kapi::sysinfo
