// The TEE dispatcher over the kernel's handler set.
#include "tee_kernel/syscall/handlers.h"

namespace tee_kernel::syscall {

TeeResult<void> handle_tee_syscall(Sysno member, UserContext& frame) {
  return handle_tee_syscall<TeeHandlers>(member, frame);
}

}  // namespace tee_kernel::syscall
