#include "ext4/binding.h"

#include "ext4/ext4_balloc.h"
#include "ext4/ext4_bcache.h"
#include "ext4/ext4_block_group.h"
#include "ext4/ext4_dir_idx.h"
#include "ext4/ext4_errno.h"
#include "ext4/ext4_inode.h"
#include "ext4/ext4_super.h"
#include "ext4/ext4_trans.h"
#include "ext4/ext4_user.h"
#include "ext4_misc.h"
#include "klogger/klogger.h"
#include "lib/alloc.h"
#include "lib/kpanic.h"
#include "lib/sort.h"
#include "lib/stage_profile.h"
#include "lib/vec.h"

namespace ext4 {

namespace {

constexpr uint32_t kSector = 512;
constexpr const char* kLogTarget = "ext4";
constexpr uint32_t kInlineBytes = sizeof(uint32_t) * EXT4_INODE_BLOCKS;  // 60
constexpr uint32_t kMaxLinks = 65000;
constexpr uint32_t kZeroChunk = 4096;
// Kinds of fixed metadata (Engine::ranges).
constexpr uint8_t kBitmapMeta = 1;
constexpr uint8_t kInodeTable = 2;
// The ordered flush writes runs of consecutive dirty blocks (an inode table after many
// creates) in transfers of at most this many blocks.
constexpr uint32_t kFlushRun = EXT4_MAX_FLUSH_RUN;
alignas(8) constinit const uint8_t kZeros[kZeroChunk] = {};

lib::ErrValue<Ext4Error> fail(int code, const char* context) {
  return lib::Err(Ext4Error{code, context});
}

// `r` as an Ext4Result: 0 is success.
Ext4Result<void> check(int r, const char* context) {
  if (r != EXT4_EOK) return fail(r, context);
  return lib::Ok();
}

uint64_t div_up(uint64_t a, uint64_t b) { return a / b + (a % b != 0); }
template <class T>
T min_of(T a, T b) {
  return a < b ? a : b;
}
template <class T>
T max_of(T a, T b) {
  return a > b ? a : b;
}

bool is_dir(ext4_inode_ref* r) {
  return ext4_inode_is_type(&r->fs->sb, r->inode, EXT4_INODE_MODE_DIRECTORY);
}

// The inodes a directory entry may name: the root and the ordinary ones. Those before the
// first ordinary one are the volume's own (bad blocks, resize, journal): an entry naming one
// is damaged, and following it would read them or, on unlink, free them.
bool entry_ino_valid(const ext4_sblock* sb, uint32_t ino) {
  return ino == EXT4_INODE_ROOT_INDEX ||
         (ino >= ext4_get_first_inode(sb) && ino <= sb->inodes_count);
}

bool dot_or_dotdot(const uint8_t* n, uint32_t len) {
  return (len == 1 && n[0] == '.') || (len == 2 && n[0] == '.' && n[1] == '.');
}

// A fast symbolic link keeps its target in the inode's block area.
bool is_fast_symlink(ext4_inode_ref* r) {
  const ext4_sblock* sb = &r->fs->sb;
  return ext4_inode_is_type(sb, r->inode, EXT4_INODE_MODE_SOFTLINK) &&
         ext4_inode_get_size(sb, r->inode) < kInlineBytes &&
         !ext4_inode_has_flag(r->inode, EXT4_INODE_FLAG_EXTENTS) &&
         ext4_inode_get_blocks_count(sb, r->inode) == 0;
}

void links_dec(ext4_inode_ref* r) {
  uint16_t n = ext4_inode_get_links_cnt(r->inode);
  if (n > 0) ext4_inode_set_links_cnt(r->inode, uint16_t(n - 1));
  r->dirty = true;
}

// A directory's count of 1 means "many subdirectories" (dir_nlink) and stays.
void dir_links_dec(ext4_inode_ref* r) {
  if (ext4_inode_get_links_cnt(r->inode) > 1) links_dec(r);
}

// Whether an extra time field at `offset` exists in this inode.
bool has_extra(const ext4_sblock* sb, ext4_inode* inode, size_t offset) {
  if (ext4_get_inode_size(sb) <= EXT4_GOOD_OLD_INODE_SIZE) return false;
  return EXT4_GOOD_OLD_INODE_SIZE + ext4_inode_get_extra_isize(sb, inode) >= offset + 4;
}

// A search result that is always destroyed.
struct Search {
  ext4_inode_ref* parent;
  ext4_dir_search_result res{};
  explicit Search(ext4_inode_ref* p) : parent(p) {}
  ~Search() { ext4_dir_destroy_result(parent, &res); }
  int find(lib::StrView name) {
    return ext4_dir_find_entry(&res, parent, name.data(), uint32_t(name.size()));
  }
};

// Points an existing entry at another inode (the name stays, so a hashed index stays valid).
void retarget(ext4_inode_ref* parent, Search& s, ext4_inode_ref* child) {
  ext4_fs_note_change(parent->fs, parent->index, EXT4_CHANGED_DATA);
  s.res.dentry->inode = child->index;
  ext4_dir_en_set_inode_type(
      &parent->fs->sb, s.res.dentry,
      dirent_type_of(type_from_mode(ext4_inode_get_mode(&child->fs->sb, child->inode))));
  ext4_dir_set_csum(parent, reinterpret_cast<ext4_dir_en*>(s.res.block.data));
  ext4_trans_set_block_dirty(s.res.block.buf);
}

}  // namespace

// ---- Values ----

lib::fmt::Result Ext4Error::fmt_display(lib::fmt::Formatter& f) const {
  if (context) return f.write_fmt("ext4 error {}: {}", code, lib::StrView(context));
  return f.write_fmt("ext4 error {}", code);
}

InodeType type_from_dirent(uint8_t t) {
  switch (t) {
    case EXT4_DE_REG_FILE:
      return InodeType::RegularFile;
    case EXT4_DE_DIR:
      return InodeType::Directory;
    case EXT4_DE_CHRDEV:
      return InodeType::CharacterDevice;
    case EXT4_DE_BLKDEV:
      return InodeType::BlockDevice;
    case EXT4_DE_FIFO:
      return InodeType::Fifo;
    case EXT4_DE_SOCK:
      return InodeType::Socket;
    case EXT4_DE_SYMLINK:
      return InodeType::Symlink;
    default:
      return InodeType::Unknown;
  }
}

InodeType type_from_mode(uint32_t mode) {
  switch (mode >> 12) {
    case 1:
    case 2:
    case 4:
    case 6:
    case 8:
    case 10:
    case 12:
      return InodeType(mode >> 12);
    default:
      return InodeType::Unknown;
  }
}

uint8_t dirent_type_of(InodeType t) {
  switch (t) {
    case InodeType::RegularFile:
      return EXT4_DE_REG_FILE;
    case InodeType::Directory:
      return EXT4_DE_DIR;
    case InodeType::CharacterDevice:
      return EXT4_DE_CHRDEV;
    case InodeType::BlockDevice:
      return EXT4_DE_BLKDEV;
    case InodeType::Fifo:
      return EXT4_DE_FIFO;
    case InodeType::Socket:
      return EXT4_DE_SOCK;
    case InodeType::Symlink:
      return EXT4_DE_SYMLINK;
    default:
      return EXT4_DE_UNKNOWN;
  }
}

Timespec decode_time(uint32_t secs, uint32_t extra) {
  Timespec t{uint64_t(secs) + (uint64_t(extra & 3) << 32), extra >> 2};
  if (t.nanos >= 1000000000u) {
    t.secs += t.nanos / 1000000000u;
    t.nanos %= 1000000000u;
  }
  return t;
}

void encode_time(Timespec t, uint32_t* secs, uint32_t* extra) {
  *secs = uint32_t(t.secs);
  *extra = (t.nanos << 2) | uint32_t((t.secs >> 32) & 3);
}

// ---- Inode references ----

InodeRef& InodeRef::operator=(InodeRef&& o) noexcept {
  if (this != &o) {
    release();
    r_ = o.r_;
    o.r_ = ext4_inode_ref{};
  }
  return *this;
}

void InodeRef::release() {
  if (!r_.block.buf) return;
  // A read-only volume never writes an inode back (a look-up may have marked one).
  if (r_.fs->read_only) r_.dirty = false;
  int r = ext4_fs_put_inode_ref(&r_);
  r_ = ext4_inode_ref{};
  if (r != EXT4_EOK) KPANIC("ext4_fs_put_inode_ref failed: {}", Ext4Error{r, nullptr});
}

// ---- The engine ----

struct Ext4Filesystem::Engine {
  lib::Box<BlockDevice> disk;
  SystemHal* hal;
  alignas(8) uint8_t ph_buf[kSector] = {};
  ext4_blockdev_iface iface{};
  ext4_blockdev bdev{};
  ext4_bcache bc{};
  ext4_fs fs{};
  bool block_open = false, cache_open = false, mounted = false;
  // Where the fixed metadata lies (sorted by first block): superblocks, group descriptors
  // and bitmaps (kBitmapMeta) and inode tables (kInodeTable); the ordered flush sorts blocks
  // by it, and the engine refuses block maps that name it (ext4_fs::meta_ranges).
  using Range = ext4_meta_range;
  lib::Vec<Range> ranges;
  // Inodes that lost their last name: the link count drops to 0 (and the inode is freed,
  // when `release`) only once the directory blocks without the name are on the disk.
  struct LastLink {
    uint32_t ino;
    bool release;
    // The blocks the inode holds, taken when it is released (nobody can change them then):
    // statfs counts them free without reading the inode again.
    uint64_t blocks = 0;
  };
  lib::Vec<LastLink> last_links;
  // The block cache's use counter at the last calls of drop_idle_blocks (a ring).
  static constexpr uint32_t kIdleMarks = 16;
  uint32_t idle_marks[kIdleMarks] = {};
  uint64_t idle_calls = 0;
  // The first `ripe_links` of them lost their name in a completed flush: the next flush
  // drops them in its own steps.
  size_t ripe_links = 0;
  // Blocks went to the disk since the last cache flush of the device; writes so far.
  bool data_since_barrier = false;
  uint64_t write_seq = 0;
  // Of those, some must reach the disk before the metadata naming them: all but the data
  // of new inodes (`fresh_write` while write_at writes one), which nothing on the disk
  // can lead to before their entries, and those go after a device flush.
  bool ordered_since_barrier = false;
  bool fresh_write = false;
  // The clean superblock the last flush wrote (`sb_known`): one identical is not written
  // again.
  ext4_sblock sb_on_disk{};
  bool sb_known = false;
  // The flush in progress waits for its transfers through `io` with the caller's lock
  // released (null otherwise); `io_now`: the next write is the flush's own; `touched`:
  // a reader marked a block changed while the flush waited (the flush then neither
  // counts its change notes as written nor the superblock as clean); orphans released
  // meanwhile are freed after the flush.
  FlushIo* io = nullptr;
  bool io_now = false;
  bool touched = false;
  lib::Vec<uint32_t> later_orphans;
  // Nothing changed since the last flush wrote the clean superblock.
  bool clean_sb_written = false;

  // The ordered flush's step for a dirty buffer (see Ext4Filesystem::write_phases).
  int phase_of(const ext4_buf* buf) const;

  Engine(lib::Box<BlockDevice> d, SystemHal* h)
      : disk(static_cast<lib::Box<BlockDevice>&&>(d)), hal(h) {}
  ~Engine() {
    if (fs.deferred) ext4_user_free(fs.deferred);
    if (mounted) {
      // Marks the superblock cleanly unmounted; the cache is written before.
      const int r = ext4_fs_fini(&fs);
      if (r != EXT4_EOK) KLOG_ERROR(kLogTarget, "ext4_fs_fini failed: {}", Ext4Error{r, nullptr});
      ext4_bcache_cleanup(&bc);
    }
    if (block_open) ext4_block_fini(&bdev);
    if (cache_open) ext4_bcache_fini_dynamic(&bc);
  }

  static Engine* of(ext4_blockdev* b) { return static_cast<Engine*>(b->bdif->p_user); }

  static int dev_open(ext4_blockdev* b) {
    KLOG_DEBUG(kLogTarget, "open ext4 block device");
    Engine* e = of(b);
    b->bdif->ph_bcnt = e->disk->num_blocks();
    b->part_offset = 0;
    b->part_size = b->bdif->ph_bcnt * kSector;
    return EXT4_EOK;
  }
  static int dev_bread(ext4_blockdev* b, void* buf, uint64_t blk, uint32_t cnt) {
    KLOG_TRACE(kLogTarget, "read ext4 block id={} count={}", blk, cnt);
    if (cnt == 0) return EXT4_EOK;
    auto r = of(b)->disk->read_blocks(blk, {static_cast<uint8_t*>(buf), size_t(cnt) * kSector});
    if (r.is_ok()) return EXT4_EOK;
    KLOG_ERROR(kLogTarget, "read_blocks failed: {:?}", Ext4Error{EXT4_EIO, nullptr});
    return EXT4_EIO;
  }
  static int dev_bwrite(ext4_blockdev* b, const void* buf, uint64_t blk, uint32_t cnt) {
    KLOG_TRACE(kLogTarget, "write ext4 block id={} count={}", blk, cnt);
    if (cnt == 0) return EXT4_EOK;
    Engine* e = of(b);
    e->data_since_barrier = true;
    if (!e->fresh_write) e->ordered_since_barrier = true;
    ++e->write_seq;
    const lib::Slice<const uint8_t> bytes{static_cast<const uint8_t*>(buf), size_t(cnt) * kSector};
    bool ok;
    if (e->io_now) {
      // The flush's own transfer: waited for with the caller's lock released.
      e->io_now = false;
      const uint64_t marks = e->bc.marks;
      ok = e->io->write(blk, bytes).is_ok();
      if (e->bc.marks != marks) e->touched = true;
    } else {
      ok = e->disk->write_blocks(blk, bytes).is_ok();
    }
    if (ok) return EXT4_EOK;
    KLOG_ERROR(kLogTarget, "write_blocks failed: {:?}", Ext4Error{EXT4_EIO, nullptr});
    return EXT4_EIO;
  }
  static int dev_close(ext4_blockdev*) {
    KLOG_DEBUG(kLogTarget, "close ext4 block device");
    return EXT4_EOK;
  }
};

namespace {

// Records where every group's bitmaps, descriptor block and inode table lie.
Ext4Result<void> map_metadata(Ext4Filesystem::Engine& g) {
  ext4_fs* fs = &g.fs;
  const ext4_sblock* sb = &fs->sb;
  const uint32_t bsize = ext4_sb_get_block_size(sb);
  const uint32_t groups = ext4_block_group_cnt(sb);
  const uint64_t itb =
      (uint64_t(sb->inodes_per_group) * ext4_get_inode_size(sb) + bsize - 1) / bsize;
  const uint32_t per_desc_block = bsize / ext4_sb_get_desc_size(sb);
  using Range = Ext4Filesystem::Engine::Range;
  for (uint32_t bgid = 0; bgid < groups; ++bgid) {
    ext4_block_group_ref ref;
    TRY(check(ext4_fs_get_block_group_ref(fs, bgid, &ref, EXT4_BAD_BLOCK_BITMAP),
              "ext4_fs_get_block_group_ref"));
    const uint64_t bb = ext4_bg_get_block_bitmap(ref.block_group, sb);
    const uint64_t ib = ext4_bg_get_inode_bitmap(ref.block_group, sb);
    const uint64_t it = ext4_bg_get_inode_table_first_block(ref.block_group, sb);
    ext4_fs_put_block_group_ref(&ref);
    const uint64_t desc = ext4_fs_bg_desc_block(sb, bgid);
    // A group starts with its superblock copy, descriptor blocks and their reserve (past
    // first_meta_bg, meta_bg groups hold only their own descriptor block there, if any).
    const bool meta_range = ext4_sb_feature_incom(sb, EXT4_FINCOM_META_BG) &&
                            uint64_t(bgid) >= uint64_t(sb->first_meta_bg) * per_desc_block;
    const bool has_super = ext4_sb_is_super_in_bg(sb, bgid);
    uint64_t head = (has_super ? 1 : 0) + ext4_bg_num_gdb(sb, bgid);
    if (!meta_range) head = has_super ? head + sb->s_reserved_gdt_blocks : 0;
    const Range add[4] = {{bb, bb, kBitmapMeta},
                          {ib, ib, kBitmapMeta},
                          {it, it + itb - 1, kInodeTable},
                          {desc, desc, kBitmapMeta}};
    for (const Range& r : add)
      if (g.ranges.try_push(r).is_err()) return fail(12, "out of memory");
    const uint64_t start = ext4_balloc_get_block_of_bgid(sb, bgid);
    if (head && g.ranges.try_push(Range{start, start + head - 1, kBitmapMeta}).is_err())
      return fail(12, "out of memory");
  }
  lib::sort(g.ranges.data(), g.ranges.size(),
            [](const Range& a, const Range& b) { return a.first < b.first; });
  // One descriptor block serves many groups: duplicates go.
  size_t out = 0;
  for (size_t i = 0; i < g.ranges.size(); ++i) {
    if (out && g.ranges[out - 1].last >= g.ranges[i].first) {
      if (g.ranges[i].last > g.ranges[out - 1].last) g.ranges[out - 1].last = g.ranges[i].last;
      continue;
    }
    g.ranges[out++] = g.ranges[i];
  }
  g.ranges.truncate(out);
  fs->meta_ranges = g.ranges.data();
  fs->meta_range_cnt = uint32_t(g.ranges.size());
  return lib::Ok();
}

}  // namespace

Ext4Filesystem::Ext4Filesystem(lib::Box<Engine> e) : e_(static_cast<lib::Box<Engine>&&>(e)) {}
Ext4Filesystem::~Ext4Filesystem() {
  // Held-back frees and last links are settled in order before the unmount writes the rest.
  if (e_ && e_->mounted && !e_->fs.read_only) (void)flush();
}

Ext4Result<lib::Box<Ext4Filesystem>> Ext4Filesystem::new_(lib::Box<BlockDevice> disk,
                                                          SystemHal* hal, FsConfig config) {
  auto made = lib::Box<Engine>::try_make(static_cast<lib::Box<BlockDevice>&&>(disk), hal);
  if (made.is_err()) return fail(12, "out of memory");
  lib::Box<Engine> e = static_cast<lib::Box<Engine>&&>(*made);
  Engine& g = *e;
  g.iface.open = Engine::dev_open;
  g.iface.bread = Engine::dev_bread;
  g.iface.bwrite = Engine::dev_bwrite;
  g.iface.close = Engine::dev_close;
  g.iface.ph_bsize = kSector;
  g.iface.ph_bbuf = g.ph_buf;
  g.iface.p_user = &g;
  g.bdev.bdif = &g.iface;

  TRY(check(ext4_block_init(&g.bdev), "ext4_block_init"));
  g.block_open = true;
  // Write-back stays on for the device's life: metadata reaches the disk on eviction and flush.
  TRY(check(ext4_block_cache_write_back(&g.bdev, 1), "ext4_block_cache_write_back"));

  // Decide the mode before the mount writes anything.
  ext4_sblock sb;
  TRY(check(ext4_sb_read(&g.bdev, &sb), "ext4_sb_read"));
  ReadOnlyReason why = ReadOnlyReason::None;
  if (sb.magic == EXT4_SUPERBLOCK_MAGIC) {
    if (ext4_sb_feature_incom(&sb, EXT4_FINCOM_RECOVER))
      why = ReadOnlyReason::JournalRecovery;
    else if (sb.log_block_size <= 6 && ext4_sb_get_block_size(&sb) > 4096)
      why = ReadOnlyReason::LargeBlocks;
  }
  TRY(check(ext4_fs_init(&g.fs, &g.bdev, why != ReadOnlyReason::None), "ext4_fs_init"));
  if (why == ReadOnlyReason::None && g.fs.read_only) why = ReadOnlyReason::Features;

  const uint32_t bsize = ext4_sb_get_block_size(&g.fs.sb);
  ext4_block_set_lb_size(&g.bdev, bsize);
  TRY(check(ext4_bcache_init_dynamic(&g.bc, config.bcache_size, bsize),
            "ext4_bcache_init_dynamic"));
  g.cache_open = true;
  if (g.bc.itemsize != bsize) return fail(kEOPNOTSUPP, "block size mismatch");
  g.bdev.fs = &g.fs;
  TRY(check(ext4_block_bind_bcache(&g.bdev, &g.bc), "ext4_block_bind_bcache"));
  g.mounted = true;
  // statfs and the page cache's space check go by the groups' counts, not the summary's (a
  // read-only mount whose descriptors cannot all be read keeps the summary).
  const int counted = ext4_fs_count_free(&g.fs);
  if (!g.fs.read_only) TRY(check(counted, "ext4_fs_count_free"));
  uint32_t mended = 0;
  if (!g.fs.read_only) {
    TRY(map_metadata(g));
    g.fs.defer_frees = true;
    // Directory-index changes a power cut left half written are completed before anything
    // looks a name up; the notes stay on the disk until the flush below is done.
    mended = ext4_fs_take_split_notes(&g.fs);
    for (uint32_t i = 0; i < mended; ++i) {
      const int r = ext4_dir_dx_mend(&g.fs, &g.fs.split_notes[i]);
      if (r != EXT4_EOK)
        KLOG_WARN(kLogTarget, "directory {}: an interrupted index split not mended ({})",
                  g.fs.split_notes[i].ino, r);
    }
  }

  auto fs = lib::Box<Ext4Filesystem>::try_make(static_cast<lib::Box<Engine>&&>(e));
  if (fs.is_err()) return fail(12, "out of memory");
  (*fs)->ro_reason_ = why;
  if (mended != 0) {
    KLOG_INFO(kLogTarget, "{} interrupted directory-index changes completed", mended);
    auto flushed = (*fs)->flush();
    if (flushed.is_err())
      KLOG_WARN(kLogTarget, "flush after completing index changes failed: {}",
                flushed.unwrap_err());
  }
  return static_cast<lib::Box<Ext4Filesystem>&&>(*fs);
}

Ext4Result<void> Ext4Filesystem::barrier() {
  lib::prof::StageTimer prof(lib::prof::Stage::DiskFlush);
  const uint64_t seen = e_->write_seq;
  if (e_->io) {
    const uint64_t marks = e_->bc.marks;
    auto r = e_->io->flush();
    if (e_->bc.marks != marks) e_->touched = true;
    TRY(r);
  } else {
    TRY(e_->disk->flush());
  }
  // A write made while the flush waited (with the lock released) is not known to be covered.
  if (e_->write_seq == seen) {
    e_->data_since_barrier = false;
    e_->ordered_since_barrier = false;
  }
  return lib::Ok();
}

// The order in which dirty metadata goes to the disk (no journal: every prefix of the writes
// must leave a volume whose only faults are leaked blocks or inodes and wrong counts):
//   0. bitmaps, group descriptors and blocks just given to a map (set bits leak at worst;
//      freed bits are held back, see ext4_fs_apply_deferred_frees),
//   1. other extent-tree blocks (they point at data, already written, and at step-0 blocks),
//   2. inode tables (a new inode is whole before any entry names it),
//   3. directory leaves a hash-index split took names from (the new leaf holding them and
//      the map naming it are on the disk: a cut before this step leaves those names in two
//      blocks for one step, never in none),
//   4. directory blocks and the rest (entries name only inodes already on the disk; an index
//      entry naming a split's new leaf comes after the old leaf lost the moved names: a cut
//      before it leaves an index e2fsck rebuilds).
// Each step ends with the device's cache flush. File data written before the flush has no
// order against step 0 and goes to the disk with it; a later step that finds writes not yet
// flushed flushes them first, except that the data of inodes made since the last flush
// goes with steps 1 and 2 (their records and maps): no entry on the disk names them before
// step 3, so a cut in between leaves an inode without a name whose blocks may hold what
// they held before (a removed file's bytes), never a name showing such bytes. A step that
// fails stops the later ones.
int Ext4Filesystem::Engine::phase_of(const ext4_buf* buf) const {
  if (ext4_bcache_test_flag(buf, BC_NEW)) return 0;
  if (ext4_bcache_test_flag(buf, BC_SPLIT)) return 3;
  const uint64_t lba = buf->lba;
  size_t lo = 0, hi = ranges.size();
  while (lo < hi) {
    size_t mid = (lo + hi) / 2;
    if (ranges[mid].last < lba)
      lo = mid + 1;
    else
      hi = mid;
  }
  if (lo < ranges.size() && ranges[lo].first <= lba) return ranges[lo].kind == kInodeTable ? 2 : 0;
  if (lba <= fs.sb.first_data_block) return 0;
  const auto* eh = reinterpret_cast<const ext4_extent_header*>(buf->data);
  const uint32_t bsize = ext4_sb_get_block_size(&fs.sb);
  if (eh->magic == EXT4_EXTENT_MAGIC &&
      eh->max_entries_count == (bsize - sizeof(ext4_extent_header)) / sizeof(ext4_extent))
    return 1;
  return 4;
}

Ext4Result<void> Ext4Filesystem::write_phases(bool last) {
  constexpr int kPhases = 5;
  ext4_bcache* bc = &e_->bc;
  lib::Vec<ext4_buf*> batch[kPhases];
  // The runs' bounce buffer, made once per flush; without it blocks go one by one.
  struct Staging {
    uint8_t* p = nullptr;
    ~Staging() { lib::dealloc(p, 8); }
  } staging;
  auto writable = [](const ext4_buf* b) {
    return ext4_bcache_test_flag(b, BC_DIRTY) && ext4_bcache_test_flag(b, BC_UPTODATE);
  };
  for (ext4_buf* b = bc->dirty_list; b; b = b->dirty_next)
    if (batch[e_->phase_of(b)].try_push(b).is_err())
      return fail(12, "ordered flush: out of memory");
  // The entries written below name the inodes made so far: from now on their data goes
  // before their maps, as any file's.
  ext4_fs_clear_fresh(&e_->fs);
  // Transfers that wait with the lock released: the blocks stay in the cache until the end
  // (readers meanwhile may fill the cache and evict, or invalidate a block).
  struct Pins {
    ext4_bcache* bc;
    lib::Vec<ext4_buf*>* batch;
    bool on;
    ~Pins() {
      if (on)
        for (int p = 0; p < kPhases; ++p)
          for (ext4_buf* b : batch[p]) ext4_bcache_unpin(bc, b);
    }
  } pins{bc, batch, e_->io != nullptr};
  if (pins.on)
    for (int p = 0; p < kPhases; ++p)
      for (ext4_buf* b : batch[p]) ext4_bcache_pin(bc, b);
  int final_phase = -1;
  for (int phase = 0; phase < kPhases; ++phase)
    if (batch[phase].size() != 0) final_phase = phase;
  for (int phase = 0; phase < kPhases; ++phase) {
    lib::Vec<ext4_buf*>& b = batch[phase];
    if (b.size() == 0) continue;
    // What went before (data, an earlier step) is on the disk before this step's maps; new
    // inodes' data may go with their records and maps (steps 1 and 2), never with names.
    if (phase != 0 && (phase <= 2 ? e_->ordered_since_barrier : e_->data_since_barrier))
      TRY(barrier());
    lib::sort(b.data(), b.size(),
              [](const ext4_buf* x, const ext4_buf* y) { return x->lba < y->lba; });
    if (!staging.p && b.size() > 1)
      staging.p = static_cast<uint8_t*>(lib::try_alloc(size_t(kFlushRun) * e_->bdev.lg_bsize, 8));
    for (size_t i = 0; i < b.size();) {
      size_t n = 1;
      if (staging.p && writable(b[i]))
        while (n < kFlushRun && i + n < b.size() && b[i + n]->lba == b[i]->lba + n &&
               writable(b[i + n]))
          ++n;
      e_->io_now = e_->io != nullptr;
      const int r = ext4_block_flush_run(&e_->bdev, &b[i], uint32_t(n), staging.p);
      e_->io_now = false;
      TRY(check(r, "ext4_block_flush_buf"));
      i += n;
    }
    // The flush's last step takes the clean superblock along (its counts are a summary,
    // in no order with the bitmaps).
    if (last && phase == final_phase) TRY(write_clean_sb());
    TRY(barrier());
  }
  if (last && final_phase < 0) {
    const bool wrote = TRY(write_clean_sb());
    if (wrote || e_->data_since_barrier) TRY(barrier());
  }
  // Buffers dirty but not up to date are never written; they leave the list (a block a
  // reader changed while the flush waited stays for the next flush).
  for (ext4_buf* b = bc->dirty_list; b;) {
    ext4_buf* next = b->dirty_next;
    if (!writable(b)) ext4_bcache_remove_dirty_node(bc, b);
    b = next;
  }
  return lib::Ok();
}

Ext4Result<bool> Ext4Filesystem::write_clean_sb() {
  // Metadata is on the disk once this step is: the superblock (with its free counts) says
  // clean until the volume changes again. One the disk holds already is not written again
  // (new files that took over released inodes and blocks change no count).
  ext4_sblock copy;
  ext4_memcpy(&copy, &e_->fs.sb, sizeof(copy));
  copy.state |= EXT4_SUPERBLOCK_STATE_VALID_FS;
  ext4_sb_set_csum(&copy);
  if (e_->sb_known && ext4_memcmp(&copy, &e_->sb_on_disk, sizeof(copy)) == 0) return false;
  e_->sb_known = false;
  e_->io_now = e_->io != nullptr;
  const int r = ext4_sb_write(&e_->bdev, &copy);
  e_->io_now = false;
  TRY(check(r, "ext4_sb_write"));
  ext4_memcpy(&e_->sb_on_disk, &copy, sizeof(copy));
  e_->sb_known = true;
  return true;
}

void Ext4Filesystem::release_later_orphans() {
  if (e_->later_orphans.size() == 0) return;
  lib::Vec<uint32_t> later = static_cast<lib::Vec<uint32_t>&&>(e_->later_orphans);
  e_->later_orphans = lib::Vec<uint32_t>();
  for (uint32_t ino : later) {
    auto r = release_orphan(ino);
    if (r.is_err())
      KLOG_WARN(kLogTarget, "failed to free unlinked inode {}: {}", ino, r.unwrap_err());
  }
}

size_t Ext4Filesystem::drop_idle_blocks(uint32_t periods) {
  ext4_bcache& bc = e_->bc;
  constexpr uint32_t kMarks = Engine::kIdleMarks;
  if (periods == 0) periods = 1;
  if (periods > kMarks - 1) periods = kMarks - 1;
  const uint32_t now = bc.lru_ctr;
  // The counter as it stood `periods` calls ago: a block last used at or before it has
  // not been used since.
  const bool have = e_->idle_calls >= periods;
  const uint32_t mark = have ? e_->idle_marks[(e_->idle_calls - periods) % kMarks] : 0;
  e_->idle_marks[e_->idle_calls % kMarks] = now;
  ++e_->idle_calls;
  // A counter that wrapped meanwhile starts the marks again.
  if (!have || bc.dont_shake || mark > now) return 0;
  size_t dropped = 0;
  // The unused buffers, least recently used first; dirty ones wait for the ordered flush.
  for (ext4_buf* buf = ext4_buf_lowest_lru(&bc); buf != nullptr && buf->lru_id <= mark;) {
    ext4_buf* next = ext4_buf_lowest_lru_after(buf);
    if (!(ext4_bcache_test_flag(buf, BC_DIRTY) && ext4_bcache_test_flag(buf, BC_UPTODATE))) {
      ext4_bcache_drop_buf(&bc, buf);
      ++dropped;
    }
    buf = next;
  }
  return dropped;
}

Ext4Result<void> Ext4Filesystem::flush(FlushIo* io) {
  if (e_->fs.read_only) return check(ext4_fs_flush(&e_->fs), "ext4_cache_flush");
  if (!e_->bc.dirty_list && e_->fs.deferred_cnt == 0 && e_->last_links.size() == 0 &&
      !e_->data_since_barrier && e_->clean_sb_written) {
    ext4_fs_clear_changes(&e_->fs);
    return lib::Ok();
  }
  return with_io(io, [&] { return flush_steps(true); });
}

template <class F>
Ext4Result<void> Ext4Filesystem::with_io(FlushIo* io, F f) {
  e_->io = io;
  e_->touched = false;
  auto r = f();
  e_->io = nullptr;
  release_later_orphans();
  return r;
}

void Ext4Filesystem::drop_last_links(size_t n) {
  for (size_t i = 0; i < n; ++i) {
    const Engine::LastLink l = e_->last_links[i];
    auto ref = inode_ref(l.ino);
    if (ref.is_err()) continue;  // stays allocated: a leaked inode
    if (l.release) {
      (void)free_ref(*ref);
    } else {
      ext4_inode_set_links_cnt(ref->inode(), 0);
      ref->mark_dirty();
    }
  }
  size_t k = 0;
  e_->last_links.retain([&](const Engine::LastLink&) { return k++ >= n; });
  e_->ripe_links = e_->ripe_links > n ? e_->ripe_links - n : 0;
}

Ext4Result<void> Ext4Filesystem::flush_steps(bool whole) {
  e_->clean_sb_written = false;
  // Directory-index changes among the blocks below: noted in the superblock first, so that
  // a cut anywhere in between is completed at the next mount (ext4_dir_dx_mend); the clean
  // superblock that drops the notes then comes alone, after everything else.
  const bool noted = e_->fs.split_cnt != 0;
  if (noted) {
    ext4_sblock sb;
    ext4_memcpy(&sb, &e_->fs.sb, sizeof(sb));
    ext4_fs_put_split_notes(&e_->fs, &sb);
    e_->sb_known = false;
    e_->io_now = e_->io != nullptr;
    const int r = ext4_sb_write(&e_->bdev, &sb);
    e_->io_now = false;
    TRY(check(r, "ext4_sb_write"));
    TRY(barrier());
  }
  // What earlier flushes made due goes with this flush's own steps: the frees whose
  // freeing metadata they wrote (bitmaps, step 0) and the inodes whose last name they
  // removed (inode tables, step 2), which the steps below write after that name's removal.
  // A file's sync keeps the latest due frees for new files to take over (no bitmap write).
  if (e_->fs.deferred_ripe != 0)
    (void)ext4_fs_apply_ripe_frees(&e_->fs, whole ? 0 : EXT4_KEEP_DUE_FREES);
  if (e_->ripe_links != 0) drop_last_links(e_->ripe_links);
  // The superblock joins the last step that writes anything.
  auto last = [&]() {
    return !noted && (!whole || (e_->last_links.size() == 0 && e_->fs.deferred_cnt == 0));
  };
  TRY(write_phases(last()));
  if (whole) {
    // Names removed are on the disk: inodes that lost their last one may now drop it.
    if (e_->last_links.size() != 0) {
      drop_last_links(e_->last_links.size());
      TRY(write_phases(last()));
    }
    // What the written metadata no longer uses may be handed out again.
    if (e_->fs.deferred_cnt != 0) {
      (void)ext4_fs_apply_deferred_frees(&e_->fs);
      TRY(write_phases(!noted));
    }
  }
  if (noted) {
    TRY(write_clean_sb());
    TRY(barrier());
  }
  e_->fs.split_cnt = 0;  // the superblock just written holds no notes
  // What is still held back waits only for metadata on the disk now: due at the next flush.
  e_->ripe_links = e_->last_links.size();
  e_->fs.deferred_ripe = e_->fs.deferred_cnt;
  // A block a reader changed while the flush waited is not on the disk yet.
  e_->clean_sb_written = !e_->touched;
  if (!e_->touched) ext4_fs_clear_changes(&e_->fs);
  return lib::Ok();
}

Ext4Result<void> Ext4Filesystem::sync_inode(uint32_t ino, bool data_only, FlushIo* io) {
  if (e_->fs.read_only) return flush(io);
  // What the call makes durable changed since the last flush: the ordered flush writes it.
  const uint8_t needed =
      data_only ? EXT4_CHANGED_DATA : uint8_t(EXT4_CHANGED_DATA | EXT4_CHANGED_ATTRS);
  // Only what the call makes durable: the inodes that lost their last name and the frees
  // the steps make due wait for a later flush (a cut meanwhile leaks them at worst).
  if ((ext4_fs_changes_of(&e_->fs, ino) & needed) != 0)
    return with_io(io, [&] { return flush_steps(false); });
  // The size and block map on the disk are current: the data written (into blocks they
  // name) needs only the disk's own flush.
  if (!e_->data_since_barrier) return lib::Ok();
  return with_io(io, [&] { return barrier(); });
}

Ext4Result<void> Ext4Filesystem::sync_dir(uint32_t ino, FlushIo* io) {
  if (e_->fs.read_only || ext4_fs_changes_of(&e_->fs, ino) != 0) return flush(io);
  return lib::Ok();  // its names and attributes went to the disk with an earlier flush
}

Ext4Result<void> Ext4Filesystem::begin_change() {
  TRY(check_writable());
  // A flush waiting for the device with the lock released admits no change (its caller
  // keeps changes out; this is the guard).
  if (e_->io) return fail(16, "change during an ordered flush");
  // Room for the index splits one operation may make (see ext4_split_note).
  if (e_->fs.split_cnt + EXT4_SPLIT_NOTES_PER_OP > EXT4_MAX_SPLIT_NOTES) TRY(flush());
  // Dirty blocks never leave the cache out of order: past its size it is flushed whole.
  if (e_->bc.ref_blocks > e_->bc.cnt) TRY(flush());
  return lib::Ok();
}

bool Ext4Filesystem::can_free_space() const {
  return e_->fs.deferred_cnt != 0 || e_->last_links.size() != 0;
}

bool Ext4Filesystem::read_only() const { return e_->fs.read_only; }
uint32_t Ext4Filesystem::block_size() const { return ext4_sb_get_block_size(&e_->fs.sb); }
const ext4_sblock& Ext4Filesystem::superblock() const { return e_->fs.sb; }
ext4_fs* Ext4Filesystem::raw() { return &e_->fs; }
BlockDevice& Ext4Filesystem::disk() { return *e_->disk; }

lib::Option<Timespec> Ext4Filesystem::now() {
  if (!e_->hal) return lib::None;
  return e_->hal->now();
}

Ext4Result<void> Ext4Filesystem::check_writable() const {
  if (e_->fs.read_only) return fail(kEROFS, "read-only volume");
  return lib::Ok();
}

Ext4Result<InodeRef> Ext4Filesystem::inode_ref(uint32_t ino) {
  if (!entry_ino_valid(&e_->fs.sb, ino)) return fail(kEIO, "reserved inode");
  InodeRef ref;
  int r = ext4_fs_get_inode_ref(&e_->fs, ino, &ref.r_);
  if (r != EXT4_EOK) {
    ref.r_ = ext4_inode_ref{};
    return fail(r, "ext4_fs_get_inode_ref");
  }
  // A size that is negative as a file offset is damage: such an inode is refused (as Linux
  // refuses it) rather than shown with a negative size and read through 16 EiB of holes.
  if (ext4_inode_get_size(&e_->fs.sb, ref.inode()) > uint64_t{INT64_MAX})
    return fail(kEIO, "inode size past the largest offset");
  return ref;
}

void Ext4Filesystem::stamp_times(InodeRef& ref, bool a, bool m, bool c) {
  auto t = now();
  if (!t) return;
  const ext4_sblock* sb = &e_->fs.sb;
  ext4_inode* in = ref.inode();
  uint32_t s, x;
  encode_time(*t, &s, &x);
  if (a) {
    in->access_time = s;
    if (has_extra(sb, in, offsetof(ext4_inode, atime_extra))) in->atime_extra = x;
  }
  if (m) {
    in->modification_time = s;
    if (has_extra(sb, in, offsetof(ext4_inode, mtime_extra))) in->mtime_extra = x;
  }
  if (c) {
    in->change_inode_time = s;
    if (has_extra(sb, in, offsetof(ext4_inode, ctime_extra))) in->ctime_extra = x;
  }
  ref.mark_dirty();
}

// ---- Attributes ----

Ext4Result<FileAttr> Ext4Filesystem::get_attr(uint32_t ino) {
  InodeRef ref = TRY(inode_ref(ino));
  const ext4_sblock* sb = &e_->fs.sb;
  ext4_inode* in = ref.inode();
  FileAttr a;
  a.ino = ino;
  a.nlink = last_link_of(ino) ? 0 : ext4_inode_get_links_cnt(in);
  a.mode = ext4_inode_get_mode(sb, in);
  a.node_type = type_from_mode(a.mode);
  a.uid = ext4_inode_get_uid(in);
  a.gid = ext4_inode_get_gid(in);
  a.size = ext4_inode_get_size(sb, in);
  a.block_size = ext4_sb_get_block_size(sb);
  a.blocks = ext4_inode_get_blocks_count(sb, in);
  auto extra = [&](size_t off, uint32_t v) { return has_extra(sb, in, off) ? v : 0; };
  a.atime = decode_time(in->access_time, extra(offsetof(ext4_inode, atime_extra), in->atime_extra));
  a.mtime =
      decode_time(in->modification_time, extra(offsetof(ext4_inode, mtime_extra), in->mtime_extra));
  a.ctime =
      decode_time(in->change_inode_time, extra(offsetof(ext4_inode, ctime_extra), in->ctime_extra));
  return a;
}

Ext4Result<uint64_t> Ext4Filesystem::unbacked_blocks(uint32_t ino, lib::Slice<const uint32_t> pages,
                                                     uint32_t page) {
  InodeRef ref = TRY(inode_ref(ino));
  const ext4_sblock* sb = &e_->fs.sb;
  const uint32_t B = ext4_sb_get_block_size(sb);
  const uint64_t size = ext4_inode_get_size(sb, ref.inode());
  if (is_fast_symlink(ref.raw()) || B == 0) return uint64_t(0);
  uint64_t missing = 0;
  for (uint32_t p : pages) {
    const uint64_t from = uint64_t(p) * page;
    if (from >= size) continue;
    const uint64_t to = min_of<uint64_t>(from + page, size);
    for (uint64_t lblk = from / B; lblk * B < to; ++lblk) {
      if (lblk > UINT32_MAX) break;
      uint64_t pblk = 0;
      TRY(check(ext4_fs_get_inode_dblk_idx(ref.raw(), uint32_t(lblk), &pblk, true),
                "ext4_fs_get_inode_dblk_idx"));
      if (pblk == 0) ++missing;
    }
  }
  return missing;
}

std::pair<uint64_t, uint64_t> Ext4Filesystem::pending_frees() {
  uint64_t blocks = 0, inodes = 0;
  const ext4_fs& fs = e_->fs;
  for (uint32_t i = 0; i < fs.deferred_cnt; ++i) {
    if (fs.deferred[i].count)
      blocks += fs.deferred[i].count;
    else
      ++inodes;
  }
  for (size_t i = 0; i < e_->last_links.size(); ++i) {
    if (!e_->last_links[i].release) continue;  // still open: freed at its last close
    ++inodes;
    blocks += e_->last_links[i].blocks;
  }
  return {blocks, inodes};
}

uint64_t Ext4Filesystem::held_blocks(InodeRef& ref) {
  if (is_fast_symlink(ref.raw())) return 0;
  const uint32_t B = ext4_sb_get_block_size(&e_->fs.sb);
  return ext4_inode_get_blocks_count(&e_->fs.sb, ref.inode()) * 512 / B;
}

Ext4Result<uint64_t> Ext4Filesystem::size(uint32_t ino) {
  InodeRef ref = TRY(inode_ref(ino));
  return ext4_inode_get_size(&e_->fs.sb, ref.inode());
}

namespace {

// A read's access stamp at `now` moves the access time only when that is not after the
// modification or change time, or is a day old.
bool relatime_due(const ext4_sblock* sb, ext4_inode* in, Timespec now) {
  auto extra = [&](size_t off, uint32_t v) { return has_extra(sb, in, off) ? v : 0; };
  const Timespec a =
      decode_time(in->access_time, extra(offsetof(ext4_inode, atime_extra), in->atime_extra));
  const Timespec m =
      decode_time(in->modification_time, extra(offsetof(ext4_inode, mtime_extra), in->mtime_extra));
  const Timespec c =
      decode_time(in->change_inode_time, extra(offsetof(ext4_inode, ctime_extra), in->ctime_extra));
  auto not_after = [](const Timespec& x, const Timespec& y) {
    return x.secs < y.secs || (x.secs == y.secs && x.nanos <= y.nanos);
  };
  return not_after(a, m) || not_after(a, c) || now.secs >= a.secs + 24 * 3600;
}

}  // namespace

Ext4Result<bool> Ext4Filesystem::access_stamp_due(uint32_t ino, Timespec now) {
  InodeRef ref = TRY(inode_ref(ino));
  return relatime_due(&e_->fs.sb, ref.inode(), now);
}

Ext4Result<void> Ext4Filesystem::update_attrs(uint32_t ino, const AttrUpdate& u) {
  TRY(begin_change());
  InodeRef ref = TRY(inode_ref(ino));
  ref.attrs_only();
  const ext4_sblock* sb = &e_->fs.sb;
  ext4_inode* in = ref.inode();
  if (u.relatime) {
    // A read: the access time moves only as relatime allows; nothing else changes.
    if (!u.atime || !relatime_due(sb, in, *u.atime)) return lib::Ok();
    uint32_t s, x;
    encode_time(*u.atime, &s, &x);
    in->access_time = s;
    if (has_extra(sb, in, offsetof(ext4_inode, atime_extra))) in->atime_extra = x;
    ref.mark_dirty();
    return lib::Ok();
  }
  if (u.mode) {
    uint32_t m = ext4_inode_get_mode(sb, in);
    ext4_inode_set_mode(sb, in, (m & ~0xFFFu) | (*u.mode & 0xFFFu));
  }
  if (u.uid) ext4_inode_set_uid(in, *u.uid);
  if (u.gid) ext4_inode_set_gid(in, *u.gid);
  uint32_t s, x;
  if (u.atime) {
    encode_time(*u.atime, &s, &x);
    in->access_time = s;
    if (has_extra(sb, in, offsetof(ext4_inode, atime_extra))) in->atime_extra = x;
  }
  if (u.mtime) {
    encode_time(*u.mtime, &s, &x);
    in->modification_time = s;
    if (has_extra(sb, in, offsetof(ext4_inode, mtime_extra))) in->mtime_extra = x;
  }
  if (u.ctime) {
    encode_time(*u.ctime, &s, &x);
    in->change_inode_time = s;
    if (has_extra(sb, in, offsetof(ext4_inode, ctime_extra))) in->ctime_extra = x;
  } else {
    stamp_times(ref, false, false, true);
  }
  ref.mark_dirty();
  return lib::Ok();
}

// ---- Directories ----

Ext4Result<LookupResult> Ext4Filesystem::lookup(uint32_t dir, lib::StrView name) {
  InodeRef d = TRY(inode_ref(dir));
  if (!is_dir(d.raw())) return fail(kENOTDIR, "not a directory");
  uint32_t ino;
  InodeType type;
  {
    Search s(d.raw());
    TRY(check(s.find(name), "ext4_dir_find_entry"));
    ino = s.res.dentry->inode;
    type = type_from_dirent(ext4_dir_en_get_inode_type(&e_->fs.sb, s.res.dentry));
  }
  if (!entry_ino_valid(&e_->fs.sb, ino)) return fail(kEIO, "entry names no ordinary inode");
  if (type == InodeType::Unknown) {
    // No type in the entry (volumes without filetype): the inode's mode says.
    InodeRef c = TRY(inode_ref(ino));
    type = type_from_mode(ext4_inode_get_mode(&e_->fs.sb, c.inode()));
  }
  return LookupResult{ino, type};
}

Ext4Result<bool> Ext4Filesystem::has_children(InodeRef& dir) {
  if (!is_dir(dir.raw())) return false;
  ext4_dir_iter it{};
  int r = ext4_dir_iterator_init(&it, dir.raw(), 0);
  bool found = false;
  while (r == EXT4_EOK && it.curr) {
    const uint16_t len = ext4_dir_en_get_name_len(&e_->fs.sb, it.curr);
    if (it.curr->inode != 0 && !dot_or_dotdot(ext4_dir_en_get_name(it.curr), len)) {
      found = true;
      break;
    }
    r = ext4_dir_iterator_next(&it);
  }
  ext4_dir_iterator_fini(&it);
  if (r != EXT4_EOK) return fail(r, "ext4_dir_iterator_next");
  return found;
}

Ext4Result<uint32_t> Ext4Filesystem::create(uint32_t parent, lib::StrView name, InodeType type,
                                            uint32_t mode) {
  return with_space([&] { return create_once(parent, name, type, mode); });
}

Ext4Result<void> Ext4Filesystem::link(uint32_t dir, lib::StrView name, uint32_t ino) {
  return with_space([&] { return link_once(dir, name, ino); });
}

Ext4Result<Unlinked> Ext4Filesystem::rename(uint32_t src_dir, lib::StrView src_name,
                                            uint32_t dst_dir, lib::StrView dst_name,
                                            InUseFn in_use) {
  return with_space([&] { return rename_once(src_dir, src_name, dst_dir, dst_name, in_use); });
}

Ext4Result<void> Ext4Filesystem::set_symlink(uint32_t ino, lib::Slice<const uint8_t> target) {
  return with_space([&] { return set_symlink_once(ino, target); });
}

lib::Option<size_t> Ext4Filesystem::last_link_of(uint32_t ino) const {
  for (size_t i = 0; i < e_->last_links.size(); ++i)
    if (e_->last_links[i].ino == ino) return i;
  return lib::None;
}

bool Ext4Filesystem::removed_dir(InodeRef& d) const {
  return ext4_inode_get_links_cnt(d.inode()) == 0 || last_link_of(d.ino()).is_some();
}

Ext4Result<uint32_t> Ext4Filesystem::create_once(uint32_t parent, lib::StrView name, InodeType type,
                                                 uint32_t mode) {
  TRY(begin_change());
  if (type == InodeType::Unknown) return fail(kEINVAL, "unknown type");
  InodeRef p = TRY(inode_ref(parent));
  if (!is_dir(p.raw())) return fail(kENOTDIR, "not a directory");
  if (removed_dir(p)) return fail(kENOENT, "directory removed");
  {
    Search s(p.raw());
    int r = s.find(name);
    if (r == EXT4_EOK) return fail(kEEXIST, "ext4_dir_find_entry");
    if (r != EXT4_ENOENT) return fail(r, "ext4_dir_find_entry");
  }
  const bool dir = type == InodeType::Directory;
  if (dir && ext4_inode_get_links_cnt(p.inode()) >= kMaxLinks)
    return fail(kEMLINK, "too many links");

  InodeRef c;
  TRY(check(ext4_fs_alloc_inode(&e_->fs, &c.r_, dirent_type_of(type)), "ext4_fs_alloc_inode"));
  ext4_fs_inode_blocks_init(&e_->fs, c.raw());
  const ext4_sblock* sb = &e_->fs.sb;
  ext4_inode_set_mode(sb, c.inode(),
                      (ext4_inode_get_mode(sb, c.inode()) & ~0777u) | (mode & 0777u));
  stamp_times(c, true, true, true);
  if (has_extra(sb, c.inode(), offsetof(ext4_inode, crtime))) {
    c.inode()->crtime = c.inode()->change_inode_time;
    if (has_extra(sb, c.inode(), offsetof(ext4_inode, crtime_extra)))
      c.inode()->crtime_extra = c.inode()->ctime_extra;
  }

  // "." and ".." first, the name in the parent last: a failure before it leaves no name
  // and the inode is freed again.
  int r = EXT4_EOK;
  const char* step = nullptr;
  bool parent_linked = false;
  if (dir) {
    r = ext4_dir_add_entry(c.raw(), ".", 1, c.raw());
    if (r == EXT4_EOK) {
      ext4_fs_inode_links_count_inc(c.raw());
      r = ext4_dir_add_entry(c.raw(), "..", 2, p.raw());
    }
    if (r == EXT4_EOK) {
      ext4_fs_inode_links_count_inc(p.raw());
      p.mark_dirty();
      parent_linked = true;
    }
    step = "ext4_dir_add_entry";
  }
  if (r == EXT4_EOK) {
    r = ext4_dir_add_entry(p.raw(), name.data(), uint32_t(name.size()), c.raw());
    step = "ext4_dir_add_entry";
  }
  if (r != EXT4_EOK) {
    if (parent_linked) dir_links_dec(p.raw());
    (void)free_ref(c);
    return fail(r, step);
  }
  ext4_fs_inode_links_count_inc(c.raw());
  c.mark_dirty();
  stamp_times(p, false, true, true);
  return c.ino();
}

Ext4Result<void> Ext4Filesystem::link_once(uint32_t dir, lib::StrView name, uint32_t ino) {
  TRY(begin_change());
  InodeRef c = TRY(inode_ref(ino));
  if (is_dir(c.raw())) return fail(kEISDIR, "cannot link to directory");
  if (ext4_inode_get_links_cnt(c.inode()) >= kMaxLinks) return fail(kEMLINK, "too many links");
  InodeRef d = TRY(inode_ref(dir));
  if (!is_dir(d.raw())) return fail(kENOTDIR, "not a directory");
  if (removed_dir(d)) return fail(kENOENT, "directory removed");
  {
    Search s(d.raw());
    int r = s.find(name);
    if (r == EXT4_EOK) return fail(kEEXIST, "ext4_dir_find_entry");
    if (r != EXT4_ENOENT) return fail(r, "ext4_dir_find_entry");
  }
  TRY(check(ext4_dir_add_entry(d.raw(), name.data(), uint32_t(name.size()), c.raw()),
            "ext4_dir_add_entry"));
  if (auto i = last_link_of(ino)) {
    // Named again before its last link dropped: the count on the disk is still 1.
    e_->last_links.remove(*i);
  } else {
    ext4_fs_inode_links_count_inc(c.raw());
  }
  c.mark_dirty();
  stamp_times(c, false, false, true);
  stamp_times(d, false, true, true);
  return lib::Ok();
}

Ext4Result<void> Ext4Filesystem::free_ref(InodeRef& ref) {
  ext4_inode* in = ref.inode();
  ext4_inode_set_links_cnt(in, 0);
  if (!is_fast_symlink(ref.raw()) && ext4_inode_can_truncate(&e_->fs.sb, in))
    TRY(check(ext4_fs_truncate_inode(ref.raw(), 0), "ext4_fs_truncate_inode"));
  ext4_inode_set_del_time(in, 0xFFFFFFFFu);
  ref.mark_dirty();
  return check(ext4_fs_free_inode(ref.raw()), "ext4_fs_free_inode");
}

Ext4Result<void> Ext4Filesystem::release_orphan(uint32_t ino) {
  if (e_->io) {
    // A flush waits for the device: the inode is freed after it.
    if (e_->later_orphans.try_push(ino).is_err()) return fail(12, "out of memory");
    return lib::Ok();
  }
  TRY(begin_change());
  InodeRef ref = TRY(inode_ref(ino));
  if (auto i = last_link_of(ino)) {
    e_->last_links[*i].release = true;  // freed by the flush that drops the link
    e_->last_links[*i].blocks = held_blocks(ref);
    return lib::Ok();
  }
  if (ext4_inode_get_links_cnt(ref.inode()) != 0) return lib::Ok();  // linked again
  return free_ref(ref);
}

bool Ext4Filesystem::names_inode(InodeRef& dir, uint32_t ino, lib::StrView name) {
  if (ext4_dir_is_indexed(dir.raw())) {
    bool found = false;
    int r = ext4_dir_dx_names_inode(dir.raw(), name.data(), uint32_t(name.size()), ino, &found);
    if (r != EXT4_ERR_BAD_DX_DIR) return found || r != EXT4_EOK;
  }
  ext4_dir_iter it{};
  int r = ext4_dir_iterator_init(&it, dir.raw(), 0);
  bool found = false;
  while (r == EXT4_EOK && it.curr && !found) {
    found = it.curr->inode == ino;
    if (!found) r = ext4_dir_iterator_next(&it);
  }
  ext4_dir_iterator_fini(&it);
  return found || r != EXT4_EOK;
}

Ext4Result<Unlinked> Ext4Filesystem::drop_links(InodeRef& dir, lib::StrView name, InodeRef& child,
                                                bool is_dir, InUseFn in_use) {
  Unlinked u{child.ino(), false};
  if (!is_dir && ext4_inode_get_links_cnt(child.inode()) > 1) {
    links_dec(child.raw());
    child.mark_dirty();
    stamp_times(child, false, false, true);
    return u;
  }
  // The last link by the count: a directory that still names the inode elsewhere (a power
  // cut between the two writes of a directory-index split can leave a name in two blocks)
  // must not point at a freed inode. The count stays; the remaining entry keeps it.
  if (names_inode(dir, child.ino(), name)) {
    KLOG_WARN(kLogTarget, "directory {} names inode {} more often than its link count says; kept",
              dir.ino(), child.ino());
    stamp_times(child, false, false, true);
    return u;
  }
  // The last name: the inode keeps its count on the disk until the directory blocks without
  // the name are there (a crash in between leaves an inode without a name, never a name
  // without an inode); the flush then drops it and frees the inode unless still in use.
  u.orphaned = in_use(child.ino());
  const uint64_t held = u.orphaned ? 0 : held_blocks(child);
  if (e_->last_links.try_push(Engine::LastLink{child.ino(), !u.orphaned, held}).is_err()) {
    // No memory to hold it back: dropped at once.
    ext4_inode_set_links_cnt(child.inode(), 0);
    child.mark_dirty();
    if (!u.orphaned) TRY(free_ref(child));
    return u;
  }
  stamp_times(child, false, false, true);
  return u;
}

Ext4Result<Unlinked> Ext4Filesystem::unlink(uint32_t dir, lib::StrView name, InUseFn in_use) {
  TRY(begin_change());
  if (dot_or_dotdot(reinterpret_cast<const uint8_t*>(name.data()), uint32_t(name.size())))
    return fail(kEINVAL, "dot entry");
  InodeRef d = TRY(inode_ref(dir));
  if (!is_dir(d.raw())) return fail(kENOTDIR, "not a directory");
  uint32_t ino;
  {
    Search s(d.raw());
    TRY(check(s.find(name), "ext4_dir_find_entry"));
    ino = s.res.dentry->inode;
  }
  if (ino == dir) return fail(kEINVAL, "entry names its directory");
  InodeRef c = TRY(inode_ref(ino));
  const bool child_dir = is_dir(c.raw());
  if (TRY(has_children(c))) return fail(kENOTEMPTY, nullptr);
  TRY(check(ext4_dir_remove_entry(d.raw(), name.data(), uint32_t(name.size())),
            "ext4_dir_remove_entry"));
  if (child_dir) dir_links_dec(d.raw());  // its ".." is gone
  stamp_times(d, false, true, true);
  return drop_links(d, name, c, child_dir, in_use);
}

Ext4Result<Unlinked> Ext4Filesystem::rename_once(uint32_t src_dir, lib::StrView src_name,
                                                 uint32_t dst_dir, lib::StrView dst_name,
                                                 InUseFn in_use) {
  TRY(begin_change());
  if (dot_or_dotdot(reinterpret_cast<const uint8_t*>(src_name.data()), uint32_t(src_name.size())) ||
      dot_or_dotdot(reinterpret_cast<const uint8_t*>(dst_name.data()), uint32_t(dst_name.size())))
    return fail(kEINVAL, "dot entry");
  InodeRef s = TRY(inode_ref(src_dir));
  if (!is_dir(s.raw())) return fail(kENOTDIR, "not a directory");
  const bool same_dir = src_dir == dst_dir;
  InodeRef dref;
  if (!same_dir) {
    dref = TRY(inode_ref(dst_dir));
    if (!is_dir(dref.raw())) return fail(kENOTDIR, "not a directory");
  }
  InodeRef& d = same_dir ? s : dref;
  if (removed_dir(d)) return fail(kENOENT, "directory removed");

  uint32_t ino;
  {
    Search f(s.raw());
    TRY(check(f.find(src_name), "ext4_dir_find_entry"));
    ino = f.res.dentry->inode;
  }
  if (ino == src_dir || ino == dst_dir) return fail(kEINVAL, "entry names its directory");
  if (same_dir && src_name == dst_name) return Unlinked{};

  // The destination, if any: the same inode leaves everything as it is.
  uint32_t target = 0;
  {
    Search f(d.raw());
    int r = f.find(dst_name);
    if (r == EXT4_EOK)
      target = f.res.dentry->inode;
    else if (r != EXT4_ENOENT)
      return fail(r, "ext4_dir_find_entry");
  }
  if (target == ino) return Unlinked{};
  if (target == src_dir || target == dst_dir) return fail(kEINVAL, "entry names its directory");

  InodeRef c = TRY(inode_ref(ino));
  const bool child_dir = is_dir(c.raw());
  InodeRef t;
  bool target_dir = false;
  if (target) {
    t = TRY(inode_ref(target));
    target_dir = is_dir(t.raw());
    // Type checks come before any change.
    if (child_dir && !target_dir) return fail(kENOTDIR, "not a directory");
    if (!child_dir && target_dir) return fail(kEISDIR, "is a directory");
    if (target_dir && TRY(has_children(t))) return fail(kENOTEMPTY, nullptr);
  } else if (child_dir && !same_dir && ext4_inode_get_links_cnt(d.inode()) >= kMaxLinks) {
    return fail(kEMLINK, "too many links");
  }

  // A directory never moves below itself (that would cut a loop off the tree).
  if (child_dir && !same_dir) {
    uint32_t cur = dst_dir;
    for (uint32_t depth = 0; cur != EXT4_INODE_ROOT_INDEX; ++depth) {
      if (cur == ino) return fail(kEINVAL, "rename into its own subtree");
      if (depth >= e_->fs.sb.inodes_count) return fail(kEIO, "directory loop");
      const uint32_t up = TRY(lookup(cur, "..")).ino;
      if (up == cur) break;
      cur = up;
    }
  }
  // A moved directory's ".." is found before anything changes: after step 1 nothing may fail.
  Search dotdot(c.raw());
  if (child_dir && !same_dir) TRY(check(dotdot.find(".."), "ext4_dir_find_entry"));

  // 1. The destination name points at the child (an existing entry is retargeted in place),
  // so a failure later still leaves the child a name.
  if (target) {
    Search f(d.raw());
    TRY(check(f.find(dst_name), "ext4_dir_find_entry"));
    retarget(d.raw(), f, c.raw());
  } else {
    TRY(check(ext4_dir_add_entry(d.raw(), dst_name.data(), uint32_t(dst_name.size()), c.raw()),
              "ext4_dir_add_entry"));
  }
  // The new name reaches the disk before the old one goes when the two may lie in different
  // blocks (a crash then leaves both names, never neither). Inode references held here are
  // not written: nothing of them has changed yet that the new entry depends on.
  if (!same_dir || ext4_inode_get_size(&e_->fs.sb, s.inode()) > block_size())
    (void)write_phases(false);
  // 2. The source name goes.
  int r = ext4_dir_remove_entry(s.raw(), src_name.data(), uint32_t(src_name.size()));
  if (r != EXT4_EOK) {
    // Undo step 1 so that the volume stays as it was.
    if (target) {
      Search f(d.raw());
      if (f.find(dst_name) == EXT4_EOK) retarget(d.raw(), f, t.raw());
    } else {
      (void)ext4_dir_remove_entry(d.raw(), dst_name.data(), uint32_t(dst_name.size()));
    }
    return fail(r, "ext4_dir_remove_entry");
  }
  // 3. A moved directory's ".." and the parents' link counts.
  if (child_dir && !same_dir) {
    retarget(c.raw(), dotdot, d.raw());
    dir_links_dec(s.raw());
    if (!target_dir) {
      ext4_fs_inode_links_count_inc(d.raw());
      d.mark_dirty();
    }
  } else if (child_dir && target_dir) {
    dir_links_dec(d.raw());  // the replaced directory's ".." is gone
  }
  stamp_times(c, false, false, true);
  stamp_times(s, false, true, true);
  if (!same_dir) stamp_times(d, false, true, true);
  // 4. The replaced inode loses its name.
  if (target) return drop_links(d, dst_name, t, target_dir, in_use);
  return Unlinked{};
}

DirReader::~DirReader() {
  if (open_) ext4_dir_iterator_fini(&it_);
}

lib::Slice<const uint8_t> DirReader::name() const {
  const uint16_t len = ext4_dir_en_get_name_len(&fs_->superblock(), it_.curr);
  return {ext4_dir_en_get_name(it_.curr), len};
}

Ext4Result<InodeType> DirReader::type() {
  InodeType t = type_from_dirent(ext4_dir_en_get_inode_type(&fs_->superblock(), it_.curr));
  if (t != InodeType::Unknown) return t;
  InodeRef c = TRY(fs_->inode_ref(it_.curr->inode));
  return type_from_mode(ext4_inode_get_mode(&fs_->superblock(), c.inode()));
}

Ext4Result<void> DirReader::step() {
  if (!it_.curr) return lib::Ok();
  return check(ext4_dir_iterator_next(&it_), "ext4_dir_iterator_next");
}

Ext4Result<lib::Box<DirReader>> Ext4Filesystem::read_dir(uint32_t dir, uint64_t offset) {
  InodeRef d = TRY(inode_ref(dir));
  if (!is_dir(d.raw())) return fail(kENOTDIR, "not a directory");
  auto made = lib::Box<DirReader>::try_make(this, static_cast<InodeRef&&>(d));
  if (made.is_err()) return fail(12, "out of memory");
  lib::Box<DirReader> rd = static_cast<lib::Box<DirReader>&&>(*made);
  // A removed directory is not read at all (Linux: ENOENT, not even "." and "..").
  if (removed_dir(rd->dir_)) return fail(kENOENT, "directory removed");
  int r = ext4_dir_iterator_init(&rd->it_, rd->dir_.raw(), offset);
  rd->open_ = true;
  TRY(check(r, "ext4_dir_iterator_init"));
  // The iterator may stop on an unused entry at the start of a block.
  while (rd->it_.curr && rd->it_.curr->inode == 0) TRY(rd->step());
  return rd;
}

// ---- File contents ----

namespace {

// Whole blocks gathered into runs of consecutive disk blocks, one transfer per run.
struct Run {
  uint64_t first = 0;  // disk block
  uint32_t count = 0;
  uint8_t* buf = nullptr;
};

}  // namespace

Ext4Result<size_t> Ext4Filesystem::read_at(uint32_t ino, lib::Slice<uint8_t> buf, uint64_t offset) {
  InodeRef ref = TRY(inode_ref(ino));
  return read_ref(ref, buf, offset);
}

Ext4Result<size_t> Ext4Filesystem::read_ref(InodeRef& ref, lib::Slice<uint8_t> buf,
                                            uint64_t offset) {
  const ext4_sblock* sb = &e_->fs.sb;
  const uint64_t size = ext4_inode_get_size(sb, ref.inode());
  const uint32_t B = ext4_sb_get_block_size(sb);
  if (buf.size() == 0 || offset >= size) return size_t(0);
  const size_t count = size_t(min_of<uint64_t>(buf.size(), size - offset));
  if (is_fast_symlink(ref.raw())) {
    const uint8_t* src = reinterpret_cast<const uint8_t*>(ref.inode()->blocks);
    for (size_t i = 0; i < count; ++i) buf[i] = src[offset + i];
    return count;
  }
  ext4_blockdev* bdev = &e_->bdev;
  Run run;
  auto flush_run = [&]() -> Ext4Result<void> {
    if (run.count == 0) return lib::Ok();
    TRY(check(ext4_blocks_get_direct(bdev, run.buf, run.first, run.count),
              "ext4_blocks_get_direct"));
    run.count = 0;
    return lib::Ok();
  };
  size_t done = 0;
  // The file's last block read whole into a buffer with room for it: the bytes past the end
  // are zeroed once the run is in.
  size_t tail_zero = 0;
  while (done < count) {
    const uint64_t pos = offset + done;
    const uint64_t lblk = pos / B;
    const uint32_t in = uint32_t(pos % B);
    const size_t n = min_of<size_t>(B - in, count - done);
    if (lblk > UINT32_MAX) break;
    uint64_t pblk = 0;
    TRY(check(ext4_fs_get_inode_dblk_idx(ref.raw(), uint32_t(lblk), &pblk, true),
              "ext4_fs_get_inode_dblk_idx"));
    uint8_t* dst = buf.data() + done;
    const bool whole = n == B || (in == 0 && pos + n == size && buf.size() - done >= B);
    if (pblk == 0) {
      TRY(flush_run());
      kcpu::fill_bytes(dst, 0, n);
    } else if (whole) {
      if (n < B) tail_zero = B - n;
      if (run.count && run.first + run.count == pblk) {
        ++run.count;
      } else {
        TRY(flush_run());
        run = Run{pblk, 1, dst};
      }
    } else {
      TRY(flush_run());
      TRY(check(ext4_block_readbytes(bdev, pblk * B + in, dst, uint32_t(n)),
                "ext4_block_readbytes"));
    }
    done += n;
  }
  TRY(flush_run());
  if (tail_zero != 0) kcpu::fill_bytes(buf.data() + count, 0, tail_zero);
  return count;
}

Ext4Result<size_t> Ext4Filesystem::write_at(uint32_t ino, lib::Slice<const uint8_t> buf,
                                            uint64_t offset) {
  TRY(begin_change());
  size_t done = 0;
  for (int pass = 0;; ++pass) {
    Ext4Result<size_t> r = fail(kEIO, nullptr);
    {
      // Any metadata the write changed (an extent block, a bitmap) is the file's data map.
      const uint64_t marks = e_->bc.marks;
      {
        InodeRef ref = TRY(inode_ref(ino));
        e_->fresh_write = ext4_fs_is_fresh(&e_->fs, ino);
        r = write_ref(ref, buf.slice_from(done), offset + done);
        e_->fresh_write = false;
      }
      if (e_->bc.marks != marks) ext4_fs_note_change(&e_->fs, ino, EXT4_CHANGED_DATA);
    }
    if (r.is_ok()) done += *r;
    // Short for space that held-back frees would give: once more after a flush.
    const bool short_write = r.is_ok() ? done < buf.size() : r.unwrap_err().code == 28;
    if (pass == 0 && short_write && can_free_space() && flush().is_ok()) continue;
    if (r.is_err() && done == 0) return r;
    return done;
  }
}

Ext4Result<size_t> Ext4Filesystem::write_ref(InodeRef& ref, lib::Slice<const uint8_t> buf,
                                             uint64_t offset) {
  const ext4_sblock* sb = &e_->fs.sb;
  const uint32_t B = ext4_sb_get_block_size(sb);
  if (buf.size() == 0) return size_t(0);
  const uint64_t end = offset + buf.size();
  if (end < offset || (end - 1) / B >= UINT32_MAX) return fail(kEFBIG, "file too large");
  if (is_fast_symlink(ref.raw())) return fail(kEINVAL, "write to a fast symlink");
  if (offset > ext4_inode_get_size(sb, ref.inode())) TRY(set_len_ref(ref, offset));
  // Appending raises the size a whole block at a time; the true size is set at the end.
  const uint64_t size0 = ext4_inode_get_size(sb, ref.inode());
  const uint64_t allocated = div_up(size0, B);
  ext4_blockdev* bdev = &e_->bdev;

  // A run of whole blocks, consecutive on the disk, written in one transfer. Holes it fills
  // get new blocks that are not zeroed first (their data follows); should the data not
  // reach the disk they are zeroed instead, so that they never show what the disk held.
  constexpr uint32_t kMaxRun = 128;
  struct WRun {
    uint64_t first = 0;
    uint32_t count = 0;
    const uint8_t* buf = nullptr;
    size_t end = 0;          // bytes of the buffer done once the run is written
    uint64_t fresh[2] = {};  // which of the run's blocks are new and not zeroed
  } run;
  size_t done = 0;  // bytes on the disk
  auto zero_fresh = [&](const WRun& w) {
    for (uint32_t i = 0; i < w.count; ++i)
      if (w.fresh[i / 64] >> (i % 64) & 1) (void)ext4_fs_zero_block(ref.raw(), w.first + i);
  };
  auto flush_run = [&]() -> int {
    if (run.count == 0) return EXT4_EOK;
    int r = ext4_blocks_set_direct(bdev, run.buf, run.first, run.count);
    if (r == EXT4_EOK)
      done = run.end;
    else
      zero_fresh(run);
    run = WRun{};
    return r;
  };
  int r = EXT4_EOK;
  const char* step = nullptr;
  size_t pos = 0;  // bytes mapped
  // New blocks a filled hole holds beyond the one in hand: the next logical blocks' disk
  // blocks, not written yet (zeroed should the write stop before them).
  uint64_t ahead = 0;
  uint32_t ahead_left = 0;
  while (pos < buf.size()) {
    const uint64_t at = offset + pos;
    const uint64_t lblk = at / B;
    const uint32_t in = uint32_t(at % B);
    const size_t n = min_of<size_t>(B - in, buf.size() - pos);
    uint64_t pblk = 0;
    bool fresh = false;
    bool appended = false;  // a new last block: what the write leaves of it is zeroed
    if (ahead_left != 0) {
      pblk = ahead++;
      --ahead_left;
      fresh = true;
    } else if (lblk < allocated) {
      // A hole the write covers whole is not zeroed first; the whole blocks that follow it
      // in the write (as far as the hole goes) take consecutive disk blocks with it.
      uint64_t mapped = 0;
      if (n == B) {
        r = ext4_fs_get_inode_dblk_idx(ref.raw(), uint32_t(lblk), &mapped, true);
        step = "ext4_fs_get_inode_dblk_idx";
      }
      if (r == EXT4_EOK && n == B && mapped == 0) {
        const uint64_t whole = min_of<uint64_t>((buf.size() - pos) / B, allocated - lblk);
        uint32_t got = 0;
        r = ext4_fs_fill_hole(ref.raw(), uint32_t(lblk), uint32_t(min_of<uint64_t>(whole, kMaxRun)),
                              &pblk, &got);
        step = "ext4_fs_fill_hole";
        if (r == EXT4_EOK && got != 0) {
          fresh = true;
          ahead = pblk + 1;
          ahead_left = got - 1;
        }
      }
      if (r == EXT4_EOK && !fresh) {
        r = ext4_fs_init_inode_dblk_idx(ref.raw(), uint32_t(lblk), &pblk, n != B);
        step = "ext4_fs_init_inode_dblk_idx";
        fresh = n == B && mapped == 0;
      }
    } else {
      uint32_t got = 0;
      r = ext4_fs_append_inode_dblk(ref.raw(), &pblk, &got);
      step = "ext4_fs_append_inode_dblk_idx";
      if (r == EXT4_EOK && got != lblk) r = EXT4_EIO;
      appended = true;
    }
    if (r != EXT4_EOK) break;
    const uint8_t* src = buf.data() + pos;
    if (n == B) {
      if (!(run.count && run.count < kMaxRun && run.first + run.count == pblk)) {
        step = "ext4_blocks_set_direct";
        r = flush_run();
        if (r != EXT4_EOK) {
          if (fresh) (void)ext4_fs_zero_block(ref.raw(), pblk);
          break;
        }
        run = WRun{pblk, 0, src, 0, {}};
      }
      if (fresh) run.fresh[run.count / 64] |= uint64_t(1) << (run.count % 64);
      ++run.count;
      run.end = pos + n;
    } else {
      step = "ext4_blocks_set_direct";
      if ((r = flush_run()) != EXT4_EOK) break;
      step = "ext4_block_writebytes";
      if (appended) {
        // The block may have held a removed file's bytes: it goes whole, zeros past the data.
        r = write_padded(pblk, src, n);
      } else {
        r = ext4_block_writebytes(bdev, pblk * B + in, src, uint32_t(n));
      }
      if (r != EXT4_EOK) break;
      done = pos + n;
    }
    pos += n;
  }
  if (r == EXT4_EOK) {
    step = "ext4_blocks_set_direct";
    r = flush_run();
  } else {
    zero_fresh(run);  // a failure left the run unwritten
  }
  // A stop before a filled hole's last blocks leaves them mapped inside the size: zeros,
  // never what the disk held there.
  for (; ahead_left != 0; --ahead_left) (void)ext4_fs_zero_block(ref.raw(), ahead++);
  // The size covers what was written, and never the unwritten rest of an appended block.
  // Times are the caller's: a write-back of cached data is no change of the file's times.
  // An overwrite inside the size changes nothing of the inode (fdatasync's fast path).
  const uint64_t final_size = max_of<uint64_t>(size0, offset + done);
  if (ext4_inode_get_size(sb, ref.inode()) != final_size) {
    ext4_inode_set_size(ref.inode(), final_size);
    ref.mark_dirty();
  }
  if (r != EXT4_EOK && done == 0) return fail(r, step);
  return done;
}

Ext4Result<void> Ext4Filesystem::set_len(uint32_t ino, uint64_t len) {
  TRY(begin_change());
  InodeRef ref = TRY(inode_ref(ino));
  TRY(set_len_ref(ref, len));
  stamp_times(ref, false, true, true);
  return lib::Ok();
}

Ext4Result<void> Ext4Filesystem::set_len_ref(InodeRef& ref, uint64_t len) {
  const ext4_sblock* sb = &e_->fs.sb;
  const uint32_t B = ext4_sb_get_block_size(sb);
  const uint64_t size = ext4_inode_get_size(sb, ref.inode());
  if (len == size) return lib::Ok();
  if (!ext4_inode_can_truncate(sb, ref.inode())) return fail(kEINVAL, "not truncatable");
  if (len < size) {
    TRY(check(ext4_fs_truncate_inode(ref.raw(), len), "ext4_fs_truncate_inode"));
    return lib::Ok();
  }
  if (len / B >= UINT32_MAX) return fail(kEFBIG, "file too large");
  // Growing leaves a hole (reads as zeros); only the rest of the old last block is zeroed,
  // in pieces, whatever the block size.
  if (size % B != 0) {
    uint64_t pblk = 0;
    TRY(check(ext4_fs_get_inode_dblk_idx(ref.raw(), uint32_t(size / B), &pblk, true),
              "ext4_fs_get_inode_dblk_idx"));
    if (pblk != 0) {
      uint64_t at = pblk * B + size % B;
      uint64_t left = B - size % B;
      while (left > 0) {
        const uint32_t n = uint32_t(min_of<uint64_t>(left, kZeroChunk));
        TRY(check(ext4_block_writebytes(&e_->bdev, at, kZeros, n), "ext4_block_writebytes"));
        at += n;
        left -= n;
      }
    }
  }
  ext4_inode_set_size(ref.inode(), len);
  ref.mark_dirty();
  return lib::Ok();
}

Ext4Result<void> Ext4Filesystem::set_symlink_once(uint32_t ino, lib::Slice<const uint8_t> target) {
  TRY(begin_change());
  InodeRef ref = TRY(inode_ref(ino));
  const ext4_sblock* sb = &e_->fs.sb;
  const uint32_t B = ext4_sb_get_block_size(sb);
  if (target.size() > B) return fail(kENAMETOOLONG, "symlink too long");
  ext4_inode* in = ref.inode();
  if (ext4_inode_get_size(sb, in) != 0) {
    if (is_fast_symlink(ref.raw())) {
      ext4_inode_set_size(in, 0);
    } else {
      TRY(check(ext4_fs_truncate_inode(ref.raw(), 0), "ext4_fs_truncate_inode"));
    }
  }
  if (target.size() < kInlineBytes && ext4_inode_get_blocks_count(sb, in) == 0) {
    uint8_t* area = reinterpret_cast<uint8_t*>(in->blocks);
    for (uint32_t i = 0; i < kInlineBytes; ++i) area[i] = i < target.size() ? target[i] : 0;
    ext4_inode_clear_flag(in, EXT4_INODE_FLAG_EXTENTS);
    ext4_inode_set_size(in, target.size());
    ref.mark_dirty();
    return lib::Ok();
  }
  if (ext4_inode_get_blocks_count(sb, in) == 0) ext4_fs_inode_blocks_init(&e_->fs, ref.raw());
  uint64_t pblk = 0;
  uint32_t lblk = 0;
  TRY(check(ext4_fs_append_inode_dblk(ref.raw(), &pblk, &lblk), "ext4_fs_append_inode_dblk"));
  ext4_inode_set_size(in, target.size());
  ref.mark_dirty();
  // The whole block: zeros after the target, never what a removed file left there.
  TRY(check(write_padded(pblk, target.data(), target.size()), "ext4_blocks_set_direct"));
  return lib::Ok();
}

int Ext4Filesystem::write_padded(uint64_t pblk, const uint8_t* data, size_t n) {
  const uint32_t B = ext4_sb_get_block_size(&e_->fs.sb);
  uint8_t* blk = static_cast<uint8_t*>(lib::try_alloc(B, 8));
  if (!blk) return EXT4_ENOMEM;
  for (size_t i = 0; i < n; ++i) blk[i] = data[i];
  kcpu::fill_bytes(blk + n, 0, B - n);
  const int r = ext4_blocks_set_direct(&e_->bdev, blk, pblk, 1);
  lib::dealloc(blk, 8);
  return r;
}

}  // namespace ext4
