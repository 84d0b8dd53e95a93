#include "ksignal/pending.h"

#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <random>

#include "ksignal/undef_libc_signals.h"
#include "lib/alloc.h"

using namespace ksignal;

TEST(PendingSignals, StandardAndRealtime) {
  PendingSignals p;
  EXPECT_TRUE(*p.put_signal(SignalInfo::new_user(Signo::SIGINT, 0, 1)));
  EXPECT_FALSE(*p.put_signal(SignalInfo::new_user(Signo::SIGINT, 0, 2)));
  EXPECT_TRUE(*p.put_signal(SignalInfo::new_kernel(Signo::SIGKILL)));
  auto first = p.dequeue_signal(SignalSet(~uint64_t(0)));
  EXPECT_EQ(first->signo(), Signo::SIGINT);
  EXPECT_EQ(first->pid(), 1u);  // the earlier record stays
  EXPECT_EQ(p.set(), SignalSet::of(Signo::SIGKILL));

  PendingSignals r;
  EXPECT_TRUE(*r.put_signal(SignalInfo::new_user(Signo::SIGRT5, 0, 1)));
  EXPECT_TRUE(*r.put_signal(SignalInfo::new_user(Signo::SIGRT5, 0, 2)));
  EXPECT_TRUE(r.set().has(Signo::SIGRT5));
  EXPECT_EQ(r.dequeue_signal(SignalSet(~uint64_t(0)))->pid(), 1u);
  EXPECT_TRUE(r.set().has(Signo::SIGRT5));
  EXPECT_EQ(r.dequeue_signal(SignalSet(~uint64_t(0)))->pid(), 2u);
  EXPECT_TRUE(r.dequeue_signal(SignalSet(~uint64_t(0))).is_none());
  EXPECT_TRUE(r.set().is_empty());
  // Records left queued are freed with the record (checked by ASan).
  (void)r.put_signal(SignalInfo::new_user(Signo::SIGRT1, 0, 3));
}

// Without memory for a record a standard signal still becomes pending (taken as SI_USER
// from pid 0) and keeps its place among the others; a real-time one is refused and leaves
// nothing behind.
TEST(PendingSignals, NoMemoryForARecord) {
  PendingSignals p;
  ASSERT_TRUE(*p.put_signal(SignalInfo::new_user(Signo::SIGTERM, 0, 7)));
  ASSERT_TRUE(*p.put_signal(SignalInfo::new_user(Signo::SIGRT3, 0, 8)));
  lib::testing::alloc_fail_after = 0;
  auto std_put = p.put_signal(SignalInfo::new_user(Signo::SIGHUP, -6, 9));
  auto rt_put = p.put_signal(SignalInfo::new_user(Signo::SIGRT3, 0, 10));
  lib::testing::alloc_fail_after = -1;
  ASSERT_TRUE(std_put.is_ok());
  EXPECT_TRUE(*std_put);
  ASSERT_TRUE(rt_put.is_err());
  EXPECT_EQ(rt_put.error(), kerrno::KError(kerrno::KErrorKind::NoMemory));
  EXPECT_EQ(p.rt_len(), 1u);
  const SignalSet all(~uint64_t(0));
  auto hup = p.dequeue_signal(all);
  ASSERT_TRUE(hup.is_some());
  EXPECT_EQ(hup->signo(), Signo::SIGHUP);
  EXPECT_EQ(hup->code(), 0);
  EXPECT_EQ(hup->pid(), 0u);
  EXPECT_EQ(p.dequeue_signal(all)->pid(), 7u);
  EXPECT_EQ(p.dequeue_signal(all)->pid(), 8u);
  EXPECT_TRUE(p.dequeue_signal(all).is_none());
  EXPECT_EQ(p.rt_len(), 0u);
}

// discard drops every record of one number, wherever it sits in the queue, and counts the
// real-time ones; the others keep their order.
TEST(PendingSignals, DiscardKeepsTheOthersInOrder) {
  PendingSignals p;
  const Signo order[] = {Signo::SIGRT2, Signo::SIGRT1, Signo::SIGUSR1,
                         Signo::SIGRT2, Signo::SIGRT1, Signo::SIGRT2};
  uint32_t id = 0;
  for (Signo s : order) ASSERT_TRUE(*p.put_signal(SignalInfo::new_user(s, 0, ++id)));
  EXPECT_EQ(p.discard(Signo::SIGRT2), 3u);
  EXPECT_EQ(p.discard(Signo::SIGUSR1), 0u);
  EXPECT_EQ(p.discard(Signo::SIGRT2), 0u);
  EXPECT_EQ(p.rt_len(), 2u);
  EXPECT_EQ(p.set(), SignalSet::of(Signo::SIGRT1));
  const SignalSet all(~uint64_t(0));
  EXPECT_EQ(p.dequeue_signal(all)->pid(), 2u);
  EXPECT_EQ(p.dequeue_signal(all)->pid(), 5u);
  EXPECT_TRUE(p.set().is_empty());
  // The last record gone, the queue takes new ones at its (reset) tail.
  ASSERT_TRUE(*p.put_signal(SignalInfo::new_user(Signo::SIGRT4, 0, 9)));
  EXPECT_EQ(p.dequeue_signal(all)->pid(), 9u);
}

// Random puts, masked dequeues and discards against a plain model: lowest number first, one record
// per standard signal, real-time records in order.
TEST(PendingSignals, RandomAgainstModel) {
  std::mt19937_64 rng(1234);
  PendingSignals p;
  std::map<int, std::deque<uint32_t>> model;
  uint32_t serial = 0;
  for (int step = 0; step < 20000; ++step) {
    if (rng() % 16 == 0) {
      int n = int(rng() % 64) + 1;
      size_t dropped = p.discard(*signo_from_repr(n));
      ASSERT_EQ(dropped, n >= 32 ? model[n].size() : 0);
      model[n].clear();
    } else if (rng() % 3 != 0) {
      int n = int(rng() % 64) + 1;
      uint32_t id = ++serial;
      bool put = *p.put_signal(SignalInfo::new_user(*signo_from_repr(n), 0, id));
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
