// Path and directory calls: the working and root directory, directory listing, the
// name-space calls, attributes and times, and the flush calls. Paths are read into stack
// buffers; each call makes at most one change, as its last step.
#include "kapi/file/file.h"
#include "kapi/syscall/fs_records.h"
#include "kapi/syscall/handlers.h"
#include "kapi/time.h"
#include "kapi/user_buf.h"
#include "kapi/user_path.h"
#include "kcore/task.h"
#include "kfs/fs_context.h"
#include "kfs/page_cache.h"
#include "kfs/root_fs.h"
#include "klogger/klogger.h"
#include "kplat/kplat.h"
#include "ktask/api.h"

namespace kapi::syscall {

using fs_ng_vfs::Location;
using fs_ng_vfs::MetadataUpdate;
using fs_ng_vfs::NodePermission;
using fs_ng_vfs::Path;
using kapi::file::AT_FDCWD;
using kapi::file::resolve_at;
using kapi::file::with_fs;
using kapi::mm::PATH_BYTES;
using kapi::mm::UserPath;
using kerrno::KError;
using kerrno::KErrorKind;
using kerrno::KResult;
using kplat::Duration;

namespace {

Duration dur(kapi::time::TimeValue v) { return Duration{v.secs, v.nanos}; }

// The location (dirfd, path, flags) names; objects outside the file-system tree (pipes,
// sockets, ...) have no attributes to change: BadFileDescriptor.
KResult<Location> location_at(int32_t dirfd, lib::Option<lib::StrView> path, uint32_t flags) {
  auto target = TRY(resolve_at(dirfd, path, flags));
  auto l = target.location();
  if (l.is_none()) return lib::Err(KErrorKind::BadFileDescriptor);
  return *l;
}

// The directory a new name goes in and that name (a view into `path`).
KResult<std::pair<Location, lib::StrView>> parent_at(int32_t dirfd, lib::StrView path) {
  return with_fs(dirfd, path,
                 [&](const kfs::FsContext& ctx) { return ctx.resolve_nonexistent(path); });
}

// The last name of a path, trailing slashes ignored ("" for "/").
lib::StrView last_name(lib::StrView path) {
  while (!path.empty() && path.ends_with('/')) path = path.substr(0, path.size() - 1);
  if (auto slash = path.rfind('/')) path = path.substr(*slash + 1);
  return path;
}

// Whether a last name is followed by "/" ("t/f/"): the path then asks for a directory.
bool trailing_slash(lib::StrView path) { return path.ends_with('/') && !last_name(path).empty(); }

// A new name with a trailing slash (symlink, link): EEXIST when the name exists, else ENOENT
// (a directory was asked for), as Linux.
KResult<void> refuse_new_dir_name(const Location& dir, lib::StrView name) {
  if (dir.lookup_no_follow(name).is_ok()) return lib::Err(KErrorKind::AlreadyExists);
  return lib::Err(KErrorKind::NotFound);
}

uint32_t process_umask() { return kcore::task::as_thread(ktask::current()).proc_data()->umask(); }

KResult<void> update_times(int32_t dirfd, lib::Option<lib::StrView> path,
                           lib::Option<Duration> atime, lib::Option<Duration> mtime,
                           uint32_t flags) {
  Location l = TRY(location_at(dirfd, path, flags));
  MetadataUpdate u;
  u.atime = atime;
  u.mtime = mtime;
  TRY(l.update_metadata(u));
  kfs::note_times_set();
  return lib::Ok();
}

// getcwd's text: the names from the root directory down to the current one, built from
// the end of `buf`. NameTooLong past the buffer.
KResult<lib::StrView> cwd_text(const kfs::FsContext& ctx, char* buf, size_t cap) {
  size_t start = cap;
  lib::Option<Location> cur = ctx.current_dir();
  // A current directory that lost its name (rmdir) has no path: ENOENT, as Linux. Its
  // parent no longer lists it under that name (or lists another node there).
  if (!cur->ptr_eq(ctx.root_dir()) && !cur->is_root_of_mount()) {
    if (lib::Option<Location> up = cur->parent(); up.is_some()) {
      auto again = up->lookup_no_follow(cur->name());
      if (again.is_err()) {
        if (again.unwrap_err().canonicalize() == KError(KErrorKind::NotFound))
          return lib::Err(KErrorKind::NotFound);
      } else if (lib::Arc<fs_ng_vfs::Mountpoint>::ptr_eq(again->mountpoint(), cur->mountpoint()) &&
                 again->inode() != cur->inode()) {
        return lib::Err(KErrorKind::NotFound);
      }
    }
  }
  bool outside_root = false;
  while (cur.is_some() && !cur->ptr_eq(ctx.root_dir())) {
    lib::Option<Location> up = cur->parent();
    if (up.is_none()) {
      outside_root = true;
      break;
    }
    const lib::StrView name = cur->name();
    if (name.size() + 1 > start) return lib::Err(KErrorKind::NameTooLong);
    start -= name.size();
    __builtin_memcpy(buf + start, name.data(), name.size());
    buf[--start] = '/';
    cur = std::move(up);
  }
  if (start == cap) buf[--start] = '/';
  // A current directory outside the root (fchdir to a directory opened before a chroot)
  // is named from the top with Linux's "(unreachable)" prefix, which C libraries' getcwd
  // turns into ENOENT.
  if (outside_root) {
    constexpr lib::StrView UNREACHABLE = "(unreachable)";
    if (UNREACHABLE.size() > start) return lib::Err(KErrorKind::NameTooLong);
    start -= UNREACHABLE.size();
    __builtin_memcpy(buf + start, UNREACHABLE.data(), UNREACHABLE.size());
  }
  return lib::StrView(buf + start, cap - start);
}

}  // namespace

// ---- working and root directory ----

Outcome KernelHandlers::sys_getcwd(uint64_t buf, uint64_t size) {
  char text[PATH_BYTES];
  kfs::SharedFsContext shared = kfs::FS_CONTEXT.get();
  size_t len;
  {
    auto ctx = shared->lock();
    lib::StrView cwd = TRY(cwd_text(*ctx, text, sizeof text - 1));
    len = cwd.size();
    __builtin_memmove(text, cwd.data(), len);
  }
  text[len] = '\0';
  KAPI_SYSCALL_ARGS("sys_getcwd", "=> cwd: {}", lib::StrView(text, len));
  // Linux answers the length with the NUL (glibc sizes its buffer by it).
  if (len + 1 > size) return lib::Err(KErrorKind::OutOfRange);
  if (buf == 0) return lib::Err(KErrorKind::BadAddress);
  TRY(kapi::mm::UserPtr<uint8_t>(buf).write_slice(reinterpret_cast<uint8_t*>(text), len + 1));
  return int64_t(len + 1);
}

Outcome KernelHandlers::sys_chdir(uint64_t path) {
  UserPath p;
  lib::StrView name = TRY(p.load(path));
  KAPI_SYSCALL_ARGS("sys_chdir", "path: {}", name);
  kfs::SharedFsContext shared = kfs::FS_CONTEXT.get();
  auto ctx = shared->lock();
  Location l = TRY(ctx->resolve(Path(name)));
  TRY(ctx->set_current_dir(std::move(l)));
  return 0;
}

Outcome KernelHandlers::sys_fchdir(int32_t fd) {
  KAPI_SYSCALL_ARGS("sys_fchdir", "fd: {}", fd);
  Location dir = TRY(with_fs(
      fd, [](const kfs::FsContext& ctx) -> KResult<Location> { return ctx.current_dir(); }));
  kfs::SharedFsContext shared = kfs::FS_CONTEXT.get();
  auto ctx = shared->lock();
  TRY(ctx->set_current_dir(std::move(dir)));
  return 0;
}

Outcome KernelHandlers::sys_chroot(uint64_t path) {
  UserPath p;
  lib::StrView name = TRY(p.load(path));
  KAPI_SYSCALL_ARGS("sys_chroot", "path: {}", name);
  kfs::SharedFsContext shared = kfs::FS_CONTEXT.get();
  auto ctx = shared->lock();
  Location l = TRY(ctx->resolve(Path(name)));
  if (!l.is_dir()) return lib::Err(KErrorKind::NotADirectory);
  // The current directory stays where it is, as Linux: a program that does not chdir into
  // the new root works outside it (getcwd names it "(unreachable)...").
  TRY(ctx->set_root_dir(std::move(l)));
  return 0;
}

// ---- directory listing ----

Outcome KernelHandlers::sys_getdents64(int32_t fd, uint64_t buf, uint64_t count) {
  KAPI_SYSCALL_ARGS("sys_getdents64", "fd: {}, buf: {:#x}, len: {}", fd, buf, count);
  auto dir = TRY(kapi::file::from_fd<kapi::file::Directory>(fd));
  if (dir->is_path_only()) return lib::Err(KErrorKind::BadFileDescriptor);
  // A directory removed while open has no entries left to list: ENOENT, as Linux.
  if (TRY(dir->location().metadata()).nlink == 0) return lib::Err(KErrorKind::NotFound);
  if (count > uint64_t(INT32_MAX)) count = INT32_MAX;
  // Records gather in a stack chunk; the file system may call the sink under its own lock,
  // so the chunk goes out only after each listing pass, and a full chunk starts another
  // pass. The listing position advances only past records that reached the caller.
  constexpr size_t CHUNK = 2048;
  uint8_t chunk[CHUNK];
  size_t used = 0;       // bytes in the chunk
  size_t written = 0;    // bytes already copied out
  bool offered = false;  // an entry was offered
  bool chunk_full = false;
  auto g = dir->offset.lock();
  uint64_t pending = *g;
  auto accept = [&](lib::StrView name, uint64_t ino, fs_ng_vfs::NodeType t, uint64_t next) {
    offered = true;
    const size_t len = fsrec::dirent64_reclen(name.size());
    if (written + used + len > count) return false;
    if (used + len > CHUNK) {
      chunk_full = true;
      return false;
    }
    used += fsrec::put_dirent64(chunk + used, CHUNK - used, name, ino, uint8_t(t), next);
    pending = next;
    return true;
  };
  fs_ng_vfs::FnSink<decltype(accept)> sink(accept);
  for (;;) {
    used = 0;
    chunk_full = false;
    auto listed = dir->location().read_dir(*g, sink);
    if (used != 0) {
      if (kapi::mm::UserPtr<uint8_t>(buf + written).write_slice(chunk, used).is_err()) {
        if (written == 0) return lib::Err(KErrorKind::BadAddress);
        break;
      }
      written += used;
      *g = pending;
    }
    if (listed.is_err()) {
      if (written == 0) return lib::Err(listed.unwrap_err());
      break;
    }
    if (!chunk_full) break;
  }
  if (written == 0 && offered) return lib::Err(KErrorKind::InvalidInput);
  return int64_t(written);
}

// ---- name space ----

Outcome KernelHandlers::sys_mkdirat(int32_t dirfd, uint64_t path, uint32_t mode) {
  UserPath p;
  lib::StrView name = TRY(p.load(path));
  KAPI_SYSCALL_ARGS("sys_mkdirat", "dirfd: {}, path: {}, mode: {:#o}", dirfd, name, mode);
  // "/", "." and ".." name directories that exist (mkdir -p relies on EEXIST).
  const lib::StrView last = last_name(name);
  if ((last.empty() && !name.empty()) || last == "." || last == "..") {
    TRY(with_fs(dirfd, name, [&](const kfs::FsContext& ctx) { return ctx.resolve(Path(name)); }));
    return lib::Err(KErrorKind::AlreadyExists);
  }
  const NodePermission perm = NodePermission::from_bits_truncate(uint16_t(mode & ~process_umask()));
  TRY(with_fs(dirfd, name, [&](const kfs::FsContext& ctx) -> KResult<void> {
    auto made = ctx.operations().create_dir(Path(name), perm);
    if (made.is_ok()) return lib::Ok();
    // A name that exists is EEXIST whatever else refuses the creation: a path without a
    // last name ("/", ".", "a/.."), a mount point on a file system that makes no
    // directories (/dev/shm on devfs).
    if (made.unwrap_err() != KError(KErrorKind::NotFound) && ctx.resolve(Path(name)).is_ok())
      return lib::Err(KErrorKind::AlreadyExists);
    return lib::Err(made.unwrap_err());
  }));
  return 0;
}

Outcome KernelHandlers::sys_unlinkat(int32_t dirfd, uint64_t path, int32_t flags) {
  UserPath p;
  lib::StrView name = TRY(p.load(path));
  KAPI_SYSCALL_ARGS("sys_unlinkat", "dirfd: {}, path: {}, flags: {:#x}", dirfd, name, flags);
  if (uint32_t(flags) & ~fsrec::UNLINKAT_FLAGS) return lib::Err(KErrorKind::InvalidInput);
  if (name.empty()) return lib::Err(KErrorKind::NotFound);  // an empty path names nothing
  const bool is_dir = uint32_t(flags) & fsrec::AT_REMOVEDIR;
  if (is_dir) {
    // As Linux: "." cannot go, ".." is never empty, "/" is busy.
    const lib::StrView last = last_name(name);
    if (last == ".") return lib::Err(KErrorKind::InvalidInput);
    if (last == "..") return lib::Err(KErrorKind::DirectoryNotEmpty);
    if (last.empty() && !name.empty()) return lib::Err(KErrorKind::ResourceBusy);
  }
  // "f/" names a directory: a file there is ENOTDIR, a directory EISDIR.
  if (!is_dir && trailing_slash(name)) {
    Location l = TRY(
        with_fs(dirfd, name, [&](const kfs::FsContext& ctx) { return ctx.resolve(Path(name)); }));
    return lib::Err(l.is_dir() ? KErrorKind::IsADirectory : KErrorKind::NotADirectory);
  }
  TRY(with_fs(dirfd, name, [&](const kfs::FsContext& ctx) {
    return is_dir ? ctx.operations().remove_dir(Path(name))
                  : ctx.operations().remove_file(Path(name));
  }));
  return 0;
}

Outcome KernelHandlers::sys_renameat2(int32_t olddirfd, uint64_t oldpath, int32_t newdirfd,
                                      uint64_t newpath, uint32_t flags) {
  UserPath op, np;
  lib::StrView old_name = TRY(op.load(oldpath));
  lib::StrView new_name = TRY(np.load(newpath));
  KAPI_SYSCALL_ARGS("sys_renameat2",
                    "olddirfd: {}, oldpath: {}, newdirfd: {}, newpath: {}, flags: {}", olddirfd,
                    old_name, newdirfd, new_name, flags);
  // Exchanging two names and whiteouts are not provided.
  if (flags & ~fsrec::RENAME_FLAG_NOREPLACE) return lib::Err(KErrorKind::InvalidInput);
  // A path ending in "." or "..", or "/" itself, cannot be moved or replaced: EBUSY once it
  // resolves, as Linux.
  const int32_t dirfds[2] = {olddirfd, newdirfd};
  const lib::StrView names[2] = {old_name, new_name};
  for (int i = 0; i < 2; ++i) {
    const lib::StrView last = last_name(names[i]);
    if (!last.empty() && last != "." && last != "..") continue;
    TRY(with_fs(dirfds[i], names[i],
                [&](const kfs::FsContext& ctx) { return ctx.resolve(Path(names[i])); }));
    return lib::Err(KErrorKind::ResourceBusy);
  }
  auto [from_dir, from] = TRY(parent_at(olddirfd, old_name));
  auto [to_dir, to] = TRY(parent_at(newdirfd, new_name));
  // A trailing slash on either name is for directories only.
  if (trailing_slash(old_name) || trailing_slash(new_name)) {
    Location source = TRY(from_dir.lookup_no_follow(from));
    if (!source.is_dir()) return lib::Err(KErrorKind::NotADirectory);
  }
  TRY(from_dir.rename(from, to_dir, to, flags & fsrec::RENAME_FLAG_NOREPLACE));
  return 0;
}

Outcome KernelHandlers::sys_linkat(int32_t olddirfd, uint64_t oldpath, int32_t newdirfd,
                                   uint64_t newpath, int32_t flags) {
  UserPath op, np;
  lib::Option<lib::StrView> old_name = TRY(op.load_optional(oldpath));
  lib::StrView new_name = TRY(np.load(newpath));
  KAPI_SYSCALL_ARGS("sys_linkat",
                    "olddirfd: {}, oldpath: {:?}, newdirfd: {}, newpath: {}, flags: {}", olddirfd,
                    old_name, newdirfd, new_name, flags);
  const uint32_t f = uint32_t(flags);
  if (f & ~fsrec::LINKAT_FLAGS) return lib::Err(KErrorKind::InvalidInput);
  if (old_name.is_none()) return lib::Err(KErrorKind::BadAddress);
  if (new_name.empty()) return lib::Err(KErrorKind::NotFound);
  // A final symbolic link is linked itself unless AT_SYMLINK_FOLLOW.
  uint32_t resolve = f & fsrec::AT_EMPTY_PATH;
  if (!(f & fsrec::AT_SYMLINK_FOLLOW)) resolve |= fsrec::AT_SYMLINK_NOFOLLOW;
  auto target = TRY(resolve_at(olddirfd, old_name, resolve));
  auto node = target.location();
  if (node.is_none()) return lib::Err(KErrorKind::NotFound);
  if (node->is_dir()) return lib::Err(KErrorKind::OperationNotPermitted);
  auto [dir, name] = TRY(parent_at(newdirfd, new_name));
  if (trailing_slash(new_name)) TRY(refuse_new_dir_name(dir, name));
  if (!lib::Arc<fs_ng_vfs::Mountpoint>::ptr_eq(dir.mountpoint(), node->mountpoint()))
    return lib::Err(KErrorKind::CrossesDevices);
  TRY(dir.link(name, *node));
  return 0;
}

Outcome KernelHandlers::sys_symlinkat(uint64_t target, int32_t newdirfd, uint64_t linkpath) {
  UserPath tp, lp;
  lib::StrView to = TRY(tp.load(target));
  lib::StrView name = TRY(lp.load(linkpath));
  KAPI_SYSCALL_ARGS("sys_symlinkat", "target: {}, newdirfd: {}, linkpath: {}", to, newdirfd, name);
  if (to.empty()) return lib::Err(KErrorKind::NotFound);
  if (trailing_slash(name)) {
    auto [dir, last] = TRY(parent_at(newdirfd, name));
    TRY(refuse_new_dir_name(dir, last));
  }
  TRY(with_fs(newdirfd, name, [&](const kfs::FsContext& ctx) -> KResult<void> {
    TRY(ctx.operations().symlink(to, Path(name)));
    return lib::Ok();
  }));
  return 0;
}

Outcome KernelHandlers::sys_readlinkat(int32_t dirfd, uint64_t path, uint64_t buf, uint64_t size) {
  UserPath p;
  lib::StrView name = TRY(p.load(path));
  KAPI_SYSCALL_ARGS("sys_readlinkat", "dirfd: {}, path: {}, buf: {:#x}, size: {}", dirfd, name, buf,
                    size);
  // The size is a C int: zero or negative is EINVAL, before the path is looked at.
  const int32_t room = int32_t(size);
  if (room <= 0) return lib::Err(KErrorKind::InvalidInput);
  Location l = TRY([&]() -> KResult<Location> {
    if (!name.empty())
      return with_fs(dirfd, name,
                     [&](const kfs::FsContext& ctx) { return ctx.resolve_no_follow(Path(name)); });
    // An empty path names the link that `dirfd` holds (opened O_PATH | O_NOFOLLOW); any
    // other descriptor, and the current directory, is ENOENT.
    if (dirfd == kapi::file::AT_FDCWD) return lib::Err(KErrorKind::NotFound);
    auto target = TRY(kapi::file::resolve_at(dirfd, name, fsrec::AT_EMPTY_PATH));
    auto at = target.location();
    if (at.is_none() || TRY(at->metadata()).node_type != fs_ng_vfs::NodeType::Symlink)
      return lib::Err(KErrorKind::NotFound);
    return *at;
  }());
  lib::String text = TRY(l.read_link());
  const size_t n = text.size() < size_t(room) ? text.size() : size_t(room);
  TRY(kapi::mm::UserPtr<uint8_t>(buf).write_slice(
      reinterpret_cast<const uint8_t*>(text.as_str().data()), n));
  return int64_t(n);
}

// ---- attributes ----

Outcome KernelHandlers::sys_fchmodat(int32_t dirfd, uint64_t path, uint32_t mode, int32_t flags) {
  UserPath p;
  auto name = TRY(p.load_optional(path));
  KAPI_SYSCALL_ARGS("sys_fchmodat", "dirfd: {}, path: {:?}, mode: {:#o}, flags: {}", dirfd, name,
                    mode, flags);
  if (uint32_t(flags) & ~fsrec::FCHMODAT_FLAGS) return lib::Err(KErrorKind::InvalidInput);
  Location l = TRY(location_at(dirfd, name, uint32_t(flags)));
  MetadataUpdate u;
  u.mode = NodePermission::from_bits_truncate(uint16_t(mode));
  TRY(l.update_metadata(u));
  return 0;
}

Outcome KernelHandlers::sys_fchownat(int32_t dirfd, uint64_t path, uint32_t user, uint32_t group,
                                     int32_t flags) {
  UserPath p;
  auto name = TRY(p.load_optional(path));
  KAPI_SYSCALL_ARGS("sys_fchownat", "dirfd: {}, path: {:?}, user: {}, group: {}, flags: {}", dirfd,
                    name, int32_t(user), int32_t(group), flags);
  if (uint32_t(flags) & ~fsrec::FCHOWNAT_FLAGS) return lib::Err(KErrorKind::InvalidInput);
  Location l = TRY(location_at(dirfd, name, uint32_t(flags)));
  const fs_ng_vfs::Metadata m = TRY(l.metadata());
  fs_ng_vfs::Owner owner{m.uid, m.gid};
  if (user != uint32_t(-1)) owner.uid = user;
  if (group != uint32_t(-1)) owner.gid = group;
  uint16_t bits = m.mode.bits;
  // As Linux: a non-directory loses set-user-ID, and set-group-ID when group-executable.
  if (m.node_type != fs_ng_vfs::NodeType::Directory) {
    bits &= ~NodePermission::SET_UID;
    if (bits & NodePermission::GROUP_EXEC) bits &= ~NodePermission::SET_GID;
  }
  MetadataUpdate u;
  u.mode = NodePermission{bits};
  u.owner = owner;
  TRY(l.update_metadata(u));
  return 0;
}

namespace {

inline constexpr int64_t UTIME_NOW = 0x3fffffff;
inline constexpr int64_t UTIME_OMIT = 0x3ffffffe;

// One utimensat time: none for UTIME_OMIT.
KResult<lib::Option<Duration>> utimens_time(const kapi::time::Timespec& ts, Duration now) {
  if (ts.tv_nsec == UTIME_OMIT) return lib::Option<Duration>();
  if (ts.tv_nsec == UTIME_NOW) return lib::Option<Duration>(now);
  return lib::Option<Duration>(dur(TRY(kapi::time::try_into_time_value(ts))));
}

}  // namespace

Outcome KernelHandlers::sys_utimensat(int32_t dirfd, uint64_t path, uint64_t times, int32_t flags) {
  UserPath p;
  auto name = TRY(p.load_optional(path));
  KAPI_SYSCALL_ARGS("sys_utimensat", "dirfd: {}, path: {:?}, times: {:#x}, flags: {}", dirfd, name,
                    times, flags);
  uint32_t f = uint32_t(flags);
  if (f & ~fsrec::UTIMENSAT_FLAGS) return lib::Err(KErrorKind::InvalidInput);
  const Duration now = kplat::timer::wall();
  lib::Option<Duration> at = now, mt = now;
  if (times != 0) {
    kapi::time::Timespec ts[2];
    {
      osvm::MemImpl vm;
      if (times % 8 != 0 || vm.read_mem(times, ts, sizeof ts).is_err())
        return lib::Err(KErrorKind::BadAddress);
    }
    if (ts[0].tv_nsec == UTIME_OMIT && ts[1].tv_nsec == UTIME_OMIT) return 0;
    at = TRY(utimens_time(ts[0], now));
    mt = TRY(utimens_time(ts[1], now));
  }
  // A null path names the descriptor itself (futimens), with no flags; with AT_FDCWD it
  // is a bad path pointer, as in Linux.
  if (name.is_none()) {
    if (f != 0) return lib::Err(KErrorKind::InvalidInput);
    if (dirfd == AT_FDCWD) return lib::Err(KErrorKind::BadAddress);
    f = fsrec::AT_EMPTY_PATH;
  }
  TRY(update_times(dirfd, name, at, mt, f));
  return 0;
}

Outcome KernelHandlers::sys_utime(uint64_t path, uint64_t times) {
  UserPath p;
  lib::StrView name = TRY(p.load(path));
  KAPI_SYSCALL_ARGS("sys_utime", "path: {}, times: {:#x}", name, times);
  const Duration now = kplat::timer::wall();
  Duration at = now, mt = now;
  if (times != 0) {
    struct Utimbuf {
      int64_t actime, modtime;
    };
    const Utimbuf u = TRY(kapi::mm::UserConstPtr<Utimbuf>(times).get_as_ref());
    if (u.actime < 0 || u.modtime < 0) return lib::Err(KErrorKind::InvalidInput);
    at = Duration{uint64_t(u.actime), 0};
    mt = Duration{uint64_t(u.modtime), 0};
  }
  TRY(update_times(AT_FDCWD, lib::Option<lib::StrView>(name), at, mt, 0));
  return 0;
}

Outcome KernelHandlers::sys_utimes(uint64_t path, uint64_t times) {
  return sys_futimesat(AT_FDCWD, path, times);
}

// utimes relative to a directory descriptor.
Outcome KernelHandlers::sys_futimesat(int32_t dirfd, uint64_t path, uint64_t times) {
  UserPath p;
  lib::StrView name = TRY(p.load(path));
  KAPI_SYSCALL_ARGS("sys_futimesat", "dirfd: {}, path: {}, times: {:#x}", dirfd, name, times);
  const Duration now = kplat::timer::wall();
  Duration at = now, mt = now;
  if (times != 0) {
    kapi::time::Timeval tv[2];
    {
      osvm::MemImpl vm;
      if (times % 8 != 0 || vm.read_mem(times, tv, sizeof tv).is_err())
        return lib::Err(KErrorKind::BadAddress);
    }
    at = dur(TRY(kapi::time::try_into_time_value(tv[0])));
    mt = dur(TRY(kapi::time::try_into_time_value(tv[1])));
  }
  TRY(update_times(dirfd, lib::Option<lib::StrView>(name), at, mt, 0));
  return 0;
}

// ---- flushing ----

namespace {

// Writes back every file system mounted below `root`; the first error is kept.
KResult<void> flush_mounts(const lib::Arc<fs_ng_vfs::Mountpoint>& root) {
  KResult<void> first = lib::Ok();
  auto f = [&](fs_ng_vfs::Mountpoint& m) {
    auto r = m.filesystem().flush();
    if (r.is_err() && first.is_ok()) first = r;
  };
  fs_ng_vfs::Mountpoint::for_each(root, f);
  return first;
}

}  // namespace

Outcome KernelHandlers::sys_sync() {
  KAPI_SYSCALL_ARGS("sys_sync", "{}", "");
  // Every file's dirty cached pages first (not only the caller's): they reach their file
  // systems, whose metadata follows. Errors stay recorded for the files' next fsync.
  kfs::CachedFileShared::write_back_expired(kplat::timer::now_ns(), 0);
  // The whole mount tree, from the top (not the caller's root, which chroot may move).
  auto root = kfs::ROOT_FS_CONTEXT.get();
  if (root.is_none()) return 0;
  lib::Arc<fs_ng_vfs::Mountpoint> top = root->root_dir().mountpoint();
  // sync(2) cannot fail.
  (void)flush_mounts(top);
  return 0;
}

Outcome KernelHandlers::sys_syncfs(int32_t fd) {
  KAPI_SYSCALL_ARGS("sys_syncfs", "fd: {}", fd);
  kapi::file::FileLikeRef f = TRY(kapi::file::get_file_like(fd));
  lib::Option<Location> l;
  if (auto file = kapi::file::downcast<kapi::file::File>(f); file.is_some()) {
    l = (*file)->location();
    // The descriptor's own dirty pages first, then its file system.
    TRY((*file)->inner().sync(false));
  } else if (auto dir = kapi::file::downcast<kapi::file::Directory>(f); dir.is_some()) {
    l = (*dir)->location();
  }
  if (l.is_none()) return 0;
  TRY(l->filesystem().flush());
  return 0;
}

}  // namespace kapi::syscall
