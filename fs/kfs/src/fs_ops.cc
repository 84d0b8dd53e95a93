/*
 * Creates, removes and fills files by path, relative to the context's current directory and
 * confined to its root. The namespace changes act on a parent directory and a name, while write()
 * goes through an open File.
 */
#include "kfs/file.h"
#include "kfs/fs_context.h"

namespace kfs {

using fs_ng_vfs::NodePermission;
using fs_ng_vfs::NodeType;

// Only the last directory is made; the ones before it must exist. A path without a last name, such
// as "/", fails with InvalidInput.
KResult<Location> FsOperations::create_dir(Path path, NodePermission permission) const {
  auto [dir, name] =
      TRY(resolver.resolve_nonexistent(context.current_dir, path, &context.root_dir));
  return dir.create(name, NodeType::Directory, permission);
}

namespace {

// The final name is resolved without following it, so removing a symlink removes the link and not
// its target.
KResult<void> remove(const FsOperations& ops, Path path, bool is_dir) {
  auto found = ops.resolver.resolve(ops.context.current_dir, path, false, &ops.context.root_dir);
  if (found.is_err() && found.unwrap_err().canonicalize() == KError(KErrorKind::NotFound)) {
    // A read-only mount refuses before the name is looked up (EROFS), as Linux.
    auto parent =
        ops.resolver.resolve_nonexistent(ops.context.current_dir, path, &ops.context.root_dir);
    // If the parent cannot be resolved either, or its mount is writable, the first NotFound
    // stands.
    if (parent.is_ok() && parent->first.mountpoint()->read_only())
      return lib::Err(KErrorKind::ReadOnlyFilesystem);
  }
  Location loc = TRY(std::move(found));
  auto parent = loc.parent();
  // Without a parent there is nothing to unlink from, and the error depends on which call was
  // made.
  if (!parent) return lib::Err(is_dir ? KErrorKind::ResourceBusy : KErrorKind::IsADirectory);
  return parent->unlink(loc.name(), is_dir);
}

}  // namespace

KResult<void> FsOperations::remove_dir(Path path) const { return remove(*this, path, true); }

KResult<void> FsOperations::remove_file(Path path) const { return remove(*this, path, false); }

// The target is stored as given and never resolved here, so it may name nothing.
KResult<Location> FsOperations::symlink(lib::StrView target, Path link) const {
  auto [dir, name] =
      TRY(resolver.resolve_nonexistent(context.current_dir, link, &context.root_dir));
  auto found = dir.lookup_no_follow(name);
  if (found.is_ok()) return lib::Err(KErrorKind::AlreadyExists);
  // Only a missing name lets the link be made; any other failure is the caller's answer.
  if (found.unwrap_err().canonicalize() != KError(KErrorKind::NotFound))
    return lib::Err(found.unwrap_err());
  // Links carry every permission bit (lrwxrwxrwx), as Linux's.
  Location made = TRY(dir.create(name, NodeType::Symlink, NodePermission{0777}));
  auto file = made.entry().as_file();
  if (file.is_err()) return lib::Err(KErrorKind::IsADirectory);
  auto stored = (*file)->ops->set_symlink(target);
  if (stored.is_err()) {
    // No empty link is left behind.
    (void)dir.unlink(name, false);
    return lib::Err(stored.unwrap_err());
  }
  return made;
}

// Existing contents are truncated first, so a failure midway leaves the file with only part of the
// bytes.
KResult<void> FsOperations::write(Path path, lib::Slice<const uint8_t> bytes) const {
  FsContext ctx(context.root_dir);
  TRY(ctx.set_current_dir(context.current_dir));
  File f = TRY(File::create(ctx, path));
  size_t done = 0;
  while (done < bytes.size()) {
    lib::Slice<const uint8_t> rest = bytes.slice(done, bytes.size());
    size_t n = TRY(f.write(rest));
    // A write that takes nothing would otherwise repeat forever. Short writes just go on: 10 bytes
    // may go as 6, then 4.
    if (n == 0) return lib::Err(KErrorKind::WriteZero);
    done += n;
  }
  return lib::Ok();
}

}  // namespace kfs
