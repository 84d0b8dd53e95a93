/*
 * Implements the shared handle to a file or directory. Handles point to one counted Inner, which
 * holds the node type, the parent and name, and either a file node or an owned directory node.
 * Most calls choose between the two by whether dir is set, not by the node type. Paths and
 * ancestry come from walking the parent references up to the entry that has none, the root of its
 * file system; crossing into the mount above is left to Location.
 */
#include "fs_ng_vfs/dir.h"
#include "fs_ng_vfs/node.h"
#include "lib/box.h"

namespace fs_ng_vfs {

using lib::Arc;
using lib::None;
using lib::Option;
using lib::StrView;

// Longest symbolic-link target read back (Linux's PATH_MAX).
static constexpr uint64_t kMaxLinkTarget = 4096;

DirEntry Filesystem::root_dir() const { return ops->root_dir(); }

Reference::Reference(Option<DirEntry> p, StrView n)
    : name(lib::String::from(n)), parent(std::move(p)) {}
KResult<Reference> Reference::try_new(Option<DirEntry> p, StrView n) {
  auto name = lib::String::try_from(n);
  if (name.is_err()) return lib::Err(KErrorKind::NoMemory);
  return Reference(std::move(p), std::move(name).unwrap());
}
Reference Reference::root() { return Reference(None, lib::String()); }
// Identifies an entry by its parent's id and its name, with 0 for no parent. The mount table
// relies on this: the key stays the same when the entry itself is forgotten and built again under
// the same parent.
EntryKey Reference::key() const { return EntryKey{parent ? parent->id() : 0, name.clone()}; }

// Inner owns dir, which try_attach_dir() took out of its Box. For files it is null, and deleting
// null does nothing.
DirEntry::Inner::~Inner() { delete dir; }

KResult<DirEntry> DirEntry::try_new_file(FileNode node, NodeType node_type, Reference reference) {
  auto inner = Arc<Inner>::try_make(std::move(reference), node_type);
  if (inner.is_err()) return lib::Err(KErrorKind::NoMemory);
  (*inner)->file = std::move(node);
  return DirEntry(std::move(inner).unwrap());
}

// For callers that have no way to report an error: running out of memory ends in alloc_failed()
// instead of a result.
DirEntry DirEntry::new_file(FileNode node, NodeType node_type, Reference reference) {
  auto e = try_new_file(std::move(node), node_type, std::move(reference));
  if (e.is_err()) lib::alloc_failed();
  return std::move(e).unwrap();
}

// First of two steps, so that the directory's operations can be built when its entry already
// exists. Until try_attach_dir() succeeds, is_dir() is false and as_dir() fails, although
// node_type() already says Directory.
KResult<DirEntry> DirEntry::try_new_dir_shell(Reference reference) {
  auto inner = Arc<Inner>::try_make(std::move(reference), NodeType::Directory);
  if (inner.is_err()) return lib::Err(KErrorKind::NoMemory);
  return DirEntry(std::move(inner).unwrap());
}

// Call once per shell and before other threads can see the entry: dir is a plain pointer, set
// without a lock. On failure the shell stays as it was.
KResult<void> DirEntry::try_attach_dir(Arc<DirNodeOps> ops) {
  auto node = lib::Box<DirNode>::try_make(std::move(ops));
  if (node.is_err()) return lib::Err(KErrorKind::NoMemory);
  inner_->dir = (*node).into_raw();
  return lib::Ok();
}

StrView DirEntry::name() const { return inner_->reference.name.as_str(); }
Option<DirEntry> DirEntry::parent() const { return inner_->reference.parent; }
NodeType DirEntry::node_type() const { return inner_->node_type; }
bool DirEntry::is_dir() const { return inner_->dir != nullptr; }
bool DirEntry::is_root_of_mount() const { return inner_->reference.parent.is_none(); }

// The pointer is borrowed from Inner and is valid only while some handle keeps the entry alive.
KResult<DirNode*> DirEntry::as_dir() const {
  if (!inner_->dir) return lib::Err(KErrorKind::NotADirectory);
  return inner_->dir;
}
KResult<const FileNode*> DirEntry::as_file() const {
  if (inner_->dir) return lib::Err(KErrorKind::IsADirectory);
  return &inner_->file;
}

EntryKey DirEntry::key() const { return inner_->reference.key(); }
WeakDirEntry DirEntry::downgrade() const { return WeakDirEntry(inner_.downgrade()); }

// A weak handle does not keep its entry alive, so None is the normal answer once the last strong
// handle is gone.
Option<DirEntry> WeakDirEntry::upgrade() const {
  auto a = w_.upgrade();
  if (!a) return None;
  return DirEntry(std::move(*a));
}

NodeOps& DirEntry::ops() const {
  if (inner_->dir) return inner_->dir->ops();
  return *inner_->file.ops;
}

AnyRef DirEntry::any() const {
  if (inner_->dir) return inner_->dir->ops().into_any(inner_->dir->ops_arc());
  return inner_->file->into_any(inner_->file.ops);
}

KResult<Metadata> DirEntry::metadata() const {
  Metadata m = TRY(ops().metadata());
  // The type fixed when the entry was made overrides what the file system reports, so metadata
  // always agrees with node_type().
  m.node_type = inner_->node_type;
  return m;
}

KResult<size_t> DirEntry::ioctl(uint32_t cmd, size_t arg) const {
  if (inner_->dir) return lib::Err(KErrorKind::NotATty);
  return inner_->file->ioctl(cmd, arg);
}

KResult<lib::String> DirEntry::read_link() const {
  if (inner_->node_type != NodeType::Symlink) return lib::Err(KErrorKind::InvalidData);
  if (inner_->dir) return lib::Err(KErrorKind::IsADirectory);
  uint64_t len = TRY(inner_->file->len());
  // The length comes from the node (the disk): a target longer than any path is refused
  // before anything is allocated for it.
  if (len > kMaxLinkTarget) return lib::Err(KErrorKind::NameTooLong);
  lib::Vec<uint8_t> buf;
  if (buf.try_resize(len, 0).is_err()) return lib::Err(KErrorKind::NoMemory);
  size_t got = 0;
  while (got < len) {
    // A read may return less than was asked for, so the loop goes on from the bytes already there.
    // A read of 0 ends it early, and the target is then cut to what was read.
    size_t n = TRY(inner_->file->read_at(lib::Slice<uint8_t>(buf.data() + got, len - got), got));
    if (n == 0) break;
    got += n;
  }
  // A target is a byte string in any encoding.
  auto s = lib::String::try_from(StrView(lib::Bytes(buf.data(), got)));
  if (s.is_err()) return lib::Err(KErrorKind::NoMemory);
  return std::move(s).unwrap();
}

// Operations that offer shared data give every entry using them the same user data. Without that,
// the data belongs to this one entry, and a second entry for the same file has its own.
UserDataGuard DirEntry::user_data() const {
  if (UserData* shared = ops().shared_user_data()) return shared->lock();
  return inner_->user_data.lock();
}

// Appends names from this entry outwards, its own name first and the root's last: /a/b gives b, a
// and the root's name. Location appends further mounts behind them, and PathBuf::try_from_names()
// reads the list from its end.
KResult<void> DirEntry::try_collect_absolute_path(lib::Vec<lib::String>& names) const {
  const Inner* cur = inner_.get();
  for (;;) {
    TRY(names.try_push(TRY(cur->reference.name.try_clone())));
    if (!cur->reference.parent) break;
    cur = cur->reference.parent->inner_.get();
  }
  return lib::Ok();
}

KResult<PathBuf> DirEntry::try_absolute_path() const {
  lib::Vec<lib::String> names;
  TRY(try_collect_absolute_path(names));
  return PathBuf::try_from_names(names);
}

PathBuf DirEntry::absolute_path() const {
  auto p = try_absolute_path();
  if (p.is_err()) lib::alloc_failed();
  return std::move(p).unwrap();
}

// An entry counts as its own ancestor. The comparison is by identity of Inner, not by name.
bool DirEntry::is_ancestor_of(const DirEntry& other) const {
  const Inner* cur = other.inner_.get();
  for (;;) {
    if (cur == inner_.get()) return true;
    if (!cur->reference.parent) return false;
    cur = cur->reference.parent->inner_.get();
  }
}

// Directories are always ready, which is why register_waker() can ignore them: there is no later
// event to wait for.
kpoll::IoEvents DirEntry::poll() const {
  if (inner_->dir) return kpoll::IoEvents::IN | kpoll::IoEvents::OUT;
  return inner_->file->poll();
}

void DirEntry::register_waker(ktask::Context& cx, kpoll::IoEvents events) const {
  if (!inner_->dir) inner_->file->register_waker(cx, events);
}

}  // namespace fs_ng_vfs
