// Self-tests of the ext4 engine's C runtime on the kernel heap.
#include "ext4/ext4_user.h"
#include "kalloc/kalloc.h"
#include "kspin/spin.h"
#include "unittest/unittest.h"

#define UNITTEST_MODULE "ext4::runtime::tests"

using unittest::TestResult;

// The heap's usage moves by these blocks alone: nothing else runs meanwhile (a task a tick
// lets in, an interrupt).
UNITTEST(test_calloc_header_zeroing_and_free) {
  kspin::ScopeGuard<kspin::NoPreemptIrqSave> alone;
  auto& heap = kalloc::global_allocator();
  const size_t before = heap.usages().get(kalloc::UsageKind::ByteHeap);
  auto* p = static_cast<uint8_t*>(ext4_user_calloc(3, 5));
  UT_ASSERT(p != nullptr);
  UT_ASSERT_EQ(reinterpret_cast<uintptr_t>(p) % 8, uintptr_t(0));
  UT_ASSERT_EQ(*reinterpret_cast<size_t*>(p - 8), size_t(15));
  for (int i = 0; i < 15; i++) UT_ASSERT_EQ(p[i], uint8_t(0));
  UT_ASSERT_EQ(heap.usages().get(kalloc::UsageKind::ByteHeap), before + 23);
  ext4_user_free(p);
  UT_ASSERT_EQ(heap.usages().get(kalloc::UsageKind::ByteHeap), before);
  return TestResult::Ok;
}

// free(NULL) frees nothing and logs the warning "free a null pointer !", which
// tests/qemu/10-selftest.sh finds between this test's name and its verdict.
UNITTEST(test_free_null_and_printf) {
  kspin::ScopeGuard<kspin::NoPreemptIrqSave> alone;
  auto& heap = kalloc::global_allocator();
  const size_t bytes = heap.usages().get(kalloc::UsageKind::ByteHeap);
  const size_t pages = heap.available_pages();
  ext4_user_free(nullptr);
  UT_ASSERT_EQ(heap.usages().get(kalloc::UsageKind::ByteHeap), bytes);
  UT_ASSERT_EQ(heap.available_pages(), pages);
  UT_ASSERT_EQ(ext4_user_printf("%s: %d\n", "unexpanded", 3), 0);
  return TestResult::Ok;
}
