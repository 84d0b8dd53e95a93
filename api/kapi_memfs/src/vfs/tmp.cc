#include "kapi/vfs/tmp.h"

#include "kalloc/kalloc.h"
#include "kcore/shm.h"
#include "kfs/page_cache.h"
#include "klogger/klogger.h"
#include "kplat/kplat.h"
#include "ksync/sys.h"
#include "lib/kpanic.h"
#include "lib/panic.h"

namespace kapi::vfs::tmp {

using fs_ng_vfs::DirEntrySink;
using fs_ng_vfs::Duration;
using fs_ng_vfs::FileNode;
using fs_ng_vfs::Reference;
using lib::None;
using lib::Option;
using lib::StrView;

namespace {

constexpr uint64_t kPage = 4096;
constexpr uint64_t kDotDotSeq = 1;

Duration now() { return kplat::timer::wall(); }

void touch(Inode& inode, bool mtime) {
  Duration t = now();
  ksync::MutexLock<Metadata> m(inode.metadata);
  if (mtime) m->mtime = t;
  m->ctime = t;
}

NodeType type_of(Inode& inode) {
  ksync::MutexLock<Metadata> m(inode.metadata);
  return m->node_type;
}

uint64_t nlink_of(Inode& inode) {
  ksync::MutexLock<Metadata> m(inode.metadata);
  return m->nlink;
}

// The entries of a directory inode (an internal error for any other).
DirContent& dir_of(Inode& inode) {
  DirContent* d = inode.content.as_dir();
  if (d == nullptr) LIB_PANIC("tmpfs: directory operation on a file inode");
  return *d;
}

size_t entry_count(Inode& inode) {
  ksync::MutexLock<DirEntries> e(dir_of(inode).entries);
  return e->size();
}

// A directory that lost its name (its only link is its own ".") and that no other node
// uses: its "." and ".." go, which frees it and releases its parent's link.
// `holders` counts the references the caller knows of besides the slab.
void reap_dir(const InodeArc& inode, size_t holders) {
  if (!inode->content.is_dir()) return;
  if (nlink_of(*inode) != 1 || inode.strong_count() > 1 + holders) return;
  DirEntries taken;
  {
    ksync::MutexLock<DirEntries> e(dir_of(*inode).entries);
    taken = std::move(*e);
    *e = DirEntries();
  }
  // Released here, outside the map's lock: each takes the slab.
}

}  // namespace

// ---- The page budget ----

PageBudget& page_budget() {
  static constinit PageBudget budget;
  return budget;
}

uint64_t PageBudget::used() const { return kfs::CachedFileShared::memory_pages(); }

uint64_t PageBudget::limit() {
  uint64_t l = limit_.load(std::memory_order_relaxed);
  if (l != 0) return l;
  l = kalloc::global_allocator().total_pages() / 2;
  if (l == 0) l = UINT64_MAX;
  set_limit(l);
  return l;
}

void PageBudget::set_limit(uint64_t pages) {
  limit_.store(pages, std::memory_order_relaxed);
  update_cache_limit(pages);
}

using kcore::shm::pages_of;

// The page cache may take what the limit leaves beside the charges (at least one page: 0
// would mean no cap). The cap is stored again until the charges it was made from are still
// the charges after the store: of two charges that race across a page, the one whose store
// comes last has seen both (a store from older charges is always followed by another).
void PageBudget::update_cache_limit(uint64_t limit) {
  if (limit == UINT64_MAX) {
    kfs::CachedFileShared::set_memory_page_limit(0);
    return;
  }
  uint64_t seen = charged_.load(std::memory_order_acquire);
  for (;;) {
    const uint64_t held = pages_of(seen);
    kfs::CachedFileShared::set_memory_page_limit(size_t(limit > held + 1 ? limit - held : 1));
    std::atomic_thread_fence(std::memory_order_seq_cst);  // the store before the reading
    const uint64_t now = charged_.load(std::memory_order_acquire);
    if (now == seen) return;
    seen = now;
  }
}

KResult<BudgetCharge> PageBudget::charge(uint64_t bytes, bool checked) {
  const uint64_t l = limit();
  const uint64_t before = charged_.fetch_add(bytes, std::memory_order_relaxed);
  if (checked && l != UINT64_MAX && used() + pages_of(before + bytes) > l) {
    charged_.fetch_sub(bytes, std::memory_order_relaxed);
    // A cap set meanwhile from the refused charge is set again.
    if (pages_of(before + bytes) != pages_of(before)) update_cache_limit(l);
    return lib::Err(KErrorKind::StorageFull);
  }
  if (l != UINT64_MAX && pages_of(before + bytes) != pages_of(before)) update_cache_limit(l);
  return BudgetCharge(bytes);
}

void PageBudget::uncharge(uint64_t bytes) {
  const uint64_t before = charged_.fetch_sub(bytes, std::memory_order_relaxed);
  const uint64_t l = limit_.load(std::memory_order_relaxed);
  if (l != 0 && l != UINT64_MAX && pages_of(before - bytes) != pages_of(before))
    update_cache_limit(l);
}

// ---- Directory entries ----

Option<uint64_t> DirEntries::find(StrView name) const {
  auto seq = by_name.get(name);
  if (!seq) return None;
  return *seq;
}

KResult<void> DirEntries::insert(StrView name, InodeRef ref, bool checked) {
  BudgetCharge charge = TRY(page_budget().charge(kEntryCost + name.size(), checked));
  auto key = lib::String::try_from(name);
  auto key2 = lib::String::try_from(name);
  if (key.is_err() || key2.is_err()) return lib::Err(KErrorKind::NoMemory);
  const uint64_t seq = next_seq;
  if (by_name.try_insert(std::move(key).unwrap(), seq).is_err())
    return lib::Err(KErrorKind::NoMemory);
  if (by_seq.try_insert(seq, Slot{std::move(key2).unwrap(), std::move(ref), std::move(charge)})
          .is_err()) {
    by_name.remove(name);
    return lib::Err(KErrorKind::NoMemory);
  }
  ++next_seq;
  return lib::Ok();
}

Option<InodeRef> DirEntries::remove(StrView name) {
  auto seq = by_name.remove(name);
  if (!seq) return None;
  auto slot = by_seq.remove(*seq);
  if (!slot) return None;
  return std::move(slot->ref);
}

// ---- Links ----

InodeRef InodeRef::new_(const MemoryFsRef& fs, const InodeArc& inode) {
  {
    ksync::MutexLock<Metadata> m(inode->metadata);
    m->nlink += 1;
    m->ctime = now();
  }
  return InodeRef(fs.downgrade(), inode->ino);
}

InodeRef& InodeRef::operator=(InodeRef&& o) noexcept {
  if (this != &o) {
    InodeRef old(std::move(*this));
    fs_ = std::move(o.fs_);
    ino_ = o.ino_;
    o.ino_ = 0;
  }
  return *this;
}

InodeRef::~InodeRef() {
  if (ino_ == 0) return;
  auto fs = fs_.upgrade();
  if (!fs) return;  // the file system is being torn down
  auto inode = (*fs)->try_get(ino_);
  if (!inode) return;
  release_inode(**fs, *inode, 1);
}

void release_inode(MemoryFs& fs, const InodeArc& inode, uint64_t count) {
  Option<InodeArc> freed;
  {
    ksync::MutexLock<MemoryFs::Slab> slab(fs.inodes);
    bool vacate;
    {
      ksync::MutexLock<Metadata> m(inode->metadata);
      m->nlink = m->nlink > count ? m->nlink - count : 0;
      if (count != 0) m->ctime = now();
      vacate = m->nlink == 0 && inode.strong_count() == 2;
    }
    const size_t idx = size_t(inode->ino - 1);
    const InodeArc* held = slab->get(idx);
    if (vacate && held && lib::Arc<Inode>::ptr_eq(*held, inode)) freed = slab->vacate(idx);
  }
  // `freed` goes here, outside the slab lock; the caller still holds the inode.
}

// ---- Inodes ----

Inode::~Inode() = default;

namespace {

// A new inode in the slab: the slot vacated last, else a new one.
KResult<InodeArc> make_in_slab(MemoryFs& fs, bool is_dir, Metadata md) {
  ksync::MutexLock<MemoryFs::Slab> slab(fs.inodes);
  auto slot = slab->reserve();
  if (slot.is_err()) {
    return lib::Err(slot.unwrap_err() == MemoryFs::Slab::Error::Full ? KErrorKind::StorageFull
                                                                     : KErrorKind::NoMemory);
  }
  const size_t idx = *slot;
  md.inode = idx + 1;
  // A slot reserved but not filled stays vacant.
  NodeContent content = TRY(is_dir ? NodeContent::try_dir() : NodeContent::try_file());
  auto made = lib::Arc<Inode>::try_make(std::move(content), idx + 1, md);
  if (made.is_err()) return lib::Err(KErrorKind::NoMemory);
  InodeArc inode = std::move(made).unwrap();
  slab->fill(idx, inode);
  return inode;
}

// Undoes a new inode that never got its name.
void discard(MemoryFs& fs, const InodeArc& inode) {
  reap_dir(inode, 1);
  release_inode(fs, inode, 0);
}

}  // namespace

KResult<InodeArc> Inode::new_(const MemoryFsRef& fs, Option<uint64_t> parent, NodeType node_type,
                              NodePermission mode) {
  const bool is_dir = node_type == NodeType::Directory;
  Metadata md;
  md.mode = mode;
  md.node_type = node_type;
  md.atime = md.mtime = md.ctime = now();
  InodeArc inode = TRY(make_in_slab(*fs, is_dir, md));
  if (!is_dir) return inode;
  InodeArc up = inode;
  if (parent) {
    auto p = fs->try_get(*parent);
    if (!p) {
      discard(*fs, inode);
      return lib::Err(KErrorKind::NotFound);
    }
    up = std::move(*p);
  }
  KResult<void> r = lib::Ok();
  {
    ksync::MutexLock<DirEntries> e(dir_of(*inode).entries);
    r = e->insert(".", InodeRef::new_(fs, inode));
    if (r.is_ok()) r = e->insert("..", InodeRef::new_(fs, up));
  }
  if (r.is_err()) {
    discard(*fs, inode);
    return lib::Err(r.unwrap_err());
  }
  return inode;
}

// ---- The file system ----

Filesystem MemoryFs::new_() {
  auto fs = lib::Arc<MemoryFs>::make();
  fs->self_ = fs.downgrade();
  (void)page_budget().limit();  // the page cache's cap is set from here on
  // As Linux's tmpfs without a mode option: a sticky directory everyone writes (1777).
  auto root = Inode::new_(fs, None, NodeType::Directory, NodePermission{01777});
  if (root.is_err()) LIB_PANIC("tmpfs: no memory for the root directory");
  return Filesystem(lib::Arc<fs_ng_vfs::FilesystemOps>(fs));
}

DirEntry MemoryFs::root_dir() {
  ksync::MutexLock<WeakDirEntry> g(root_);
  if (auto e = g->upgrade()) return std::move(*e);
  MemoryFsRef fs = *self_.upgrade();
  InodeArc inode = get(1);
  DirEntry e = DirEntry::new_dir(
      [&](WeakDirEntry w) {
        return lib::Arc<fs_ng_vfs::DirNodeOps>(
            lib::Arc<MemoryDirNode>::make(fs, inode, std::move(w)));
      },
      Reference::root());
  *g = e.downgrade();
  return e;
}

// The figures of the page budget every instance shares, in pages: what df shows. Inodes
// are not limited (0 and 0, as Linux's tmpfs with nr_inodes=0).
KResult<fs_ng_vfs::StatFs> MemoryFs::stat() {
  PageBudget& b = page_budget();
  const uint64_t limit = b.limit() == UINT64_MAX ? b.used() : b.limit();
  const uint64_t used = b.used() < limit ? b.used() : limit;
  fs_ng_vfs::StatFs s;
  s.blocks = limit;
  s.blocks_free = limit - used;
  s.blocks_available = limit - used;
  s.file_count = 0;
  s.free_file_count = 0;
  s.fs_type = TMPFS_MAGIC;
  s.block_size = kPage;
  s.name_length = 255;
  s.fragment_size = kPage;
  s.mount_flags = 0;
  return s;
}

Option<InodeArc> MemoryFs::try_get(uint64_t ino) {
  ksync::MutexLock<Slab> slab(inodes);
  const InodeArc* held = ino == 0 ? nullptr : slab->get(size_t(ino - 1));
  if (!held) return None;
  return *held;
}

InodeArc MemoryFs::get(uint64_t ino) {
  auto i = try_get(ino);
  if (!i) KPANIC("tmpfs: inode {} is not in use", ino);
  return std::move(*i);
}

size_t MemoryFs::inode_count() {
  ksync::MutexLock<Slab> slab(inodes);
  return slab->count();
}

// ---- Nodes ----

MemoryNode::~MemoryNode() {
  if (!inode_) return;
  reap_dir(inode_, 1);
  release_inode(*fs_, inode_, 0);
}

KResult<DirEntry> MemoryNode::new_entry(StrView name, NodeType node_type, InodeArc inode) {
  Option<DirEntry> parent;
  if (this_) parent = this_->upgrade();
  Reference r = TRY(Reference::try_new(std::move(parent), name));
  if (node_type == NodeType::Directory) {
    return DirEntry::try_new_dir(
        [&](WeakDirEntry w) -> KResult<lib::Arc<fs_ng_vfs::DirNodeOps>> {
          return lib::Arc<fs_ng_vfs::DirNodeOps>(
              TRY(lib::Arc<MemoryDirNode>::try_make(fs_, std::move(inode), std::move(w))));
        },
        std::move(r));
  }
  auto node = TRY(lib::Arc<MemoryFileNode>::try_make(fs_, inode));
  return DirEntry::try_new_file(FileNode{lib::Arc<fs_ng_vfs::FileNodeOps>(std::move(node))},
                                node_type, std::move(r));
}

KResult<Metadata> MemoryNode::metadata() {
  Metadata m;
  {
    ksync::MutexLock<Metadata> g(inode_->metadata);
    m = *g;
  }
  if (FileContent* f = inode_->content.as_file()) {
    ksync::MutexLock<uint64_t> len(f->length);
    m.size = *len;
  } else {
    m.size = entry_count(*inode_);
  }
  // As Linux's tmpfs: 4096-byte I/O blocks, and a regular file counts the pages that hold
  // its bytes (those in its page cache: a hole past what was written holds none) in
  // 512-byte units, so du sees its data and a sparse file stays small.
  m.block_size = kPage;
  m.blocks = 0;
  if (m.node_type == NodeType::RegularFile) {
    auto data = inode_->user_data.lock();
    if (auto ud = data->get<kfs::FileUserData>(); ud.is_some() && (*ud)->strong.is_some())
      m.blocks = (*(*ud)->strong)->cached_pages() * (kPage / 512);
  }
  return m;
}

KResult<void> MemoryNode::update_metadata(MetadataUpdate u) {
  ksync::MutexLock<Metadata> m(inode_->metadata);
  if (u.mode) m->mode = *u.mode;
  if (u.owner) {
    m->uid = u.owner->uid;
    m->gid = u.owner->gid;
  }
  if (u.relatime) {
    // A read: the access time moves as relatime allows; nothing else changes.
    auto not_after = [](const Duration& x, const Duration& y) {
      return x.secs < y.secs || (x.secs == y.secs && x.nanos <= y.nanos);
    };
    if (u.atime && (not_after(m->atime, m->mtime) || not_after(m->atime, m->ctime) ||
                    u.atime->secs >= m->atime.secs + 24 * 3600))
      m->atime = *u.atime;
    return lib::Ok();
  }
  if (u.atime) m->atime = *u.atime;
  if (u.mtime) m->mtime = *u.mtime;
  // A change of mode, owner or a time set is a change of the inode.
  if (u.mode || u.owner || u.mtime || u.atime) m->ctime = u.ctime ? *u.ctime : now();
  return lib::Ok();
}

KResult<uint64_t> MemoryNode::len() {
  if (FileContent* f = inode_->content.as_file()) {
    ksync::MutexLock<uint64_t> len(f->length);
    return *len;
  }
  return uint64_t(entry_count(*inode_));
}

// ---- Files ----

KResult<size_t> MemoryFileNode::read_at(lib::Slice<uint8_t> buf, uint64_t offset) {
  FileContent& f = *node_.inode()->content.as_file();
  ksync::MutexLock<Option<lib::String>> target(f.symlink);
  if (!*target || offset != 0) return size_t(0);
  StrView t = (*target)->as_str();
  const size_t n = t.size() < buf.size() ? t.size() : buf.size();
  for (size_t i = 0; i < n; ++i) buf[i] = uint8_t(t[i]);
  return n;
}

KResult<size_t> MemoryFileNode::write_at(lib::Slice<const uint8_t>, uint64_t) {
  // The page cache holds every byte of a tmpfs file.
  LIB_PANIC("tmpfs: write_at reached the node");
}

KResult<std::pair<size_t, uint64_t>> MemoryFileNode::append(lib::Slice<const uint8_t>) {
  LIB_PANIC("tmpfs: append reached the node");
}

KResult<void> MemoryFileNode::set_len(uint64_t len) {
  Inode& inode = *node_.inode();
  FileContent& f = *inode.content.as_file();
  {
    // Only written pages take room (the page cache charges them): a hole costs nothing.
    ksync::MutexLock<uint64_t> cur(f.length);
    *cur = len;
  }
  touch(inode, true);
  return lib::Ok();
}

KResult<void> MemoryFileNode::set_symlink(StrView target) {
  FileContent& f = *node_.inode()->content.as_file();
  auto text = lib::String::try_from(target);
  if (text.is_err()) return lib::Err(KErrorKind::NoMemory);
  // The entry naming the link was checked against the budget; the target is charged after.
  BudgetCharge charge = TRY(page_budget().charge(target.size(), false));
  {
    ksync::MutexLock<uint64_t> len(f.length);
    *len = target.size();
  }
  ksync::MutexLock<Option<lib::String>> t(f.symlink);
  *t = std::move(text).unwrap();
  f.symlink_charge = std::move(charge);
  return lib::Ok();
}

// ---- Directories ----

namespace {

// A directory that lost its name accepts no new entries.
KResult<void> check_live(Inode& dir) {
  if (nlink_of(dir) < 2) return lib::Err(KErrorKind::NotFound);
  return lib::Ok();
}

lib::Option<InodeArc> inode_of_entry(const DirEntry& e) {
  if (auto f = e.downcast<MemoryFileNode>(); f.is_ok()) return f.unwrap()->node().inode();
  if (auto d = e.downcast<MemoryDirNode>(); d.is_ok()) return d.unwrap()->node().inode();
  return None;
}

}  // namespace

KResult<size_t> MemoryDirNode::read_dir(uint64_t offset, DirEntrySink& sink) {
  MemoryFs& fs = *node_.fs();
  ksync::MutexLock<DirEntries> e(dir_of(*node_.inode()).entries);
  size_t taken = 0;
  for (auto it = e->by_seq.lower_bound(offset); it != e->by_seq.end(); ++it) {
    const uint64_t seq = it.key();
    const DirEntries::Slot& slot = it.value();
    auto child = fs.try_get(slot.ref.ino());
    if (!child) continue;
    const NodeType t = type_of(**child);
    if (!sink.accept(slot.name.as_str(), slot.ref.ino(), t, seq + 1)) break;
    ++taken;
  }
  return taken;
}

KResult<DirEntry> MemoryDirNode::lookup(StrView name) {
  InodeArc child;
  {
    ksync::MutexLock<DirEntries> e(dir_of(*node_.inode()).entries);
    auto seq = e->find(name);
    if (!seq) return lib::Err(KErrorKind::NotFound);
    auto c = node_.fs()->try_get(e->by_seq.get(*seq)->ref.ino());
    if (!c) return lib::Err(KErrorKind::NotFound);
    child = std::move(*c);
  }
  const NodeType t = type_of(*child);
  return node_.new_entry(name, t, std::move(child));
}

KResult<DirEntry> MemoryDirNode::create(StrView name, NodeType node_type,
                                        NodePermission permission) {
  const MemoryFsRef& fs = node_.fs();
  Inode& dir = *node_.inode();
  InodeArc child;
  Option<DirEntry> made;
  {
    ksync::MutexLock<DirEntries> e(dir_of(dir).entries);
    if (e->find(name)) return lib::Err(KErrorKind::AlreadyExists);
    TRY(check_live(dir));
    child = TRY(Inode::new_(fs, dir.ino, node_type, permission));
    // The entry before the name, so that a failure leaves the directory as it was.
    auto entry = node_.new_entry(name, node_type, child);
    if (entry.is_err()) {
      discard(*fs, child);
      return lib::Err(entry.unwrap_err());
    }
    made = std::move(entry).unwrap();
    auto r = e->insert(name, InodeRef::new_(fs, child));
    if (r.is_err()) {
      // The failed insert dropped the name's link again; the entry goes before the inode.
      made = None;
      discard(*fs, child);
      return lib::Err(r.unwrap_err());
    }
  }
  touch(dir, true);
  return std::move(*made);
}

KResult<DirEntry> MemoryDirNode::link(StrView name, const DirEntry& node) {
  const MemoryFsRef& fs = node_.fs();
  Inode& dir = *node_.inode();
  auto target = inode_of_entry(node);
  if (!target) return lib::Err(KErrorKind::InvalidInput);
  // Hard links to directories would make the tree a graph (Linux refuses them too).
  if ((*target)->content.is_dir()) return lib::Err(KErrorKind::OperationNotPermitted);
  if (&node.filesystem() != static_cast<fs_ng_vfs::FilesystemOps*>(fs.get()))
    return lib::Err(KErrorKind::InvalidInput);
  const NodeType t = TRY(node.metadata()).node_type;
  DirEntry made = TRY(node_.new_entry(name, t, *target));
  {
    ksync::MutexLock<DirEntries> e(dir_of(dir).entries);
    if (e->find(name)) return lib::Err(KErrorKind::AlreadyExists);
    TRY(check_live(dir));
    TRY(e->insert(name, InodeRef::new_(fs, *target)));
  }
  touch(dir, true);
  return made;
}

KResult<void> MemoryDirNode::unlink(StrView name) {
  const MemoryFsRef& fs = node_.fs();
  Inode& dir = *node_.inode();
  Option<InodeRef> gone;
  InodeArc child;
  {
    ksync::MutexLock<DirEntries> e(dir_of(dir).entries);
    auto seq = e->find(name);
    if (!seq) return lib::Err(KErrorKind::NotFound);
    auto c = fs->try_get(e->by_seq.get(*seq)->ref.ino());
    if (!c) return lib::Err(KErrorKind::NotFound);
    child = std::move(*c);
    // Parent's map before the child's.
    if (child->content.is_dir() && entry_count(*child) > 2)
      return lib::Err(KErrorKind::DirectoryNotEmpty);
    gone = e->remove(name);
  }
  touch(dir, true);
  gone.reset();  // the name's link
  // A removed directory loses "." and ".." at once, as Linux's: its link count is 0, it
  // lists nothing, and its parent's count drops now, not when the last node over it goes.
  reap_dir(child, SIZE_MAX - 1);
  release_inode(*fs, child, 0);
  return lib::Ok();
}

namespace {

// The two maps of a rename: the source's, and the destination's when it is another
// directory. The destination is only tried while the source is held (and both released
// and tried again when busy), so renames in opposite directions cannot deadlock.
struct BothMaps {
  BothMaps(DirContent& src, DirContent* dst) {
    for (;;) {
      ksync::MutexGuard<DirEntries> mine = src.entries.lock();
      if (dst == nullptr) {
        src_.emplace(std::move(mine));
        return;
      }
      if (auto theirs = dst->entries.try_lock()) {
        src_.emplace(std::move(mine));
        dst_.emplace(std::move(*theirs));
        return;
      }
      { ksync::MutexGuard<DirEntries> drop = std::move(mine); }
      ksync::sys::yield_now();
    }
  }
  ~BothMaps() { dst_.reset(); }  // the destination's lock goes first
  DirEntries& src() { return **src_; }
  DirEntries& dst() { return dst_ ? **dst_ : **src_; }

 private:
  Option<ksync::MutexGuard<DirEntries>> src_;
  Option<ksync::MutexGuard<DirEntries>> dst_;
};

}  // namespace

KResult<void> MemoryDirNode::rename(StrView src_name, fs_ng_vfs::DirNode& dst_dir,
                                    StrView dst_name) {
  const MemoryFsRef& fs = node_.fs();
  auto dst_node = dst_dir.downcast<MemoryDirNode>();
  if (dst_node.is_err()) return lib::Err(KErrorKind::InvalidInput);
  MemoryNode& dst = dst_node.unwrap()->node();
  if (!lib::Arc<MemoryFs>::ptr_eq(dst.fs(), fs)) return lib::Err(KErrorKind::InvalidInput);
  Inode& src_dir = *node_.inode();
  Inode& dst_dir_inode = *dst.inode();
  const bool same_dir = &src_dir == &dst_dir_inode;

  // The moved inode, first without the maps held, for the check that a directory does not
  // move below itself (walking the destination's entry up to the root).
  InodeArc moved;
  {
    ksync::MutexLock<DirEntries> e(dir_of(src_dir).entries);
    auto seq = e->find(src_name);
    if (!seq) return lib::Err(KErrorKind::NotFound);
    auto c = fs->try_get(e->by_seq.get(*seq)->ref.ino());
    if (!c) return lib::Err(KErrorKind::NotFound);
    moved = std::move(*c);
  }
  const bool moved_is_dir = moved->content.is_dir();
  if (moved_is_dir && !same_dir) {
    if (dst_dir_inode.ino == moved->ino) return lib::Err(KErrorKind::InvalidInput);
    Option<DirEntry> up;
    if (dst.self_entry()) up = dst.self_entry()->upgrade();
    while (up) {
      if (&up->filesystem() == static_cast<fs_ng_vfs::FilesystemOps*>(fs.get()) &&
          up->inode() == moved->ino)
        return lib::Err(KErrorKind::InvalidInput);
      up = up->parent();
    }
  }

  Option<InodeRef> replaced;
  InodeArc replaced_inode;
  Option<InodeRef> old_dotdot;
  {
    BothMaps maps(dir_of(src_dir), same_dir ? nullptr : &dir_of(dst_dir_inode));
    DirEntries& s = maps.src();
    DirEntries& d = maps.dst();
    auto seq = s.find(src_name);
    if (!seq) return lib::Err(KErrorKind::NotFound);
    if (s.by_seq.get(*seq)->ref.ino() != moved->ino) return lib::Err(KErrorKind::ResourceBusy);
    if (auto dseq = d.find(dst_name)) {
      const uint64_t dino = d.by_seq.get(*dseq)->ref.ino();
      // Another name of the same inode: nothing changes.
      if (dino == moved->ino) return lib::Ok();
      auto t = fs->try_get(dino);
      if (!t) return lib::Err(KErrorKind::NotFound);
      replaced_inode = std::move(*t);
      const bool target_is_dir = replaced_inode->content.is_dir();
      if (moved_is_dir && !target_is_dir) return lib::Err(KErrorKind::NotADirectory);
      if (!moved_is_dir && target_is_dir) return lib::Err(KErrorKind::IsADirectory);
      if (target_is_dir) {
        // The source's own directory is never empty; its map is held already.
        if (replaced_inode->ino == src_dir.ino) return lib::Err(KErrorKind::DirectoryNotEmpty);
        if (entry_count(*replaced_inode) > 2) return lib::Err(KErrorKind::DirectoryNotEmpty);
      }
    }
    TRY(check_live(dst_dir_inode));
    // Room first, so that nothing is lost when memory is short.
    if (d.by_name.try_reserve(1).is_err()) return lib::Err(KErrorKind::NoMemory);
    auto key = lib::String::try_from(dst_name);
    if (key.is_err()) return lib::Err(KErrorKind::NoMemory);
    replaced = d.remove(dst_name);
    InodeRef ref = std::move(*s.remove(src_name));
    auto r = d.insert(dst_name, std::move(ref), false);
    if (r.is_err()) {
      KLOG_WARN("kapi::vfs", "tmpfs: rename ran out of memory; the entry is lost");
      return lib::Err(r.unwrap_err());
    }
    if (moved_is_dir && !same_dir) {
      // The moved directory's ".." names its new parent (parents' maps before the child's).
      ksync::MutexLock<DirEntries> m(dir_of(*moved).entries);
      if (auto slot = m->by_seq.get(kDotDotSeq)) {
        InodeRef fresh = InodeRef::new_(fs, dst.inode());
        old_dotdot = std::move(slot->ref);
        slot->ref = std::move(fresh);
      }
    }
  }
  touch(src_dir, true);
  if (!same_dir) touch(dst_dir_inode, true);
  touch(*moved, false);
  old_dotdot.reset();
  replaced.reset();
  if (replaced_inode) {
    reap_dir(replaced_inode, 1);
    release_inode(*fs, replaced_inode, 0);
  }
  return lib::Ok();
}

}  // namespace kapi::vfs::tmp
