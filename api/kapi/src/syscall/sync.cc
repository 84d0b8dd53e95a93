// Futex calls: FUTEX_WAIT without a time-out and FUTEX_WAKE on private and shared words.
#include "kapi/syscall/handlers.h"
#include "kcore/futex_user.h"
#include "kcore/task.h"
#include "ktask/api.h"
#include "ktask/interruptible.h"

namespace kapi::syscall {

using kerrno::KErrorKind;

Outcome KernelHandlers::sys_futex(uint64_t uaddr, int32_t op, uint32_t val, uint64_t timeout,
                                  uint64_t uaddr2, uint32_t val3) {
  KAPI_SYSCALL_ARGS("sys_futex", "uaddr: {:#x}, op: {:#x}, val: {}, timeout: {:#x}", uaddr, op, val,
                    timeout);
  const int32_t cmd = op & 0x7f;  // without FUTEX_PRIVATE_FLAG and FUTEX_CLOCK_REALTIME
  if (uaddr % 4 != 0) return lib::Err(KErrorKind::InvalidInput);
  const auto key = kcore::futex::FutexKey::new_current(uaddr);
  auto table = kcore::task::as_thread(ktask::current()).proc_data()->futex_table_for(key);
  if (cmd == 0) {  // FUTEX_WAIT
    kcore::futex::FutexGuard g = table->get_or_insert(key);
    auto r = ktask::block_on(ktask::interruptible(kcore::futex::wait_word(g->wq, ~0u, uaddr, val)));
    if (r.is_err()) return lib::Err(KErrorKind::Interrupted);
    if (!*r) return lib::Err(KErrorKind::WouldBlock);
    return int64_t{0};
  }
  if (cmd == 1) {  // FUTEX_WAKE
    auto g = table->get(key);
    if (g.is_none()) return int64_t{0};
    return static_cast<int64_t>((*g)->wq.wake(val, ~0u));
  }
  return lib::Err(KErrorKind::Unsupported);
}

}  // namespace kapi::syscall
