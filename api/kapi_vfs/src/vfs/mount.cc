/*
 * Builds the boot-time mount tree and then starts the /dev/log server. Order matters: /dev comes
 * before /dev/shm and before the log socket is bound inside it, and /sys before the directories
 * made in it. A failed mount is returned to the caller, while a failed bind panics.
 */
#include "kapi/vfs/mount.h"

#include "kapi/vfs/dev/devfs.h"
#include "kapi/vfs/dev/log.h"
#include "kapi/vfs/proc.h"
#include "kapi/vfs/tmp.h"
#include "klogger/klogger.h"
#include "lib/kpanic.h"

namespace kapi::vfs {

using fs_ng_vfs::NodePermission;
using fs_ng_vfs::NodeType;
using kerrno::KResult;

namespace {

// Every prefix of `path` that does not resolve is made a directory (0o755) in its parent.
KResult<void> create_dirs(const kfs::FsContext& ctx, lib::StrView path) {
  // Starts at 1 to skip the empty prefix before the leading slash: "/sys/class" tries "/sys", then
  // "/sys/class".
  for (size_t i = 1; i <= path.size(); ++i) {
    if (i != path.size() && path[i] != '/') continue;
    const lib::StrView prefix = path.substr(0, i);
    if (ctx.resolve(prefix).is_ok()) continue;
    auto [parent, name] = TRY(ctx.resolve_nonexistent(prefix));
    TRY(parent.create(name, NodeType::Directory, NodePermission{0755}));
  }
  return lib::Ok();
}

}  // namespace

KResult<void> mount_all() {
  {
    // The inner scope releases the context lock before bind_dev_log runs.
    kfs::SharedFsContext shared = kfs::FS_CONTEXT.get();
    ksync::MutexLock<kfs::FsContext> ctx(*shared);
    TRY(mount_at(*ctx, "/dev", dev::new_devfs()));
    TRY(mount_at(*ctx, "/dev/shm", tmp::MemoryFs::new_()));
    TRY(mount_at(*ctx, "/tmp", tmp::MemoryFs::new_()));
    TRY(mount_at(*ctx, "/proc", proc::new_procfs()));
    TRY(mount_at(*ctx, "/sys", tmp::MemoryFs::new_()));
    TRY(create_dirs(*ctx, "/sys/class/graphics/fb0/device"));
    TRY(ctx->operations().symlink("whatever", "/sys/class/graphics/fb0/device/subsystem"));
  }
  if (dev::bind_dev_log().is_err()) KPANIC("Failed to bind /dev/log");
  return lib::Ok();
}

}  // namespace kapi::vfs
