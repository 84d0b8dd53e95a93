// File status calls: stat and its relatives, statx, access, statfs. The record is built on
// the stack and written with one checked copy, only after everything else succeeded.
#include "kapi/file/file.h"
#include "kapi/syscall/fs_records.h"
#include "kapi/syscall/handlers.h"
#include "kapi/user_buf.h"
#include "kapi/user_path.h"

namespace kapi::syscall {

using kapi::file::Kstat;
using kapi::file::resolve_at;
using kapi::mm::UserPath;
using kerrno::KErrorKind;
using kerrno::KResult;

namespace {

// The status record of what (dirfd, path, flags) names.
KResult<kapi::file::ResolveAtResult> stat_target(int32_t dirfd, lib::Option<lib::StrView> path,
                                                 uint32_t flags) {
  // An empty path with AT_EMPTY_PATH and AT_FDCWD names the current directory (Linux).
  if (dirfd == kapi::file::AT_FDCWD && (flags & fsrec::AT_EMPTY_PATH) && path.is_some() &&
      path->empty())
    path = lib::StrView(".");
  // fstat (no path) names any descriptor, an O_PATH one included.
  if (path.is_none() && (flags & fsrec::AT_EMPTY_PATH)) path = lib::StrView("");
  return resolve_at(dirfd, path, flags);
}

KResult<Kstat> stat_at(int32_t dirfd, lib::Option<lib::StrView> path, uint32_t flags) {
  return TRY(stat_target(dirfd, path, flags)).stat();
}

template <class T>
Outcome put(uint64_t addr, const T& v) {
  TRY(kapi::mm::UserPtr<T>(addr).write(v));
  return 0;
}

fsrec::StatfsFigures figures(const fs_ng_vfs::StatFs& s) {
  return {s.fs_type, s.block_size,  s.name_length,      s.fragment_size, s.mount_flags,
          s.blocks,  s.blocks_free, s.blocks_available, s.file_count,    s.free_file_count};
}

Outcome put_statfs(const fs_ng_vfs::Location& l, uint64_t buf) {
  fs_ng_vfs::StatFs s = TRY(l.filesystem().stat());
  // The mount's own flags: ST_RDONLY, ST_NOSYMFOLLOW.
  if (l.mountpoint()->read_only()) s.mount_flags |= 0x1;
  if (l.mountpoint()->no_symfollow()) s.mount_flags |= 0x2000;
  return put(buf, fsrec::to_statfs(figures(s), l.mountpoint()->device()));
}

}  // namespace

Outcome KernelHandlers::sys_fstatat(int32_t dirfd, uint64_t path, uint64_t buf, int32_t flags) {
  UserPath p;
  auto name = TRY(p.load_optional(path));
  KAPI_SYSCALL_ARGS("sys_fstatat", "dirfd: {}, path: {:?}, flags: {}", dirfd, name, flags);
  if (uint32_t(flags) & ~fsrec::FSTATAT_FLAGS) return lib::Err(KErrorKind::InvalidInput);
  const Kstat k = TRY(stat_at(dirfd, name, uint32_t(flags)));
  return put(buf, kapi::file::to_stat(k));
}

Outcome KernelHandlers::sys_statx(int32_t dirfd, uint64_t path, int32_t flags, uint32_t mask,
                                  uint64_t buf) {
  UserPath p;
  auto name = TRY(p.load_optional(path));
  KAPI_SYSCALL_ARGS("sys_statx", "dirfd: {}, path: {:?}, flags: {}", dirfd, name, flags);
  if (!fsrec::statx_flags_valid(uint32_t(flags))) return lib::Err(KErrorKind::InvalidInput);
  // Every basic field is always given; the reserved mask bit is EINVAL (Linux).
  constexpr uint32_t STATX__RESERVED = 0x80000000u;
  if (mask & STATX__RESERVED) return lib::Err(KErrorKind::InvalidInput);
  const auto target = TRY(stat_target(dirfd, name, uint32_t(flags)));
  kapi::file::LinuxStatx s = kapi::file::to_statx(TRY(target.stat()));
  // Every file tells whether it is the root of a mount.
  constexpr uint64_t STATX_ATTR_MOUNT_ROOT = 0x2000;
  s.stx_attributes_mask |= STATX_ATTR_MOUNT_ROOT;
  if (auto l = target.location(); l.is_some() && l->is_root_of_mount())
    s.stx_attributes |= STATX_ATTR_MOUNT_ROOT;
  return put(buf, s);
}

Outcome KernelHandlers::sys_faccessat2(int32_t dirfd, uint64_t path, int32_t mode, int32_t flags) {
  UserPath p;
  auto name = TRY(p.load_optional(path));
  KAPI_SYSCALL_ARGS("sys_faccessat2", "dirfd: {}, path: {:?}, mode: {}, flags: {}", dirfd, name,
                    mode, flags);
  if ((uint32_t(mode) & ~7u) || (uint32_t(flags) & ~fsrec::FACCESSAT_FLAGS))
    return lib::Err(KErrorKind::InvalidInput);
  // AT_EACCESS shares its bit with AT_REMOVEDIR; resolution only looks at the others.
  const uint32_t resolve_flags = uint32_t(flags) & ~fsrec::AT_EACCESS;
  auto target = TRY(resolve_at(dirfd, name, resolve_flags));
  if (mode == 0) return 0;
  const Kstat k = TRY(target.stat());
  // The one user is root, whose rights Linux gives as: reading and writing whatever the
  // mode bits, searching any directory, executing a file with at least one execute bit.
  const bool dir = (k.mode & 0170000) == 0040000;
  if ((mode & 1) && !dir && (k.mode & 0111) == 0) return lib::Err(KErrorKind::PermissionDenied);
  return 0;
}

Outcome KernelHandlers::sys_statfs(uint64_t path, uint64_t buf) {
  UserPath p;
  lib::StrView name = TRY(p.load(path));
  KAPI_SYSCALL_ARGS("sys_statfs", "path: {:?}", lib::Option<lib::StrView>(name));
  auto target = TRY(resolve_at(kapi::file::AT_FDCWD, lib::Option<lib::StrView>(name), 0));
  return put_statfs(*target.location(), buf);
}

Outcome KernelHandlers::sys_fstatfs(int32_t fd, uint64_t buf) {
  KAPI_SYSCALL_ARGS("sys_fstatfs", "fd: {}", fd);
  // A directory descriptor (O_DIRECTORY or O_PATH) names its file system as a file does.
  // Pipes, sockets and the objects of the other descriptor calls live in Linux's internal
  // file systems, which answer with their magic number, page-sized blocks and no figures.
  kapi::file::FileLikeRef obj = TRY(kapi::file::get_file_like(fd));
  if (auto dir = kapi::file::downcast<kapi::file::Directory>(obj); dir.is_some())
    return put_statfs((*dir)->location(), buf);
  uint32_t magic = 0;
  switch (obj->kind()) {
    case kapi::file::FileKind::Pipe:
      magic = 0x50495045;
      break;  // PIPEFS_MAGIC
    case kapi::file::FileKind::Socket:
      magic = 0x534f434b;
      break;  // SOCKFS_MAGIC
    case kapi::file::FileKind::Epoll:
    case kapi::file::FileKind::EventFd:
    case kapi::file::FileKind::SignalFd:
    case kapi::file::FileKind::PidFd:
      magic = 0x09041934;
      break;  // ANON_INODE_FS_MAGIC
    default:
      break;
  }
  if (magic != 0) {
    constexpr uint32_t ST_VALID = 0x20;
    return put(buf, fsrec::to_statfs({magic, 4096, 255, 4096, ST_VALID, 0, 0, 0, 0, 0}, 0));
  }
  auto f = TRY(kapi::file::from_fd<kapi::file::File>(fd));
  return put_statfs(f->location(), buf);
}

}  // namespace kapi::syscall
