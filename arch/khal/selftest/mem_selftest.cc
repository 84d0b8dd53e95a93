// Self-tests of the platform's memory interface and the region list.
#include "khal/fdt.h"
#include "khal/khal.h"
#include "khal/mem.h"
#include "kplat/memory.h"
#include "page_table/defs.h"
#include "unittest/unittest.h"

#define UNITTEST_MODULE "khal::mem::tests"

using kplat::memory::MemFlags;
using kplat::memory::MemoryRegion;
using unittest::TestResult;

UNITTEST(test_memory_region_new_ram) {
  const auto r = MemoryRegion::new_ram(0x1000, 0x2000, "ram");
  UT_ASSERT_EQ(r.paddr.as_usize(), size_t(0x1000));
  UT_ASSERT_EQ(r.size, size_t(0x2000));
  UT_ASSERT_EQ(r.flags.bits(), uint64_t(0x83));
  return TestResult::Ok;
}

UNITTEST(test_memory_region_new_mmio) {
  UT_ASSERT_EQ(MemoryRegion::new_mmio(0xFEC00000, 0x1000, "mmio").flags.bits(), uint64_t(0x53));
  return TestResult::Ok;
}

UNITTEST(test_memory_region_new_rsvd) {
  UT_ASSERT_EQ(MemoryRegion::new_rsvd(0, 0x1000, "rsvd").flags.bits(), uint64_t(0x43));
  return TestResult::Ok;
}

UNITTEST(test_bootarg_consistent) {
  const size_t a = khal::dtb::get_bootarg();
  UT_ASSERT_NE(a, size_t(0));
  UT_ASSERT_EQ(khal::dtb::get_bootarg(), a);
  return TestResult::Ok;
}

// The boot argument is a Multiboot block here, never a device tree: both lookups give
// nothing, and the cached answer is the same on every call.
UNITTEST(test_bootargs_cached_pointer) {
  UT_ASSERT(khal::dtb::get_fdt().is_none());
  const auto a = khal::dtb::get_chosen_bootargs();
  const auto b = khal::dtb::get_chosen_bootargs();
  UT_ASSERT(a.is_none());
  UT_ASSERT(b.is_none());
  return TestResult::Ok;
}

UNITTEST(test_p2v_and_v2p) {
  UT_ASSERT_EQ(__HwMemory_p2v(0x1000), size_t(0xffff800000001000));
  UT_ASSERT_EQ(__HwMemory_v2p(0xffff800000001000), size_t(0x1000));
  return TestResult::Ok;
}

// The region list covers the kernel image and puts free memory above it.
UNITTEST(test_region_list_covers_kernel) {
  extern char _stext[], _ekernel[];
  const size_t stext = __HwMemory_v2p(reinterpret_cast<size_t>(_stext));
  const size_t ekernel = __HwMemory_v2p(reinterpret_cast<size_t>(_ekernel));
  bool text = false, free_above = false;
  size_t prev_end = 0;
  for (const auto& r : khal::mem::memory_regions()) {
    UT_ASSERT(r.paddr.as_usize() >= prev_end);
    prev_end = r.paddr.as_usize() + r.size;
    if (r.paddr.as_usize() == stext) text = true;
    if (r.paddr.as_usize() >= ekernel && r.flags.contains(MemFlags::FREE)) free_above = true;
  }
  UT_ASSERT(text);
  UT_ASSERT(free_above);
  return TestResult::Ok;
}

UNITTEST(test_mapping_flags_combine) {
  using page_table::PagingFlags;
  const PagingFlags f = PagingFlags::READ | PagingFlags::WRITE | PagingFlags::USER;
  UT_ASSERT_EQ(f.bits(), uint64_t(0xb));
  UT_ASSERT(f.contains(PagingFlags::WRITE));
  UT_ASSERT(!f.contains(PagingFlags::EXECUTE));
  return TestResult::Ok;
}

UNITTEST(test_mapping_flags_empty) {
  UT_ASSERT(page_table::PagingFlags::empty().is_empty());
  return TestResult::Ok;
}
