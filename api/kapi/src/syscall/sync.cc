// Futex calls (WAIT, WAKE, REQUEUE, CMP_REQUEUE, WAIT_BITSET, WAKE_BITSET on private and
// shared words) and the robust-list head.
#include "kapi/syscall/handlers.h"
#include "kapi/syscall/wait_calc.h"
#include "kapi/time.h"
#include "kapi/user_buf.h"
#include "kcore/futex_user.h"
#include "kcore/task.h"
#include "kcore/task_table.h"
#include "kplat/kplat.h"
#include "ktask/api.h"
#include "ktask/interruptible.h"
#include "ktask/timeout.h"
#include "linux_sysno/errno.h"

namespace kapi::syscall {

using kerrno::KErrorKind;
using kerrno::KResult;
namespace wc = waitcalc;

namespace {

// A word that is not 4-aligned is EINVAL (futex(2)), before its memory is looked at.
KResult<uint32_t> read_word(uint64_t uaddr) {
  if (uaddr % 4 != 0) return lib::Err(KErrorKind::InvalidInput);
  return kapi::mm::UserConstPtr<uint32_t>(uaddr).get_as_ref();
}

// The futex table and key of a word of the calling process. A private operation
// (FUTEX_PRIVATE_FLAG) keys the word by its address in this process alone, even in a
// shared mapping: it never meets another process's waiters.
struct Target {
  kcore::futex::FutexKey key;
  lib::Arc<kcore::futex::FutexTable> table;
};
// NoMemory when a shared word's table cannot be made.
KResult<Target> target_of(uint64_t uaddr, bool shared) {
  const auto key =
      shared ? kcore::futex::FutexKey::new_current(uaddr) : kcore::futex::FutexKey::private_(uaddr);
  auto table = kcore::task::as_thread(ktask::current()).proc_data()->try_futex_table_for(key);
  if (table.is_none()) return lib::Err(KErrorKind::NoMemory);
  return Target{key, std::move(*table)};
}

}  // namespace

Outcome KernelHandlers::sys_futex(uint64_t uaddr, int32_t op, uint32_t val, uint64_t timeout,
                                  uint64_t uaddr2, uint32_t val3) {
  KAPI_SYSCALL_ARGS("sys_futex", "uaddr: {:#x}, futex_op: {}, value: {}, uaddr2: {:#x}, value3: {}",
                    uaddr, op, val, uaddr2, val3);
  const wc::FutexOp fop = wc::decode_futex_op(uint32_t(op));
  // A shared word is found through its page: an unmapped one is EFAULT (a private word is
  // only an address, as Linux).
  const bool shared = (uint32_t(op) & wc::kFutexPrivateFlag) == 0;
  switch (fop.cmd) {
    case wc::kFutexWait:
    case wc::kFutexWaitBitset: {
      const uint32_t bitset = fop.cmd == wc::kFutexWaitBitset ? val3 : ~0u;
      // A waiter no wake could match (futex(2)).
      if (bitset == 0) return lib::Err(KErrorKind::InvalidInput);
      if (TRY(read_word(uaddr)) != val) return lib::Err(KErrorKind::WouldBlock);
      lib::Option<uint64_t> ns;
      if (timeout != 0) {
        const auto ts = TRY(kapi::mm::UserConstPtr<kapi::time::Timespec>(timeout).get_as_ref());
        ns = TRY(wc::timespec_ns(ts.tv_sec, ts.tv_nsec));
        if (!ns) ns = UINT64_MAX;
      }
      const lib::Option<uint64_t> deadline =
          wc::futex_deadline(fop, ns, kplat::timer::now_ns(), kplat::timer::wall_ns());
      lib::Option<kplat::Duration> until;
      if (deadline) until = kplat::Duration::from_nanos(*deadline);
      Target t = TRY(target_of(uaddr, shared));
      auto made = t.table->try_get_or_insert(t.key);
      if (made.is_none()) return lib::Err(KErrorKind::NoMemory);
      kcore::futex::FutexGuard g = std::move(*made);
      auto r = ktask::block_on(ktask::timeout_at(
          until, ktask::interruptible(kcore::futex::wait_word(g->wq, bitset, uaddr, val))));
      if (r.is_err()) return lib::Err(KErrorKind::TimedOut);
      if (r->is_err()) return lib::Err(KErrorKind::Interrupted);
      if (!**r) return lib::Err(KErrorKind::WouldBlock);
      if (g->owner_dead.exchange(false))
        return lib::Err(kerrno::KError(linux_sysno::Errno::EOWNERDEAD));
      return int64_t{0};
    }
    case wc::kFutexWake:
    case wc::kFutexWakeBitset: {
      const uint32_t bitset = fop.cmd == wc::kFutexWakeBitset ? val3 : ~0u;
      if (bitset == 0) return lib::Err(KErrorKind::InvalidInput);
      if (uaddr % 4 != 0) return lib::Err(KErrorKind::InvalidInput);
      if (shared) TRY(read_word(uaddr));
      size_t woken = 0;
      {
        Target t = TRY(target_of(uaddr, shared));
        auto g = t.table->get(t.key);
        if (g.is_some()) woken = (*g)->wq.wake(int32_t(val) < 0 ? SIZE_MAX : val, bitset);
      }
      // Woken waiters run before the waker goes on (one processor).
      ktask::api::yield_keep_turn();
      return static_cast<int64_t>(woken);
    }
    case wc::kFutexRequeue:
    case wc::kFutexCmpRequeue: {
      const int32_t nwake = int32_t(val), nmove = int32_t(uint32_t(timeout));
      if (nwake < 0 || nmove < 0) return lib::Err(KErrorKind::InvalidInput);
      if (uaddr % 4 != 0 || uaddr2 % 4 != 0) return lib::Err(KErrorKind::InvalidInput);
      if (shared) {
        TRY(read_word(uaddr));
        TRY(read_word(uaddr2));
      }
      if (fop.cmd == wc::kFutexCmpRequeue && TRY(read_word(uaddr)) != val3)
        return lib::Err(KErrorKind::WouldBlock);
      Target src = TRY(target_of(uaddr, shared));
      Target dst = TRY(target_of(uaddr2, shared));
      auto sg = src.table->get(src.key);
      if (sg.is_none()) return int64_t{0};
      // The target's entry first: a failure then wakes nobody.
      lib::Option<kcore::futex::FutexGuard> dg;
      if (nmove > 0 && !(src.key == dst.key)) {
        dg = dst.table->try_get_or_insert(dst.key);
        if (dg.is_none()) return lib::Err(KErrorKind::NoMemory);
      }
      const size_t woken = (*sg)->wq.wake(size_t(nwake), ~0u);
      size_t moved = 0;
      if (woken == size_t(nwake) && dg.is_some())
        moved = (*sg)->wq.requeue(size_t(nmove), (*dg)->wq);
      return static_cast<int64_t>(woken + moved);
    }
    default:
      // kFutexFd, WAKE_OP, the priority-inheritance operations and anything newer.
      return lib::Err(KErrorKind::Unsupported);
  }
}

Outcome KernelHandlers::sys_set_robust_list(uint64_t head, uint64_t len) {
  KAPI_SYSCALL_ARGS("sys_set_robust_list", "head: {:#x}, len: {}", head, len);
  if (len != 24) return lib::Err(KErrorKind::InvalidInput);
  kcore::task::as_thread(ktask::current()).set_robust_list_head(head);
  return int64_t{0};
}

// Any thread's head may be read (one user); an id that names no user thread is ESRCH.
Outcome KernelHandlers::sys_get_robust_list(int32_t tid, uint64_t head_ptr, uint64_t len_ptr) {
  KAPI_SYSCALL_ARGS("sys_get_robust_list", "tid: {}, head_ptr: {:#x}, len_ptr: {:#x}", tid,
                    head_ptr, len_ptr);
  if (tid < 0) return lib::Err(KErrorKind::NoSuchProcess);
  ktask::TaskRef task = TRY(kcore::task::get_task(uint32_t(tid)));
  kcore::task::Thread* th = kcore::task::thread_of(*task);
  if (th == nullptr) return lib::Err(KErrorKind::NoSuchProcess);
  TRY(kapi::mm::UserPtr<uint64_t>(head_ptr).write(th->robust_list_head()));
  TRY(kapi::mm::UserPtr<uint64_t>(len_ptr).write(24));
  return int64_t{0};
}

}  // namespace kapi::syscall
