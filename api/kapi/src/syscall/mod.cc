// The kernel's system-call entry: the dispatcher over the kernel's handler set.
#include "kapi/syscall/handlers.h"
#include "kapi/task.h"
#include "ktask/api.h"

namespace kapi::syscall {

void KernelHandlers::yield_now() { ktask::api::yield_now(); }

uint64_t KernelHandlers::current_tid() { return ktask::api::current().id(); }

lib::Result<void, uint32_t> KernelHandlers::handle_tee_syscall(Sysno, UserContext&) {
  return lib::Err(TEE_ERROR_NOT_SUPPORTED);
}

}  // namespace kapi::syscall

extern "C" void handle_syscall(kcpu::x86_64::userspace::UserContext* uctx) {
  kapi::syscall::dispatch<kapi::syscall::KernelHandlers>(*uctx);
}
