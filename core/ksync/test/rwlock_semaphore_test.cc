#include <gtest/gtest.h>

#include <vector>

#include "../src/host_sys.h"
#include "ksync/rwlock.h"
#include "ksync/semaphore.h"
#include "lib/alloc.h"

using ksync::host::fake;

namespace {

// The sleeping locks never allocate: every allocation through the kernel's allocator fails
// while a test runs (the fake's own bookkeeping uses the C++ runtime's).
class NoAllocHost : public ::testing::Test {
 protected:
  void SetUp() override {
    ksync::host::reset();
    lib::testing::alloc_fail_after = 0;
  }
  void TearDown() override {
    lib::testing::alloc_fail_after = -1;
    ksync::host::reset();
  }
};

}  // namespace

namespace ksync {
// Sets the lock word directly (the reader-limit cases).
struct RwLockTestAccess {
  static void set_state(RawRwLock& l, uint32_t s) { l.state_.store(s); }
};
}  // namespace ksync

namespace {

using RwHost = NoAllocHost;

TEST_F(RwHost, ReadersShareWriterExcludes) {
  ksync::RwLock<int> l(42);
  {
    auto a = l.read();
    auto b = l.read();
    EXPECT_EQ(*a, 42);
    EXPECT_EQ(*b, 42);
    EXPECT_TRUE(l.try_read().is_some());
    EXPECT_TRUE(l.try_write().is_none());
    EXPECT_EQ(l.raw().state(), 2u);
  }
  {
    auto w = l.try_write();
    ASSERT_TRUE(w.is_some());
    **w = 99;
    EXPECT_TRUE(l.try_read().is_none());
    EXPECT_EQ(l.raw().state(), ksync::RawRwLock::WRITER);
  }
  EXPECT_EQ(*l.read(), 99);
  EXPECT_EQ(l.raw().state(), 0u);
}

TEST_F(RwHost, ReadThenWriteThenRead) {
  ksync::RwLock<std::vector<int>> l(std::vector<int>{1, 2, 3});
  EXPECT_EQ(l.read()->size(), 3u);
  {
    auto w = l.write();
    w->push_back(4);
    w->push_back(5);
  }
  auto r = l.read();
  ASSERT_EQ(r->size(), 5u);
  EXPECT_EQ((*r)[3], 4);
  EXPECT_EQ((*r)[4], 5);
}

// These tests play several tasks in one function (raw locks taken as one task and released
// as another), which the thread-safety analysis cannot model.
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wthread-safety-analysis"

TEST_F(RwHost, ReaderLimit) {
  ksync::RawRwLock l;
  ksync::RwLockTestAccess::set_state(l, ksync::RawRwLock::MAX_READERS - 1);
  EXPECT_TRUE(l.try_lock_shared());  // reaches the limit
  EXPECT_FALSE(l.try_lock_shared());
  EXPECT_EQ(l.state(), ksync::RawRwLock::MAX_READERS);
  EXPECT_DEATH(l.lock_shared(), "too many readers");
}

TEST_F(RwHost, ReaderSleepsWhileAWriterHoldsAndWakesOnRelease) {
  ksync::RawRwLock l;
  l.lock_exclusive();
  fake().on_sleep = [&] { l.unlock_exclusive(); };
  l.lock_shared();
  EXPECT_EQ(fake().sleeps, 1);
  EXPECT_EQ(l.state(), 1u);
  l.unlock_shared();
}

TEST_F(RwHost, WriterWaitsForTheLastReader) {
  // Two readers hold the lock; the first release notifies nobody (count 1), the last one
  // wakes the writer.
  ksync::RawRwLock l;
  l.lock_shared();
  l.lock_shared();
  fake().on_sleep = [&] {
    l.unlock_shared();
    if (fake().sleeps == 1) {
      // The writer is still waiting, and readers still get in.
      EXPECT_TRUE(l.try_lock_shared());
      l.unlock_shared();
      l.unlock_shared();
    }
  };
  l.lock_exclusive();
  EXPECT_EQ(fake().sleeps, 1);
  EXPECT_EQ(l.state(), ksync::RawRwLock::WRITER);
  l.unlock_exclusive();
}

#pragma clang diagnostic pop

using SemHost = NoAllocHost;

TEST_F(SemHost, PermitTables) {
  // Each step: 'a' acquire, 'r' release, 't' try_acquire (expect), 'g' guard scope,
  // with the permits available after the step.
  struct Step {
    char op;
    size_t after;
    bool ok = true;
  };
  struct Case {
    size_t initial;
    std::vector<Step> steps;
  } cases[] = {
      {2, {{'a', 1}, {'a', 0}, {'r', 1}, {'r', 2}}},
      {1, {{'t', 0, true}, {'t', 0, false}}},
      {0, {{'t', 0, false}, {'r', 1}, {'t', 0, true}}},
      {2,
       {{'r', 3},
        {'r', 4},
        {'r', 5},
        {'t', 4},
        {'t', 3},
        {'t', 2},
        {'t', 1},
        {'t', 0},
        {'t', 0, false}}},
  };
  for (const auto& c : cases) {
    ksync::Semaphore s(c.initial);
    EXPECT_EQ(s.available_permits(), c.initial);
    for (const auto& st : c.steps) {
      switch (st.op) {
        case 'a':
          s.acquire();
          break;
        case 'r':
          s.release();
          break;
        case 't':
          EXPECT_EQ(s.try_acquire(), st.ok);
          break;
      }
      EXPECT_EQ(s.available_permits(), st.after);
    }
  }
}

TEST_F(SemHost, GuardsGiveBackInOrder) {
  ksync::Semaphore s(3);
  {
    auto g1 = s.acquire_guard();
    EXPECT_EQ(s.available_permits(), 2u);
    {
      auto g2 = s.acquire_guard();
      EXPECT_EQ(s.available_permits(), 1u);
    }
    EXPECT_EQ(s.available_permits(), 2u);
  }
  EXPECT_EQ(s.available_permits(), 3u);
}

TEST_F(SemHost, AcquireSleepsUntilARelease) {
  ksync::Semaphore s(0);
  fake().on_sleep = [&] { s.release(); };
  s.acquire();
  EXPECT_EQ(fake().sleeps, 1);
  EXPECT_EQ(s.available_permits(), 0u);
}

}  // namespace
