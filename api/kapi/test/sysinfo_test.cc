// The records of the time, system-information and resource calls against the host's libc
// headers, and the rules those calls apply.
#include "kapi/sysinfo.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/sysinfo.h>
#include <sys/time.h>
#include <sys/times.h>
#include <sys/utsname.h>
#include <time.h>

#include <cstring>
#include <string>

using namespace kapi::sysinfo;
using kapi::time::ClockKind;
using kcore::task::Rlimit;
using kerrno::KError;
using kerrno::KErrorKind;

// Checks the offset and the size, so a field that moves or changes width fails the build.
// Signedness is not compared.
#define SAME_FIELD(ours, theirs, f)                         \
  static_assert(offsetof(ours, f) == offsetof(theirs, f) && \
                sizeof(((ours*)0)->f) == sizeof(((theirs*)0)->f))

static_assert(sizeof(Utsname) == sizeof(struct utsname));
SAME_FIELD(Utsname, struct utsname, nodename);
SAME_FIELD(Utsname, struct utsname, machine);
SAME_FIELD(Utsname, struct utsname, domainname);
static_assert(sizeof(Sysinfo) == sizeof(struct sysinfo));
SAME_FIELD(Sysinfo, struct sysinfo, uptime);
SAME_FIELD(Sysinfo, struct sysinfo, totalram);
SAME_FIELD(Sysinfo, struct sysinfo, freeram);
SAME_FIELD(Sysinfo, struct sysinfo, freeswap);
SAME_FIELD(Sysinfo, struct sysinfo, procs);
SAME_FIELD(Sysinfo, struct sysinfo, totalhigh);
SAME_FIELD(Sysinfo, struct sysinfo, mem_unit);
// Checks only where the array starts; the totalram check above also fixes the offset of the field
// that follows it in the host's record.
static_assert(offsetof(Sysinfo, loads) == offsetof(struct sysinfo, loads));
static_assert(sizeof(kapi::sysinfo::Rusage) == sizeof(struct rusage));
static_assert(offsetof(kapi::sysinfo::Rusage, ru_stime) == offsetof(struct rusage, ru_stime));
// The host's fourteen longs from ru_maxrss to ru_nivcsw are one array here, so the two ends are
// checked instead of each name.
static_assert(offsetof(kapi::sysinfo::Rusage, counters) == offsetof(struct rusage, ru_maxrss));
// Index 13 is the last counter: the two 16-byte times put counters at 32, and 32 + 13 * 8 = 136 is
// where ru_nivcsw must lie.
static_assert(offsetof(kapi::sysinfo::Rusage, counters) + 13 * 8 ==
              offsetof(struct rusage, ru_nivcsw));
static_assert(sizeof(Rlimit64) == sizeof(struct rlimit64));
SAME_FIELD(Rlimit64, struct rlimit64, rlim_max);
static_assert(sizeof(kapi::time::Tms) == sizeof(struct tms));
SAME_FIELD(kapi::time::Tms, struct tms, tms_stime);
SAME_FIELD(kapi::time::Tms, struct tms, tms_cstime);
static_assert(sizeof(kapi::time::Itimerval) == sizeof(struct itimerval));
SAME_FIELD(kapi::time::Itimerval, struct itimerval, it_value);
// The host's RLIM_INFINITY is a macro. Its value is saved before the #undef, because the
// preprocessor would otherwise also replace the name in kcore::task::RLIM_INFINITY and the
// comparison below would not compile.
constexpr uint64_t HOST_RLIM_INFINITY = RLIM_INFINITY;
#undef RLIM_INFINITY
static_assert(HOST_RLIM_INFINITY == kcore::task::RLIM_INFINITY);

TEST(Uname, FieldsAreTheTextsZeroPadded) {
  const char* want[] = {"Linux", "velmor-x", "10.0.0", "10.0.0", "x86_64", DOMAIN_NAME.data()};
  const char* fields[] = {UTSNAME.sysname, UTSNAME.nodename, UTSNAME.release,
                          UTSNAME.version, UTSNAME.machine,  UTSNAME.domainname};
  for (int i = 0; i < 6; ++i) {
    // strlen serves the literals, which surely end in NUL; the domain name is compared over a
    // fixed 32 bytes instead.
    const size_t n = i == 5 ? 32 : strlen(want[i]);
    EXPECT_EQ(std::string(fields[i], n), std::string(want[i], n)) << i;
    // The rest of the field must be zero, not just the byte after the text: for "Linux" that is
    // byte 5 up to UTS_FIELD_LEN. ASSERT stops at the first stray byte.
    for (size_t j = n; j < UTS_FIELD_LEN; ++j) ASSERT_EQ(fields[i][j], 0) << i << " " << j;
  }
  // The bounds are strict, so the name is printable ASCII with no space and no NUL inside it.
  for (size_t i = 0; i < DOMAIN_NAME.size(); ++i)
    EXPECT_TRUE(DOMAIN_NAME[i] > 0x20 && DOMAIN_NAME[i] < 0x7f) << i;
}

// prlimit64's rules: {100, 200} after {1024, 1024} is stored, {300, 200} is EINVAL;
// lowering, equal maxima and (with CAP_SYS_RESOURCE, which every process holds) raising
// them pass.
TEST(Prlimit, ApplyLimit) {
  // One limit runs through the whole test, so each step starts from what the last accepted one
  // stored.
  Rlimit e(1024, 1024);
  EXPECT_TRUE(apply_limit(e, Rlimit64{100, 200}).is_ok());
  EXPECT_EQ(e, Rlimit(100, 200));
  struct Case {
    Rlimit64 want;
    KErrorKind err;
  };
  // In both cases the current limit exceeds the maximum asked for. The second would also raise the
  // stored maximum from 200 to 4096, and the answer is still InvalidInput.
  const Case bad[] = {
      {{300, 200}, KErrorKind::InvalidInput},
      {{5000, 4096}, KErrorKind::InvalidInput},
  };
  for (const Case& c : bad) {
    auto r = apply_limit(e, c.want);
    ASSERT_TRUE(r.is_err()) << c.want.rlim_cur << " " << c.want.rlim_max;
    EXPECT_EQ(r.error(), KError(c.err));
    // A refused request must not store half of itself: the limit is still what the last accepted
    // call left.
    EXPECT_EQ(e, Rlimit(100, 200));
  }
  EXPECT_TRUE(apply_limit(e, Rlimit64{200, 200}).is_ok());
  EXPECT_TRUE(apply_limit(e, Rlimit64{0, 0}).is_ok());
  EXPECT_EQ(e, Rlimit(0, 0));
  // Goes from a maximum of 0 straight to the value of RLIM_INFINITY, so lowering a limit is not
  // final.
  EXPECT_TRUE(apply_limit(e, Rlimit64{~0ull, ~0ull}).is_ok());
  EXPECT_EQ(e, Rlimit(~0ull, ~0ull));
  Rlimit inf(~0ull, ~0ull);
  EXPECT_TRUE(apply_limit(inf, Rlimit64{~0ull, ~0ull}).is_ok());
  // RLIMIT_NOFILE rises to 1048576, no further.
  Rlimit nofile(1024, 1024);
  // The pair is well ordered, so the refusal comes from the ceiling alone, one above 1048576, and
  // has a different error from a badly ordered pair.
  EXPECT_EQ(apply_limit(nofile, Rlimit64{1048577, 1048577}, true).error(),
            KError(KErrorKind::OperationNotPermitted));
  EXPECT_TRUE(apply_limit(nofile, Rlimit64{1048576, 1048576}, true).is_ok());
  EXPECT_EQ(nofile, Rlimit(1048576, 1048576));
}

TEST(Getrandom, Flags) {
  // Bits 1, 2 and 4 each pass, and 1 combines with either of the others. 2 (GRND_RANDOM) and 4
  // (GRND_INSECURE) exclude each other, so 6 and 7 fail below, as do the unknown bits.
  for (uint32_t f : {0u, 1u, 2u, 3u, 4u, 5u}) EXPECT_TRUE(check_getrandom_flags(f).is_ok()) << f;
  for (uint32_t f : {6u, 7u, 8u, 0x80000000u, 0x10u})
    EXPECT_EQ(check_getrandom_flags(f).error(), KError(KErrorKind::InvalidInput)) << f;
}

TEST(Rusage, TimesInMicrosecondsRoundedDown) {
  CpuSum s;
  // The system times sum to 1000000001 ns, which reads as 1 s and 0 us. The sum must be kept in
  // nanoseconds: rounding each part down first would give 999999 us and lose the carry.
  s.add(1500000, 999999999);
  s.add(0, 2);  // carries into the next second
  const kapi::sysinfo::Rusage r = rusage_from(s);
  EXPECT_EQ(r.ru_utime.tv_sec, 0);
  EXPECT_EQ(r.ru_utime.tv_usec, 1500);
  EXPECT_EQ(r.ru_stime.tv_sec, 1);
  EXPECT_EQ(r.ru_stime.tv_usec, 0);
  for (int64_t c : r.counters) EXPECT_EQ(c, 0);
}

TEST(Clocks, IdsLinuxKnows) {
  struct Case {
    int32_t id;
    lib::Option<ClockKind> kind;
  };
  // Several ids share one kind: the raw, coarse and boot-time clocks read as the plain monotonic
  // one. Id 10 is a hole between served ids, so a range check alone would not do.
  const Case cases[] = {
      {CLOCK_REALTIME, ClockKind::Wall},
      {CLOCK_MONOTONIC, ClockKind::Monotonic},
      {CLOCK_PROCESS_CPUTIME_ID, ClockKind::ProcessCpu},
      {CLOCK_THREAD_CPUTIME_ID, ClockKind::ThreadCpu},
      {CLOCK_MONOTONIC_RAW, ClockKind::Monotonic},
      {CLOCK_REALTIME_COARSE, ClockKind::Wall},
      {CLOCK_MONOTONIC_COARSE, ClockKind::Monotonic},
      {CLOCK_BOOTTIME, ClockKind::Monotonic},
      {CLOCK_REALTIME_ALARM, ClockKind::Wall},
      {CLOCK_BOOTTIME_ALARM, ClockKind::Monotonic},
      {CLOCK_TAI, ClockKind::Wall},
      {10, lib::None},  // CLOCK_SGI_CYCLE, gone
      {12, lib::None},
      {99, lib::None},
      {-1, lib::None},
      {-2, lib::None},  // the calling thread's CPU clock in Linux's encoding: not served
      {-6, lib::None},
      {INT32_MIN, lib::None},
  };
  for (const Case& c : cases) EXPECT_EQ(kapi::time::clock_kind(c.id), c.kind) << c.id;
}

// times(2) counts sysconf(_SC_CLK_TCK) ticks.
TEST(Clocks, TicksAndTimerValues) {
  EXPECT_EQ(int64_t(kapi::time::CLK_TCK), sysconf(_SC_CLK_TCK));
  // One tick is 10 ms, and a part of a tick is dropped: 9999999 ns gives 0, 1.5 s gives 150.
  EXPECT_EQ(kapi::time::ns_to_clock_ticks(0), 0);
  EXPECT_EQ(kapi::time::ns_to_clock_ticks(9999999), 0);
  EXPECT_EQ(kapi::time::ns_to_clock_ticks(10000000), 1);
  EXPECT_EQ(kapi::time::ns_to_clock_ticks(1500000000), 150);
  // The largest input must neither overflow nor turn negative: it gives 1844674407370 ticks.
  EXPECT_EQ(kapi::time::ns_to_clock_ticks(~0ull), int64_t(~0ull / 10000000));
  // Returns both fields as a pair, so one comparison covers seconds and microseconds.
  auto tv = [](uint64_t ns) {
    auto t = kapi::time::itimer_timeval(kcore::time::time_value_from_nanos(ns));
    return std::pair(t.tv_sec, t.tv_usec);
  };
  EXPECT_EQ(tv(0), std::pair(int64_t{0}, int64_t{0}));
  EXPECT_EQ(tv(1), std::pair(int64_t{0}, int64_t{1}));  // armed never reads as disarmed
  EXPECT_EQ(tv(999), std::pair(int64_t{0}, int64_t{1}));
  // Only a nonzero time below one microsecond is lifted to 1; 1999 ns still rounds down, where
  // rounding up would give 2.
  EXPECT_EQ(tv(1999), std::pair(int64_t{0}, int64_t{1}));
  EXPECT_EQ(tv(2500000999), std::pair(int64_t{2}, int64_t{500000}));
  EXPECT_EQ(tv(1000000000), std::pair(int64_t{1}, int64_t{0}));
  const auto ts = kapi::time::timespec_from_nanos(3000000007);
  EXPECT_EQ(ts.tv_sec, 3);
  EXPECT_EQ(ts.tv_nsec, 7);
}
