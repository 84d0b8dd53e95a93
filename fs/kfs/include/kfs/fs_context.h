// Path resolution and the file-system context. A PathResolver walks a path component by
// component through the mount tree, following symbolic links (at most max_symlinks per
// resolution); an FsContext is a process's root directory, current directory and resolver.
// Absolute paths, "/" and absolute link targets start at the context's root directory, and
// ".." stops there, so a changed root confines resolution.
#pragma once

#include <cstddef>
#include <utility>

#include "fs_ng_vfs/mount.h"
#include "fs_ng_vfs/path.h"
#include "ksync/mutex.h"
#include "ktypes/once.h"
#include "lib/arc.h"
#include "lib/scope_local.h"

namespace kfs {

using fs_ng_vfs::Location;
using fs_ng_vfs::Path;
using kerrno::KErrorKind;
using kerrno::KResult;

inline constexpr size_t kMaxSymlinks = 40;

class PathResolver {
 public:
  constexpr explicit PathResolver(size_t max_symlinks = kMaxSymlinks)
      : max_symlinks_(max_symlinks) {}
  size_t max_symlinks() const { return max_symlinks_; }

  // `root` is where "/" leads and ".." stops; none for the top of the mount tree.
  KResult<Location> resolve(const Location& base, Path path, bool follow,
                            const Location* root = nullptr) const;
  // The directory holding the entry `path` names, and that entry's name.
  KResult<std::pair<Location, lib::String>> resolve_parent(const Location& base, Path path,
                                                           const Location* root = nullptr) const;
  // The directory in which `path`'s last name would be made, and that name (a view into
  // `path`); the name is not looked up.
  KResult<std::pair<Location, lib::StrView>> resolve_nonexistent(
      const Location& base, Path path, const Location* root = nullptr) const;

 private:
  struct Walk;
  size_t max_symlinks_;
};

struct WorkingContext {
  Location root_dir;
  Location current_dir;
};

// Path-level operations relative to the working context's current directory.
struct FsOperations {
  WorkingContext context;
  PathResolver resolver;

  KResult<Location> create_dir(Path path, fs_ng_vfs::NodePermission permission) const;
  // Removes the empty directory `path` names (a final symbolic link is not followed).
  KResult<void> remove_dir(Path path) const;
  // Removes the entry `path` names when it is not a directory.
  KResult<void> remove_file(Path path) const;
  // A symbolic link at `link` whose target is `target`.
  KResult<Location> symlink(lib::StrView target, Path link) const;
  // Creates or truncates the file and writes `bytes`.
  KResult<void> write(Path path, lib::Slice<const uint8_t> bytes) const;
};

class FsContext {
 public:
  explicit FsContext(const Location& root)
      : inner_{WorkingContext{root, root}, PathResolver(kMaxSymlinks)} {}
  static FsContext new_(const Location& root) { return FsContext(root); }

  const Location& root_dir() const { return inner_.context.root_dir; }
  const Location& current_dir() const { return inner_.context.current_dir; }
  const PathResolver& resolver() const { return inner_.resolver; }
  const FsOperations& operations() const { return inner_; }

  KResult<Location> resolve(Path path) const {
    return inner_.resolver.resolve(current_dir(), path, true, &root_dir());
  }
  KResult<Location> resolve_no_follow(Path path) const {
    return inner_.resolver.resolve(current_dir(), path, false, &root_dir());
  }
  KResult<std::pair<Location, lib::String>> resolve_parent(Path path) const {
    return PathResolver(kMaxSymlinks).resolve_parent(current_dir(), path, &root_dir());
  }
  KResult<std::pair<Location, lib::StrView>> resolve_nonexistent(Path path) const {
    return PathResolver(kMaxSymlinks).resolve_nonexistent(current_dir(), path, &root_dir());
  }
  KResult<void> set_current_dir(Location dir);
  // A copy whose current directory is `dir` (operations relative to a directory handle).
  KResult<FsContext> with_current_dir(Location dir) const;
  // Makes `dir` the root directory (chroot); the current directory is left as it is.
  KResult<void> set_root_dir(Location dir);

 private:
  FsOperations inner_;
};

// A once-cell of the root file system's context: set once at start-up, then read only.
// (The context lives on the heap for the kernel's life, so the cell stays trivially
// destructible.)
class RootFsContext {
 public:
  constexpr RootFsContext() = default;
  // Stores the context; false (and nothing changed) when it was set already.
  bool init(FsContext ctx);
  lib::Option<const FsContext&> get() const;
  bool is_completed() const { return cell_.is_completed(); }

 private:
  ktypes::Once<FsContext*> cell_;
};

extern constinit RootFsContext ROOT_FS_CONTEXT;

using SharedFsContext = lib::Arc<ksync::Mutex<FsContext>>;
// The running process's context; its first value in a scope is a copy of the root
// context ("Root FS context not initialized" before that exists).
extern lib::ScopeLocal<SharedFsContext> FS_CONTEXT;

}  // namespace kfs
