/*
 * Implements a file system held in memory, with switches and counters that let tests provoke
 * errors, short transfers and cache behaviour. A MemFile keeps its bytes behind a lock; a MemDir
 * keeps a locked map from names to child nodes and wraps a child in a new DirEntry whenever one is
 * asked for. Nodes reach the shared switches through a pointer to their MemFs. A directory also
 * needs a weak handle to its own entry, set while that entry is built, before it can hand out
 * children.
 */
#include "fs_ng_vfs/mem_fs.h"

namespace fs_ng_vfs::testing {

using lib::Arc;
using lib::Slice;
using lib::StrView;

// ---- MemFile ----

KResult<Metadata> MemFile::metadata() {
  Metadata m;
  m.inode = ino_;
  m.nlink = nlink.load();
  m.node_type = NodeType::Unknown;  // the entry's kind wins
  m.mode = NodePermission{mode_bits.load()};
  // fake_len changes only the reported size; read_at still goes by the real data. With 11 bytes
  // stored and fake_len 20, a reader is told 20 and gets 11.
  m.size = fake_len ? *fake_len : data_.lock()->size();
  Owner o = *owner_.lock();
  m.uid = o.uid;
  m.gid = o.gid;
  m.device = 77;  // the mount's number wins
  return m;
}

KResult<void> MemFile::update_metadata(MetadataUpdate u) {
  if (u.mode) mode_bits.store(u.mode->bits);
  if (u.owner) *owner_.lock() = *u.owner;
  if (u.atime) atime = *u.atime;
  if (u.mtime) mtime = *u.mtime;
  return lib::Ok();
}

KResult<void> MemFile::sync(bool) {
  syncs.fetch_add(1);
  return lib::Ok();
}

FilesystemOps& MemFile::filesystem() { return *fs_; }

// The map lives in the node, so hard links to one file share it. Null leaves each entry with a map
// of its own.
UserData* MemFile::shared_user_data() { return fs_->share_user_data ? &user_data_ : nullptr; }

KResult<size_t> MemFile::read_at(Slice<uint8_t> buf, uint64_t offset) {
  reads.fetch_add(1);
  if (read_error) return lib::Err(*read_error);
  auto d = data_.lock();
  if (offset >= d->size()) return size_t(0);
  size_t n = d->size() - offset;
  if (n > buf.size()) n = buf.size();
  if (max_io && n > max_io) n = max_io;
  // Tested after n is clipped, so only a read that would cover the bad byte fails. With bad_byte 5
  // and offset 4, one byte reads fine (5 - 4 < 1 is false) and two bytes fail. Comparing the
  // difference also avoids overflow in offset + n.
  if (bad_byte && *bad_byte >= offset && *bad_byte - offset < n)
    return lib::Err(KError(KErrorKind::Io));
  for (size_t i = 0; i < n; ++i) buf[i] = (*d)[offset + i];
  return n;
}

KResult<size_t> MemFile::write_at(Slice<const uint8_t> buf, uint64_t offset) {
  writes.fetch_add(1);
  if (write_error) return lib::Err(*write_error);
  if (zero_writes) return size_t(0);
  if (max_io && buf.size() > max_io) buf = buf.slice(0, max_io);
  auto d = data_.lock();
  // Writing past the end fills the gap with zeros: 2 bytes at offset 5 of a 3-byte file give 7
  // bytes, with bytes 3 and 4 zero.
  if (offset + buf.size() > d->size()) d->resize(offset + buf.size(), 0);
  for (size_t i = 0; i < buf.size(); ++i) (*d)[offset + i] = buf[i];
  return buf.size();
}

KResult<std::pair<size_t, uint64_t>> MemFile::append(Slice<const uint8_t> buf) {
  auto d = data_.lock();
  for (uint8_t b : buf) d->push(b);
  return std::pair<size_t, uint64_t>(buf.size(), d->size());
}

KResult<void> MemFile::set_len(uint64_t len) {
  set_lens.fetch_add(1);
  // Refuses lengths above 4 GiB before the resize tries to allocate them.
  if (len > (uint64_t(1) << 32)) return lib::Err(KErrorKind::StorageFull);
  data_.lock()->resize(len, 0);
  return lib::Ok();
}

KResult<void> MemFile::set_symlink(StrView target) {
  auto d = data_.lock();
  d->clear();
  for (char c : target) d->push(uint8_t(c));
  return lib::Ok();
}

// ---- MemDir ----

KResult<Metadata> MemDir::metadata() {
  Metadata m;
  m.inode = ino_;
  m.nlink = 2;
  m.node_type = NodeType::Directory;
  return m;
}

FilesystemOps& MemDir::filesystem() { return *fs_; }

bool MemDir::supports_dentry_cache() { return fs_->cache_support; }

// The handle is weak because the entry owns this node, and a strong one would form a cycle.
// Someone else must therefore hold the directory's entry while it is in use, or this panics.
DirEntry MemDir::self_entry() {
  auto e = self_.upgrade();
  if (!e) LIB_PANIC("memfs directory without a live entry");
  return *e;
}

DirEntry MemDir::entry_for(StrView name, const Child& c) {
  Reference r(self_entry(), name);
  if (c.is_dir) {
    // The cast is unchecked, so is_dir must match the real type of the node.
    Arc<MemDir> d = c.node.static_pointer_cast<MemDir>();
    return DirEntry::new_dir(
        [&](WeakDirEntry w) {
          d->set_self(std::move(w));
          return Arc<DirNodeOps>(d);
        },
        std::move(r));
  }
  return DirEntry::new_file(FileNode{c.node.static_pointer_cast<MemFile>()}, c.type, std::move(r));
}

// offset counts the entries to skip, and the pos given to the sink is already the position after
// the entry. With a, b, c and offset 1, "a" is skipped and "b" is offered with 2. Listed dots take
// the first two positions, so list_dots has to stay the same throughout one listing.
KResult<size_t> MemDir::read_dir(uint64_t offset, DirEntrySink& sink) {
  auto g = children_.lock();
  size_t n = 0;
  uint64_t pos = 0;
  if (fs_->list_dots) {
    for (StrView dot : {StrView("."), StrView("..")}) {
      if (pos++ < offset) continue;
      if (!sink.accept(dot, ino_, NodeType::Directory, pos)) return n;
      ++n;
    }
  }
  for (auto [name, c] : *g) {
    if (pos++ < offset) continue;
    if (!sink.accept(name.as_str(), c.node->inode(), c.type, pos)) return n;
    ++n;
  }
  return n;
}

KResult<DirEntry> MemDir::lookup(StrView name) {
  fs_->lookups.fetch_add(1);
  if (name == ".") return self_entry();
  auto g = children_.lock();
  auto c = g->get(name);
  if (!c) return lib::Err(KErrorKind::NotFound);
  return entry_for(name, *c);
}

KResult<DirEntry> MemDir::create(StrView name, NodeType t, NodePermission) {
  // The lock is held from the name check to the insert, so two creates of one name cannot both
  // succeed.
  auto g = children_.lock();
  if (g->contains_key(name)) return lib::Err(KErrorKind::AlreadyExists);
  Child c;
  if (t == NodeType::Directory) {
    c = Child{Arc<MemDir>::make(fs_, fs_->next_ino()), true, t};
  } else {
    auto file = Arc<MemFile>::make(fs_, fs_->next_ino(), t);
    // A stand-in for tmpfs flags its files as the real one does: cached only.
    if (fs_->name() == "tmpfs") file->node_flags = NodeFlags::ALWAYS_CACHED.bits();
    c = Child{std::move(file), false, t};
  }
  g->insert(lib::String::from(name), Child{c.node, c.is_dir, c.type});
  return entry_for(name, c);
}

KResult<DirEntry> MemDir::link(StrView name, const DirEntry& node) {
  Arc<MemFile> f = TRY(node.downcast<MemFile>());
  auto g = children_.lock();
  if (g->contains_key(name)) return lib::Err(KErrorKind::AlreadyExists);
  f->nlink.fetch_add(1);
  Child c{f, false, node.node_type()};
  g->insert(lib::String::from(name), Child{c.node, false, c.type});
  return entry_for(name, c);
}

KResult<void> MemDir::unlink(StrView name) {
  auto g = children_.lock();
  auto c = g->get(name);
  if (!c) return lib::Err(KErrorKind::NotFound);
  if (c->is_dir && !c->node.static_pointer_cast<MemDir>()->children_.lock()->is_empty())
    return lib::Err(KErrorKind::DirectoryNotEmpty);
  if (!c->is_dir) c->node.static_pointer_cast<MemFile>()->nlink.fetch_sub(1);
  g->remove(name);
  return lib::Ok();
}

KResult<void> MemDir::rename(StrView src, DirNode& dst_dir, StrView dst) {
  Arc<MemDir> to = TRY(dst_dir.downcast<MemDir>());
  // The child is copied out and the source lock released before the target is locked, because both
  // may be the same directory.
  Child moved;
  {
    auto g = children_.lock();
    auto c = g->get(src);
    if (!c) return lib::Err(KErrorKind::NotFound);
    moved = Child{c->node, c->is_dir, c->type};
    g->remove(src);
  }
  auto g = to->children_.lock();
  // The target's kind and contents are not checked here; those refusals come from DirNode before
  // this call.
  g->insert(lib::String::from(dst), std::move(moved));
  return lib::Ok();
}

// ---- MemFs ----

Filesystem MemFs::make(bool cache, StrView name) {
  auto fs = Arc<MemFs>::make(cache, name);
  auto root = Arc<MemDir>::make(fs.get(), 1);
  fs->root_ = DirEntry::new_dir(
      [&](WeakDirEntry w) {
        // Sets the weak handle while the entry is being built, so the root can answer look-ups as
        // soon as new_dir returns.
        root->set_self(std::move(w));
        return Arc<DirNodeOps>(root);
      },
      Reference::root());
  return Filesystem(Arc<FilesystemOps>(fs));
}

}  // namespace fs_ng_vfs::testing
