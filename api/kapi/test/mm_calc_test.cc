// The memory-mapping and wait arithmetic of the system-call layer, and the user records of
// the signal and futex calls against the host's headers.
#include <gtest/gtest.h>
#include <linux/futex.h>
#include <sys/mman.h>

#include <cstddef>
#include <cstdint>

#include "ksignal/undef_libc_signals.h"
// after the C library's signal names are gone
#include "kapi/syscall/mm_calc.h"
#include "kapi/syscall/wait_calc.h"
#include "ksignal/types.h"

namespace kapi::syscall {
namespace {

using kerrno::KError;
using kerrno::KErrorKind;
namespace mc = mmcalc;
namespace wc = waitcalc;

KError err(KErrorKind k) { return KError(k); }
const KError kOverflow = KError(linux_sysno::Errno(75));  // EOVERFLOW

// The flag values are Linux's.
static_assert(mc::kMapShared == MAP_SHARED && mc::kMapPrivate == MAP_PRIVATE &&
              mc::kMapSharedValidate == MAP_SHARED_VALIDATE && mc::kMapFixed == MAP_FIXED &&
              mc::kMapAnonymous == MAP_ANONYMOUS && mc::kMapPopulate == MAP_POPULATE &&
              mc::kMapHugetlb == MAP_HUGETLB && mc::kMapFixedNoreplace == MAP_FIXED_NOREPLACE &&
              mc::kMapStack == MAP_STACK && mc::kMapNoreserve == MAP_NORESERVE);
static_assert(mc::kProtGrowsdown == PROT_GROWSDOWN && mc::kProtGrowsup == PROT_GROWSUP);
static_assert(mc::kMadvDontneed == MADV_DONTNEED && mc::kMadvFree == MADV_FREE);
static_assert(mc::kMsAsync == MS_ASYNC && mc::kMsSync == MS_SYNC &&
              mc::kMsInvalidate == MS_INVALIDATE);
static_assert(mc::kMremapMaymove == MREMAP_MAYMOVE && mc::kMremapFixed == MREMAP_FIXED);
static_assert(wc::kFutexWaitBitset == FUTEX_WAIT_BITSET &&
              wc::kFutexCmpRequeue == FUTEX_CMP_REQUEUE &&
              wc::kFutexClockRealtime == FUTEX_CLOCK_REALTIME &&
              wc::kFutexPrivateFlag == FUTEX_PRIVATE_FLAG);

// The records the signal and futex calls copy.
static_assert(sizeof(ksignal::KernelSigaction) == 32 &&
              offsetof(ksignal::KernelSigaction, mask) == 24);
static_assert(sizeof(ksignal::SignalStack) == sizeof(stack_t) &&
              offsetof(ksignal::SignalStack, sp) == offsetof(stack_t, ss_sp) &&
              offsetof(ksignal::SignalStack, flags) == offsetof(stack_t, ss_flags) &&
              offsetof(ksignal::SignalStack, size) == offsetof(stack_t, ss_size));
static_assert(sizeof(ksignal::SignalInfo) == sizeof(siginfo_t));
static_assert(sizeof(struct robust_list_head) == 24);

constexpr uint32_t RW = mc::kProtRead | mc::kProtWrite;
constexpr uint32_t ANON_PRIV = mc::kMapAnonymous | mc::kMapPrivate;

TEST(Mmap, ArgumentErrors) {
  struct Case {
    uint64_t addr, len;
    uint32_t flags;
    int32_t fd;
    uint64_t off;
    KError want;
  };
  const Case cases[] = {
      {0, 0, ANON_PRIV, -1, 0, err(KErrorKind::InvalidInput)},  // length 0
      {0, 4096, mc::kMapSharedValidate | mc::kMapAnonymous | 0x80, -1, 0,
       err(KErrorKind::OperationNotSupported)},
      {0, 4096, mc::kMapAnonymous, -1, 0, err(KErrorKind::InvalidInput)},  // no type
      {0, 4096, mc::kMapAnonymous | 0x4, -1, 0, err(KErrorKind::InvalidInput)},
      {0, 4096, mc::kMapPrivate, -1, 0, err(KErrorKind::BadFileDescriptor)},
      {0, 4096, ANON_PRIV, -1, 100, err(KErrorKind::InvalidInput)},
      {0, 4096, mc::kMapPrivate, 3, 100, err(KErrorKind::InvalidInput)},
      {0, 4096, mc::kMapPrivate, 3, uint64_t(1) << 63, err(KErrorKind::InvalidInput)},
      {0, 8192, mc::kMapPrivate, 3, (uint64_t(1) << 63) - 4096, kOverflow},
      {0, 8192, mc::kMapShared, 3, uint64_t(1) << 44, kOverflow},
      {0xfffffffffffff000, 0x2000, ANON_PRIV | mc::kMapFixed, -1, 0, err(KErrorKind::NoMemory)},
      {0x7ffffffff000, 0x2000, ANON_PRIV | mc::kMapFixed, -1, 0, err(KErrorKind::NoMemory)},
      {0, UINT64_MAX - 10, ANON_PRIV, -1, 0, err(KErrorKind::NoMemory)},
  };
  for (const Case& c : cases) {
    auto r = mc::plan_mmap(c.addr, c.len, RW, c.flags, c.fd, c.off);
    ASSERT_TRUE(r.is_err()) << c.flags << " " << c.fd;
    EXPECT_EQ(r.unwrap_err(), c.want) << c.flags << " " << c.fd << " " << c.off;
  }
}

TEST(Mmap, AcceptedShapes) {
  // Unknown bits with PRIVATE are dropped (the caller warns).
  auto p = mc::plan_mmap(0, 1, RW, ANON_PRIV | 0x80, -1, 0).unwrap();
  EXPECT_TRUE(p.unknown_flags);
  EXPECT_EQ(p.flags, ANON_PRIV);
  EXPECT_EQ(p.size, 4096u);
  // ANONYMOUS ignores fd, and descriptor 0 can be mapped.
  EXPECT_TRUE(mc::plan_mmap(0, 1, RW, ANON_PRIV, 7, 0).unwrap().anonymous);
  // ... and any page-aligned offset (a MAP_ANONYMOUS mapping of /dev/zero at its position).
  for (uint64_t off : {uint64_t(26443776), uint64_t(0) - 4096}) {
    for (uint32_t type : {mc::kMapPrivate, mc::kMapShared}) {
      p = mc::plan_mmap(0, 1, RW, type | mc::kMapAnonymous, 7, off).unwrap();
      EXPECT_TRUE(p.anonymous);
      EXPECT_EQ(p.offset, 0u);
    }
  }
  p = mc::plan_mmap(0, 1, mc::kProtRead, mc::kMapPrivate, 0, 8192).unwrap();
  EXPECT_FALSE(p.anonymous);
  EXPECT_EQ(p.offset, 8192u);
  // FIXED takes the address as it is: inside a page EINVAL (also for NOREPLACE and for a
  // huge page's size); length 100 at a boundary: the one page.
  for (uint32_t f : {mc::kMapFixed, mc::kMapFixedNoreplace, mc::kMapFixed | mc::kMapHugetlb})
    EXPECT_EQ(
        mc::plan_mmap(0x10001000 + (f & mc::kMapHugetlb ? 0 : 0x123), 100, RW, ANON_PRIV | f, -1, 0)
            .unwrap_err(),
        err(KErrorKind::InvalidInput));
  p = mc::plan_mmap(0x10000000, 100, RW, ANON_PRIV | mc::kMapFixed, -1, 0).unwrap();
  EXPECT_TRUE(p.fixed);
  EXPECT_EQ(p.start, 0x10000000u);
  EXPECT_EQ(p.size, 4096u);
  // HUGE with length 1: a 2 MiB page; both 1 GiB bits: 1 GiB; shared: always 4 KiB.
  p = mc::plan_mmap(0, 1, RW, ANON_PRIV | mc::kMapHugetlb, -1, 0).unwrap();
  EXPECT_EQ(p.page, 0x200000u);
  EXPECT_EQ(p.size, 0x200000u);
  EXPECT_EQ(mc::plan_mmap(0, 1, RW, ANON_PRIV | mc::kMapHuge1gb, -1, 0).unwrap().page, 0x40000000u);
  EXPECT_EQ(mc::plan_mmap(0, 1, RW, mc::kMapAnonymous | mc::kMapShared | mc::kMapHugetlb, -1, 0)
                .unwrap()
                .page,
            4096u);
  p = mc::plan_mmap(0x5000, 1, RW, ANON_PRIV | mc::kMapFixedNoreplace | mc::kMapPopulate, -1, 0)
          .unwrap();
  EXPECT_TRUE(p.fixed && p.noreplace && p.populate);
}

TEST(Mmap, ProtToFlags) {
  using page_table::PagingFlags;
  EXPECT_EQ(mc::prot_to_flags(0), PagingFlags::USER);
  EXPECT_EQ(mc::prot_to_flags(mc::kProtRead | mc::kProtExec | mc::kProtGrowsdown),
            PagingFlags::READ | PagingFlags::EXECUTE | PagingFlags::USER);
  EXPECT_EQ(mc::prot_to_flags(7),
            PagingFlags::READ | PagingFlags::WRITE | PagingFlags::EXECUTE | PagingFlags::USER);
  EXPECT_EQ(mc::check_mprotect(0x1000, 1, 8).unwrap_err(), err(KErrorKind::InvalidInput));
  EXPECT_EQ(mc::check_mprotect(0x1000, 1, mc::kProtGrowsdown | mc::kProtGrowsup).unwrap_err(),
            err(KErrorKind::InvalidInput));
  EXPECT_EQ(mc::check_mprotect(0x1001, 1, 1).unwrap_err(), err(KErrorKind::InvalidInput));
  EXPECT_EQ(mc::check_mprotect(0x1000, 1, mc::kProtGrowsdown | 1).unwrap(), 4096u);
}

TEST(Brk, Arithmetic) {
  using K = mc::BrkStep::Kind;
  const uint64_t top = mc::HEAP_BASE;
  // 0 and addresses outside the region keep the top.
  EXPECT_EQ(mc::plan_brk(top, 0).kind, K::Keep);
  EXPECT_EQ(mc::plan_brk(top, mc::HEAP_LIMIT + 1).kind, K::Keep);
  EXPECT_EQ(mc::plan_brk(top, mc::HEAP_BASE - 1).kind, K::Keep);
  // Inside the loader's 64 KiB nothing is mapped.
  EXPECT_EQ(mc::plan_brk(top, mc::HEAP_BASE + 0x5000).kind, K::Set);
  // 64 KiB + 1 above the mapped part: two pages from 0x40010000.
  auto s = mc::plan_brk(top, mc::HEAP_MAPPED_END + 0x10001);
  EXPECT_EQ(s.kind, K::Grow);
  EXPECT_EQ(s.from, mc::HEAP_MAPPED_END);
  EXPECT_EQ(s.to, mc::HEAP_MAPPED_END + 0x11000);
  // Growth from an unaligned top starts at its page end.
  s = mc::plan_brk(0x40020010, 0x40030000);
  EXPECT_EQ(s.kind, K::Grow);
  EXPECT_EQ(s.from, 0x40021000u);
  // Shrinking frees every whole page above the new top, the loader's part too (so that
  // growth again finds zero pages).
  s = mc::plan_brk(0x40030000, mc::HEAP_BASE);
  EXPECT_EQ(s.kind, K::Shrink);
  EXPECT_EQ(s.from, mc::HEAP_BASE);
  EXPECT_EQ(s.to, 0x40030000u);
  s = mc::plan_brk(0x40003000, 0x40001001);
  EXPECT_EQ(s.kind, K::Shrink);
  EXPECT_EQ(s.from, 0x40002000u);
  EXPECT_EQ(s.to, 0x40003000u);
  EXPECT_EQ(mc::plan_brk(0x40030000, mc::HEAP_LIMIT).to, mc::HEAP_LIMIT);
}

TEST(Mremap, Decisions) {
  using K = mc::MremapPlan::Kind;
  const uint64_t a = 0x100000;
  EXPECT_EQ(mc::plan_mremap(a, 4096, 4096, 0, 0, false, true)->kind, K::Same);
  EXPECT_EQ(mc::plan_mremap(a, 8192, 4097, 0, 0, false, false)->kind, K::Same);
  EXPECT_EQ(mc::plan_mremap(a, 8192, 4096, 0, 0, false, false)->kind, K::Shrink);
  EXPECT_EQ(mc::plan_mremap(a, 4096, 8192, 0, 0, true, true)->kind, K::GrowInPlace);
  EXPECT_EQ(mc::plan_mremap(a, 4096, 8192, mc::kMremapMaymove, 0, true, true)->kind,
            K::GrowInPlace);
  EXPECT_EQ(mc::plan_mremap(a, 4096, 8192, mc::kMremapMaymove, 0, false, true)->kind, K::Move);
  // Without MAYMOVE a blocked growth is ENOMEM; areas that cannot move do not grow.
  EXPECT_EQ(mc::plan_mremap(a, 4096, 8192, 0, 0, false, true).unwrap_err(),
            err(KErrorKind::NoMemory));
  EXPECT_EQ(mc::plan_mremap(a, 4096, 8192, mc::kMremapMaymove, 0, true, false).unwrap_err(),
            err(KErrorKind::InvalidInput));
  for (uint64_t f : {mc::kMremapFixed, uint64_t(8), mc::kMremapDontunmap | mc::kMremapMaymove})
    EXPECT_EQ(mc::plan_mremap(a, 4096, 8192, f, 0x200000, true, true).unwrap_err(),
              err(KErrorKind::InvalidInput));
  // FIXED with MAYMOVE moves to the new address, whatever the sizes; the new address must
  // be aligned, in the user range and apart from the old range.
  const uint64_t mf = mc::kMremapFixed | mc::kMremapMaymove;
  for (uint64_t n : {4096u, 8192u, 16384u}) {
    auto p = mc::plan_mremap(a, 8192, n, mf, 0x200000, true, true);
    EXPECT_EQ(p->kind, K::MoveTo);
    EXPECT_EQ(p->new_addr, 0x200000u);
  }
  for (uint64_t to : {uint64_t(0x200001), a + 4096, a - 4096, mc::USER_END - 4096})
    EXPECT_EQ(mc::plan_mremap(a, 8192, 8192, mf, to, true, true).unwrap_err(),
              err(KErrorKind::InvalidInput));
  EXPECT_EQ(mc::plan_mremap(a, 8192, 8192, mf, a + 8192, true, true)->kind, K::MoveTo);
  EXPECT_EQ(mc::plan_mremap(a + 1, 4096, 8192, 0, 0, true, true).unwrap_err(),
            err(KErrorKind::InvalidInput));
  EXPECT_EQ(mc::plan_mremap(a, 4096, 0, 0, 0, true, true).unwrap_err(),
            err(KErrorKind::InvalidInput));
  EXPECT_EQ(mc::plan_mremap(a, 4096, UINT64_MAX, 0, 0, true, true).unwrap_err(),
            err(KErrorKind::NoMemory));
}

TEST(MsyncMadvise, Checks) {
  EXPECT_EQ(mc::check_msync(0x1000, 1, mc::kMsSync).unwrap(), 4096u);
  EXPECT_EQ(mc::check_msync(0x1000, 0, 0).unwrap(), 0u);
  for (int32_t f : {mc::kMsSync | mc::kMsAsync, 8})
    EXPECT_EQ(mc::check_msync(0x1000, 1, f).unwrap_err(), err(KErrorKind::InvalidInput));
  EXPECT_EQ(mc::check_msync(0x1001, 1, mc::kMsAsync).unwrap_err(), err(KErrorKind::InvalidInput));
  EXPECT_TRUE(mc::madvise_known(MADV_DONTNEED));
  EXPECT_TRUE(mc::madvise_known(MADV_WILLNEED));
  EXPECT_FALSE(mc::madvise_known(7));
  EXPECT_TRUE(mc::madvise_known(24));  // DONTNEED_LOCKED
  EXPECT_FALSE(mc::madvise_known(25));
  EXPECT_FALSE(mc::madvise_known(-1));
}

TEST(FutexWait, OperationsAndDeadlines) {
  EXPECT_EQ(wc::decode_futex_op(0x80).cmd, wc::kFutexWait);
  auto op = wc::decode_futex_op(FUTEX_WAIT_BITSET | FUTEX_CLOCK_REALTIME | FUTEX_PRIVATE_FLAG);
  EXPECT_EQ(op.cmd, wc::kFutexWaitBitset);
  EXPECT_TRUE(op.realtime);
  EXPECT_EQ(wc::decode_futex_op(0x8).cmd, 8u);  // TRYLOCK_PI stays itself (ENOSYS)

  EXPECT_EQ(wc::timespec_ns(1, 5).unwrap(), lib::Option<uint64_t>(1000000005));
  EXPECT_EQ(wc::timespec_ns(-1, 0).unwrap_err(), err(KErrorKind::InvalidInput));
  EXPECT_EQ(wc::timespec_ns(0, 1000000000).unwrap_err(), err(KErrorKind::InvalidInput));
  EXPECT_EQ(wc::timespec_ns(0, -1).unwrap_err(), err(KErrorKind::InvalidInput));
  EXPECT_TRUE(wc::timespec_ns(INT64_MAX, 0).unwrap().is_none());

  // A fake clock: 50 s since boot, wall time 1000 s.
  const uint64_t mono = 50 * wc::NS_PER_SEC, wall = 1000 * wc::NS_PER_SEC;
  const lib::Option<uint64_t> t(60 * wc::NS_PER_SEC);
  // WAIT: relative.
  EXPECT_EQ(wc::futex_deadline({wc::kFutexWait, false}, t, mono, wall), wall + *t);
  EXPECT_EQ(wc::futex_deadline({wc::kFutexWait, true}, t, mono, wall), wall + *t);
  // WAIT_BITSET: absolute monotonic (10 s from now), absolute realtime.
  EXPECT_EQ(wc::futex_deadline({wc::kFutexWaitBitset, false}, t, mono, wall),
            lib::Option<uint64_t>(wall + 10 * wc::NS_PER_SEC));
  EXPECT_EQ(wc::futex_deadline({wc::kFutexWaitBitset, true}, t, mono, wall), t);
  // No time-out, or one past the clock's range: no limit.
  EXPECT_TRUE(wc::futex_deadline({wc::kFutexWait, false}, lib::None, mono, wall).is_none());
  EXPECT_TRUE(
      wc::futex_deadline({wc::kFutexWait, false}, lib::Option<uint64_t>(UINT64_MAX), mono, wall)
          .is_none());
}

}  // namespace
}  // namespace kapi::syscall
