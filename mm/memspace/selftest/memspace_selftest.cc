// Self-tests of the kernel address space and of address spaces on the real page tables.
#include "kcpu/instructions.h"
#include "khal/mem.h"
#include "memspace/memspace.h"
#include "page_table/x86_64.h"
#include "unittest/unittest.h"

#define UNITTEST_MODULE "memspace::tests"

using kplat::memory::MemFlags;
using kplat::memory::MemoryRegion;
using memaddr::PhysAddr;
using memaddr::VirtAddr;
using memspace::AddrSpace;
using memspace::Backend;
using page_table::PageSize;
using page_table::PagingFlags;
using unittest::TestResult;

namespace {

const PagingFlags RW = PagingFlags::READ | PagingFlags::WRITE;

Backend anon() { return Backend::new_cow(VirtAddr(0), PageSize::Size4K, lib::None); }

// The leaf entry mapping va in the kernel space.
lib::Option<page_table::X64PageEntry> kernel_entry(VirtAddr va) {
  auto k = memspace::kernel_layout().lock();
  auto e = k->page_table().get_entry(va);
  if (e.is_err() || !e->entry->is_present()) return lib::None;
  return *e->entry;
}

}  // namespace

UNITTEST(test_mem_to_mapping_flags_basic) {
  const auto f =
      memspace::mem_to_mapping_flags(MemFlags::READ | MemFlags::WRITE | MemFlags::EXECUTE);
  UT_ASSERT_EQ(f, PagingFlags::READ | PagingFlags::WRITE | PagingFlags::EXECUTE);
  UT_ASSERT_EQ(memspace::mem_to_mapping_flags(MemFlags::READ | MemFlags::RESERVED | MemFlags::FREE),
               PagingFlags::READ);
  return TestResult::Ok;
}

UNITTEST(test_mem_to_mapping_flags_empty) {
  UT_ASSERT(memspace::mem_to_mapping_flags(MemFlags::empty()).is_empty());
  return TestResult::Ok;
}

UNITTEST(test_mem_to_mapping_flags_device_uncached) {
  UT_ASSERT_EQ(memspace::mem_to_mapping_flags(MemFlags::DEVICE), PagingFlags::DEVICE);
  UT_ASSERT_EQ(memspace::mem_to_mapping_flags(MemFlags::UNCACHED), PagingFlags::UNCACHED);
  return TestResult::Ok;
}

// The kernel runs on its own tables: CR3 holds the kernel root (with the encryption bit
// when memory is encrypted), and this very code, its stack and its data are reached
// through them.
UNITTEST(test_kernel_runs_on_own_tables) {
  const uint64_t mask = page_table::get_sev_cbit_mask();
  const uint64_t cr3 = kcpu::read_cr3();
  UT_ASSERT_EQ(cr3 & ~mask & ~uint64_t(0xfff),
               memspace::kernel_layout().lock()->page_table_root().raw());
  UT_ASSERT_EQ(cr3 & mask, mask);
  int local = 0;
  UT_ASSERT(kernel_entry(VirtAddr::from_ptr(&local)).is_some());
  UT_ASSERT(
      kernel_entry(VirtAddr::from_ptr(reinterpret_cast<const void*>(&kernel_entry))).is_some());
  // The boot tables' low identity map is gone.
  UT_ASSERT(kernel_entry(VirtAddr(0x200000)).is_none());
  return TestResult::Ok;
}

// Every region is mapped page by page at p2v of its start, with its flags turned into
// mapping flags, and private pages carry the encryption bit.
UNITTEST(test_kernel_regions_mapped) {
  const uint64_t mask = page_table::get_sev_cbit_mask();
  for (const MemoryRegion& r : khal::mem::memory_regions()) {
    const size_t first = memaddr::floor_4k(r.paddr.raw());
    const size_t last = memaddr::ceil_4k(r.paddr.raw() + r.size) - 0x1000;
    const PagingFlags want = memspace::mem_to_mapping_flags(r.flags);
    for (size_t pa : {first, last, first + (last - first) / 2 / 0x1000 * 0x1000}) {
      auto e = kernel_entry(VirtAddr(__HwMemory_p2v(pa)));
      UT_ASSERT(e.is_some());
      UT_ASSERT_EQ(e->paddr().raw(), pa);
      UT_ASSERT(!e->is_huge());
      UT_ASSERT_EQ(e->bits() & mask, mask);
      // What the entry permits: write and execute exactly as the region says, never user.
      const PagingFlags got = e->flags();
      UT_ASSERT_EQ(got.contains(PagingFlags::WRITE), want.contains(PagingFlags::WRITE));
      UT_ASSERT_EQ(got.contains(PagingFlags::EXECUTE), want.contains(PagingFlags::EXECUTE));
      UT_ASSERT(!got.contains(PagingFlags::USER));
      UT_ASSERT_EQ(got.contains(PagingFlags::UNCACHED),
                   want.contains(PagingFlags::DEVICE) || want.contains(PagingFlags::UNCACHED));
    }
  }
  return TestResult::Ok;
}

// A few fixed places: kernel text is read-only and executable, the IO-APIC is uncached,
// the low megabyte is mapped, nothing lies just above a region's rounded end.
UNITTEST(test_kernel_layout_samples) {
  extern char _stext[], _sdata[];
  auto text = kernel_entry(VirtAddr::from_ptr(_stext));
  UT_ASSERT(text.is_some());
  UT_ASSERT(text->flags().contains(PagingFlags::EXECUTE));
  UT_ASSERT(!text->flags().contains(PagingFlags::WRITE));
  auto data = kernel_entry(VirtAddr::from_ptr(_sdata));
  UT_ASSERT(data.is_some());
  UT_ASSERT(data->flags().contains(PagingFlags::WRITE));
  UT_ASSERT(!data->flags().contains(PagingFlags::EXECUTE));
  auto ioapic = kernel_entry(VirtAddr(__HwMemory_p2v(0xfec00000)));
  UT_ASSERT(ioapic.is_some());
  UT_ASSERT(ioapic->flags().contains(PagingFlags::UNCACHED));
  UT_ASSERT(kernel_entry(VirtAddr(__HwMemory_p2v(0x1000))).is_some());
  UT_ASSERT(kernel_entry(VirtAddr(__HwMemory_p2v(0xfec03000))).is_none());
  return TestResult::Ok;
}

// A region starting inside a page is mapped as whole pages; overlapping regions fail.
UNITTEST(test_new_kernel_layout_rounds_regions) {
  const MemoryRegion one[] = {{PhysAddr(0x1234), 0x100, MemFlags::READ, "t"}};
  auto made = memspace::new_kernel_layout_from(lib::Slice<const MemoryRegion>(one, 1));
  UT_ASSERT(made.is_ok());
  UT_ASSERT_EQ(made->areas().len(), size_t(1));
  const auto& area = *made->areas().begin();
  UT_ASSERT_EQ(area.start().raw(), __HwMemory_p2v(0x1000));
  UT_ASSERT_EQ(area.end().raw(), __HwMemory_p2v(0x2000));

  const MemoryRegion two[] = {{PhysAddr(0x1000), 0x2000, MemFlags::READ, "a"},
                              {PhysAddr(0x2000), 0x1000, MemFlags::READ, "b"}};
  auto bad = memspace::new_kernel_layout_from(lib::Slice<const MemoryRegion>(two, 2));
  UT_ASSERT(bad.is_err());
  UT_ASSERT_EQ(bad.error(), linux_sysno::Errno::EEXIST);
  return TestResult::Ok;
}

// Protecting a page of the kernel space splits its linear area there and back.
UNITTEST(test_kernel_protect_dma_page) {
  const VirtAddr page(__HwMemory_p2v(0x200000));
  const PagingFlags shared = RW | PagingFlags::UNCACHED | PagingFlags::SHARED;
  {
    auto k = memspace::kernel_layout().lock();
    UT_ASSERT(k->protect(page, 0x1000, shared).is_ok());
    UT_ASSERT_EQ(k->find_area(page)->flags(), shared);
    UT_ASSERT_EQ(k->find_area(page)->size(), size_t(0x1000));
  }
  auto e = kernel_entry(page);
  UT_ASSERT(e.is_some());
  UT_ASSERT_EQ(e->bits() & page_table::get_sev_cbit_mask(), uint64_t(0));
  UT_ASSERT_EQ(e->paddr().raw(), size_t(0x200000));
  volatile uint32_t* word = page.ptr_of<volatile uint32_t>();
  const uint32_t saved = *word;
  *word = 0x5a5a5a5a;
  const uint32_t back = *word;
  *word = saved;
  UT_ASSERT_EQ(back, 0x5a5a5a5au);
  {
    auto k = memspace::kernel_layout().lock();
    UT_ASSERT(k->protect(page, 0x1000, RW | PagingFlags::UNCACHED).is_ok());
  }
  UT_ASSERT_EQ(kernel_entry(page)->bits() & page_table::get_sev_cbit_mask(),
               page_table::get_sev_cbit_mask());
  return TestResult::Ok;
}

// A lazily populated area: the fault handler of the space resolves a fault there (called
// directly; no page-fault handler is registered in this image) and the page is zero.
UNITTEST(test_lazy_area_fault_resolved) {
  auto made = AddrSpace::new_empty(VirtAddr(0x10000), 0x7fff0000);
  UT_ASSERT(made.is_ok());
  AddrSpace& s = *made;
  {
    auto k = memspace::kernel_layout().lock();
    UT_ASSERT(s.copy_mappings_from(*k).is_ok());
  }
  UT_ASSERT(s.map(VirtAddr(0x400000), 0x4000, RW | PagingFlags::USER, false, anon()).is_ok());
  UT_ASSERT(s.page_table().query(VirtAddr(0x401000)).is_err());
  UT_ASSERT(!s.handle_page_fault(VirtAddr(0x800000), PagingFlags::READ));
  UT_ASSERT(s.handle_page_fault(VirtAddr(0x401234), PagingFlags::WRITE));
  auto q = s.page_table().query(VirtAddr(0x401234));
  UT_ASSERT(q.is_ok());
  UT_ASSERT(q->flags.contains(PagingFlags::WRITE));
  const uint8_t* bytes = kplat::memory::p2v(q->paddr).as_ptr();
  UT_ASSERT_EQ(bytes[0], uint8_t(0));
  // The borrowed kernel half is there as well.
  UT_ASSERT(s.page_table().query(VirtAddr::from_ptr(&bytes)).is_ok());
  return TestResult::Ok;
}

// After a clone each side's writes stay its own.
UNITTEST(test_cloned_space_isolated) {
  auto made = AddrSpace::new_empty(VirtAddr(0x10000), 0x7fff0000);
  UT_ASSERT(made.is_ok());
  AddrSpace& parent = *made;
  UT_ASSERT(parent.map(VirtAddr(0x400000), 0x2000, RW | PagingFlags::USER, true, anon()).is_ok());
  const uint8_t one = 1, two = 2, three = 3;
  UT_ASSERT(parent.write(VirtAddr(0x400010), lib::Slice<const uint8_t>(&one, 1)).is_ok());
  auto child_ref = parent.try_clone();
  UT_ASSERT(child_ref.is_ok());
  auto child = (*child_ref)->lock();
  UT_ASSERT(child->handle_page_fault(VirtAddr(0x400010), PagingFlags::WRITE));
  UT_ASSERT(child->write(VirtAddr(0x400010), lib::Slice<const uint8_t>(&two, 1)).is_ok());
  UT_ASSERT(parent.handle_page_fault(VirtAddr(0x400010), PagingFlags::WRITE));
  UT_ASSERT(parent.write(VirtAddr(0x400010), lib::Slice<const uint8_t>(&three, 1)).is_ok());
  auto pq = parent.page_table().query(VirtAddr(0x400010));
  auto cq = child->page_table().query(VirtAddr(0x400010));
  UT_ASSERT(pq.is_ok() && cq.is_ok());
  UT_ASSERT(pq->paddr != cq->paddr);
  UT_ASSERT_EQ(*kplat::memory::p2v(pq->paddr).as_ptr(), uint8_t(3));
  UT_ASSERT_EQ(*kplat::memory::p2v(cq->paddr).as_ptr(), uint8_t(2));
  return TestResult::Ok;
}
