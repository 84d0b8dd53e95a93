// The kernel's system-call entry: the dispatcher over the kernel's handler set.
#include "kapi/syscall/handlers.h"
#include "kapi/task.h"
#include "ktask/api.h"
#include "tee_kernel/syscall/handlers.h"

namespace kapi::syscall {

void KernelHandlers::yield_now() { ktask::api::yield_keep_turn(); }

// The same task id that sys_clone hands out; validate_cap_header compares a header's nonzero pid
// with it.
uint64_t KernelHandlers::current_tid() { return ktask::api::current().id(); }

// Success carries no value out of here, only an error does, flattened to its raw 32-bit code.
lib::Result<void, uint32_t> KernelHandlers::handle_tee_syscall(Sysno member, UserContext& frame) {
  auto r = tee_kernel::syscall::handle_tee_syscall(member, frame);
  if (r.is_ok()) return lib::Ok();
  return lib::Err(tee_raw_sys::to_u32(r.unwrap_err()));
}

}  // namespace kapi::syscall

// C linkage keeps the symbol unmangled; uctx is dereferenced unchecked, so it must not be null.
extern "C" void handle_syscall(kcpu::x86_64::userspace::UserContext* uctx) {
  kapi::syscall::dispatch<kapi::syscall::KernelHandlers>(*uctx);
}
