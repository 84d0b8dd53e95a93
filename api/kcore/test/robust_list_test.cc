/*
 * Builds robust futex lists in fake user memory and checks which futex addresses walk_robust_list
 * reports, in which order, and the error it stops with. The fixture resets and maps the memory
 * before each test, make_list writes a head with its entries, and Walk records the callbacks. The
 * last test needs no memory: it checks the word owner_died_word gives for a dying owner.
 */
#include "kcore/robust_list.h"

#include <gtest/gtest.h>

#include <vector>

#include "../../../process/osvm/test/fake_vm.h"

using namespace kcore::futex;
using kerrno::KErrorKind;

namespace {

constexpr uintptr_t BASE = 0x100000;

void put64(uintptr_t a, uint64_t v) {
  for (int i = 0; i < 8; ++i) fakevm::at(a + i) = uint8_t(v >> (8 * i));
}

struct Walk {
  std::vector<uint64_t> futexes;
  int yields = 0;
  kerrno::KResult<void> run(uintptr_t head) {
    return walk_robust_list(
        head, [&](uint64_t f) { futexes.push_back(f); }, [&] { ++yields; });
  }
};

class RobustListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fakevm::reset();
    fakevm::map(BASE, std::vector<uint8_t>(0x10000 * 2, 0));
  }
  // A head at BASE with entries at BASE + 0x100 + 0x20 * i, futex words at entry + 8.
  void make_list(size_t n, uint64_t pending = 0) {
    put64(BASE, n == 0 ? BASE : BASE + 0x100);
    put64(BASE + 8, 8);
    put64(BASE + 16, pending);
    for (size_t i = 0; i < n; ++i)
      put64(BASE + 0x100 + 0x20 * i, i + 1 == n ? BASE : BASE + 0x100 + 0x20 * (i + 1));
  }
};

TEST_F(RobustListTest, WalksEntriesAndThePendingOneLast) {
  Walk empty;
  make_list(0);
  EXPECT_TRUE(empty.run(BASE).is_ok());
  EXPECT_TRUE(empty.futexes.empty());

  make_list(3, BASE + 0x120);
  Walk w;
  ASSERT_TRUE(w.run(BASE).is_ok());
  // The entries sit at BASE + 0x100, 0x120 and 0x140, each futex word 8 bytes further on. Entry
  // 0x120 is pending, so it is left out of its turn and reported once, at the end.
  EXPECT_EQ(w.futexes, (std::vector<uint64_t>{BASE + 0x108, BASE + 0x148, BASE + 0x128}));
  EXPECT_EQ(w.yields, 3);
}

TEST_F(RobustListTest, RefusesBrokenLists) {
  Walk w;
  EXPECT_EQ(*w.run(BASE + 4).error().to_kind(), KErrorKind::BadAddress);
  EXPECT_EQ(*w.run(0x10).error().to_kind(), KErrorKind::BadAddress);
  make_list(2);
  put64(BASE + 0x100, BASE + 0x203);  // misaligned next entry
  EXPECT_EQ(*w.run(BASE).error().to_kind(), KErrorKind::BadAddress);
  make_list(1);
  // Entry BASE + 0x100 plus this offset gives -0x100.
  put64(BASE + 8, uint64_t(-int64_t(BASE + 0x200)));  // the futex address wraps below 0
  EXPECT_EQ(*w.run(BASE).error().to_kind(), KErrorKind::InvalidInput);
}

TEST_F(RobustListTest, StopsAfter2048Entries) {
  // 3000 entries of 0x20 bytes end at BASE + 0x17800, inside the 0x20000 bytes mapped.
  make_list(3000);
  Walk w;
  EXPECT_EQ(*w.run(BASE).error().to_kind(), KErrorKind::FilesystemLoop);
  EXPECT_EQ(w.futexes.size(), 2048u);
  make_list(2047);
  Walk ok;
  EXPECT_TRUE(ok.run(BASE).is_ok());
}

TEST(OwnerDied, OnlyTheDyingOwnersWordChanges) {
  EXPECT_EQ(*owner_died_word(42, 42), FUTEX_OWNER_DIED);
  EXPECT_EQ(*owner_died_word(42 | FUTEX_WAITERS, 42), FUTEX_OWNER_DIED | FUTEX_WAITERS);
  EXPECT_TRUE(owner_died_word(43, 42).is_none());
  EXPECT_TRUE(owner_died_word(0, 42).is_none());
}

}  // namespace
