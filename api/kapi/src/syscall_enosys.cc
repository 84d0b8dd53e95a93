// Images without the system-call layer: every call fails with ENOSYS.
#include "kapi/task.h"

extern "C" void handle_syscall(kcpu::x86_64::userspace::UserContext* uctx) {
  uctx->tf.set_retval(uint64_t(-38));
}
