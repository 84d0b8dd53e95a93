// The DMA library over the kernel's own page tables: whole pages are switched while they
// are allocated (the uncached bit shows it; the encryption bit is 0 on plain QEMU) and
// addresses outside the DMA region are refused.
#include "kdma/kdma.h"
#include "kerrno/kerror.h"
#include "memaddr/addr.h"
#include "memspace/memspace.h"
#include "page_table/defs.h"
#include "unittest/unittest.h"

#define UNITTEST_MODULE "kdma::tests"

using page_table::PagingFlags;
using unittest::TestResult;

namespace {
lib::Option<PagingFlags> flags_at(uintptr_t va) {
  auto kspace = memspace::kernel_layout().lock();
  auto m = kspace->page_table().query(memaddr::VirtAddr(va));
  if (m.is_err()) return lib::None;
  return m->flags;
}
}  // namespace

UNITTEST(test_dma_pages_switch_while_allocated) {
  auto info = kdma::allocate_dma_memory(kdma::Layout{8192, 4096});
  UT_ASSERT(info.is_ok());
  for (uintptr_t va : {info->cpu_addr, info->cpu_addr + 4096}) {
    auto f = flags_at(va);
    UT_ASSERT(f.is_some());
    UT_ASSERT(f->contains(PagingFlags::UNCACHED | PagingFlags::WRITE));
  }
  kdma::deallocate_dma_memory(*info, kdma::Layout{8192, 4096});
  auto f = flags_at(info->cpu_addr);
  UT_ASSERT(f.is_some());
  UT_ASSERT(!f->contains(PagingFlags::UNCACHED));
  UT_ASSERT(f->contains(PagingFlags::WRITE));
  // Give the pages back the region's start-up mapping (READ | WRITE | UNCACHED), which the
  // address-space self-tests compare with the region table.
  UT_ASSERT_EQ(__DmaPageTableIf_protect(info->cpu_addr, 8192, 0x23), 0);
  return TestResult::Ok;
}

UNITTEST(test_dma_protect_refuses_other_memory) {
  static uint8_t page[4096] __attribute__((aligned(4096)));
  const auto va = reinterpret_cast<uintptr_t>(page);
  const auto before = flags_at(va);
  UT_ASSERT_EQ(__DmaPageTableIf_protect(va, 4096, kdma::FLAGS_SHARED),
               kerrno::KError(kerrno::KErrorKind::InvalidInput).code());
  UT_ASSERT(flags_at(va) == before);
  return TestResult::Ok;
}
