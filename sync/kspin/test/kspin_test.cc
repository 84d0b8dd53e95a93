/*
 * Host tests of the guard kinds and the lock validator, with interrupts modelled by host_flags and
 * preemption by a depth that the two hooks defined here keep. Leaked guards leave these globals
 * changed, so tests set them before relying on them. Planted faults die in a child process, which
 * keeps their held locks out of the parent's record.
 */
#include <gtest/gtest.h>

#include <utility>

#include "kspin/checks.h"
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
    // The guard saves 0, so its release takes the branch that clears the flag.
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
    // l now holds a moved-from value with a null pointer, so v alone will count.
    EXPECT_EQ(drops, 0);
  }
  EXPECT_EQ(drops, 1);
}

// The lock validator, on as in self-test images.
class Validator : public ::testing::Test {
 protected:
  void SetUp() override { kspin::checks::enable(); }
  // The switch is global, so leaving it on would make later tests run the validator too.
  void TearDown() override { kspin::checks::ENABLED.store(false); }
};

using Ranked10 = kspin::SpinLock<kspin::NoPreemptIrqSave, int, 10>;
using Ranked20 = kspin::SpinLock<kspin::NoPreemptIrqSave, int, 20>;

TEST_F(Validator, OrderedNestingUnrankedAndReleaseOutOfOrderPass) {
  Ranked10 a{1};
  Ranked20 b{2};
  kspin::SpinLock<kspin::IrqSave, int> plain{3};
  {
    auto ga = a.lock();
    auto gp = plain.lock();
    auto gb = b.lock();
    // The unranked lock is recorded but skips the order check, so ranks 10, 0 and 20 pass.
    EXPECT_EQ(kspin::validator::held_count(), 3u);
    { auto released = std::move(ga); }  // the outer one first
    // Release searches by address and closes the gap, so the first entry can go before the others.
    EXPECT_EQ(kspin::validator::held_count(), 2u);
  }
  EXPECT_EQ(kspin::validator::held_count(), 0u);
  // Leaked and forced open again: the record follows.
  a.lock().leak();
  EXPECT_EQ(kspin::validator::held_count(), 1u);
  a.force_unlock();
  EXPECT_EQ(kspin::validator::held_count(), 0u);
  // Releasing the outer guard early and leaking another leaves the modelled flag off and the depth
  // one higher.
  host_flags = 0x200;
  g_depth = 0;
}

TEST_F(Validator, PlantedFaultsStopWithBothPlaces) {
  Ranked10 a{1};
  Ranked20 b{2};
  kspin::SpinLock<kspin::NoPreempt, int> np{3};
  EXPECT_DEATH(
      {
        auto g = a.lock();
        auto again = a.lock();
      },
      "lock validator: lock re-entered \\(lock 0x[0-9a-f]+\\)\n  taken at "
      ".*kspin_test.cc:[0-9]+:[0-9]+\n  held since .*kspin_test.cc");
  // Rank 20 is held when rank 10 is requested, and 20 > 10 stops.
  EXPECT_DEATH(
      {
        auto gb = b.lock();
        auto ga = a.lock();
      },
      "lock validator: lock order inversion");
  // A NoPreempt guard leaves interrupts on, so a handler could find the lock held by the code it
  // interrupted.
  EXPECT_DEATH(
      {
        kspin::checks::IrqScope irq;
        auto g = np.lock();
      },
      "lock validator: NoPreempt lock taken in an interrupt handler");
}

}  // namespace
