// Mounting: a new, empty tmpfs on a directory (mount), detaching a mounted file system
// (umount2). A remount (MS_REMOUNT) of a mount's root sets its read-only (MS_RDONLY) and
// nosymfollow (MS_NOSYMFOLLOW) flags, which a new mount takes too; bind and move mounts and
// propagation changes are not built and refused (EINVAL). The other mount flags, data and
// unmount flags are accepted and never examined.
#include "fs_ng_vfs/mount.h"

#include "kapi/syscall/handlers.h"
#include "kapi/user_buf.h"
#include "kapi/user_path.h"
#include "kapi/vfs/tmp.h"
#include "kfs/fs_context.h"

namespace kapi::syscall {

using kerrno::KErrorKind;

namespace {

// The target resolved in the calling process's context (relative to its current directory,
// every symbolic link followed), the context locked only meanwhile.
kerrno::KResult<fs_ng_vfs::Location> resolve_target(lib::StrView path) {
  const kfs::SharedFsContext& ctx = kfs::FS_CONTEXT.get();
  auto g = ctx->lock();
  return g->resolve(fs_ng_vfs::Path(path));
}

}  // namespace

Outcome KernelHandlers::sys_mount(uint64_t source, uint64_t target, uint64_t fs_type,
                                  uint64_t flags, uint64_t data) {
  (void)data;
  // A file system without a device takes no source: it may be null, as on Linux.
  const lib::String src = source == 0 ? lib::String() : TRY(kapi::mm::vm_load_string(source));
  kapi::mm::UserPath target_buf;
  const lib::StrView dst = TRY(target_buf.load(target));
  constexpr uint64_t MS_RDONLY = 0x1, MS_REMOUNT = 0x20, MS_NOSYMFOLLOW = 0x100, MS_BIND = 0x1000;
  // MS_BIND (but with MS_REMOUNT: the mount's own flags alone, which is all a remount sets),
  // MS_MOVE, MS_UNBINDABLE, MS_PRIVATE, MS_SLAVE, MS_SHARED.
  constexpr uint64_t NOT_BUILT = MS_BIND | 0x2000 | (0xfull << 17);
  if (flags & NOT_BUILT & ~((flags & MS_REMOUNT) ? MS_BIND : 0))
    return lib::Err(KErrorKind::InvalidInput);
  const bool read_only = flags & MS_RDONLY;
  const bool no_symfollow = flags & MS_NOSYMFOLLOW;
  if (flags & MS_REMOUNT) {
    KAPI_SYSCALL_ARGS("sys_mount", "remount target: {:?}, flags: {:#x}", dst, flags);
    const fs_ng_vfs::Location at = TRY(resolve_target(dst));
    if (!at.is_root_of_mount()) return lib::Err(KErrorKind::InvalidInput);
    TRY(at.mountpoint()->set_flags(read_only, no_symfollow));
    return int64_t{0};
  }
  const lib::String type = TRY(kapi::mm::vm_load_string(fs_type));
  KAPI_SYSCALL_ARGS("sys_mount", "source: {:?}, target: {:?}, fs_type: {:?}", src.as_str(), dst,
                    type.as_str());
  if (type.as_str() != lib::StrView("tmpfs")) return lib::Err(KErrorKind::NoSuchDevice);
  const fs_ng_vfs::Location at = TRY(resolve_target(dst));
  TRY(at.check_is_dir());
  // Resolution leads into the root of what is mounted on a directory: a place that carries a
  // file system already (the root's included) takes no second one.
  if (at.is_root_of_mount()) return lib::Err(KErrorKind::ResourceBusy);
  lib::Arc<fs_ng_vfs::Mountpoint> m = TRY(at.mount(kapi::vfs::tmp::MemoryFs::new_()));
  TRY(m->set_flags(read_only, no_symfollow));
  return int64_t{0};
}

// The root file system (a mount without a place) stays: EBUSY.
Outcome KernelHandlers::sys_umount2(uint64_t target, int32_t flags) {
  (void)flags;
  kapi::mm::UserPath target_buf;
  const lib::StrView dst = TRY(target_buf.load(target));
  KAPI_SYSCALL_ARGS("sys_umount2", "target: {:?}", dst);
  const fs_ng_vfs::Location at = TRY(resolve_target(dst));
  if (!at.is_root_of_mount()) return lib::Err(KErrorKind::InvalidInput);
  if (at.mountpoint()->location().is_none()) return lib::Err(KErrorKind::ResourceBusy);
  TRY(at.unmount());
  return int64_t{0};
}

}  // namespace kapi::syscall
