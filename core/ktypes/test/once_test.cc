/*
 * Exercises the ktypes names of Once and Lazy under GoogleTest: the first value stored stays, a
 * failed initializer leaves the cell empty, and racing threads agree on one value. Each test
 * builds its own cell or lazy value.
 */
#include "ktypes/once.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

TEST(Once, FirstInitializerWins) {
  ktypes::Once<int> cell;
  EXPECT_TRUE(cell.get().is_none());
  EXPECT_EQ(cell.call_once([] { return 7; }), 7);
  EXPECT_EQ(cell.call_once([] { return 9; }), 7);
  EXPECT_EQ(*cell.get(), 7);
  EXPECT_EQ(*cell.poll(), 7);
}

TEST(Once, RunOnceFlag) {
  ktypes::Once<> flag;
  int runs = 0;
  for (int i = 0; i < 5; i++)
    flag.call_once([&] {
      runs++;
      return ktypes::Unit{};
    });
  EXPECT_EQ(runs, 1);
}

TEST(Once, FallibleInitializerCanRetry) {
  ktypes::Once<int> cell;
  // The error 5 goes back to the caller and is not stored, so the later call can still fill the
  // cell with 3.
  auto r = cell.try_call_once([]() -> lib::Result<int, int> { return lib::Err(5); });
  ASSERT_TRUE(r.is_err());
  EXPECT_EQ(r.unwrap_err(), 5);
  EXPECT_TRUE(cell.get().is_none());
  auto ok = cell.try_call_once([]() -> lib::Result<int, int> { return 3; });
  EXPECT_EQ(*ok.unwrap(), 3);
}

// Many threads race on one cell: exactly one initializer runs and all see its value.
TEST(Once, ContendedInitialisation) {
  for (int round = 0; round < 50; round++) {
    ktypes::Once<int> cell;
    std::atomic<int> runs{0};
    // Holds the threads in a spin until all eight exist, so that they reach call_once close
    // together.
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    std::vector<int> seen(8);
    for (int t = 0; t < 8; t++)
      threads.emplace_back([&, t] {
        while (!go.load()) {
        }
        seen[t] = cell.call_once([&] {
          runs++;
          // Yielding inside the initializer makes it likelier that other threads arrive while the
          // value is still being built.
          std::this_thread::yield();
          return t + 100;
        });
      });
    go = true;
    for (auto& th : threads) th.join();
    EXPECT_EQ(runs.load(), 1);
    for (int v : seen) EXPECT_EQ(v, seen[0]);
  }
}

// Only the Lazy test may call build(), since it expects this count to start at 0.
int g_builds = 0;
int build() {
  g_builds++;
  return 42;
}

TEST(Lazy, BuildsOnFirstUseOnly) {
  ktypes::Lazy<int> lazy(build);
  EXPECT_EQ(g_builds, 0);
  EXPECT_EQ(*lazy, 42);
  EXPECT_EQ(*lazy, 42);
  EXPECT_EQ(g_builds, 1);
}

}  // namespace
