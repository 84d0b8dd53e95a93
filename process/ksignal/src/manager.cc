/*
 * Queues signals for a process and its threads, and picks a thread to take them. A send first
 * drops what the current action would discard, then reserves a slot if the signal is real-time,
 * queues it under the pending_ lock, raises an atomic flag and wakes pollers. A thread dequeues
 * from its own queue first, then from the one its process shares among all threads. Real-time
 * slots are counted in the process, so each path that removes such a record has to give its slot
 * back.
 */
#include "ksignal/manager.h"

namespace ksignal {

namespace {

// A handler wins over the default: SIGCHLD counts as ignored under the default action, but not
// once a handler is set.
bool ignored_by(const SignalAction& a, Signo s) {
  switch (a.disposition.kind) {
    case SignalDisposition::Kind::Ignore:
      return true;
    case SignalDisposition::Kind::Default:
      return default_action(s) == DefaultSignalAction::Ignore;
    case SignalDisposition::Kind::Handler:
      break;
  }
  return false;
}

kerrno::KError would_block() { return kerrno::KError(kerrno::KErrorKind::WouldBlock); }

}  // namespace

// ---- ProcessSignalManager ----

bool ProcessSignalManager::signal_ignored(Signo s) {
  SignalAction a = (*actions_->lock())[s];
  return ignored_by(a, s);
}

// Applies only while the process is unkillable and the action is the default. SIGKILL and SIGSTOP
// with code SI_KERNEL still get through. It is asked at send and again in check_signals, because
// the action may change while the signal waits.
bool ProcessSignalManager::spared(const SignalInfo& info, const SignalAction& action) const {
  if (!unkillable() || action.disposition.kind != SignalDisposition::Kind::Default) return false;
  const Signo s = info.signo();
  return !((s == Signo::SIGKILL || s == Signo::SIGSTOP) && info.code() == abi::SI_KERNEL);
}

bool ProcessSignalManager::dropped_at_send(const SignalInfo& info) {
  const Signo s = info.signo();
  const SignalAction a = (*actions_->lock())[s];
  return ignored_by(a, s) || spared(info, a);
}

bool ProcessSignalManager::can_restart(Signo s) {
  return (*actions_->lock())[s].flags.contains(SignalActionFlags::RESTART);
}

bool ProcessSignalManager::reserve_rt() {
  // Adds first and tests the old value, so two senders cannot both take the last slot. With a
  // limit of 2 and 2 queued, the old value 2 fails the test and the addition is undone.
  if (rt_queued_.fetch_add(1, std::memory_order_relaxed) >=
      rt_limit_.load(std::memory_order_relaxed)) {
    rt_queued_.fetch_sub(1, std::memory_order_relaxed);
    return false;
  }
  return true;
}

// Overrides a drop at send: one live thread that keeps the signal is enough to queue it.
bool ProcessSignalManager::blocked_by_a_thread(Signo s) {
  auto g = children_.lock();
  for (auto& e : *g) {
    auto t = e.second.upgrade();
    if (t.is_some() && (*t)->keeps_ignored(s)) return true;
  }
  return false;
}

void ProcessSignalManager::discard(SignalSet set) {
  size_t dropped;
  {
    auto g = pending_.lock();
    dropped = g->discard(set);
    // Cleared under the queue's lock and only when nothing is left, so pending signals outside the
    // set stay visible to check_signals.
    if (g->set().is_empty()) has_pending_.store(false, std::memory_order_release);
  }
  release_rt(dropped);
  // Strong references are collected first, so each thread's pending_ lock is taken after children_
  // is released.
  lib::Vec<lib::Arc<ThreadSignalManager>> threads;
  {
    auto g = children_.lock();
    for (auto& e : *g) {
      auto t = e.second.upgrade();
      if (t.is_some() && threads.try_push(std::move(*t)).is_err()) break;
    }
  }
  for (auto& t : threads) t->discard(set);
}

// The result is the id of a thread that can take the signal now. None also covers a signal that
// was queued while every live thread blocks it.
kerrno::KResult<lib::Option<uint32_t>> ProcessSignalManager::send_signal(const SignalInfo& info) {
  const Signo s = info.signo();
  if (dropped_at_send(info) && !blocked_by_a_thread(s)) return lib::Option<uint32_t>();
  const bool rt = is_realtime(s);
  if (rt && !reserve_rt()) {
    // A kernel signal that finds no room is given up without an error; other senders get
    // WouldBlock.
    if (info.code() == abi::SI_KERNEL) return lib::Option<uint32_t>();
    return lib::Err(would_block());
  }
  kerrno::KResult<bool> queued = false;
  {
    auto g = pending_.lock();
    queued = g->put_signal(info);
  }
  if (queued.is_err()) {
    // Only a real-time signal can fail in put_signal, so there is a reserved slot to return.
    release_rt(1);
    if (info.code() == abi::SI_KERNEL) return lib::Option<uint32_t>();
    return lib::Err(would_block());
  }
  if (*queued) {
    has_pending_.store(true, std::memory_order_release);
    (void)poll_signal_.wake();
  }
  return find_target_thread(s);
}

lib::Option<uint32_t> ProcessSignalManager::find_target_thread(Signo s) {
  lib::Option<uint32_t> target;
  auto g = children_.lock();
  // One walk does two jobs: it removes entries of ended threads and remembers the first live
  // thread that does not block the signal.
  g->retain([&](std::pair<uint32_t, lib::Weak<ThreadSignalManager>>& e) {
    auto t = e.second.upgrade();
    if (t.is_none()) return false;
    if (target.is_none() && !(*t)->signal_blocked(s)) target = e.first;
    return true;
  });
  return target;
}

lib::Option<SignalInfo> ProcessSignalManager::dequeue_signal(SignalSet mask) {
  auto g = pending_.lock();
  auto info = g->dequeue_signal(mask);
  if (info.is_some() && is_realtime(info->signo())) release_rt(1);
  if (g->set().is_empty()) has_pending_.store(false, std::memory_order_release);
  return info;
}

SignalSet ProcessSignalManager::pending() { return pending_.lock()->set(); }

// ---- ThreadSignalManager ----

lib::Result<lib::Arc<ThreadSignalManager>, lib::AllocError> ThreadSignalManager::try_new(
    uint32_t tid, const lib::Arc<ProcessSignalManager>& proc) {
  auto t = TRY(lib::Arc<ThreadSignalManager>::try_make(tid, proc));
  auto g = proc->children_.lock();
  // Ended threads' entries go here too, not only when a signal picks a target: a program
  // that makes and joins threads without such signals would otherwise keep one per thread
  // ever made (and every walk of the list would grow with them).
  g->retain([](std::pair<uint32_t, lib::Weak<ThreadSignalManager>>& e) {
    return e.second.strong_count() != 0;
  });
  TRY(g->try_push(std::pair(tid, t.downgrade())));
  return t;
}

lib::Arc<ThreadSignalManager> ThreadSignalManager::new_(
    uint32_t tid, const lib::Arc<ProcessSignalManager>& proc) {
  auto t = try_new(tid, proc);
  if (t.is_err()) lib::alloc_failed();
  return std::move(*t);
}

ThreadSignalManager::~ThreadSignalManager() {
  // Records that die with the thread still hold slots; unless returned, they would count against
  // the process's limit for good.
  const size_t left = pending_.lock()->rt_len();
  if (left != 0) proc_->release_rt(left);
}

void ThreadSignalManager::discard(SignalSet set) {
  size_t dropped;
  {
    auto g = pending_.lock();
    dropped = g->discard(set);
  }
  proc_->release_rt(dropped);
}

// True means the thread can take the signal now, even if a repeated standard signal merged with
// one already queued. False means dropped or blocked.
kerrno::KResult<bool> ThreadSignalManager::send_signal(const SignalInfo& info) {
  const Signo s = info.signo();
  if (proc_->dropped_at_send(info) && !keeps_ignored(s)) return false;
  if (is_realtime(s) && !proc_->reserve_rt()) {
    if (info.code() == abi::SI_KERNEL) return false;
    return lib::Err(would_block());
  }
  kerrno::KResult<bool> queued = false;
  {
    auto g = pending_.lock();
    queued = g->put_signal(info);
  }
  if (queued.is_err()) {
    proc_->release_rt(1);
    if (info.code() == abi::SI_KERNEL) return false;
    return lib::Err(would_block());
  }
  if (*queued) {
    possibly_has_signal_.store(true, std::memory_order_release);
    (void)poll_signal_.wake();
  }
  return !signal_blocked(s);
}

lib::Option<SignalInfo> ThreadSignalManager::dequeue_signal(SignalSet mask) {
  // This lock is still held while the process's queue is locked: the order is thread first, then
  // process, as in pending().
  auto g = pending_.lock();
  auto info = g->dequeue_signal(mask);
  if (info.is_some()) {
    if (is_realtime(info->signo())) proc_->release_rt(1);
    return info;
  }
  return proc_->dequeue_signal(mask);
}

SignalSet ThreadSignalManager::pending() {
  auto g = pending_.lock();
  return g->set() | proc_->pending();
}

SignalSet ThreadSignalManager::set_blocked(SignalSet set) {
  set.remove(Signo::SIGKILL);
  set.remove(Signo::SIGSTOP);
  // check_signals clears this flag even when only blocked signals remain, so without raising it
  // here a signal just unblocked could go unnoticed.
  possibly_has_signal_.store(true, std::memory_order_release);
  auto g = blocked_.lock();
  return std::exchange(*g, set);
}

}  // namespace ksignal
