#include "ksignal/pending.h"

#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <random>

#include "ksignal/undef_libc_signals.h"

using namespace ksignal;

TEST(PendingSignals, StandardAndRealtime) {
  PendingSignals p;
  EXPECT_TRUE(p.put_signal(SignalInfo::new_user(Signo::SIGINT, 0, 1)));
  EXPECT_FALSE(p.put_signal(SignalInfo::new_user(Signo::SIGINT, 0, 2)));
  EXPECT_TRUE(p.put_signal(SignalInfo::new_kernel(Signo::SIGKILL)));
  auto first = p.dequeue_signal(SignalSet(~uint64_t(0)));
  EXPECT_EQ(first->signo(), Signo::SIGINT);
  EXPECT_EQ(first->pid(), 1u);  // the earlier record stays
  EXPECT_EQ(p.set(), SignalSet::of(Signo::SIGKILL));

  PendingSignals r;
  EXPECT_TRUE(r.put_signal(SignalInfo::new_user(Signo::SIGRT5, 0, 1)));
  EXPECT_TRUE(r.put_signal(SignalInfo::new_user(Signo::SIGRT5, 0, 2)));
  EXPECT_TRUE(r.set().has(Signo::SIGRT5));
  EXPECT_EQ(r.dequeue_signal(SignalSet(~uint64_t(0)))->pid(), 1u);
  EXPECT_TRUE(r.set().has(Signo::SIGRT5));
  EXPECT_EQ(r.dequeue_signal(SignalSet(~uint64_t(0)))->pid(), 2u);
  EXPECT_TRUE(r.dequeue_signal(SignalSet(~uint64_t(0))).is_none());
  EXPECT_TRUE(r.set().is_empty());
  // Records left queued are freed with the record (checked by ASan).
  r.put_signal(SignalInfo::new_user(Signo::SIGRT1, 0, 3));
}

// Random puts and masked dequeues against a plain model: lowest number first, one record
// per standard signal, real-time records in order.
TEST(PendingSignals, RandomAgainstModel) {
  std::mt19937_64 rng(1234);
  PendingSignals p;
  std::map<int, std::deque<uint32_t>> model;
  uint32_t serial = 0;
  for (int step = 0; step < 20000; ++step) {
    if (rng() % 3 != 0) {
      int n = int(rng() % 64) + 1;
      uint32_t id = ++serial;
      bool put = p.put_signal(SignalInfo::new_user(*signo_from_repr(n), 0, id));
      bool model_put = n >= 32 || model[n].empty();
      ASSERT_EQ(put, model_put);
      if (model_put) model[n].push_back(id);
    } else {
      uint64_t mask = rng() & rng();
      auto got = p.dequeue_signal(SignalSet(mask));
      int want = 0;
      for (auto& [n, q] : model)
        if (!q.empty() && (mask >> (n - 1) & 1)) {
          want = n;
          break;
        }
      if (want == 0) {
        ASSERT_TRUE(got.is_none());
        continue;
      }
      ASSERT_TRUE(got.is_some());
      ASSERT_EQ(to_num(got->signo()), want);
      ASSERT_EQ(got->pid(), model[want].front());
      model[want].pop_front();
    }
    uint64_t bits = 0;
    size_t rt = 0;
    for (auto& [n, q] : model) {
      if (!q.empty()) bits |= uint64_t(1) << (n - 1);
      if (n >= 32) rt += q.size();
    }
    ASSERT_EQ(p.set().bits(), bits);
    ASSERT_EQ(p.rt_len(), rt);
  }
}
