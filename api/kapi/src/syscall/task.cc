// Process identity and exit.
#include "kapi/task.h"

#include "kapi/syscall/handlers.h"
#include "kcore/task.h"
#include "ktask/api.h"

namespace kapi::syscall {

// Answers getpid from the calling thread's process data, not from its task id, and hands exits to
// kapi::task with status and group unchanged.
Outcome KernelHandlers::sys_getpid() {
  return static_cast<int64_t>(kcore::task::as_thread(ktask::current()).proc_data()->pid());
}

void KernelHandlers::do_exit(int32_t status, bool group) { kapi::task::do_exit(status, group); }

}  // namespace kapi::syscall
