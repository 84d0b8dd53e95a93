// Descriptor and I/O calls.
#include "kapi/file/fd_table.h"
#include "kapi/syscall/handlers.h"
#include "kapi/user_buf.h"

namespace kapi::syscall {

Outcome KernelHandlers::sys_write(int32_t fd, uint64_t buf, uint64_t len) {
  KAPI_SYSCALL_ARGS("sys_write", "fd: {}, buf: {:#x}, len: {}", fd, buf, len);
  // The descriptor is looked up before the buffer is wrapped, so a bad fd fails first whatever buf
  // and len hold.
  auto f = TRY(kapi::file::get_file_like(fd));
  kapi::mm::VmBytes src(buf, len);
  return static_cast<int64_t>(TRY(f->write(src)));
}

}  // namespace kapi::syscall
