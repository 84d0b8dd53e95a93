/*
 * Common base of the file systems built from nodes in memory: it hands out inode numbers, holds
 * the root entry and keeps each node's metadata. A SimpleFsNode owns one inode number from
 * construction to destruction. It also holds a reference to its SimpleFs, so the number table
 * outlives the nodes that must return numbers to it.
 */
#include "kcore/vfs/simple_fs.h"

#include "lib/panic.h"

namespace kcore::vfs {

uint64_t InodeSlots::take() {
  auto ino = try_take();
  if (ino.is_err()) {
    if (ino.unwrap_err() == KError(KErrorKind::StorageFull))
      LIB_PANIC("kit inode numbers exhausted");
    LIB_PANIC("no memory for a kit inode number");
  }
  return *ino;
}

KResult<uint64_t> InodeSlots::try_take() {
  auto slot = slots_.reserve();
  if (slot.is_err()) {
    if (slot.unwrap_err() == lib::SlotTable<bool>::Error::Full)
      return lib::Err(KErrorKind::StorageFull);
    return lib::Err(KErrorKind::NoMemory);
  }
  // The slot must be filled, because release takes an empty slot for a number given back twice.
  slots_.fill(*slot, true);
  // Slot 0 becomes inode 1, so 0 is not handed out.
  return uint64_t(*slot) + 1;
}

void InodeSlots::release(uint64_t ino) {
  // Zero is tested first, as subtracting 1 from it would wrap.
  if (ino == 0 || slots_.vacate(size_t(ino - 1)).is_none())
    LIB_PANIC("kit inode number released twice");
}

void SimpleFs::set_root(DirEntry entry) {
  // Declared outside the locked block so that the previous root is dropped after the lock is
  // released; dropping it may run node destructors that call back into this object.
  lib::Option<DirEntry> old;
  {
    auto g = root_.lock();
    old = std::move(*g);
    *g = std::move(entry);
  }
}

lib::Option<DirEntry> SimpleFs::take_root() {
  auto g = root_.lock();
  lib::Option<DirEntry> r = std::move(*g);
  *g = lib::None;
  return r;
}

DirEntry SimpleFs::root_dir() {
  auto g = root_.lock();
  if (g->is_none()) LIB_PANIC("kit file system without a root");
  return **g;
}

// Reports fixed figures, not usage: 100 blocks of 512 bytes, all free. Only the type varies.
KResult<StatFs> SimpleFs::stat() {
  StatFs s;
  s.blocks = 100;
  s.blocks_free = 100;
  s.blocks_available = 100;
  s.file_count = 0;
  s.free_file_count = 0;
  s.fs_type = fs_type_;
  s.block_size = 512;
  s.name_length = 255;
  s.fragment_size = 0;
  s.mount_flags = 0;
  return s;
}

uint64_t SimpleFs::alloc_ino() { return inodes_.lock()->take(); }
KResult<uint64_t> SimpleFs::try_alloc_ino() { return inodes_.lock()->try_take(); }
void SimpleFs::free_ino(uint64_t ino) { inodes_.lock()->release(ino); }
size_t SimpleFs::inode_count() { return inodes_.lock()->count(); }

// fs is copied, not moved, into the delegated call: alloc_ino is evaluated among the same
// arguments, in no fixed order, and needs fs intact.
SimpleFsNode::SimpleFsNode(lib::Arc<SimpleFs> fs, NodeType node_type, NodePermission mode)
    : SimpleFsNode(fs, node_type, mode, fs->alloc_ino()) {}

// Takes over a number already allocated from this same fs; the destructor returns it.
SimpleFsNode::SimpleFsNode(lib::Arc<SimpleFs> fs, NodeType node_type, NodePermission mode,
                           uint64_t ino)
    : fs_(std::move(fs)), ino_(ino) {
  Metadata m;
  m.device = 0;
  m.inode = ino_;
  m.nlink = 1;
  m.size = 0;
  m.mode = mode;
  m.node_type = node_type;
  *metadata_.lock() = m;
}

SimpleFsNode::~SimpleFsNode() { fs_->free_ino(ino_); }

KResult<Metadata> SimpleFsNode::metadata() {
  Metadata m = *metadata_.lock();
  // Size is not tracked here; SimpleFile::len works it out from the content.
  m.size = 0;
  return m;
}

KResult<void> SimpleFsNode::update_metadata(MetadataUpdate u) {
  // One lock spans all the changes, so metadata() cannot return a half-applied update. Absent
  // fields keep their values.
  auto g = metadata_.lock();
  if (u.mode) g->mode = *u.mode;
  if (u.owner) {
    g->uid = u.owner->uid;
    g->gid = u.owner->gid;
  }
  if (u.atime) g->atime = *u.atime;
  if (u.mtime) g->mtime = *u.mtime;
  return lib::Ok();
}

void SimpleFsNode::set_rdev(DeviceId rdev) { metadata_.lock()->rdev = rdev; }

}  // namespace kcore::vfs
