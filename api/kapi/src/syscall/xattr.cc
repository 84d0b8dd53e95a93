// Extended attributes: the file systems keep none, and the calls answer as Linux does for
// such a file system once the path or descriptor and the name are checked: listing gives an
// empty list, reading, setting and removing EOPNOTSUPP. ls -l, cp -a and tar take that as
// "no attributes, no ACLs" and stay quiet.
#include "kapi/file/file.h"
#include "kapi/syscall/handlers.h"
#include "kapi/user_path.h"
#include "osvm/osvm.h"

namespace kapi::syscall {

using kapi::mm::UserPath;
using kerrno::KErrorKind;
using kerrno::KResult;

namespace {

constexpr size_t XATTR_NAME_MAX = 255;
constexpr size_t XATTR_SIZE_MAX = 65536;
constexpr uint32_t XATTR_CREATE = 1, XATTR_REPLACE = 2;

// The attribute name: ERANGE when empty or longer than 255 bytes, EFAULT when unreadable.
KResult<void> check_name(uint64_t name) {
  osvm::MemImpl vm;
  for (size_t i = 0; i <= XATTR_NAME_MAX; ++i) {
    uint8_t c;
    if (vm.read_mem(name + i, &c, 1).is_err()) return lib::Err(KErrorKind::BadAddress);
    if (c == 0) {
      if (i == 0) return lib::Err(KErrorKind::OutOfRange);
      return lib::Ok();
    }
  }
  return lib::Err(KErrorKind::OutOfRange);
}

// The path must name something (the last link followed unless `follow` is false).
KResult<void> check_path(uint64_t path, bool follow) {
  UserPath p;
  lib::StrView name = TRY(p.load(path));
  TRY(kapi::file::resolve_at(kapi::file::AT_FDCWD, lib::Option<lib::StrView>(name),
                             follow ? 0 : kapi::file::AT_SYMLINK_NOFOLLOW));
  return lib::Ok();
}

// The descriptor must be open, and not with O_PATH (EBADF).
KResult<void> check_fd(int32_t fd) {
  kapi::file::FileLikeRef f = TRY(kapi::file::get_file_like(fd));
  if (auto file = kapi::file::downcast<kapi::file::File>(f); file.is_some())
    if ((*file)->is_path_only()) return lib::Err(KErrorKind::BadFileDescriptor);
  if (auto dir = kapi::file::downcast<kapi::file::Directory>(f); dir.is_some())
    if ((*dir)->is_path_only()) return lib::Err(KErrorKind::BadFileDescriptor);
  return lib::Ok();
}

KResult<void> check_set(uint64_t name, uint64_t size, uint32_t flags) {
  if (flags & ~(XATTR_CREATE | XATTR_REPLACE)) return lib::Err(KErrorKind::InvalidInput);
  TRY(check_name(name));
  if (size > XATTR_SIZE_MAX) return lib::Err(KErrorKind::ArgumentListTooLong);
  return lib::Ok();
}

Outcome unsupported() { return lib::Err(KErrorKind::OperationNotSupported); }

}  // namespace

Outcome KernelHandlers::sys_setxattr(uint64_t path, uint64_t name, uint64_t value, uint64_t size,
                                     uint32_t flags) {
  (void)value;
  TRY(check_set(name, size, flags));
  TRY(check_path(path, true));
  return unsupported();
}

Outcome KernelHandlers::sys_lsetxattr(uint64_t path, uint64_t name, uint64_t value, uint64_t size,
                                      uint32_t flags) {
  (void)value;
  TRY(check_set(name, size, flags));
  TRY(check_path(path, false));
  return unsupported();
}

Outcome KernelHandlers::sys_fsetxattr(int32_t fd, uint64_t name, uint64_t value, uint64_t size,
                                      uint32_t flags) {
  (void)value;
  TRY(check_fd(fd));
  TRY(check_set(name, size, flags));
  return unsupported();
}

Outcome KernelHandlers::sys_getxattr(uint64_t path, uint64_t name, uint64_t value, uint64_t size) {
  (void)value;
  (void)size;
  TRY(check_path(path, true));
  TRY(check_name(name));
  return unsupported();
}

Outcome KernelHandlers::sys_lgetxattr(uint64_t path, uint64_t name, uint64_t value, uint64_t size) {
  (void)value;
  (void)size;
  TRY(check_path(path, false));
  TRY(check_name(name));
  return unsupported();
}

Outcome KernelHandlers::sys_fgetxattr(int32_t fd, uint64_t name, uint64_t value, uint64_t size) {
  (void)value;
  (void)size;
  TRY(check_fd(fd));
  TRY(check_name(name));
  return unsupported();
}

Outcome KernelHandlers::sys_listxattr(uint64_t path, uint64_t list, uint64_t size) {
  (void)list;
  (void)size;
  TRY(check_path(path, true));
  return int64_t{0};
}

Outcome KernelHandlers::sys_llistxattr(uint64_t path, uint64_t list, uint64_t size) {
  (void)list;
  (void)size;
  TRY(check_path(path, false));
  return int64_t{0};
}

Outcome KernelHandlers::sys_flistxattr(int32_t fd, uint64_t list, uint64_t size) {
  (void)list;
  (void)size;
  TRY(check_fd(fd));
  return int64_t{0};
}

Outcome KernelHandlers::sys_removexattr(uint64_t path, uint64_t name) {
  TRY(check_path(path, true));
  TRY(check_name(name));
  return unsupported();
}

Outcome KernelHandlers::sys_lremovexattr(uint64_t path, uint64_t name) {
  TRY(check_path(path, false));
  TRY(check_name(name));
  return unsupported();
}

Outcome KernelHandlers::sys_fremovexattr(int32_t fd, uint64_t name) {
  TRY(check_fd(fd));
  TRY(check_name(name));
  return unsupported();
}

}  // namespace kapi::syscall
