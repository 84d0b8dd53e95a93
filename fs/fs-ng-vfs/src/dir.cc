/*
 * Implements a directory node: lookups and changes go to the file system's operations, with a
 * cache of names per directory in front of them. The cache is touched under its own lock; the
 * helpers that take a NameCache expect the caller to hold the lock of that very map. Removals and
 * renames reach the file system first and drop cached names only once it has agreed. Locks nest
 * from parent to child, and a rename over two directories backs off instead of waiting for its
 * second lock. The last part packs directory entries into getdents64 records.
 */
#include "fs_ng_vfs/dir.h"

#include "ksync/sys.h"

namespace fs_ng_vfs {

using lib::None;
using lib::Option;
using lib::StrView;

namespace {

// Stores a found or made entry; a cache that cannot grow just stays as it is.
void store(NameCache& map, StrView name, const DirEntry& e) {
  auto key = lib::String::try_from(name);
  if (key.is_err()) return;
  (void)map.try_insert(std::move(key).unwrap(), e);
}

}  // namespace

KResult<DirEntry> DirNode::lookup(StrView name) {
  // Only the length is checked here. Unlike the calls that change a directory, a lookup passes "."
  // and ".." on to the file system.
  if (name.size() > kMaxNameLen) return lib::Err(KErrorKind::NameTooLong);
  if (!ops_->supports_dentry_cache()) return ops_->lookup(name);
  auto g = dentry_cache_.lock();
  return lookup_locked(name, *g);
}

// The map must be this directory's cache, locked by the caller. The lock stays held over the file
// system call, so two threads missing on the same name end up with one cached entry. Failures are
// not cached: a missing name is asked for again each time.
KResult<DirEntry> DirNode::lookup_locked(StrView name, NameCache& map) {
  if (auto hit = map.get(name)) return *hit;
  DirEntry e = TRY(ops_->lookup(name));
  if (ops_->supports_dentry_cache()) store(map, name, e);
  return e;
}

Option<DirEntry> DirNode::lookup_cache(StrView name) {
  if (!ops_->supports_dentry_cache()) return None;
  auto g = dentry_cache_.lock();
  if (auto hit = g->get(name)) return *hit;
  return None;
}

// Returns the entry that was displaced under the same name. None can also mean that caching is off
// or that the map could not grow.
Option<DirEntry> DirNode::insert_cache(lib::String name, DirEntry entry) {
  if (!ops_->supports_dentry_cache()) return None;
  auto g = dentry_cache_.lock();
  // A cache that cannot grow stays as it is.
  auto old = g->try_insert(std::move(name), std::move(entry));
  if (old.is_err()) return None;
  return std::move(*old);
}

KResult<DirEntry> DirNode::create_locked(StrView name, NodeType t, NodePermission p,
                                         NameCache& map) {
  DirEntry e = TRY(ops_->create(name, t, p));
  store(map, name, e);
  return e;
}

KResult<DirEntry> DirNode::create(StrView name, NodeType node_type, NodePermission permission) {
  TRY(verify_entry_name(name));
  auto g = dentry_cache_.lock();
  return create_locked(name, node_type, permission, *g);
}

KResult<DirEntry> DirNode::link(StrView name, const DirEntry& node) {
  TRY(verify_entry_name(name));
  DirEntry e = TRY(ops_->link(name, node));
  auto g = dentry_cache_.lock();
  store(*g, name, e);
  return e;
}

// Call with the map's lock held. A removed directory has its own cache emptied too, because its
// cached children hold it through their parent reference and would keep it alive after the last
// outside handle is gone.
void DirNode::forget_entry(NameCache& map, StrView name) {
  Option<DirEntry> removed = map.remove(name);
  // A directory whose entries went (rm -r, a stress tool's churn) gives the room back.
  map.shrink_if_sparse();
  if (removed && removed->is_dir()) (*removed->as_dir().unwrap()).forget();
}

KResult<void> DirNode::unlink(StrView name, bool expect_dir) {
  TRY(verify_entry_name(name));
  auto g = dentry_cache_.lock();
  // The lookup supplies the node type, so a mismatch is refused before the file system is asked to
  // remove anything. Holding the lock until the end keeps another lookup from caching the name
  // again between removal and forgetting.
  DirEntry e = TRY(lookup_locked(name, *g));
  if (e.is_dir() && !expect_dir) return lib::Err(KErrorKind::IsADirectory);
  if (!e.is_dir() && expect_dir) return lib::Err(KErrorKind::NotADirectory);
  TRY(ops_->unlink(name));
  forget_entry(*g, name);
  return lib::Ok();
}

// For a rename within one directory the second guard is None, since locking the same cache twice
// would deadlock. Callers must then use the first guard's map for both names.
std::pair<CacheGuard, Option<CacheGuard>> DirNode::lock_both_cache(DirNode& other) {
  if (&other == this) return {dentry_cache_.lock(), None};
  // The source first, the destination only if free now: two renames in opposite
  // directions, or a rename into an ancestor against a forget of that ancestor (parent
  // before child), would otherwise each hold the lock the other waits for.
  for (;;) {
    CacheGuard mine = dentry_cache_.lock();
    if (auto theirs = other.dentry_cache_.try_lock())
      return {std::move(mine), Option<CacheGuard>(std::move(*theirs))};
    { CacheGuard drop = std::move(mine); }
    // The first lock is released before yielding, so the holder of the other one can finish; the
    // loop then starts again from scratch.
    ksync::sys::yield_now();
  }
}

// With no_replace, checks and rename run under one hold of the locks. Otherwise the checks run in
// a block of their own, the file system renames without the cache locks, and these are taken again
// to drop the names.
KResult<void> DirNode::rename(StrView src_name, DirNode& dst_dir, StrView dst_name,
                              bool no_replace) {
  TRY(verify_entry_name(src_name));
  TRY(verify_entry_name(dst_name));
  if (no_replace) {
    // The check and the rename under both cache locks: no name can appear in between.
    auto [src_g, dst_g] = lock_both_cache(dst_dir);
    NameCache& dst_map = dst_g ? **dst_g : *src_g;
    // Only the error matters here: a missing source is reported before the destination is looked
    // at.
    TRY(lookup_locked(src_name, *src_g));
    auto target = dst_dir.lookup_locked(dst_name, dst_map);
    if (target.is_ok()) return lib::Err(KErrorKind::AlreadyExists);
    // Only NotFound means that the destination is free. Another error, such as a failed read, says
    // nothing about the name and goes back to the caller.
    if (target.unwrap_err().canonicalize() != kerrno::KError(KErrorKind::NotFound))
      return lib::Err(target.unwrap_err());
    TRY(ops_->rename(src_name, dst_dir, dst_name));
    forget_entry(*src_g, src_name);
    forget_entry(dst_map, dst_name);
    return lib::Ok();
  }
  {
    auto [src_g, dst_g] = lock_both_cache(dst_dir);
    NameCache& dst_map = dst_g ? **dst_g : *src_g;
    DirEntry src = TRY(lookup_locked(src_name, *src_g));
    auto target = dst_dir.lookup_locked(dst_name, dst_map);
    if (target.is_ok()) {
      DirEntry& t = target.unwrap();
      // A name moved onto itself: nothing changes, even for a directory with entries.
      if (t.ptr_eq(src)) return lib::Ok();
      if (src.node_type() == NodeType::Directory) {
        if (t.is_dir()) {
          // Only a directory replacing a directory needs this check. A directory moved over
          // something else is not decided here and goes on to ops_->rename().
          bool busy = TRY((*t.as_dir().unwrap()).has_children());
          if (busy) return lib::Err(KErrorKind::DirectoryNotEmpty);
        }
      } else if (t.node_type() == NodeType::Directory) {
        return lib::Err(KErrorKind::IsADirectory);
      }
    }
    // Destination released before the source.
    dst_g.reset();
  }
  TRY(ops_->rename(src_name, dst_dir, dst_name));
  auto [src_g, dst_g] = lock_both_cache(dst_dir);
  // The moved entry is not stored under its new name, because it still carries the parent and name
  // it was made with. The next lookup builds a fresh one.
  forget_entry(*src_g, src_name);
  forget_entry(dst_g ? **dst_g : *src_g, dst_name);
  dst_g.reset();
  return lib::Ok();
}

KResult<bool> DirNode::has_children() {
  bool found = false;
  auto f = [&](StrView name, uint64_t, NodeType, uint64_t) {
    // Returning true asks for the next entry. The first name other than the two dot entries
    // returns false and ends the scan, so a large directory is not read to its end.
    if (name == "." || name == "..") return true;
    found = true;
    return false;
  };
  FnSink<decltype(f)> sink(f);
  TRY(ops_->read_dir(0, sink));
  return found;
}

// Breaks the ring between a directory and its cached children, which hold it as their parent. The
// map is taken out first, so the entries are dropped when this call ends, unless someone else
// holds them.
void DirNode::forget() {
  auto g = dentry_cache_.lock();
  NameCache taken = std::move(*g);
  *g = NameCache();
  // Children are forgotten while this lock is held: locks go from parent to child.
  for (auto [name, e] : taken)
    if (e.is_dir()) (*e.as_dir().unwrap()).forget();
}

Option<lib::Arc<Mountpoint>> DirNode::mountpoint() {
  auto g = mount_at_this_dir_.lock();
  return *g;
}

KResult<DirEntry> DirNode::open_file(StrView name, const OpenOptions& options) {
  TRY(verify_entry_name(name));
  // Lookup and creation share one hold of the lock, so two opens of a missing name through this
  // node cannot both create it.
  auto g = dentry_cache_.lock();
  auto found = lookup_locked(name, *g);
  if (found.is_ok()) {
    if (options.create_new) return lib::Err(KErrorKind::AlreadyExists);
    return std::move(found).unwrap();
  }
  KError err = found.unwrap_err();
  if (!(err.canonicalize() == KError(KErrorKind::NotFound)) || !options.create)
    return lib::Err(err);
  DirEntry e = TRY(create_locked(name, options.node_type, options.permission, *g));
  // create() takes no owner, so the owner is set in a second step, on new files only; an existing
  // file has already been returned above.
  if (options.user) {
    MetadataUpdate u;
    u.owner = *options.user;
    TRY(e.update_metadata(u));
  }
  return e;
}

// ---- getdents64 ----

KResult<Getdents64Sink> Getdents64Sink::new_(size_t user_len, uint64_t& read_offset) {
  size_t len = user_len < kMaxBuffer ? user_len : kMaxBuffer;
  lib::Vec<uint8_t> buf;
  if (buf.try_resize(len, 0).is_err()) return lib::Err(KErrorKind::NoMemory);
  return Getdents64Sink(std::move(buf), read_offset);
}

// Returns false when the record does not fit and leaves the position and the resume offset
// untouched, so the next call can offer the same entry again. offered_ is set first and so records
// that there was an entry even if it found no room.
bool Getdents64Sink::accept(StrView name, uint64_t ino, NodeType node_type, uint64_t offset) {
  offered_ = true;
  // 19 header bytes plus the closing zero make 20; adding 7 and masking rounds up to a multiple of
  // 8. A one-byte name gives 28, masked to 24; a five-byte name gives 32.
  size_t reclen = (name.size() + 20 + 7) & ~size_t(7);
  size_t room = pos_ < buf_.size() ? buf_.size() - pos_ : 0;
  if (room < reclen) return false;
  uint8_t* r = buf_.data() + pos_;
  for (int i = 0; i < 8; ++i) r[i] = uint8_t(ino >> (8 * i));
  for (int i = 0; i < 8; ++i) r[8 + i] = uint8_t(offset >> (8 * i));
  r[16] = uint8_t(reclen);
  r[17] = uint8_t(reclen >> 8);
  r[18] = uint8_t(node_type);
  for (size_t i = 0; i < name.size(); ++i) r[19 + i] = uint8_t(name[i]);
  // The zeroes end the name and fill the padding; reclen always leaves at least one byte for them.
  for (size_t i = 19 + name.size(); i < reclen; ++i) r[i] = 0;
  pos_ += reclen;
  *off_ = offset;
  return true;
}

}  // namespace fs_ng_vfs
