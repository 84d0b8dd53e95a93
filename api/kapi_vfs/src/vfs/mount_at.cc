#include "kapi/vfs/mount.h"
#include "klogger/klogger.h"

namespace kapi::vfs {

using fs_ng_vfs::NodePermission;
using fs_ng_vfs::NodeType;
using kerrno::KResult;

KResult<void> mount_at(const kfs::FsContext& ctx, lib::StrView path,
                       const fs_ng_vfs::Filesystem& fs) {
  auto loc = ctx.resolve(path);
  if (loc.is_err()) {
    auto [parent, name] = TRY(ctx.resolve_nonexistent(path));
    TRY(parent.create(name, NodeType::Directory, NodePermission{0755}));
    loc = ctx.resolve(path);
  }
  fs_ng_vfs::Location at = TRY(std::move(loc));
  // Resolution ends inside a mount: a path that names a mount point arrives at the root of
  // the file system mounted there.
  if (at.is_root_of_mount()) return lib::Err(kerrno::KErrorKind::ResourceBusy);
  TRY(at.mount(fs));
  KLOG_INFO("kapi::vfs", "Mounted {} at {}", fs.name(), path);
  return lib::Ok();
}

}  // namespace kapi::vfs
