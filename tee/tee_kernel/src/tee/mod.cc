// The TEE dispatcher over the kernel's handler set.
#include "ksync/sys.h"
#include "tee_kernel/syscall/handlers.h"

namespace tee_kernel::syscall {

TeeResult<void> handle_tee_syscall(Sysno member, UserContext& frame) {
  TeeResult<void> r = handle_tee_syscall<TeeHandlers>(member, frame);
  // A call that handed a storage lock to a waiter (yield_soon) and met no preemption point
  // since switches here, before the return to user mode, instead of at the next tick.
  ksync::sys::preempt_point();
  return r;
}

}  // namespace tee_kernel::syscall
