// Benchmarks printed by the self-test image, in TSC cycles: page faults (zero fill and
// copy-on-write), fork and unmap of spaces with 16, 256 and 4096 resident pages and of a
// 1 GiB lazy area with 16 resident pages, and an address-space switch.
#include "kalloc/kalloc.h"
#include "kcpu/instructions.h"
#include "klogger/klogger.h"
#include "kspin/spin.h"
#include "memspace/memspace.h"
#include "page_table/x86_64.h"
#include "unittest/unittest.h"

#define UNITTEST_MODULE "memspace::bench"

using memaddr::VirtAddr;
using memspace::AddrSpace;
using memspace::AddrSpaceRef;
using memspace::Backend;
using page_table::PageSize;
using page_table::PagingFlags;
using unittest::TestResult;

namespace {

const PagingFlags RWU = PagingFlags::READ | PagingFlags::WRITE | PagingFlags::USER;
constexpr VirtAddr kArea(0x40000000);

Backend anon() { return Backend::new_cow(VirtAddr(0), PageSize::Size4K, lib::None); }

lib::Option<AddrSpace> user_space() {
  auto made = AddrSpace::new_empty(VirtAddr(0x1000), 0x7ffffffff000 - 0x1000);
  if (made.is_err()) return lib::None;
  return std::move(*made);
}

// A space with one area of `area_pages` pages whose first `resident` pages are present.
lib::Option<AddrSpace> space_with(size_t area_pages, size_t resident) {
  auto s = user_space();
  if (s.is_none()) return lib::None;
  if (s->map(kArea, area_pages * 4096, RWU, false, anon()).is_err()) return lib::None;
  if (s->populate_area(kArea, resident * 4096, PagingFlags::WRITE).is_err()) return lib::None;
  return s;
}

struct ForkUnmap {
  uint64_t fork = 0, unmap = 0;
};

// Average cycles of a fork of the space and of unmapping its area, over `rounds` spaces.
lib::Option<ForkUnmap> fork_and_unmap(size_t area_pages, size_t resident, size_t rounds) {
  ForkUnmap r;
  for (size_t i = 0; i < rounds; ++i) {
    auto s = space_with(area_pages, resident);
    if (s.is_none()) return lib::None;
    {
      const uint64_t t0 = kcpu::rdtsc();
      auto child = s->try_clone();
      r.fork += kcpu::rdtsc() - t0;
      if (child.is_err()) return lib::None;
    }
    const uint64_t t0 = kcpu::rdtsc();
    if (s->unmap(kArea, area_pages * 4096).is_err()) return lib::None;
    r.unmap += kcpu::rdtsc() - t0;
  }
  r.fork /= rounds;
  r.unmap /= rounds;
  return r;
}

}  // namespace

UNITTEST(bench_page_faults) {
  constexpr size_t N = 256;
  auto s = space_with(N, 0);
  UT_ASSERT(s.is_some());
  uint64_t t0 = kcpu::rdtsc();
  for (size_t i = 0; i < N; ++i)
    UT_ASSERT(s->handle_page_fault(kArea + i * 4096, PagingFlags::WRITE));
  const uint64_t zero_fill = (kcpu::rdtsc() - t0) / N;
  auto child = s->try_clone();
  UT_ASSERT(child.is_ok());
  t0 = kcpu::rdtsc();
  for (size_t i = 0; i < N; ++i)
    UT_ASSERT(s->handle_page_fault(kArea + i * 4096, PagingFlags::WRITE));
  const uint64_t cow = (kcpu::rdtsc() - t0) / N;
  (void)klogger::print_fmt(
      "memspace bench: zero-fill fault {} cycles, copy-on-write fault (copy) {} cycles\n",
      zero_fill, cow);
  return TestResult::Ok;
}

UNITTEST(bench_fork_and_unmap) {
  struct Case {
    const char* name;
    size_t area_pages, resident, rounds;
  } cases[] = {
      {"16 resident pages", 16, 16, 8},
      {"256 resident pages", 256, 256, 4},
      {"4096 resident pages", 4096, 4096, 2},
      {"1 GiB lazy area, 16 resident pages", 262144, 16, 2},
  };
  for (const Case& c : cases) {
    // A 64 MiB machine has about 28 MiB free; the 16 MiB case needs its pages twice over
    // (the space and its tables while a fork holds them), so it is left out there.
    if (kalloc::global_allocator().available_pages() < c.resident * 2) {
      (void)klogger::print_fmt("memspace bench: {}: skipped, too little free memory\n", c.name);
      continue;
    }
    auto r = fork_and_unmap(c.area_pages, c.resident, c.rounds);
    UT_ASSERT(r.is_some());
    (void)klogger::print_fmt("memspace bench: {}: fork {} cycles, unmap {} cycles\n", c.name,
                             r->fork, r->unmap);
  }
  return TestResult::Ok;
}

// A switch to a user space (the kernel half borrowed) and back, then a read of 64 kernel
// heap pages: with global kernel entries the reads need no new translations.
UNITTEST(bench_address_space_switch) {
  auto s = user_space();
  UT_ASSERT(s.is_some());
  uint64_t kernel_root = 0;
  {
    auto k = memspace::kernel_layout().lock();
    UT_ASSERT(s->copy_mappings_from(*k).is_ok());
    kernel_root = k->page_table_root().raw();
  }
  const uint64_t cbit = page_table::get_sev_cbit_mask();
  const uint64_t user_cr3 = s->page_table_root().raw() | cbit;
  const uint64_t kernel_cr3 = kernel_root | cbit;
  constexpr size_t kPages = 64, kRounds = 200;
  auto* buf = new uint8_t[kPages * 4096]();
  volatile uint8_t sink = 0;
  uint64_t bare = 0, touched = 0;
  {
    kspin::ScopeGuard<kspin::NoPreemptIrqSave> quiet;
    uint64_t t0 = kcpu::rdtsc();
    for (size_t r = 0; r < kRounds; ++r) {
      kcpu::write_cr3(user_cr3);
      kcpu::write_cr3(kernel_cr3);
    }
    bare = (kcpu::rdtsc() - t0) / kRounds;
    t0 = kcpu::rdtsc();
    for (size_t r = 0; r < kRounds; ++r) {
      kcpu::write_cr3(user_cr3);
      for (size_t p = 0; p < kPages; ++p) sink = sink + buf[p * 4096];
      kcpu::write_cr3(kernel_cr3);
    }
    touched = (kcpu::rdtsc() - t0) / kRounds;
  }
  delete[] buf;
  (void)klogger::print_fmt(
      "memspace bench: address-space switch and back {} cycles; with 64 kernel pages read "
      "in between {} cycles\n",
      bare, touched);
  return TestResult::Ok;
}
