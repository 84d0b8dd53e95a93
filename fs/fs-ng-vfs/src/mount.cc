/*
 * Joins file systems into one tree and carries out operations on places in it. A Location pairs a
 * mount with an entry: going down, a lookup hops onto the mount that covers its result; going up,
 * parents and paths hop back through the location the mount sits on. The covered directory's slot
 * holds a mount strongly, while the parent mount's child table holds it weakly and serves the busy
 * checks. Calls that change a directory check the mount first and then hand over to the directory
 * node.
 */
#include "fs_ng_vfs/mount.h"

#include <atomic>

namespace fs_ng_vfs {

using lib::Arc;
using lib::None;
using lib::Option;
using lib::StrView;

namespace {
// Device numbers of mounts: one counter from 1, never reused.
constinit std::atomic<uint64_t> g_next_device{1};

// Only for entries known to be directories; the unwrap fails on anything else.
DirNode& dir_of(const DirEntry& e) { return *e.as_dir().unwrap(); }
}  // namespace

Mountpoint::Mountpoint(DirEntry root, Option<Location> location, uint64_t device)
    : root_(std::move(root)), location_(std::move(location)), device_(device) {}

Arc<Mountpoint> Mountpoint::new_(const Filesystem& fs, Option<Location> location) {
  DirEntry root = fs.root_dir();
  // Checked once here, because resolve_final_mount() later unwraps the root as a directory without
  // asking.
  if (!root.is_dir()) LIB_PANIC("file system root is not a directory");
  // Relaxed order is enough: the numbers only have to differ, and no other data is published
  // through the counter.
  uint64_t dev = g_next_device.fetch_add(1, std::memory_order_relaxed);
  return Arc<Mountpoint>::make(std::move(root), std::move(location), dev);
}

Arc<Mountpoint> Mountpoint::new_root(const Filesystem& fs) { return new_(fs, None); }

Option<Location> Mountpoint::location() const { return location_; }

Location Mountpoint::root_location(const Arc<Mountpoint>& self) {
  return Location(self, self->root_);
}

// Follows mounts stacked on one another. If A covers /m and B was then mounted on A's root,
// starting from A gives B. Taking self by value keeps the current mount alive during each hop.
Arc<Mountpoint> Mountpoint::resolve_final_mount(Arc<Mountpoint> self) {
  for (;;) {
    Option<Arc<Mountpoint>> above = dir_of(self->root_).mountpoint();
    if (!above) return self;
    self = std::move(*above);
  }
}

// If writers are found, read_only_ goes back to false and no_symfollow_ is left alone. A mount
// that is already read-only skips the writer check, because exchange() returns true.
KResult<void> Mountpoint::set_flags(bool read_only, bool no_symfollow) {
  // The flag first, the writers after: an open for writing counts itself before it looks at
  // the flag, so one of the two sees the other.
  if (read_only && !read_only_.exchange(true) && writers_.load() != 0) {
    read_only_.store(false);
    return lib::Err(KErrorKind::ResourceBusy);
  }
  read_only_.store(read_only);
  no_symfollow_.store(no_symfollow);
  return lib::Ok();
}

// Counts direct children only. The table may still hold keys of mounts that are gone, so its size
// alone would be too high.
size_t Mountpoint::live_child_mounts() {
  auto g = child_mounts_.lock();
  size_t n = 0;
  for (auto [key, weak] : *g)
    if (weak.strong_count() > 0) ++n;
  return n;
}

bool Location::is_mountpoint() const {
  return entry_.is_dir() && dir_of(entry_).mountpoint().is_some();
}

KResult<void> Location::check_writable() const {
  if (mountpoint_->read_only()) return lib::Err(KErrorKind::ReadOnlyFilesystem);
  return lib::Ok();
}

// On a writable mount nothing is looked up here, and a duplicate name is left to the call that
// follows. On a read-only one, lookup errors other than NotFound take precedence over
// ReadOnlyFilesystem.
KResult<void> Location::check_can_make(DirNode& dir, StrView name) const {
  if (!mountpoint_->read_only()) return lib::Ok();
  // A name that is there is EEXIST before the mount is looked at, as Linux.
  auto found = dir.lookup(name);
  if (found.is_ok()) return lib::Err(KErrorKind::AlreadyExists);
  if (found.unwrap_err().canonicalize() != KError(KErrorKind::NotFound))
    return lib::Err(found.unwrap_err());
  return lib::Err(KErrorKind::ReadOnlyFilesystem);
}

KResult<Metadata> Location::metadata() const {
  Metadata m = TRY(entry_.metadata());
  // The device number belongs to the mount, not the file system, so it is filled in here over
  // whatever the entry reported.
  m.device = mountpoint_->device_;
  return m;
}

// The root of a mount goes by the name of the directory it covers, through as many stacked mounts
// as needed; the top root has the empty name.
StrView Location::name() const {
  if (!entry_.is_root_of_mount()) return entry_.name();
  if (mountpoint_->location_) return mountpoint_->location_->name();
  return "";
}

Option<Location> Location::parent() const {
  if (auto p = entry_.parent()) return Location(mountpoint_, std::move(*p));
  // The parent of a mount's root is the parent of the covered directory, not that directory
  // itself. With a mount on /a/b, ".." from its root leads to /a.
  if (mountpoint_->location_) return mountpoint_->location_->parent();
  return None;
}

KResult<PathBuf> Location::try_absolute_path() const {
  lib::Vec<lib::String> names;
  TRY(entry_.try_collect_absolute_path(names));
  const Mountpoint* mp = mountpoint_.get();
  // Adds the covered directory's names behind those already collected. For x in a mount on /a/b,
  // with roots of empty name, the list is x, "", b, a, "" and reads backwards as /a/b/x. The raw
  // pointer stays valid because each mount's location holds the mount above it.
  while (mp->location_) {
    TRY(mp->location_->entry_.try_collect_absolute_path(names));
    mp = mp->location_->mountpoint_.get();
  }
  return PathBuf::try_from_names(names);
}

PathBuf Location::absolute_path() const {
  auto p = try_absolute_path();
  if (p.is_err()) lib::alloc_failed();
  return std::move(p).unwrap();
}

Location Location::resolve_final_mount() && {
  if (!entry_.is_dir()) return std::move(*this);
  Option<Arc<Mountpoint>> m = dir_of(entry_).mountpoint();
  if (!m) return std::move(*this);
  return Mountpoint::root_location(Mountpoint::resolve_final_mount(std::move(*m)));
}

KResult<Location> Location::lookup_no_follow(StrView name) const {
  // The dot names are settled before the directory node is asked, because only this level knows
  // how to leave a mount. A child that is a symbolic link is returned as it is.
  if (name == "..") {
    if (auto p = parent()) return std::move(*p);
    return *this;
  }
  if (name == ".") return *this;
  DirNode* dir = TRY(entry_.as_dir());
  DirEntry child = TRY(dir->lookup(name));
  return Location(mountpoint_, std::move(child)).resolve_final_mount();
}

KResult<Location> Location::create(StrView name, NodeType node_type,
                                   NodePermission permission) const {
  DirNode* dir = TRY(entry_.as_dir());
  TRY(check_can_make(*dir, name));
  DirEntry e = TRY(dir->create(name, node_type, permission));
  return Location(mountpoint_, std::move(e));
}

KResult<Location> Location::link(StrView name, const Location& node) const {
  // Mounts are compared, not file systems: two mounts of the same file system still count as
  // different devices.
  if (!Arc<Mountpoint>::ptr_eq(node.mountpoint_, mountpoint_))
    return lib::Err(KErrorKind::CrossesDevices);
  DirNode* dir = TRY(entry_.as_dir());
  TRY(check_can_make(*dir, name));
  DirEntry e = TRY(dir->link(name, node.entry_));
  return Location(mountpoint_, std::move(e));
}

bool Location::child_carries_mount(StrView name) const {
  // By key, not through the name cache: a cache-less or forgotten directory still knows.
  uintptr_t id = entry_.id();
  auto g = mountpoint_->child_mounts_.lock();
  for (auto [key, weak] : *g)
    if (key.parent == id && key.name.as_str() == name && weak.strong_count() > 0) return true;
  return false;
}

KResult<void> Location::unlink(StrView name, bool is_dir) const {
  DirNode* dir = TRY(entry_.as_dir());
  TRY(check_writable());
  // The directory node's unlink looks only at the type, so a live mount has to be caught here;
  // otherwise the directory under it would be removed.
  if (child_carries_mount(name)) return lib::Err(KErrorKind::ResourceBusy);
  return dir->unlink(name, is_dir);
}

KResult<void> Location::rename(StrView src_name, const Location& dst_dir, StrView dst_name,
                               bool no_replace) const {
  if (!Arc<Mountpoint>::ptr_eq(dst_dir.mountpoint_, mountpoint_))
    return lib::Err(KErrorKind::CrossesDevices);
  if (!ptr_eq(dst_dir)) {
    // A directory cannot move into itself or below itself.
    Option<DirEntry> cur = dst_dir.entry_;
    // Climbs from the destination and stops if it passes through the source name in this
    // directory. Moving /a/b into /a/b/c: c has parent b, no match; b has parent a and the source
    // name, so the move is refused. Within one directory this cannot happen, so the walk is
    // skipped.
    while (cur) {
      Option<DirEntry> up = cur->parent();
      if (up && up->ptr_eq(entry_) && cur->name() == src_name)
        return lib::Err(KErrorKind::InvalidInput);
      cur = std::move(up);
    }
  }
  DirNode* src = TRY(entry_.as_dir());
  DirNode* dst = TRY(dst_dir.entry_.as_dir());
  TRY(check_writable());
  // Both ends count: the source must not carry a mount away, and the destination must not be
  // replaced beneath one.
  if (child_carries_mount(src_name) || dst_dir.child_carries_mount(dst_name))
    return lib::Err(KErrorKind::ResourceBusy);
  return src->rename(src_name, *dst, dst_name, no_replace);
}

KResult<Location> Location::open_file(StrView name, const OpenOptions& options) const {
  DirNode* dir = TRY(entry_.as_dir());
  if ((options.create || options.create_new) && mountpoint_->read_only()) {
    // Nothing is made on a read-only mount: a name that is there opens (or is EEXIST).
    OpenOptions existing = options;
    // Only create is cleared. create_new stays set, so a name that is there still gives
    // AlreadyExists, while a missing one comes back as NotFound and is turned into the read-only
    // error.
    existing.create = false;
    auto e = dir->open_file(name, existing);
    if (e.is_err() && e.unwrap_err().canonicalize() == KError(KErrorKind::NotFound))
      return lib::Err(KErrorKind::ReadOnlyFilesystem);
    return Location(mountpoint_, TRY(std::move(e))).resolve_final_mount();
  }
  DirEntry e = TRY(dir->open_file(name, options));
  // Opening a directory that carries a mount gives the root of the topmost mount on it, just as a
  // lookup does.
  return Location(mountpoint_, std::move(e)).resolve_final_mount();
}

KResult<size_t> Location::read_dir(uint64_t offset, DirEntrySink& sink) const {
  DirNode* dir = TRY(entry_.as_dir());
  return dir->ops().read_dir(offset, sink);
}

KResult<Arc<Mountpoint>> Location::mount(const Filesystem& fs) const {
  DirNode* dir = TRY(entry_.as_dir());
  // The slot stays locked from this check until the new mount is stored, so two mounts on the same
  // directory cannot both succeed.
  auto slot = dir->mount_slot().lock();
  if (slot->is_some()) return lib::Err(KErrorKind::ResourceBusy);
  Arc<Mountpoint> m = Mountpoint::new_(fs, *this);
  *slot = m;
  {
    auto g = mountpoint_->child_mounts_.lock();
    // The table holds the child weakly: the child already holds this mount through its location,
    // and a strong link back would keep both alive for good.
    g->insert(entry_.key(), m.downgrade());
  }
  return m;
}

// Detaches one mount and refuses while others sit on it; unmount_all() takes those down first. The
// order is busy check, name cache, slot, then the key in the parent's table.
KResult<void> Location::unmount() const {
  if (!entry_.is_root_of_mount()) return lib::Err(KErrorKind::InvalidInput);
  {
    auto g = mountpoint_->child_mounts_.lock();
    // Keys of mounts already gone are dropped; only live mounts keep this one busy.
    g->retain([](const EntryKey&, lib::Weak<Mountpoint>& w) { return w.strong_count() > 0; });
    if (!g->is_empty()) return lib::Err(KErrorKind::ResourceBusy);
  }
  if (!entry_.ptr_eq(mountpoint_->root_)) LIB_PANIC("unmount of a root that is not its mount's");
  DirNode* root = TRY(entry_.as_dir());
  root->forget();
  const Option<Location>& at = mountpoint_->location_;
  // The top mount covers nothing, so emptying its cache is all there is to do.
  if (!at) return lib::Ok();
  DirNode* covered = TRY(at->entry_.as_dir());
  Option<Arc<Mountpoint>> released;
  {
    auto slot = covered->mount_slot().lock();
    // The covered directory holds the mount, and the mount's location holds that directory; taking
    // the slot breaks this ring. released lives outside the block, so the reference is dropped
    // after the slot's lock has been let go.
    released = slot->take();
  }
  // Drop this mount's key from the parent's table, unless a newer mount took the key.
  {
    auto g = at->mountpoint_->child_mounts_.lock();
    EntryKey key = at->entry_.key();
    if (auto w = g->get(key)) {
      if (w->strong_count() == 0 || w->ptr_eq(mountpoint_.downgrade())) g->remove(key);
    }
  }
  return lib::Ok();
}

KResult<void> Location::unmount_all() const {
  if (!entry_.is_root_of_mount()) return lib::Err(KErrorKind::InvalidInput);
  Mountpoint::ChildMounts taken;
  {
    auto g = mountpoint_->child_mounts_.lock();
    // The table is taken out before the recursion because each child's unmount() locks this same
    // table to remove its key. Holding the lock over the loop would deadlock.
    taken = std::move(*g);
    *g = Mountpoint::ChildMounts();
  }
  for (auto [key, weak] : taken) {
    // Children go before this mount, each with its own children first. One that can no longer be
    // upgraded is already gone.
    if (auto m = weak.upgrade()) TRY(Mountpoint::root_location(*m).unmount_all());
  }
  return unmount();
}

}  // namespace fs_ng_vfs
