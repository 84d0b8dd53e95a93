#include "kscope/scope.h"

#include <gtest/gtest.h>

namespace {

int live = 0;
struct Counter {
  explicit Counter(int v) : n(v) { ++live; }
  ~Counter() { --live; }
  int n;
};

}  // namespace

KSCOPE_DEFINE(Counter, TEST_A, 7);
KSCOPE_DEFINE(Counter, TEST_B, 100);

TEST(Scope, GlobalAndPerScopeValues) {
  EXPECT_GE(kscope::item_count(), 2u);
  EXPECT_EQ(TEST_A.get().n, 7);
  TEST_A.get().n = 8;  // the global scope's value
  {
    auto s = kscope::Scope::try_new().unwrap();
    EXPECT_EQ(TEST_A.in(*s).n, 7);  // a new scope starts at the initial values
    kscope::set_active(s.get());
    EXPECT_EQ(TEST_A.get().n, 7);
    TEST_B->n = 1;
    kscope::set_active(nullptr);
    EXPECT_EQ(TEST_A.get().n, 8);
    EXPECT_EQ(TEST_B.get().n, 100);
    EXPECT_EQ(TEST_B.in(*s).n, 1);
  }
  EXPECT_EQ(live, 2);  // the scope's values went with it; the global ones stay
}
