// Self-tests of kernel copies to and from user memory through the accessor: the range
// rule, faults that end a copy, faults resolved during a copy, and the loaders on real
// page tables.
#include "kcpu/instructions.h"
#include "memspace/backend.h"
#include "memspace/memspace.h"
#include "osvm/heap.h"
#include "osvm/osvm.h"
#include "user_test_space.h"

#define UNITTEST_MODULE "osvm::tests"

using memaddr::VirtAddr;
using memspace::AddrSpaceRef;
using osvm::MemError;
using osvm::VirtMutPtr;
using osvm::VirtPtr;
using page_table::PagingFlags;
using unittest::TestResult;
using namespace osvm::testing;

namespace {

bool present(const AddrSpaceRef& space, uintptr_t va) {
  return space->lock()->page_table().query(VirtAddr(va)).is_ok();
}

}  // namespace

// Copies outside [0x1000, 0x800000000000) fail with BadAddress and touch nothing; one
// ending exactly at the top of user space works.
UNITTEST(test_copy_outside_user_range) {
  return in_test_space([](const AddrSpaceRef&) {
    struct Case {
      uintptr_t start;
      size_t len;
    } cases[] = {
        {0, 8},
        {0xfff, 1},
        {0xff8, 16},
        {0x7ffffffffff8, 16},
        {0x800000000000, 1},
        {0xffff800000000000, 8},
    };
    uint8_t buf[16] = {};
    for (const Case& k : cases) {
      osvm::MemImpl vm;
      auto r = vm.read_mem(k.start, buf, k.len);
      UT_ASSERT(r.is_err());
      UT_ASSERT_EQ(r.error(), MemError(MemError::NoAccess));
      UT_ASSERT_EQ(kerrno::KError(r.error()), kerrno::KError(kerrno::KErrorKind::BadAddress));
      UT_ASSERT(vm.write_mem(k.start, buf, k.len).is_err());
    }
    UT_ASSERT(VirtPtr<uint64_t>(0).read_vm().is_err());
    UT_ASSERT(VirtPtr<uint8_t>(0xfff).read_vm().is_err());
    const uint64_t pair[2] = {7, 9};
    UT_ASSERT(osvm::write_vm_mem(VirtMutPtr<uint64_t>(LAST_PAGE + 0xff0),
                                 lib::Slice<const uint64_t>(pair, 2))
                  .is_ok());
    UT_ASSERT_EQ(VirtPtr<uint64_t>(LAST_PAGE + 0xff8).read_vm().unwrap(), uint64_t(9));
    return TestResult::Ok;
  });
}

// A copy that faults on an unmapped page ends with NoAccess through the exception
// table's fix-up; the kernel carries on.
UNITTEST(test_copy_fault_unmapped) {
  return in_test_space([](const AddrSpaceRef&) {
    UT_ASSERT_EQ(VirtPtr<uint64_t>(UNMAPPED).read_vm().unwrap_err(), MemError(MemError::NoAccess));
    UT_ASSERT_EQ(VirtMutPtr<uint32_t>(UNMAPPED).write_vm(1).unwrap_err(),
                 MemError(MemError::NoAccess));
    // Across the end of a mapping: the part before it is not reported as success.
    uint8_t buf[64];
    osvm::MemImpl vm;
    UT_ASSERT(vm.read_mem(DATA + 0x1000 - 32, buf, 64).is_err());
    UT_ASSERT(vm.read_mem(DATA + 0x1000 - 32, buf, 32).is_ok());
    return TestResult::Ok;
  });
}

// A copy that faults on a page not filled yet succeeds once the fault is resolved
// through the thread's address space, in both directions.
UNITTEST(test_copy_fault_resolved_lazy_page) {
  return in_test_space([](const AddrSpaceRef& space) {
    UT_ASSERT(!present(space, LAZY + 0x1000));
    UT_ASSERT(VirtMutPtr<uint64_t>(LAZY + 0x1008).write_vm(0xfeedface).is_ok());
    UT_ASSERT(present(space, LAZY + 0x1000));
    UT_ASSERT_EQ(VirtPtr<uint64_t>(LAZY + 0x1008).read_vm().unwrap(), uint64_t(0xfeedface));
    // A read fault fills a zero page.
    UT_ASSERT(!present(space, LAZY + 0x2000));
    UT_ASSERT_EQ(VirtPtr<uint64_t>(LAZY + 0x2ff8).read_vm().unwrap(), uint64_t(0));
    // One copy over two pages, the second not filled yet.
    uint8_t bytes[32];
    for (size_t i = 0; i < 32; ++i) bytes[i] = uint8_t(i + 1);
    UT_ASSERT(osvm::write_vm_mem(VirtMutPtr<uint8_t>(LAZY + 0x4000 - 16),
                                 lib::Slice<const uint8_t>(bytes, 32))
                  .is_err());  // past the area: refused by the space
    UT_ASSERT(osvm::write_vm_mem(VirtMutPtr<uint8_t>(LAZY + 0x3000 - 16),
                                 lib::Slice<const uint8_t>(bytes, 32))
                  .is_ok());
    UT_ASSERT_EQ(VirtPtr<uint8_t>(LAZY + 0x3000 + 15).read_vm().unwrap(), uint8_t(32));
    return TestResult::Ok;
  });
}

// After a fork copy the child's pages are shared read-only: a kernel write into the
// child faults, gets its own copy, and the parent keeps its value.
UNITTEST(test_copy_fault_resolved_cow_after_clone) {
  AddrSpaceRef parent = make_test_space();
  (void)run_in_space(parent, [] { (void)VirtMutPtr<uint64_t>(DATA).write_vm(0x11); });
  auto cloned = parent->lock()->try_clone();
  UT_ASSERT(cloned.is_ok());
  AddrSpaceRef child = std::move(*cloned);
  {
    auto k = memspace::kernel_layout().lock();
    UT_ASSERT(child->lock()->copy_mappings_from(*k).is_ok());
  }
  uint64_t in_child = 0, in_parent = 0;
  bool wrote = false;
  (void)run_in_space(child, [&] {
    wrote = VirtMutPtr<uint64_t>(DATA).write_vm(0x22).is_ok();
    in_child = VirtPtr<uint64_t>(DATA).read_vm().unwrap_or(0);
  });
  (void)run_in_space(parent, [&] { in_parent = VirtPtr<uint64_t>(DATA).read_vm().unwrap_or(0); });
  UT_ASSERT(wrote);
  UT_ASSERT_EQ(in_child, uint64_t(0x22));
  UT_ASSERT_EQ(in_parent, uint64_t(0x11));
  return TestResult::Ok;
}

UNITTEST(test_copy_alignment) {
  return in_test_space([](const AddrSpaceRef&) {
    UT_ASSERT_EQ(VirtPtr<uint32_t>(DATA + 2).read_vm().unwrap_err(),
                 MemError(MemError::InvalidAddr));
    UT_ASSERT(VirtPtr<uint8_t>(DATA + 3).read_vm().is_ok());
    UT_ASSERT(VirtPtr<uint32_t>(DATA + 4).check_non_null().is_some());
    UT_ASSERT(VirtPtr<uint32_t>(0).check_non_null().is_none());
    return TestResult::Ok;
  });
}

// The accessor keeps interrupts off while open and gives back the state it found.
UNITTEST(test_accessor_interrupt_state) {
  return in_test_space([](const AddrSpaceRef&) {
    UT_ASSERT(kcpu::irqs_enabled());
    {
      osvm::MemImpl vm;
      UT_ASSERT(!kcpu::irqs_enabled());
      UT_ASSERT(vm.read_mem(0, nullptr, 1).is_err());
      UT_ASSERT(!kcpu::irqs_enabled());
    }
    UT_ASSERT(kcpu::irqs_enabled());
    kcpu::cli();
    const bool ok = VirtPtr<uint64_t>(DATA).read_vm().is_ok();
    const bool still_off = !kcpu::irqs_enabled();
    kcpu::sti();
    UT_ASSERT(ok && still_off);
    return TestResult::Ok;
  });
}

// Terminated loads on real pages: a NUL on the last byte of a page before an unmapped
// one, a string that runs into an unmapped page, and the pointer arrays.
UNITTEST(test_loads_at_page_end) {
  return in_test_space([](const AddrSpaceRef& space) {
    uint8_t page[0x1000];
    for (auto& b : page) b = 'q';
    page[0xfff] = 0;
    UT_ASSERT(
        space->lock()->write(VirtAddr(DATA), lib::Slice<const uint8_t>(page, 0x1000)).is_ok());
    auto s = osvm::heap::load_vec_until_null(VirtPtr<uint8_t>(DATA + 0x10));
    UT_ASSERT(s.is_ok());
    UT_ASSERT_EQ(s->len(), size_t(0xfef));
    page[0xfff] = 'q';
    UT_ASSERT(
        space->lock()->write(VirtAddr(DATA + 0xfff), lib::Slice<const uint8_t>(page, 1)).is_ok());
    UT_ASSERT_EQ(osvm::heap::load_vec_until_null(VirtPtr<uint8_t>(DATA + 0x10)).unwrap_err(),
                 MemError(MemError::NoAccess));

    const uint64_t argv[4] = {DATA, DATA + 8, DATA + 16, 0};
    UT_ASSERT(VirtMutPtr<uint64_t>(LAST_PAGE + 0xfe0).add(0).as_ptr() == LAST_PAGE + 0xfe0);
    UT_ASSERT(osvm::write_vm_mem(VirtMutPtr<uint64_t>(LAST_PAGE + 0xfe0),
                                 lib::Slice<const uint64_t>(argv, 4))
                  .is_ok());
    auto a = osvm::heap::load_vec_until_null(VirtPtr<uintptr_t>(LAST_PAGE + 0xfe0));
    UT_ASSERT(a.is_ok());
    UT_ASSERT_EQ(a->len(), size_t(3));
    UT_ASSERT_EQ((*a)[2], uintptr_t(DATA + 16));
    UT_ASSERT_EQ(
        osvm::heap::load_vec_until_null(VirtPtr<uintptr_t>(LAST_PAGE + 0xfe4)).unwrap_err(),
        MemError(MemError::InvalidAddr));
    return TestResult::Ok;
  });
}

// A user-sized buffer the heap cannot give is NoMemory, not a stop of the kernel.
UNITTEST(test_load_vec_huge_length_no_memory) {
  return in_test_space([](const AddrSpaceRef&) {
    const size_t sizes[] = {size_t(1) << 40, size_t(0x7fffffffffff), ~size_t(0)};
    for (size_t n : sizes) {
      auto r = osvm::heap::load_vec_unsafe(VirtPtr<uint8_t>(DATA), n);
      UT_ASSERT(r.is_err());
      UT_ASSERT_EQ(r.error(), MemError(MemError::NoMemory));
      UT_ASSERT_EQ(kerrno::KError(r.error()), kerrno::KError(kerrno::KErrorKind::NoMemory));
    }
    UT_ASSERT_EQ(osvm::heap::load_vec_unsafe(VirtPtr<uint8_t>(DATA), 16).unwrap().len(),
                 size_t(16));
    return TestResult::Ok;
  });
}
