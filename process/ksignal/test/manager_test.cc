#include "ksignal/manager.h"

#include <gtest/gtest.h>

#include "ksignal/undef_libc_signals.h"
#include "lib/alloc.h"

using namespace ksignal;

namespace {

lib::Arc<ProcessSignalManager> new_proc() {
  return ProcessSignalManager::new_(ActionsRef::make(), 0x60001000);
}

void set_action(const lib::Arc<ProcessSignalManager>& p, Signo s, SignalDisposition::Kind k) {
  SignalAction a;
  a.disposition = {k, k == SignalDisposition::Kind::Handler ? 0x1000u : 0};
  ASSERT_TRUE(p->actions()->lock()->set(s, a).is_ok());
}

}  // namespace

TEST(SignalManagers, ProcessSignalTarget) {
  auto p = new_proc();
  auto t1 = ThreadSignalManager::new_(1, p);
  auto r = p->send_signal(SignalInfo::new_kernel(Signo::SIGINT));
  ASSERT_TRUE(r.is_ok());
  EXPECT_EQ(**r, 1u);
  EXPECT_TRUE(p->pending().has(Signo::SIGINT));
  EXPECT_TRUE(p->has_pending());
  set_action(p, Signo::SIGUSR2, SignalDisposition::Kind::Ignore);
  EXPECT_TRUE(p->send_signal(SignalInfo::new_kernel(Signo::SIGUSR2))->is_none());
  EXPECT_FALSE(p->pending().has(Signo::SIGUSR2));
  EXPECT_EQ(p->dequeue_signal(SignalSet(~uint64_t(0)))->signo(), Signo::SIGINT);
  EXPECT_FALSE(p->has_pending());
  EXPECT_EQ(p->default_restorer(), 0x60001000u);
}

TEST(SignalManagers, TargetChoiceUnderMasks) {
  auto p = new_proc();
  auto t1 = ThreadSignalManager::new_(1, p);
  auto t2 = ThreadSignalManager::new_(2, p);
  auto t3 = ThreadSignalManager::new_(3, p);
  t1->set_blocked(SignalSet::of(Signo::SIGTERM));
  EXPECT_EQ(**p->send_signal(SignalInfo::new_kernel(Signo::SIGTERM)), 2u);
  t2.reset();  // an ended thread is skipped (and dropped from the list)
  EXPECT_EQ(**p->send_signal(SignalInfo::new_kernel(Signo::SIGTERM)), 3u);
  t1->set_blocked(SignalSet(~uint64_t(0)));
  t3->set_blocked(SignalSet(~uint64_t(0)));
  // Everyone blocks it: queued at the process, nobody to interrupt.
  EXPECT_TRUE(p->send_signal(SignalInfo::new_kernel(Signo::SIGHUP))->is_none());
  EXPECT_TRUE(p->pending().has(Signo::SIGHUP));
  // SIGKILL cannot be blocked.
  EXPECT_EQ(**p->send_signal(SignalInfo::new_kernel(Signo::SIGKILL)), 1u);
}

TEST(SignalManagers, ThreadSignals) {
  auto p = new_proc();
  auto t = ThreadSignalManager::new_(7, p);
  EXPECT_TRUE(t->blocked().is_empty());
  EXPECT_TRUE(t->set_blocked(SignalSet(~uint64_t(0))).is_empty());
  EXPECT_TRUE(t->signal_blocked(Signo::SIGTERM));
  EXPECT_FALSE(t->signal_blocked(Signo::SIGKILL));
  EXPECT_FALSE(t->signal_blocked(Signo::SIGSTOP));
  t->set_blocked(SignalSet());
  SignalStack st{0x7000, 0, 0x2000};
  t->set_stack(st);
  EXPECT_EQ(t->stack(), st);

  EXPECT_TRUE(*t->send_signal(SignalInfo::new_kernel(Signo::SIGTERM)));
  EXPECT_TRUE(t->possibly_has_signal());
  p->send_signal(SignalInfo::new_kernel(Signo::SIGUSR1)).unwrap();
  SignalSet both = t->pending();
  EXPECT_TRUE(both.has(Signo::SIGTERM) && both.has(Signo::SIGUSR1));
  // The thread's own first, then the process's.
  EXPECT_EQ(t->dequeue_signal(SignalSet(~uint64_t(0)))->signo(), Signo::SIGTERM);
  EXPECT_EQ(t->dequeue_signal(SignalSet(~uint64_t(0)))->signo(), Signo::SIGUSR1);

  EXPECT_TRUE(p->signal_ignored(Signo::SIGCHLD));
  EXPECT_FALSE(p->can_restart(Signo::SIGTERM));
  set_action(p, Signo::SIGUSR2, SignalDisposition::Kind::Ignore);
  EXPECT_FALSE(*t->send_signal(SignalInfo::new_kernel(Signo::SIGUSR2)));
  EXPECT_FALSE(t->pending().has(Signo::SIGUSR2));
  t->set_blocked(SignalSet::of(Signo::SIGHUP));
  EXPECT_FALSE(*t->send_signal(SignalInfo::new_kernel(Signo::SIGHUP)));
  EXPECT_TRUE(t->pending().has(Signo::SIGHUP));
  // A real-time signal's default action ends the process: it queues.
  EXPECT_TRUE(*t->send_signal(SignalInfo::new_kernel(Signo::SIGRT1)));
  // An ignored signal that a thread blocks queues (the action may change before it is
  // unblocked); discard drops it from the thread's and the process's queues.
  set_action(p, Signo::SIGRT2, SignalDisposition::Kind::Ignore);
  t->set_blocked(SignalSet::of(Signo::SIGRT2));
  EXPECT_FALSE(*t->send_signal(SignalInfo::new_user(Signo::SIGRT2, -1, 1)));
  EXPECT_TRUE(p->send_signal(SignalInfo::new_user(Signo::SIGRT2, -1, 1)).is_ok());
  EXPECT_TRUE(t->pending().has(Signo::SIGRT2));
  EXPECT_EQ(p->rt_queued(), 3u);
  p->discard(Signo::SIGRT2);
  EXPECT_FALSE(t->pending().has(Signo::SIGRT2));
  EXPECT_EQ(p->rt_queued(), 1u);
}

TEST(SignalManagers, RealtimeQueueLimit) {
  auto p = new_proc();
  set_action(p, Signo::SIGRTMIN, SignalDisposition::Kind::Handler);
  auto t = ThreadSignalManager::new_(1, p);
  auto t2 = ThreadSignalManager::new_(2, p);
  for (size_t i = 0; i < RT_QUEUE_LIMIT / 2; ++i) {
    ASSERT_TRUE(p->send_signal(SignalInfo::new_user(Signo::SIGRTMIN, 0, 1)).is_ok());
    ASSERT_TRUE(t2->send_signal(SignalInfo::new_user(Signo::SIGRTMIN, 0, 1)).is_ok());
  }
  EXPECT_EQ(p->rt_queued(), RT_QUEUE_LIMIT);
  // A user sender is refused with WouldBlock; a kernel-raised signal is dropped quietly.
  auto u = t->send_signal(SignalInfo::new_user(Signo::SIGRTMIN, 0, 1));
  ASSERT_TRUE(u.is_err());
  EXPECT_EQ(u.error(), kerrno::KError(kerrno::KErrorKind::WouldBlock));
  EXPECT_TRUE(p->send_signal(SignalInfo::new_user(Signo::SIGRTMIN, -6, 1)).is_err());
  auto k = p->send_signal(SignalInfo::new_kernel(Signo::SIGRTMIN));
  ASSERT_TRUE(k.is_ok());
  EXPECT_TRUE(k->is_none());
  // Standard signals are not limited.
  EXPECT_TRUE(*t->send_signal(SignalInfo::new_user(Signo::SIGUSR1, 0, 1)));
  // Taking one frees a place; an ended thread gives back what it still held.
  EXPECT_TRUE(p->dequeue_signal(SignalSet::of(Signo::SIGRTMIN)).is_some());
  EXPECT_TRUE(t->send_signal(SignalInfo::new_user(Signo::SIGRTMIN, 0, 1)).is_ok());
  t2.reset();
  EXPECT_EQ(p->rt_queued(), RT_QUEUE_LIMIT / 2 + 1 - 1 + 1 - 1);
}

// A real-time record that cannot be allocated is refused as at the limit (a kernel-raised
// one dropped) and gives its place in the limit back.
TEST(SignalManagers, RealtimeWithoutMemory) {
  auto p = new_proc();
  set_action(p, Signo::SIGRTMIN, SignalDisposition::Kind::Handler);
  auto t = ThreadSignalManager::new_(1, p);
  lib::testing::alloc_fail_after = 0;
  auto to_proc = p->send_signal(SignalInfo::new_user(Signo::SIGRTMIN, -1, 1));
  auto to_thread = t->send_signal(SignalInfo::new_user(Signo::SIGRTMIN, -1, 1));
  auto kernel = t->send_signal(SignalInfo::new_kernel(Signo::SIGRTMIN));
  lib::testing::alloc_fail_after = -1;
  ASSERT_TRUE(to_proc.is_err());
  EXPECT_EQ(to_proc.error(), kerrno::KError(kerrno::KErrorKind::WouldBlock));
  ASSERT_TRUE(to_thread.is_err());
  EXPECT_EQ(to_thread.error(), kerrno::KError(kerrno::KErrorKind::WouldBlock));
  ASSERT_TRUE(kernel.is_ok());
  EXPECT_FALSE(*kernel);
  EXPECT_EQ(p->rt_queued(), 0u);
  EXPECT_TRUE(t->pending().is_empty());
  EXPECT_TRUE(*t->send_signal(SignalInfo::new_user(Signo::SIGRTMIN, -1, 1)));
  EXPECT_EQ(p->rt_queued(), 1u);
}

// A thread's entry goes with the thread: after 1023 threads made and ended beside a live
// one, making another needs no room beyond its own record (the list holds the live thread
// alone, not 1024 entries at the end of their room).
TEST(SignalManagers, EndedThreadsLeaveTheList) {
  auto p = new_proc();
  auto live = ThreadSignalManager::new_(1, p);
  for (uint32_t tid = 2; tid <= 1024; ++tid) (void)ThreadSignalManager::new_(tid, p);
  lib::testing::alloc_fail_after = 1;
  auto t = ThreadSignalManager::try_new(1025, p);
  lib::testing::alloc_fail_after = -1;
  EXPECT_TRUE(t.is_ok());
}
