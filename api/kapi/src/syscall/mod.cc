#include "kapi/syscall/handlers.h"
#include "ktask/api.h"

namespace kapi::syscall {

void KernelHandlers::yield_now() { ktask::api::yield_now(); }

uint64_t KernelHandlers::current_tid() { return ktask::api::current().id(); }

lib::Result<void, uint32_t> KernelHandlers::handle_tee_syscall(Sysno, UserContext&) {
  return lib::Err(TEE_ERROR_NOT_SUPPORTED);
}

void handle_syscall(UserContext& frame) { dispatch<KernelHandlers>(frame); }

}  // namespace kapi::syscall
