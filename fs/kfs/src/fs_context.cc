/*
 * Turns paths into locations and keeps the root and current directory they are resolved against.
 * Each resolver call builds one Walk, whose inner() walks the leading part and hands back the last
 * name unresolved; components() and follow() call each other whenever a symlink turns up. The
 * three entry points differ in what they do with that last name. ROOT_FS_CONTEXT must be
 * initialised before make_fs_context() runs, which panics otherwise.
 */
#include "kfs/fs_context.h"

#include "lib/stage_profile.h"

namespace kfs {

using fs_ng_vfs::Component;
using fs_ng_vfs::Components;
using fs_ng_vfs::NodeType;
using lib::None;
using lib::Option;
using lib::StrView;

// One resolution: the link counter shared by all its steps, and where "/" leads.
struct PathResolver::Walk {
  const PathResolver& r;
  const Location* root;
  size_t links = 0;

  Location top(const Location& from) const {
    if (root) return *root;
    Location cur = from;
    while (auto p = cur.parent()) cur = std::move(*p);
    return cur;
  }
  // The root is compared before the parent is asked for, because a given root may have a parent of
  // its own and ".." must not climb past it. A location without a parent is its own "..".
  Location up(const Location& from) const {
    if (root && from.ptr_eq(*root)) return from;
    if (auto p = from.parent()) return std::move(*p);
    return from;
  }

  KResult<Location> components(Location cur, Components comps) {
    while (auto c = comps.next()) {
      switch (c->kind) {
        case Component::Kind::RootDir:
          cur = top(cur);
          break;
        case Component::Kind::CurDir:
          break;
        case Component::Kind::ParentDir:
          cur = up(cur);
          break;
        case Component::Kind::Normal: {
          Location next = TRY(cur.lookup_no_follow(c->name));
          cur = TRY(follow(cur, std::move(next)));
          break;
        }
      }
    }
    return cur;
  }

  // A relative target starts from `dir`, the directory holding the link: with /a/l -> ../b, `dir`
  // is /a and the result is /b. Anything but a symlink comes back unchanged.
  KResult<Location> follow(const Location& dir, Location entry) {
    if (entry.entry().node_type() != NodeType::Symlink) return entry;
    // Tested before the increment, so a limit of 2 follows two links and fails on the third.
    // Nested targets share the count, which is what ends a link that points to itself.
    if (links >= r.max_symlinks_) return lib::Err(KErrorKind::FilesystemLoop);
    // A nosymfollow mount's links are read (readlink) but never followed.
    if (entry.mountpoint()->no_symfollow()) return lib::Err(KErrorKind::FilesystemLoop);
    ++links;
    if (auto file = entry.entry().as_file(); file.is_ok())
      if (fs_ng_vfs::JumpLink* j = (**file)->jump_link(); j != nullptr) return j->jump(entry);
    lib::String target = TRY(entry.read_link());
    // Without this, an empty target would have no components and resolve to `dir` itself.
    if (target.as_str().empty()) return lib::Err(KErrorKind::NotFound);
    return components(dir, Path(target.as_str()).components());
  }

  // The directory of the path's leading part and its last normal name, if any.
  KResult<std::pair<Location, Option<StrView>>> inner(const Location& base, Path path) {
    Option<StrView> last = path.file_name();
    Components comps = path.components();
    // The last name is kept out of the walk: "a/b/c" walks a/b and returns c. For "a/.." there is
    // no last name, so every component is walked.
    if (last) (void)comps.next_back();
    Location dir = TRY(components(base, comps));
    TRY(dir.check_is_dir());
    return std::pair<Location, Option<StrView>>(std::move(dir), last);
  }
};

KResult<Location> PathResolver::resolve(const Location& base, Path path, bool follow,
                                        const Location* root) const {
  lib::prof::StageTimer prof(lib::prof::Stage::PathLookup);
  Walk w{*this, root};
  auto [dir, last] = TRY(w.inner(base, path));
  if (!last) return std::move(dir);
  Location found = TRY(dir.lookup_no_follow(*last));
  // Only the final link is left alone; links in the leading part have been followed already.
  if (!follow) return found;
  return w.follow(dir, std::move(found));
}

KResult<std::pair<Location, lib::String>> PathResolver::resolve_parent(const Location& base,
                                                                       Path path,
                                                                       const Location* root) const {
  Walk w{*this, root};
  auto [dir, last] = TRY(w.inner(base, path));
  if (last) {
    auto name = lib::String::try_from(*last);
    if (name.is_err()) return lib::Err(KErrorKind::NoMemory);
    return std::pair<Location, lib::String>(std::move(dir), std::move(name).unwrap());
  }
  // With no last name, the directory reached is named through its own parent: "x/.." from /u/w
  // gives /u and "w". The root has no such name, and OpenOptions::open_without_name() takes this
  // InvalidInput as the sign to open the root.
  if (root && dir.ptr_eq(*root)) return lib::Err(KErrorKind::InvalidInput);
  Option<Location> parent = dir.parent();
  if (!parent) return lib::Err(KErrorKind::InvalidInput);
  auto name = lib::String::try_from(dir.name());
  if (name.is_err()) return lib::Err(KErrorKind::NoMemory);
  return std::pair<Location, lib::String>(std::move(*parent), std::move(name).unwrap());
}

// The returned name is a view into the path's text, which must outlive it. The name is not looked
// up, so it may well exist.
KResult<std::pair<Location, StrView>> PathResolver::resolve_nonexistent(
    const Location& base, Path path, const Location* root) const {
  Walk w{*this, root};
  auto [dir, last] = TRY(w.inner(base, path));
  if (!last) return lib::Err(KErrorKind::InvalidInput);
  return std::pair<Location, StrView>(std::move(dir), *last);
}

KResult<void> FsContext::set_current_dir(Location dir) {
  // Checked before the assignment, so a refused directory leaves the context as it was.
  TRY(dir.check_is_dir());
  inner_.context.current_dir = std::move(dir);
  return lib::Ok();
}

KResult<FsContext> FsContext::with_current_dir(Location dir) const {
  TRY(dir.check_is_dir());
  FsContext c = *this;
  c.inner_.context.current_dir = std::move(dir);
  return c;
}

KResult<void> FsContext::set_root_dir(Location dir) {
  TRY(dir.check_is_dir());
  inner_.context.root_dir = std::move(dir);
  return lib::Ok();
}

// Only the first call stores its context and returns true; later ones return false and change
// nothing.
bool RootFsContext::init(FsContext ctx) {
  bool fresh = false;
  cell_.call_once([&] {
    fresh = true;
    return new FsContext(std::move(ctx));
  });
  return fresh;
}

lib::Option<const FsContext&> RootFsContext::get() const {
  auto p = cell_.get();
  if (!p) return lib::None;
  return **p;
}

constinit RootFsContext ROOT_FS_CONTEXT;

namespace {
SharedFsContext make_fs_context() {
  auto root = ROOT_FS_CONTEXT.get();
  if (!root) LIB_PANIC("Root FS context not initialized");
  return SharedFsContext::make(*root);
}
}  // namespace

LIB_SCOPE_LOCAL(SharedFsContext, FS_CONTEXT, make_fs_context);

}  // namespace kfs
