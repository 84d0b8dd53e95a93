// Signal state of processes and threads. A process's manager holds its actions, the
// signals sent to the process as a whole and the list of its threads; a thread's manager
// the signals sent to that thread, its blocked mask and its alternate stack.
//
// At most RT_QUEUE_LIMIT real-time records are queued per process, its threads' queues
// included: past that a signal from a user program is refused with WouldBlock (EAGAIN)
// and one raised by the kernel (code SI_KERNEL) is dropped.
//
// Lock order: a thread's `pending` before its process's `pending`; the process's
// `children` before a thread's `blocked`; the `actions` lock is never held while a
// `pending` lock is taken.
#pragma once

#include <atomic>
#include <cstdint>
#include <utility>

#include "kerrno/kerror.h"
#include "kpoll/poll_set.h"
#include "ksignal/frame.h"
#include "ksignal/pending.h"
#include "ksignal/types.h"
#include "kspin/spin.h"
#include "lib/arc.h"
#include "lib/vec.h"

namespace ksignal {

inline constexpr size_t RT_QUEUE_LIMIT = 1024;

class ThreadSignalManager;
using ActionsRef = lib::Arc<kspin::SpinNoIrq<SignalActions>>;

class ProcessSignalManager {
 public:
  ProcessSignalManager(ActionsRef actions, uint64_t default_restorer)
      : actions_(std::move(actions)), default_restorer_(default_restorer) {}
  static lib::Arc<ProcessSignalManager> new_(ActionsRef actions, uint64_t default_restorer) {
    return lib::Arc<ProcessSignalManager>::make(std::move(actions), default_restorer);
  }
  static lib::Result<lib::Arc<ProcessSignalManager>, lib::AllocError> try_new(
      ActionsRef actions, uint64_t default_restorer) {
    return lib::Arc<ProcessSignalManager>::try_make(std::move(actions), default_restorer);
  }

  // Queues a signal for the process and names the thread to interrupt for it: the first
  // thread, in creation order, that does not block it. An ignored signal is not queued
  // and names nobody.
  kerrno::KResult<lib::Option<uint32_t>> send_signal(const SignalInfo& info);
  lib::Option<SignalInfo> dequeue_signal(SignalSet mask);
  SignalSet pending();
  // Whether the action ignores `s` (SIG_IGN, or the default of a signal ignored by default).
  bool signal_ignored(Signo s);
  // Drops `s` from the process's queue and every thread's (its action became "ignore"),
  // or every signal of a set (job control: SIGCONT drops the pending stop signals).
  void discard(Signo s) { discard(SignalSet::of(s)); }
  void discard(SignalSet set);
  bool can_restart(Signo s);

  // The first process (init) is killed by no signal it has no handler for: one whose
  // action is the default is dropped when sent (queued only while a thread blocks or
  // waits for it, and skipped at delivery if its action is still the default then),
  // SIGKILL and SIGSTOP included, unless the kernel itself sends those two (code
  // SI_KERNEL: a group exit, the out-of-memory killer). A fault the process cannot handle
  // makes it killable again (`set_unkillable(false)`), as a fault kills any process.
  void set_unkillable(bool v) { unkillable_.store(v, std::memory_order_release); }
  bool unkillable() const { return unkillable_.load(std::memory_order_acquire); }
  // Whether the protection drops `info` under `action`.
  bool spared(const SignalInfo& info, const SignalAction& action) const;

  const ActionsRef& actions() const { return actions_; }
  uint64_t default_restorer() const { return default_restorer_; }
  bool has_pending() const { return has_pending_.load(std::memory_order_acquire); }
  // Real-time records queued at the process and its threads.
  size_t rt_queued() const { return rt_queued_.load(std::memory_order_relaxed); }
  // The process's RLIMIT_SIGPENDING: at most that many real-time records queue (and never
  // more than RT_QUEUE_LIMIT); a send past it is EAGAIN.
  void set_rt_limit(uint64_t n) {
    rt_limit_.store(n < RT_QUEUE_LIMIT ? size_t(n) : RT_QUEUE_LIMIT, std::memory_order_relaxed);
  }
  // Woken whenever a signal is queued for the process (signalfd readers and pollers wait
  // here, since a blocked signal interrupts nobody).
  kpoll::SmallPollSet& poll_signal() { return poll_signal_; }

 private:
  friend class ThreadSignalManager;
  // Takes one real-time slot; false at the limit.
  bool reserve_rt();
  void release_rt(size_t n) { rt_queued_.fetch_sub(n, std::memory_order_relaxed); }
  lib::Option<uint32_t> find_target_thread(Signo s);
  // Whether some thread blocks `s`: an ignored signal is still queued then, since the
  // action may change before it is unblocked.
  bool blocked_by_a_thread(Signo s);

  ActionsRef actions_;
  kspin::SpinNoIrq<PendingSignals> pending_;
  uint64_t default_restorer_;
  kspin::SpinNoIrq<lib::Vec<std::pair<uint32_t, lib::Weak<ThreadSignalManager>>>> children_;
  std::atomic<bool> has_pending_{false};
  std::atomic<bool> unkillable_{false};
  std::atomic<size_t> rt_queued_{0};
  std::atomic<size_t> rt_limit_{RT_QUEUE_LIMIT};
  kpoll::SmallPollSet poll_signal_;
  // Whether `s` is ignored or, for the first process, dropped (see `set_unkillable`).
  bool dropped_at_send(const SignalInfo& info);
};

class ThreadSignalManager {
 public:
  ThreadSignalManager(uint32_t tid, lib::Arc<ProcessSignalManager> proc)
      : tid_(tid), proc_(std::move(proc)) {}
  ~ThreadSignalManager();
  // A manager for thread `tid`, appended to the process's list of threads (try_new: with
  // nothing changed when memory runs out).
  static lib::Result<lib::Arc<ThreadSignalManager>, lib::AllocError> try_new(
      uint32_t tid, const lib::Arc<ProcessSignalManager>& proc);
  LIB_INFALLIBLE static lib::Arc<ThreadSignalManager> new_(
      uint32_t tid, const lib::Arc<ProcessSignalManager>& proc);

  // Queues a signal for this thread; true when the thread should be interrupted (queued
  // and not blocked).
  kerrno::KResult<bool> send_signal(const SignalInfo& info);
  // The thread's own signals first, then the process's.
  lib::Option<SignalInfo> dequeue_signal(SignalSet mask);
  SignalSet pending();
  // Drops the signals of `set` from this thread's queue.
  void discard(SignalSet set);

  SignalSet blocked() { return *blocked_.lock(); }
  // Replaces the mask (never with SIGKILL or SIGSTOP) and returns the previous one.
  SignalSet set_blocked(SignalSet set);
  bool signal_blocked(Signo s) { return blocked_.lock()->has(s); }
  // The set a sigtimedwait waits for (empty otherwise): like blocked signals, these queue
  // even while their action ignores them.
  void set_waiting(SignalSet s) { waiting_.store(s.bits(), std::memory_order_release); }
  bool keeps_ignored(Signo s) {
    return signal_blocked(s) || SignalSet(waiting_.load(std::memory_order_acquire)).has(s);
  }
  SignalStack stack() { return *stack_.lock(); }
  void set_stack(const SignalStack& s) { *stack_.lock() = s; }

  uint32_t tid() const { return tid_; }
  const lib::Arc<ProcessSignalManager>& proc() const { return proc_; }
  // Woken whenever a signal is queued for this thread.
  kpoll::SmallPollSet& poll_signal() { return poll_signal_; }

  // Takes the next deliverable signal and either builds its handler frame on the user
  // stack (redirecting ctx into the handler) or returns the default action the caller
  // carries out; nothing when no signal needs work. `restore_mask`: the mask the frame
  // saves (sigsuspend's); without it a mask left by with_replacen_blocked, else the
  // current blocked mask. `restart`: the system call ctx returns from, decided at the
  // first handler.
  lib::Option<std::pair<SignalInfo, SignalOSAction>> check_signals(
      UserContext& ctx, lib::Option<SignalSet> restore_mask, SyscallRestart* restart = nullptr);
  // rt_sigreturn: the context and mask of the frame below rsp. BadAddress when the frame
  // cannot be read (the caller raises SIGSEGV); ctx is then unchanged.
  kerrno::KResult<void> restore(UserContext& ctx);

  // Skips the signal check of the next return to user mode (after rt_sigreturn).
  void set_block_next_check() { block_next_check_.store(true, std::memory_order_release); }
  bool take_block_next_check() {
    return block_next_check_.load(std::memory_order_relaxed) && block_next_check_.exchange(false);
  }
  // The mask a wait under a temporary mask replaced: the next check saves it in the frame
  // it builds, or puts it back when it builds none.
  void set_saved_mask(SignalSet m) {
    *saved_mask_.lock() = m;
    has_saved_mask_.store(true, std::memory_order_release);
  }
  bool possibly_has_signal() const { return possibly_has_signal_.load(std::memory_order_acquire); }
  // Whether check_signals may have work: a signal may be queued for the thread or its
  // process, or a mask waits to be put back. When false it returns nothing and changes
  // nothing, so a return to user mode can skip it.
  bool may_need_check() const {
    return possibly_has_signal() || has_saved_mask_.load(std::memory_order_acquire) ||
           proc_->has_pending();
  }
  void set_possibly_has_signal(bool v) { possibly_has_signal_.store(v, std::memory_order_release); }

 private:
  uint32_t tid_;
  lib::Arc<ProcessSignalManager> proc_;
  kspin::SpinNoIrq<PendingSignals> pending_;
  kspin::SpinNoIrq<SignalSet> blocked_;
  kspin::SpinNoIrq<SignalStack> stack_;
  kspin::SpinNoIrq<lib::Option<SignalSet>> saved_mask_;
  std::atomic<bool> possibly_has_signal_{false};
  std::atomic<uint64_t> waiting_{0};
  std::atomic<bool> block_next_check_{false};
  std::atomic<bool> has_saved_mask_{false};
  kpoll::SmallPollSet poll_signal_;

  lib::Option<SignalOSAction> handle_signal(UserContext& ctx, SignalSet mask,
                                            const SignalInfo& info, const SignalAction& action,
                                            SyscallRestart* restart);
};

}  // namespace ksignal
