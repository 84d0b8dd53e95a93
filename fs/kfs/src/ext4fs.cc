#include "kfs/ext4fs.h"

#include "ext4/ext4_super.h"
#include "kfs/page_cache.h"
#include "klogger/klogger.h"
#include "kplat/kplat.h"
#include "lib/stage_profile.h"

namespace kfs::ext4fs {

using ext4::Ext4Error;
using ext4::InodeType;
using fs_ng_vfs::DirNode;
using fs_ng_vfs::Metadata;
using fs_ng_vfs::MetadataUpdate;
using fs_ng_vfs::Reference;
using fs_ng_vfs::WeakDirEntry;
using kerrno::KErrorKind;
using lib::Arc;
using lib::Option;
using lib::StrView;

namespace {

constexpr const char* kTarget = "kfs::ext4";

ext4::Timespec to_ts(fs_ng_vfs::Duration d) { return ext4::Timespec{d.secs, d.nanos}; }
fs_ng_vfs::Duration to_duration(ext4::Timespec t) { return fs_ng_vfs::Duration{t.secs, t.nanos}; }

template <class T>
KResult<T> vfs(ext4::Ext4Result<T> r) {
  if (r.is_err()) return lib::Err(into_vfs_err(r.unwrap_err()));
  if constexpr (std::is_void_v<T>) {
    return lib::Ok();
  } else {
    return std::move(*r);
  }
}

NodeType node_type(InodeType t) { return NodeType(uint8_t(t)); }

}  // namespace

KError into_vfs_err(const Ext4Error& e) {
  int32_t code = e.code < 0 ? -e.code : e.code;
  return KError(kerrno::Errno(code)).canonicalize();
}

Option<ext4::Timespec> QvHal::now() { return to_ts(kplat::timer::wall()); }

// ---- Per-inode state ----

InodeState::~InodeState() {
  fs_->forget_state(ino_);
  if (unlinked.load()) {
    auto g = fs_->lock();
    auto r = (*g)->release_orphan(ino_);
    if (r.is_err())
      KLOG_WARN(kTarget, "failed to free unlinked inode {}: {}", ino_, r.unwrap_err());
  }
}

// ---- The file system ----

KResult<Filesystem> Ext4Filesystem::new_(lib::Box<ext4::BlockDevice> disk, ext4::SystemHal* hal,
                                         uint32_t cache_blocks, AsyncDisk* async) {
  auto engine = ext4::Ext4Filesystem::new_(std::move(disk), hal, ext4::FsConfig{cache_blocks});
  if (engine.is_err()) return lib::Err(into_vfs_err(engine.unwrap_err()));
  switch ((*engine)->read_only_reason()) {
    case ext4::ReadOnlyReason::None:
      break;
    case ext4::ReadOnlyReason::Features:
      KLOG_WARN(kTarget, "unsupported read-only features: mounted read-only");
      break;
    case ext4::ReadOnlyReason::JournalRecovery:
      KLOG_WARN(kTarget, "the journal needs recovery, which is not supported: mounted read-only");
      break;
    case ext4::ReadOnlyReason::LargeBlocks:
      KLOG_WARN(kTarget, "blocks of {} bytes are above 4096: mounted read-only",
                (*engine)->block_size());
      break;
  }
  // The volume's structures do not change while it is mounted: counted once.
  const uint64_t overhead = ext4_sb_overhead_blocks(&(*engine)->superblock());
  auto fs = Arc<Ext4Filesystem>::make(std::move(*engine), overhead, async);
  fs->self_ = fs.downgrade();
  return Filesystem(Arc<fs_ng_vfs::FilesystemOps>(fs));
}

DirEntry Ext4Filesystem::root_dir() {
  auto g = root_.lock();
  if (auto e = g->upgrade()) return std::move(*e);
  auto st = state_for(kRootIno);
  if (st.is_err()) lib::alloc_failed();
  DirEntry e = DirEntry::new_dir(
      [&](WeakDirEntry w) {
        return Arc<fs_ng_vfs::DirNodeOps>(Arc<InodeDir>::make(*st, std::move(w)));
      },
      Reference::root());
  *g = e.downgrade();
  return e;
}

KResult<fs_ng_vfs::StatFs> Ext4Filesystem::stat() {
  auto g = lock();
  const ext4_sblock& sb = (*g)->superblock();
  fs_ng_vfs::StatFs s;
  s.fs_type = 0xEF53;
  s.block_size = ext4_sb_get_block_size(&sb);
  // As Linux counts: the size without the volume's own structures, and the free blocks
  // less those kept in reserve as the available ones. Free blocks of groups taken out of
  // allocation (a damaged bitmap) cannot be had.
  const uint64_t total = ext4_sb_get_blocks_cnt(&sb);
  s.blocks = total > overhead_ ? total - overhead_ : 0;
  s.blocks_free = ext4_sb_get_free_blocks_cnt(&sb);
  // What removals freed counts at once, though the volume hands it out after a flush.
  const auto [pending_blocks, pending_inodes] = (*g)->pending_frees();
  s.blocks_free += pending_blocks;
  const uint64_t unusable = (*g)->raw()->bad_free_blocks;
  s.blocks_free = s.blocks_free > unusable ? s.blocks_free - unusable : 0;
  const uint64_t kept = ext4_sb_unavailable_blocks(&sb);
  s.blocks_available = s.blocks_free > kept ? s.blocks_free - kept : 0;
  s.file_count = sb.inodes_count;
  s.free_file_count = sb.free_inodes_count + pending_inodes;
  s.name_length = 255;
  s.fragment_size = 0;
  s.mount_flags = 0;
  return s;
}

namespace {

// The ordered flush's transfers, each waited for with the engine lock released (see
// ext4::FlushIo): the guard goes while the device works and is taken again. A transfer the
// disk cannot take now is made synchronously under the lock.
class UnlockedIo final : public ext4::FlushIo {
 public:
  UnlockedIo(Ext4Filesystem& fs, AsyncDisk& disk, lib::Option<Ext4Filesystem::EngineGuard>& g)
      : fs_(fs), disk_(disk), g_(g) {}
  ext4::Ext4Result<void> write(uint64_t first, lib::Slice<const uint8_t> buf) override {
    if (!disk_.start_write(first, buf)) {
      auto r = (**g_)->disk().write_blocks(first, buf);
      if (r.is_err()) return lib::Err(r.unwrap_err());
      return lib::Ok();
    }
    return wait();
  }
  ext4::Ext4Result<void> flush() override {
    if (!disk_.start_flush()) return (**g_)->disk().flush();
    return wait();
  }

 private:
  ext4::Ext4Result<void> wait() {
    g_ = lib::None;
    auto r = disk_.wait(fs_);
    g_.emplace(fs_.lock());
    if (r.is_err()) return lib::Err(ext4::Ext4Error{ext4::kEIO, "unlocked transfer"});
    return lib::Ok();
  }
  Ext4Filesystem& fs_;
  AsyncDisk& disk_;
  lib::Option<Ext4Filesystem::EngineGuard>& g_;
};

}  // namespace

KResult<void> Ext4Filesystem::flush_with(
    lib::FnRef<ext4::Ext4Result<void>(Engine&, ext4::FlushIo*)> f) {
  auto serial = this->serial();
  lib::Option<EngineGuard> g = lock();
  if (!async_) return vfs(f(***g, nullptr));
  UnlockedIo io(*this, *async_, g);
  // The engine never moves (one heap block): it is the same after every unlocked wait.
  Engine& engine = ***g;
  return vfs(f(engine, &io));
}

KResult<void> Ext4Filesystem::flush() {
  auto f = [](Engine& e, ext4::FlushIo* io) { return e.flush(io); };
  return flush_with(f);
}

KResult<void> Ext4Filesystem::sync_inode(uint32_t ino, bool data_only) {
  lib::prof::StageTimer prof(lib::prof::Stage::SyncCall);
  auto f = [&](Engine& e, ext4::FlushIo* io) { return e.sync_inode(ino, data_only, io); };
  return flush_with(f);
}

KResult<void> Ext4Filesystem::sync_dir(uint32_t ino) {
  auto f = [&](Engine& e, ext4::FlushIo* io) { return e.sync_dir(ino, io); };
  return flush_with(f);
}

KResult<Arc<InodeState>> Ext4Filesystem::state_for(uint32_t ino) {
  {
    auto t = table_.lock();
    if (auto w = t->get(ino))
      if (auto st = w->upgrade()) return std::move(*st);
  }
  // Made outside the table lock; a state made meanwhile by someone else wins.
  auto fresh = TRY(Arc<InodeState>::try_make(arc(), ino));
  Option<Arc<InodeState>> winner;
  {
    auto t = table_.lock();
    if (auto w = t->get(ino)) winner = w->upgrade();
    if (!winner) TRY(t->try_insert(ino, fresh.downgrade()));
  }
  if (winner) return std::move(*winner);
  return fresh;
}

Option<Arc<InodeState>> Ext4Filesystem::live_state(uint32_t ino) {
  auto t = table_.lock();
  if (auto w = t->get(ino)) return w->upgrade();
  return lib::None;
}

bool Ext4Filesystem::in_use(uint32_t ino) {
  auto t = table_.lock();
  auto w = t->get(ino);
  return w && w->strong_count() > 0;
}

void Ext4Filesystem::forget_state(uint32_t ino) {
  auto t = table_.lock();
  if (auto w = t->get(ino); w && w->strong_count() == 0) {
    t->remove(ino);
    // After a burst of thousands of live inodes, the table's room goes back too.
    t->shrink_if_sparse();
  }
}

KResult<DirEntry> Ext4Filesystem::make_entry(Option<DirEntry> parent, StrView name, uint32_t ino,
                                             InodeType type) {
  auto st = TRY(state_for(ino));
  Reference r = TRY(Reference::try_new(std::move(parent), name));
  if (type == InodeType::Directory) {
    return DirEntry::try_new_dir(
        [&](WeakDirEntry w) -> KResult<Arc<fs_ng_vfs::DirNodeOps>> {
          return Arc<fs_ng_vfs::DirNodeOps>(TRY(Arc<InodeDir>::try_make(st, std::move(w))));
        },
        std::move(r));
  }
  auto file = TRY(Arc<InodeFile>::try_make(st));
  return DirEntry::try_new_file(fs_ng_vfs::FileNode{std::move(file)}, node_type(type),
                                std::move(r));
}

// ---- Node operations ----

Ext4Filesystem& InodeBase::fs() const { return st_->fs(); }

uint64_t InodeBase::unbacked_sectors(uint64_t block_size) {
  // The pages of the file's cache not written back yet: those without disk blocks count as
  // allocated (as Linux counts delayed allocations), so that du sees a file just written.
  lib::Option<lib::Arc<CachedFileShared>> cache;
  {
    auto data = state().user_data().lock();
    if (auto ud = data->get<FileUserData>(); ud.is_some() && !(*ud)->strong)
      cache = (*ud)->weak.upgrade();
  }
  if (!cache || block_size < 512) return 0;
  lib::Vec<uint32_t> dirty;
  if (!(*cache)->dirty_page_numbers(dirty) || dirty.is_empty()) return 0;
  auto g = fs().lock();
  auto n = (*g)->unbacked_blocks(ino(), lib::Slice<const uint32_t>(dirty.data(), dirty.size()),
                                 uint32_t(kPageSize));
  return n.is_ok() ? *n * (block_size / 512) : 0;
}

KResult<Metadata> InodeBase::metadata_impl() {
  ext4::FileAttr a;
  {
    auto g = fs().lock();
    a = TRY(vfs((*g)->get_attr(ino())));
  }
  Metadata m;
  m.device = 0;
  m.inode = ino();
  m.nlink = a.nlink;
  m.mode = fs_ng_vfs::NodePermission::from_bits_truncate(uint16_t(a.mode & 07777));
  m.node_type = node_type(a.node_type);
  m.uid = a.uid;
  m.gid = a.gid;
  m.size = a.size;
  m.block_size = a.block_size;
  m.blocks = a.blocks;
  if (m.node_type == NodeType::RegularFile) m.blocks += unbacked_sectors(a.block_size);
  m.atime = to_duration(a.atime);
  m.mtime = to_duration(a.mtime);
  m.ctime = to_duration(a.ctime);
  return m;
}

KResult<void> InodeBase::update_metadata_impl(MetadataUpdate u) {
  ext4::AttrUpdate a;
  if (u.mode) a.mode = uint32_t(u.mode->bits);
  if (u.owner) {
    a.uid = u.owner->uid;
    a.gid = u.owner->gid;
  }
  if (u.atime) a.atime = to_ts(*u.atime);
  if (u.mtime) a.mtime = to_ts(*u.mtime);
  if (u.ctime) a.ctime = to_ts(*u.ctime);
  a.relatime = u.relatime;
  if (a.relatime && a.atime) {
    // A read's stamp that relatime leaves out changes nothing: no wait for a flush.
    auto g = fs().lock();
    if (!TRY(vfs((*g)->access_stamp_due(ino(), *a.atime)))) return lib::Ok();
  }
  auto serial = fs().serial();
  auto g = fs().lock();
  return vfs((*g)->update_attrs(ino(), a));
}

// The size is read from the inode once and then kept in the state (every read of a cached
// file asks for it).
KResult<uint64_t> InodeBase::len_impl(bool keep) {
  if (keep) {
    const uint64_t known = st_->len.load(std::memory_order_relaxed);
    if (known != InodeState::kNoLen) return known;
  }
  auto g = fs().lock();
  const uint64_t size = TRY(vfs((*g)->size(ino())));
  if (keep) st_->len.store(size, std::memory_order_relaxed);
  return size;
}

KResult<size_t> InodeFile::read_at(lib::Slice<uint8_t> buf, uint64_t offset) {
  lib::prof::StageTimer prof(lib::prof::Stage::Ext4Read);
  auto g = fs().lock();
  return vfs((*g)->read_at(ino(), buf, offset));
}

namespace {

// After a change of the size: the state's copy is read again (or forgotten).
void refresh_len(Ext4Filesystem::EngineGuard& g, InodeState& st) {
  auto size = (*g)->size(st.ino());
  st.len.store(size.is_ok() ? *size : InodeState::kNoLen, std::memory_order_relaxed);
}

}  // namespace

KResult<size_t> InodeFile::write_at(lib::Slice<const uint8_t> buf, uint64_t offset) {
  auto serial = fs().serial();
  auto g = fs().lock();
  auto r = vfs((*g)->write_at(ino(), buf, offset));
  refresh_len(g, state());
  return r;
}

KResult<std::pair<size_t, uint64_t>> InodeFile::append(lib::Slice<const uint8_t> buf) {
  auto serial = fs().serial();
  auto g = fs().lock();
  const uint64_t size = TRY(vfs((*g)->size(ino())));
  auto n = vfs((*g)->write_at(ino(), buf, size));
  refresh_len(g, state());
  if (n.is_err()) return lib::Err(n.unwrap_err());
  return std::pair<size_t, uint64_t>(*n, size + *n);
}

KResult<void> InodeFile::set_len(uint64_t len) {
  auto serial = fs().serial();
  auto g = fs().lock();
  auto r = vfs((*g)->set_len(ino(), len));
  refresh_len(g, state());
  return r;
}

KResult<void> InodeFile::set_symlink(StrView target) {
  auto serial = fs().serial();
  auto g = fs().lock();
  auto r = vfs(
      (*g)->set_symlink(ino(), {reinterpret_cast<const uint8_t*>(target.data()), target.size()}));
  refresh_len(g, state());
  return r;
}

// ---- Directory operations ----

KResult<DirEntry> InodeDir::self_entry() const {
  auto e = this_.upgrade();
  if (!e) return lib::Err(KErrorKind::NotFound);
  return std::move(*e);
}

KResult<size_t> InodeDir::read_dir(uint64_t offset, fs_ng_vfs::DirEntrySink& sink) {
  auto g = fs().lock();
  auto rd = TRY(vfs((*g)->read_dir(ino(), offset)));
  size_t count = 0;
  while (rd->has_entry()) {
    lib::Slice<const uint8_t> raw = rd->name();
    // Names are at most 255 bytes: copied out before the reader moves on.
    char name[256];
    for (size_t i = 0; i < raw.size(); ++i) name[i] = char(raw[i]);
    const uint32_t child = rd->ino();
    const InodeType t = TRY(vfs(rd->type()));
    TRY(vfs(rd->step()));
    if (!sink.accept(StrView(name, raw.size()), child, node_type(t), rd->offset())) break;
    ++count;
  }
  return count;
}

KResult<DirEntry> InodeDir::lookup(StrView name) {
  if (name == ".") return self_entry();
  if (name == "..") {
    DirEntry self = TRY(self_entry());
    if (auto p = self.parent()) return std::move(*p);
    return self;
  }
  ext4::LookupResult found;
  {
    auto g = fs().lock();
    found = TRY(vfs((*g)->lookup(ino(), name)));
  }
  return fs().make_entry(TRY(self_entry()), name, found.ino, found.type);
}

KResult<DirEntry> InodeDir::create(StrView name, NodeType node_type,
                                   fs_ng_vfs::NodePermission permission) {
  if (node_type == NodeType::Unknown) return lib::Err(KErrorKind::InvalidData);
  DirEntry self = TRY(self_entry());
  uint32_t child;
  {
    auto serial = fs().serial();
    auto g = fs().lock();
    // The engine refuses an existing name (AlreadyExists) and passes on any other look-up
    // failure; the new inode gets its change time there.
    child = TRY(vfs((*g)->create(ino(), name, InodeType(uint8_t(node_type)), permission.bits)));
  }
  auto e = fs().make_entry(std::move(self), name, child, InodeType(uint8_t(node_type)));
  // No memory for the entry: the new name goes again, so the refused call creates nothing.
  if (e.is_err()) (void)unlink(name);
  return e;
}

KResult<DirEntry> InodeDir::link(StrView name, const DirEntry& node) {
  if (node.is_dir()) return lib::Err(KErrorKind::IsADirectory);
  auto file = node.downcast<InodeFile>();
  if (file.is_err() || &(*file)->fs() != &fs()) return lib::Err(KErrorKind::CrossesDevices);
  const uint32_t target = (*file)->ino();
  DirEntry self = TRY(self_entry());
  ext4::LookupResult found;
  {
    auto serial = fs().serial();
    auto g = fs().lock();
    TRY(vfs((*g)->link(ino(), name, target)));
    found = TRY(vfs((*g)->lookup(ino(), name)));
  }
  auto e = fs().make_entry(std::move(self), name, found.ino, found.type);
  if (e.is_err()) (void)unlink(name);
  return e;
}

namespace {

// Marks an inode that lost its last name while in use; the state is dropped by the caller
// after the engine lock (its destructor takes the lock).
void mark_orphan(Ext4Filesystem& fs, const ext4::Unlinked& u, Option<Arc<InodeState>>& keep) {
  if (!u.orphaned) return;
  keep = fs.live_state(u.ino);
  if (keep) (*keep)->unlinked.store(true);
}

}  // namespace

KResult<void> InodeDir::unlink(StrView name) {
  Option<Arc<InodeState>> orphan;  // outlives the guards below
  auto serial = fs().serial();
  auto g = fs().lock();
  auto in_use = [this](uint32_t i) { return fs().in_use(i); };
  ext4::Unlinked u = TRY(vfs((*g)->unlink(ino(), name, ext4::InUseFn(in_use))));
  mark_orphan(fs(), u, orphan);
  return lib::Ok();
}

KResult<void> InodeDir::rename(StrView src_name, DirNode& dst_dir, StrView dst_name) {
  auto dst = dst_dir.downcast<InodeDir>();
  if (dst.is_err()) return lib::Err(KErrorKind::InvalidInput);
  if (&(*dst)->fs() != &fs()) return lib::Err(KErrorKind::CrossesDevices);
  const uint32_t to = (*dst)->ino();
  Option<Arc<InodeState>> orphan;
  auto serial = fs().serial();
  auto g = fs().lock();
  auto in_use = [this](uint32_t i) { return fs().in_use(i); };
  ext4::Unlinked u = TRY(vfs((*g)->rename(ino(), src_name, to, dst_name, ext4::InUseFn(in_use))));
  mark_orphan(fs(), u, orphan);
  return lib::Ok();
}

}  // namespace kfs::ext4fs
