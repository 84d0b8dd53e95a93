#include <gtest/gtest.h>

#include "kspin/spin.h"

namespace {
int g_disable = 0, g_enable = 0, g_depth = 0;
}  // namespace

extern "C" void __KernelGuardIf_disable_preempt() {
  g_disable++;
  g_depth++;
}
extern "C" void __KernelGuardIf_enable_preempt() {
  g_enable++;
  g_depth--;
}

namespace {

using kspin::arch::host_flags;

TEST(SpinLock, GuardKindsOrderAndRestore) {
  host_flags = 0x200;
  g_depth = 0;
  {
    kspin::SpinLock<kspin::NoPreemptIrqSave, int> outer{1};
    kspin::SpinLock<kspin::NoPreemptIrqSave, int> inner{2};
    auto a = outer.lock();
    EXPECT_EQ(host_flags & 0x200, 0u);
    EXPECT_EQ(g_depth, 1);
    {
      auto b = inner.lock();
      *b += *a;
      EXPECT_EQ(g_depth, 2);
    }
    // The inner release found interrupts off and leaves them off.
    EXPECT_EQ(host_flags & 0x200, 0u);
    EXPECT_EQ(*inner.lock(), 3);
  }
  EXPECT_EQ(host_flags & 0x200, 0x200u);
  EXPECT_EQ(g_depth, 0);

  // Interrupts off at acquire stay off after release.
  host_flags = 0;
  {
    kspin::SpinLock<kspin::IrqSave, int> l{0};
    auto g = l.lock();
  }
  EXPECT_EQ(host_flags & 0x200, 0u);
  host_flags = 0x200;
}

TEST(SpinLock, LeakAndForceUnlock) {
  g_depth = 0;
  kspin::SpinLock<kspin::NoPreempt, int> l{5};
  {
    auto g = l.lock();
    g.leak();
  }
  EXPECT_EQ(g_depth, 1);  // the leaked guard's effect stays
  l.force_unlock();
  auto again = l.try_lock();
  ASSERT_TRUE(again.is_some());
  EXPECT_EQ(**again, 5);
  g_depth = 0;
}

struct DropCounter {
  int* drops;
  explicit DropCounter(int* d) : drops(d) {}
  DropCounter(DropCounter&& o) noexcept : drops(o.drops) { o.drops = nullptr; }
  ~DropCounter() {
    if (drops) (*drops)++;
  }
};

TEST(SpinLock, IntoInnerDoesNotDrop) {
  int drops = 0;
  {
    kspin::SpinLock<kspin::NoOp, DropCounter> l{DropCounter(&drops)};
    DropCounter v = std::move(l).into_inner();
    EXPECT_EQ(drops, 0);
  }
  EXPECT_EQ(drops, 1);
}

}  // namespace
