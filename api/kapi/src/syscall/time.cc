// Time calls.
#include "kapi/syscall/handlers.h"
#include "kapi/user_buf.h"
#include "kplat/kplat.h"

namespace kapi::syscall {

// Wall-clock seconds since the epoch, also stored at a non-null pointer (glibc's time()
// without a vDSO).
Outcome KernelHandlers::sys_time(uint64_t tloc) {
  KAPI_SYSCALL_ARGS("sys_time", "tloc: {:#x}", tloc);
  const int64_t secs = static_cast<int64_t>(kplat::timer::wall_ns() / 1000000000);
  if (tloc != 0) TRY(kapi::mm::UserPtr<int64_t>(tloc).write(secs));
  return secs;
}

}  // namespace kapi::syscall
