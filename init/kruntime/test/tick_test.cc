#include "kruntime/tick.h"

#include <gtest/gtest.h>

namespace {

using kruntime::plan_tick;
using kruntime::TickPlan;

constexpr uint64_t MS = 1000000;

TEST(TickGrid, StaysOnTheGridHoweverLateTheHandlerRuns) {
  // The first tick at time 0 finds no deadline (0): it anchors the grid at 10 ms.
  uint64_t stored = 0;
  TickPlan p = plan_tick(0, stored);
  EXPECT_EQ(p, (TickPlan{10 * MS, 20 * MS}));
  stored = p.next;
  // Runs at 10.0, 20.3 and 30.1 ms arm 20, 30 and 40 ms.
  const uint64_t runs[] = {10 * MS, 20 * MS + 300000, 30 * MS + 100000};
  const uint64_t arms[] = {20 * MS, 30 * MS, 40 * MS};
  for (size_t i = 0; i < 3; ++i) {
    p = plan_tick(runs[i], stored);
    EXPECT_EQ(p.arm, arms[i]) << i;
    EXPECT_EQ(p.next, arms[i] + 10 * MS) << i;
    stored = p.next;
  }
  EXPECT_EQ(stored, 50 * MS);
  // A run at 55 ms with 50 ms stored is more than a period late: the grid re-anchors.
  p = plan_tick(55 * MS, stored);
  EXPECT_EQ(p, (TickPlan{65 * MS, 75 * MS}));
}

TEST(TickGrid, ArrivingExactlyAtTheStoredDeadlineReanchors) {
  EXPECT_EQ(plan_tick(50 * MS, 50 * MS), (TickPlan{60 * MS, 70 * MS}));
  EXPECT_EQ(plan_tick(50 * MS - 1, 50 * MS), (TickPlan{50 * MS, 60 * MS}));
}

}  // namespace
