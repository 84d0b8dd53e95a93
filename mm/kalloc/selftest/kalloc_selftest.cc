// Self-tests of the kernel heap, and the heap benchmark, run by the self-test image.
#include <bit>

#include "heap_bench.h"
#include "kalloc/kalloc.h"
#include "khal/mem.h"
#include "klogger/klogger.h"
#include "kspin/spin.h"
#include "unittest/unittest.h"

#define UNITTEST_MODULE "kalloc::tests"

extern "C" void* memcpy(void* dst, const void* src, size_t n);
extern "C" int memcmp(const void* left, const void* right, size_t n);

using kalloc::UsageKind;
using kalloc::Usages;
using unittest::TestResult;

UNITTEST(test_usages_alloc_dealloc) {
  Usages u;
  u.alloc(UsageKind::VirtMem, 8192);
  UT_ASSERT_EQ(u.get(UsageKind::VirtMem), size_t{8192});
  u.dealloc(UsageKind::VirtMem, 8192);
  UT_ASSERT_EQ(u.get(UsageKind::VirtMem), size_t{0});
  return TestResult::Ok;
}

UNITTEST(test_usages_independent_kinds) {
  Usages u;
  u.alloc(UsageKind::PageTable, 4096);
  for (size_t i = 0; i < kalloc::USAGE_KIND_COUNT; ++i) {
    auto k = static_cast<UsageKind>(i);
    UT_ASSERT_EQ(u.get(k), k == UsageKind::PageTable ? size_t{4096} : size_t{0});
  }
  return TestResult::Ok;
}

UNITTEST(test_usage_kind_variants_len) {
  UT_ASSERT_EQ(kalloc::USAGE_KIND_COUNT, size_t{6});
  UT_ASSERT_EQ(static_cast<int>(UsageKind::Global), 5);
  return TestResult::Ok;
}

// A block larger than everything the heap holds makes it grow by a page run (logged as
// "expand heap memory" at debug level); the run stays with the heap afterwards. Nothing else
// runs meanwhile (a task a tick lets in, an interrupt), so the usage moves by the block alone.
UNITTEST(heap_grows_on_demand) {
  kspin::ScopeGuard<kspin::NoPreemptIrqSave> alone;
  kalloc::GlobalAllocator& heap = kalloc::global_allocator();
  const size_t pages = heap.available_pages();
  const size_t bytes = heap.usages().get(UsageKind::ByteHeap);
  const kalloc::Layout big{std::bit_ceil(heap.heap_bytes()) * 2, 4096};
  UT_ASSERT(big.size <= pages * kalloc::PAGE_SIZE / 2);
  auto r = heap.alloc(big);
  UT_ASSERT(r.is_ok());
  UT_ASSERT(pages - heap.available_pages() >= big.size / kalloc::PAGE_SIZE);
  UT_ASSERT_EQ(heap.usages().get(UsageKind::ByteHeap), bytes + big.size);
  heap.dealloc(r.unwrap(), big);
  UT_ASSERT_EQ(heap.usages().get(UsageKind::ByteHeap), bytes);
  return TestResult::Ok;
}

// Every page of every free RAM region belongs to the page allocator, wherever the region
// lies (on machines of 3 GiB and more, q35 puts RAM above 4 GiB).
UNITTEST(pages_from_every_free_region) {
  size_t pages = 0;
  for (const auto& r : khal::mem::memory_regions())
    if (r.flags.contains(kplat::memory::MemFlags::FREE)) {
      const size_t start = alloc_engine::align_up(r.paddr.as_usize(), kalloc::PAGE_SIZE);
      const size_t end = alloc_engine::align_down(r.paddr.as_usize() + r.size, kalloc::PAGE_SIZE);
      if (end > start) pages += (end - start) / kalloc::PAGE_SIZE;
    }
  UT_ASSERT_EQ(kalloc::global_allocator().total_pages(), pages);
  return TestResult::Ok;
}

// Not a check: prints the cycles per operation of the heap and of memcpy.
UNITTEST(bench_heap_and_memcpy) {
  alignas(4096) static uint8_t src[4096], dst[4096];
  static void* slots[64];
  for (size_t i = 0; i < sizeof src; ++i) src[i] = static_cast<uint8_t>(i * 7);
  kalloc::bench::Figure figures[kalloc::bench::kFigures];
  kalloc::bench::run_all(kalloc::global_allocator(), memcpy, dst, src, slots, figures);
  for (const auto& f : figures)
    (void)klogger::print_fmt("bench {}: {} cycles/op\n", f.what, f.cycles);
  UT_ASSERT_EQ(memcmp(dst, src, sizeof src), 0);
  return TestResult::Ok;
}
