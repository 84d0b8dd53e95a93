/*
 * Mounts, flushes and unmounts an ext4 volume, and hands out references to its group descriptors
 * and inodes. ext4_fs_init fills the shared ext4_fs state; later calls work on that state and on
 * cached blocks. A reference pins one block between its get and put call, and the put call stores
 * the checksum and marks the block dirty when the caller has set the dirty flag. Inode lookup goes
 * through the group descriptor to find the inode table. The same state also carries postponed
 * frees, groups withdrawn from allocation, directory split notes and per-inode change notes.
 */
#include "ext4/ext4_fs.h"

#include "ext4/ext4_balloc.h"
#include "ext4/ext4_bcache.h"
#include "ext4/ext4_bitmap.h"
#include "ext4/ext4_block_group.h"
#include "ext4/ext4_crc32.h"
#include "ext4/ext4_debug.h"
#include "ext4/ext4_errno.h"
#include "ext4/ext4_ialloc.h"
#include "ext4/ext4_inode.h"
#include "ext4/ext4_super.h"
#include "ext4/ext4_trans.h"
#include "ext4/ext4_user.h"
#include "ext4_misc.h"

// ---- Group arithmetic -------------------------------------------------------------

uint32_t ext4_balloc_get_bgid_of_block(const ext4_sblock* s, uint64_t baddr) {
  // When the first data block is 1, groups start at block 1, so the address is shifted down before
  // dividing. With 8192 blocks per group, block 8192 becomes 8191 and falls in group 0, while
  // block 8193 falls in group 1. Block 0 is left alone, since the unsigned decrement would wrap.
  if (s->first_data_block && baddr) baddr--;
  return static_cast<uint32_t>(baddr / s->blocks_per_group);
}

uint32_t ext4_balloc_blockaddr2_index_in_group(const ext4_sblock* s, uint64_t baddr) {
  // Uses the same shift as the group lookup, so the two results describe one block: with 8192
  // blocks per group and a first data block of 1, block 8193 is index 0 of group 1.
  if (s->first_data_block && baddr) baddr--;
  return static_cast<uint32_t>(baddr % s->blocks_per_group);
}

uint64_t ext4_balloc_get_block_of_bgid(const ext4_sblock* s, uint32_t bgid) {
  // The widening comes before the multiplication, because the product can exceed 32 bits on a
  // large volume. The added one undoes the shift of the two functions above: group 1 of 8192
  // blocks starts at 8193 when the first data block is 1.
  uint64_t baddr = static_cast<uint64_t>(bgid) * s->blocks_per_group;
  if (s->first_data_block) baddr++;
  return baddr;
}

// ---- Mount ----------------------------------------------------------------------

namespace {

struct FeatureName {
  uint32_t bit;
  const char* name;
};

// These names serve the debug output alone. Whether a feature is accepted is decided by the
// supported masks in ext4_fs_check_features, so a bit without an entry here can still refuse a
// mount, just without being printed.
constexpr FeatureName incompat_names[] = {
    {EXT4_FINCOM_COMPRESSION, "compression"},
    {EXT4_FINCOM_FILETYPE, "filetype"},
    {EXT4_FINCOM_RECOVER, "recover"},
    {EXT4_FINCOM_JOURNAL_DEV, "journal_dev"},
    {EXT4_FINCOM_META_BG, "meta_bg"},
    {EXT4_FINCOM_EXTENTS, "extents"},
    {EXT4_FINCOM_64BIT, "64bit"},
    {EXT4_FINCOM_MMP, "mnp"},
    {EXT4_FINCOM_FLEX_BG, "flex_bg"},
    {EXT4_FINCOM_EA_INODE, "ea_inode"},
    {EXT4_FINCOM_DIRDATA, "dirdata"},
    {EXT4_FINCOM_CSUM_SEED, "meta_csum_seed"},
    {EXT4_FINCOM_LARGEDIR, "largedir"},
    {EXT4_FINCOM_INLINE_DATA, "inline_data"},
    {EXT4_FINCOM_ENCRYPT, "encrypt"},
};

constexpr FeatureName ro_names[] = {
    {EXT4_FRO_COM_SPARSE_SUPER, "sparse_super"}, {EXT4_FRO_COM_LARGE_FILE, "large_file"},
    {EXT4_FRO_COM_BTREE_DIR, "btree_dir"},       {EXT4_FRO_COM_HUGE_FILE, "huge_file"},
    {EXT4_FRO_COM_GDT_CSUM, "gtd_csum"},         {EXT4_FRO_COM_DIR_NLINK, "dir_nlink"},
    {EXT4_FRO_COM_EXTRA_ISIZE, "extra_isize"},   {EXT4_FRO_COM_QUOTA, "quota"},
    {EXT4_FRO_COM_BIGALLOC, "bigalloc"},         {EXT4_FRO_COM_METADATA_CSUM, "metadata_csum"},
    {EXT4_FRO_COM_READONLY, "readonly"},         {EXT4_FRO_COM_PROJECT, "project"},
};

}  // namespace

void ext4_fs_debug_features_inc(uint32_t features_incompatible) {
  for (const FeatureName& f : incompat_names)
    if (features_incompatible & f.bit) ext4_dbg(DEBUG_FS, DBG_NONE "%s\n", f.name);
}

void ext4_fs_debug_features_ro(uint32_t features_read_only) {
  for (const FeatureName& f : ro_names)
    if (features_read_only & f.bit) ext4_dbg(DEBUG_FS, DBG_NONE "%s\n", f.name);
}

// Sorts features into two outcomes: an unknown incompatible bit refuses the mount, while an
// unknown read-only bit lets it go on with *read_only set. The caller must combine that result
// with its own read-only choice, as ext4_fs_init does.
int ext4_fs_check_features(ext4_fs* fs, bool* read_only) {
  ext4_assert(fs && read_only);
  *read_only = false;
  const ext4_sblock* sb = &fs->sb;
  // For the original revision the feature words are not consulted at all, so such a volume passes
  // with *read_only false.
  if (sb->rev_level == EXT4_GOOD_OLD_REV) return EXT4_EOK;

  ext4_dbg(DEBUG_FS, DBG_INFO "sblock features_incompatible:\n");
  ext4_fs_debug_features_inc(sb->features_incompatible);
  ext4_dbg(DEBUG_FS, DBG_INFO "sblock features_read_only:\n");
  ext4_fs_debug_features_ro(sb->features_read_only);

  // Masking out the supported bits leaves the ones this engine does not handle; any survivor fails
  // the mount, even if all the others are known.
  uint32_t v = sb->features_incompatible & ~EXT4_SUPPORTED_FINCOM;
  if (v) {
    ext4_dbg(DEBUG_FS, DBG_ERROR "sblock has unsupported features incompatible:\n");
    ext4_fs_debug_features_inc(v);
    return EXT4_ENOTSUP;
  }
  v = sb->features_read_only & ~EXT4_SUPPORTED_FRO_COM;
  if (v) {
    ext4_dbg(DEBUG_FS, DBG_WARN "sblock has unsupported features read only:\n");
    ext4_fs_debug_features_ro(v);
    *read_only = true;
  }
  return EXT4_EOK;
}

// Finds a metadata range touching the run of count blocks, or null. The binary search relies on
// meta_ranges being sorted and not overlapping, and the caller must pass a run whose end does not
// wrap 64 bits. With ranges 10-19 and 30-39, a run of 5 from block 20 ends at 24 and gives null,
// while a run of 11 ends at 30 and gives the second range.
const ext4_meta_range* ext4_fs_meta_range_at(const ext4_fs* fs, uint64_t first, uint64_t count) {
  if (count == 0) return nullptr;
  // The first range that ends at or after `first`: the run overlaps it or none.
  const uint64_t last = first + count - 1;
  uint32_t lo = 0, hi = fs->meta_range_cnt;
  while (lo < hi) {
    const uint32_t mid = lo + (hi - lo) / 2;
    if (fs->meta_ranges[mid].last < first)
      lo = mid + 1;
    else
      hi = mid;
  }
  // lo equals the count when each range ends before the run, and must be tested first, as there is
  // no entry at that index.
  if (lo == fs->meta_range_cnt || fs->meta_ranges[lo].first > last) return nullptr;
  return &fs->meta_ranges[lo];
}

bool ext4_fs_data_blocks_valid(const ext4_fs* fs, uint64_t first, uint64_t count) {
  const uint64_t blocks = ext4_sb_get_blocks_cnt(&fs->sb);
  // The bounds come before the range search, so that first + count - 1 cannot wrap there.
  // Comparing count with blocks - first avoids the same overflow here: on 1000 blocks, a run from
  // 990 may hold at most 10. The block at first_data_block is refused as well.
  if (first <= fs->sb.first_data_block || first >= blocks || count > blocks - first) return false;
  return !ext4_fs_meta_range_at(fs, first, count);
}

// Brings up the in-memory state in steps that each depend on the one before: read the superblock,
// check it, check its features, then derive limits from it. A failed check returns before anything
// is written to the volume.
int ext4_fs_init(ext4_fs* fs, ext4_blockdev* bdev, bool read_only) {
  ext4_assert(fs && bdev);
  fs->bdev = bdev;
  fs->read_only = read_only;
  // Starts with no metadata ranges, so until a list is installed ext4_fs_meta_range_at finds
  // nothing and ext4_fs_data_blocks_valid checks the volume bounds alone.
  fs->meta_ranges = nullptr;
  fs->meta_range_cnt = 0;
  ext4_fs_clear_changes(fs);

  int r = ext4_sb_read(bdev, &fs->sb);
  if (r != EXT4_EOK) return r;
  if (!ext4_sb_check(&fs->sb)) return EXT4_ENOTSUP;
  // The block size is 1024 shifted left by this value, so 6 gives 65536.
  if (fs->sb.log_block_size > 6) return EXT4_ENXIO;  // above 65536 bytes
  if (!ext4_sb_check_geometry(&fs->sb)) return EXT4_ENOTSUP;

  bool ro = false;
  r = ext4_fs_check_features(fs, &ro);
  if (r != EXT4_EOK) return r;
  // Unsupported read-only features can only tighten the mode: a mount requested as read-only stays
  // so even when ro is false.
  if (ro) fs->read_only = true;

  // Limits of the legacy block map: 12 direct blocks, then 1, 2 and 3 indirections.
  const uint64_t p = ext4_sb_get_block_size(&fs->sb) / sizeof(uint32_t);
  // inode_blocks_per_level[i] is how many data blocks one entry at level i covers, and
  // inode_block_limits[i] is the first logical block beyond that level. With 4096-byte blocks p is
  // 1024, so the limits are 12, 1036, 1049612 and 1074791436.
  fs->inode_blocks_per_level[0] = 1;
  fs->inode_block_limits[0] = EXT4_INODE_DIRECT_BLOCK_COUNT;
  for (int i = 1; i < 4; i++) {
    fs->inode_blocks_per_level[i] = fs->inode_blocks_per_level[i - 1] * p;
    fs->inode_block_limits[i] = fs->inode_block_limits[i - 1] + fs->inode_blocks_per_level[i];
  }
  fs->last_inode_bg_id = 0;
  // The cache stores the group number plus one, so zero can mean an empty slot without being
  // confused with group 0.
  for (auto& c : fs->itable_cache) c.bgid_plus1 = 0;
  fs->bad_group_cnt = 0;
  fs->bad_free_blocks = 0;

  if (fs->sb.state & EXT4_SUPERBLOCK_STATE_ERROR_FS)
    ext4_dbg(DEBUG_FS, DBG_WARN "last umount error: superblock fs_error flag\n");

  if (!fs->read_only) {
    // In use: not cleanly unmounted until the next flush or unmount.
    fs->sb.state = static_cast<uint16_t>(fs->sb.state & ~EXT4_SUPERBLOCK_STATE_VALID_FS);
    r = ext4_sb_write(bdev, &fs->sb);
    if (r != EXT4_EOK) return r;
    fs->sb.mount_count++;
  }
  return EXT4_EOK;
}

// Writes out the cached metadata first and the superblock last; if the cache flush fails, the
// superblock on the disk is not touched and does not claim a clean volume.
int ext4_fs_flush(ext4_fs* fs) {
  ext4_assert(fs && fs->bdev);
  int r = ext4_block_cache_flush(fs->bdev);
  if (r != EXT4_EOK) return r;
  if (fs->read_only) return EXT4_EOK;
  // Metadata is on the disk: the superblock (with its free counts) says clean until the
  // volume changes again.
  ext4_sblock copy;
  // The clean flag goes into the copy. fs->sb keeps its own state, so setting the flag here does
  // not leak into later writes of the live superblock.
  ext4_memcpy(&copy, &fs->sb, sizeof(copy));
  copy.state |= EXT4_SUPERBLOCK_STATE_VALID_FS;
  return ext4_sb_write(fs->bdev, &copy);
}

namespace {
// The notes' place: the last words of the superblock's reserved area, a magic word, the
// count, then the notes.
constexpr uint32_t kNotesMagic = 0x54584c53;  // "SLXT"
constexpr uint32_t kNoteWords = 5;
// The reserved area has 98 words: two for the magic and count, and five for each note, packed
// against its end.
constexpr uint32_t kNotesFirst = 98 - 2 - EXT4_MAX_SPLIT_NOTES * kNoteWords;
// Raising the number of notes moves the start down towards the format's own words. Twelve notes
// would start at word 36, but thirteen would start at word 31 and stop the build.
static_assert(kNotesFirst >= 32, "the notes stay clear of the words the format may define");
}  // namespace

// Stores the pending notes in the given superblock, which need not be fs->sb. With no notes it
// leaves the area untouched, whatever it holds.
void ext4_fs_put_split_notes(const ext4_fs* fs, ext4_sblock* sb) {
  uint32_t* w = sb->reserved + kNotesFirst;
  if (fs->split_cnt == 0) return;
  // Clears the full area first, so that slots beyond the current count do not keep notes from an
  // earlier, longer list.
  ext4_memset(w, 0, (98 - kNotesFirst) * sizeof(uint32_t));
  w[0] = kNotesMagic;
  w[1] = fs->split_cnt;
  for (uint32_t i = 0; i < fs->split_cnt; i++) {
    const ext4_split_note& n = fs->split_notes[i];
    // Note i starts five words after the previous one: note 0 at w[2], note 1 at w[7]. The word
    // order must match the initialiser in ext4_fs_take_split_notes.
    uint32_t* e = w + 2 + i * kNoteWords;
    e[0] = n.ino;
    e[1] = n.kind;
    e[2] = n.old;
    e[3] = n.fresh;
    e[4] = n.hash;
  }
}

// Moves the notes from the superblock into fs->split_notes and returns how many there were. Any
// notes already held in memory are dropped, even when the area has no magic word.
uint32_t ext4_fs_take_split_notes(ext4_fs* fs) {
  uint32_t* w = fs->sb.reserved + kNotesFirst;
  fs->split_cnt = 0;
  if (w[0] != kNotesMagic) return 0;  // words this engine never wrote stay as they are
  // The count comes from the disk and bounds both the reads and the writes below, so a value above
  // the maximum loads nothing. The area is still cleared in that case.
  if (w[1] <= EXT4_MAX_SPLIT_NOTES) {
    for (uint32_t i = 0; i < w[1]; i++) {
      const uint32_t* e = w + 2 + i * kNoteWords;
      fs->split_notes[fs->split_cnt++] = ext4_split_note{e[0], e[1], e[2], e[3], e[4]};
    }
  }
  // Clearing the words in memory means a later superblock write does not bring back notes that
  // were already taken.
  ext4_memset(w, 0, (98 - kNotesFirst) * sizeof(uint32_t));
  return fs->split_cnt;
}

void ext4_fs_note_split(ext4_fs* fs, uint32_t kind, uint32_t ino, uint32_t old, uint32_t fresh,
                        uint32_t hash) {
  // A full list loses the new note and keeps the older ones; the caller gets no result to tell the
  // two cases apart.
  if (fs->split_cnt >= EXT4_MAX_SPLIT_NOTES) {
    ext4_dbg(DEBUG_FS, DBG_WARN "directory %u: split not noted (notes full)\n", ino);
    return;
  }
  fs->split_notes[fs->split_cnt++] = ext4_split_note{ino, kind, old, fresh, hash};
}

// Queues a free for later. A run of blocks has a nonzero count; a count of 0 marks an inode, whose
// number is in first. Entries below deferred_ripe are due and the rest are newer, so the list
// order matters. False means memory ran out and the free was not recorded.
bool ext4_fs_defer_free(ext4_fs* fs, uint64_t first, uint32_t count, bool is_dir) {
  if (count && fs->deferred_cnt > fs->deferred_ripe) {
    // Runs freed one after the other (a truncation) merge (never into a free that is due).
    ext4_deferred_free& last = fs->deferred[fs->deferred_cnt - 1];
    // The new run must start exactly where the last one ends: 100 with count 8 takes a run
    // starting at 108. The last test keeps the sum within 32 bits, and the nonzero count keeps
    // inode entries out of the merge.
    if (last.count && last.first + last.count == first && last.count <= UINT32_MAX - count) {
      last.count += count;
      return true;
    }
  }
  if (fs->deferred_cnt == fs->deferred_cap) {
    // Capacity starts at 64 and doubles. The old array is released only after the new one is
    // filled, so a failed allocation leaves the list intact.
    uint32_t cap = fs->deferred_cap ? fs->deferred_cap * 2 : 64;
    auto* grown =
        static_cast<ext4_deferred_free*>(ext4_user_malloc(sizeof(ext4_deferred_free) * cap));
    if (!grown) return false;
    if (fs->deferred_cnt)
      ext4_memcpy(grown, fs->deferred, sizeof(ext4_deferred_free) * fs->deferred_cnt);
    if (fs->deferred) ext4_user_free(fs->deferred);
    fs->deferred = grown;
    fs->deferred_cap = cap;
  }
  fs->deferred[fs->deferred_cnt++] = ext4_deferred_free{first, count, is_dir};
  return true;
}

namespace {
// Releases the n oldest entries and then removes them. An error does not stop the loop: the later
// entries are still released, the failed one is not retried, and the first error is returned. n
// must not exceed deferred_cnt.
int apply_frees(ext4_fs* fs, uint32_t n) {
  int first_err = EXT4_EOK;
  for (uint32_t i = 0; i < n; i++) {
    const ext4_deferred_free& d = fs->deferred[i];
    int r = d.count ? ext4_balloc_release_blocks(fs, d.first, d.count)
                    : ext4_ialloc_release_inode(fs, static_cast<uint32_t>(d.first), d.is_dir);
    if (r != EXT4_EOK && first_err == EXT4_EOK) first_err = r;
  }
  // Newer entries slide to the front in order, since the due ones must remain a prefix of the
  // list. The ranges can overlap, hence the memmove.
  if (n != fs->deferred_cnt)
    ext4_memmove(fs->deferred, fs->deferred + n,
                 sizeof(ext4_deferred_free) * (fs->deferred_cnt - n));
  fs->deferred_cnt -= n;
  // The due count shrinks by what was released: 10 due with 6 released leaves 4. Releasing the
  // whole list can remove more than were due, so the result stops at 0 instead of wrapping.
  fs->deferred_ripe = fs->deferred_ripe > n ? fs->deferred_ripe - n : 0;
  return first_err;
}

// Drops due free `i` from the list.
void forget_due(ext4_fs* fs, uint32_t i) {
  // Index i must lie below deferred_ripe, because both counters go down. Closing the gap in order
  // keeps the boundary between due and newer entries correct.
  ext4_memmove(fs->deferred + i, fs->deferred + i + 1,
               sizeof(ext4_deferred_free) * (fs->deferred_cnt - i - 1));
  fs->deferred_cnt--;
  fs->deferred_ripe--;
}
}  // namespace

int ext4_fs_apply_deferred_frees(ext4_fs* fs) { return apply_frees(fs, fs->deferred_cnt); }

int ext4_fs_apply_ripe_frees(ext4_fs* fs, uint32_t keep) {
  // Leaves up to keep due entries available for direct reuse: with 10 due and keep 4, the oldest 6
  // are released.
  return fs->deferred_ripe > keep ? apply_frees(fs, fs->deferred_ripe - keep) : EXT4_EOK;
}

// Hands out a block from a due free without going through the bitmap. A run that starts at goal
// wins; otherwise the first usable run is taken. False means no due run could be used.
bool ext4_fs_take_due_block(ext4_fs* fs, uint64_t goal, uint64_t* blk) {
  const ext4_sblock* sb = &fs->sb;
  // deferred_ripe itself is no valid due index, so it stands for nothing picked yet.
  uint32_t pick = fs->deferred_ripe;
  for (uint32_t i = 0; i < fs->deferred_ripe; i++) {
    const ext4_deferred_free& d = fs->deferred[i];
    if (!d.count) continue;
    // A group out of allocation leaks its frees (its bitmap is not trusted).
    if (fs->bad_group_cnt &&
        (ext4_fs_bad_group(fs, ext4_balloc_get_bgid_of_block(sb, d.first)) & EXT4_BAD_BLOCK_BITMAP))
      continue;
    if (d.first == goal) {
      pick = i;
      break;
    }
    if (pick == fs->deferred_ripe) pick = i;
  }
  if (pick == fs->deferred_ripe) return false;
  ext4_deferred_free& d = fs->deferred[pick];
  *blk = d.first;
  // Blocks are cut from the front of the run: 100 with count 3 gives block 100 and leaves 101 with
  // count 2. An emptied run must leave the list, because a count of 0 would read as an inode
  // entry.
  d.first++;
  if (--d.count == 0) forget_due(fs, pick);
  return true;
}

// Reuses the oldest due inode whose directory kind matches, skipping groups whose inode bitmap is
// marked bad.
bool ext4_fs_take_due_inode(ext4_fs* fs, bool is_dir, uint32_t* ino) {
  for (uint32_t i = 0; i < fs->deferred_ripe; i++) {
    const ext4_deferred_free& d = fs->deferred[i];
    if (d.count || d.is_dir != is_dir) continue;
    // Copied before forget_due runs, since the move there puts another entry in the place d refers
    // to. Inode numbers start at 1, so the group comes from index - 1.
    const uint32_t index = static_cast<uint32_t>(d.first);
    if (fs->bad_group_cnt &&
        (ext4_fs_bad_group(fs, (index - 1) / fs->sb.inodes_per_group) & EXT4_BAD_INODE_BITMAP))
      continue;
    *ino = index;
    forget_due(fs, i);
    return true;
  }
  return false;
}

void ext4_fs_note_fresh(ext4_fs* fs, uint32_t ino) {
  // A full list silently ignores the inode, so a false answer from ext4_fs_is_fresh does not prove
  // that the inode is old.
  if (fs->fresh_cnt < EXT4_MAX_FRESH) fs->fresh[fs->fresh_cnt++] = ino;
}

bool ext4_fs_is_fresh(const ext4_fs* fs, uint32_t ino) {
  for (uint32_t i = 0; i < fs->fresh_cnt; i++)
    if (fs->fresh[i] == ino) return true;
  return false;
}

// Marks the volume clean and writes it out. After a failed flush the superblock is not written, so
// the disk keeps its earlier state.
int ext4_fs_fini(ext4_fs* fs) {
  ext4_assert(fs && fs->bdev);
  fs->sb.state |= EXT4_SUPERBLOCK_STATE_VALID_FS;
  if (fs->read_only) return EXT4_EOK;
  // The superblock says clean only once the metadata it accounts for is on the disk.
  int r = ext4_block_cache_flush(fs->bdev);
  if (r != EXT4_EOK) return r;
  return ext4_sb_write(fs->bdev, &fs->sb);
}

// ---- Group descriptors ---------------------------------------------------------------

uint8_t ext4_fs_bad_group(const ext4_fs* fs, uint32_t bgid) {
  for (uint32_t i = 0; i < fs->bad_group_cnt; i++)
    if (fs->bad_groups[i].bgid == bgid) return fs->bad_groups[i].kinds;
  return 0;
}

// Records that a group is out of allocation for the given kinds, adding to kinds noted before.
// False means the table is full and the group was not recorded, so the caller has to treat it as
// an error.
bool ext4_fs_mark_bad_group(ext4_fs* fs, uint32_t bgid, uint8_t kinds, const char* what,
                            const ext4_bgroup* bg) {
  uint32_t i = 0;
  while (i < fs->bad_group_cnt && fs->bad_groups[i].bgid != bgid) i++;
  const bool known = i < fs->bad_group_cnt;
  if (!known) {
    if (fs->bad_group_cnt == EXT4_MAX_BAD_GROUPS) return false;
    fs->bad_groups[fs->bad_group_cnt++] = {bgid, 0};
    // Reported when the group first enters the table; further kinds for the same group are added
    // quietly.
    ext4_user_bad_group(bgid, what);
  }
  // Only newly added kinds count here, so a group's free blocks enter bad_free_blocks once. If the
  // block bitmap was already marked, marking both kinds leaves added with the inode kind alone.
  const uint8_t added = static_cast<uint8_t>(kinds & ~fs->bad_groups[i].kinds);
  fs->bad_groups[i].kinds |= kinds;
  if ((added & EXT4_BAD_BLOCK_BITMAP) && bg)
    fs->bad_free_blocks += ext4_bg_get_free_blocks_count(bg, &fs->sb);
  return true;
}

// Rebuilds the superblock's free totals from the descriptors. The totals are stored after the
// loop, so an error halfway leaves the old values in place.
int ext4_fs_count_free(ext4_fs* fs) {
  uint64_t blocks = 0, inodes = 0;
  const uint32_t groups = ext4_block_group_cnt(&fs->sb);
  for (uint32_t bgid = 0; bgid < groups; ++bgid) {
    ext4_block_group_ref ref;
    int r = ext4_fs_get_block_group_ref(fs, bgid, &ref, EXT4_BAD_BLOCK_BITMAP);
    if (r != EXT4_EOK) return r;
    blocks += ext4_bg_get_free_blocks_count(ref.block_group, &fs->sb);
    inodes += ext4_bg_get_free_inodes_count(ref.block_group, &fs->sb);
    r = ext4_fs_put_block_group_ref(&ref);
    if (r != EXT4_EOK) return r;
  }
  ext4_sb_set_free_blocks_cnt(&fs->sb, blocks);
  fs->sb.free_inodes_count = static_cast<uint32_t>(EXT4_MIN(inodes, uint64_t{UINT32_MAX}));
  return EXT4_EOK;
}

// Locates the block holding a group's descriptor. With 64 descriptors per block, group 130 uses
// descriptor block 2, which is block 3 when the first data block is 0. Under meta_bg, from
// first_meta_bg on, it sits at the start of group 128 instead, one block later if that group has a
// superblock copy.
uint64_t ext4_fs_bg_desc_block(const ext4_sblock* sb, uint32_t bgid) {
  const uint32_t dsc_per_block = ext4_sb_get_block_size(sb) / ext4_sb_get_desc_size(sb);
  const uint32_t n = bgid / dsc_per_block;
  if (!ext4_sb_feature_incom(sb, EXT4_FINCOM_META_BG) || n < sb->first_meta_bg)
    return static_cast<uint64_t>(sb->first_data_block) + n + 1;
  const uint32_t first_group = n * dsc_per_block;
  uint64_t block = ext4_balloc_get_block_of_bgid(sb, first_group);
  if (ext4_sb_is_super_in_bg(sb, first_group)) block++;
  return block;
}

uint16_t ext4_fs_bg_checksum(const ext4_sblock* sb, uint32_t bgid, const ext4_bgroup* bg) {
  const uint32_t dsize = ext4_sb_get_desc_size(sb);
  const uint32_t le_group = bgid;
  const uint8_t* raw = reinterpret_cast<const uint8_t*>(bg);
  constexpr uint32_t csum_off = offsetof(ext4_bgroup, checksum);
  // This form takes precedence when both features are set. It runs over the checksum field as two
  // zero bytes and keeps the low 16 bits, whereas the CRC16 form below leaves the field out
  // entirely.
  if (ext4_sb_has_metadata_csum(sb)) {
    const uint16_t zero = 0;
    uint32_t c = ext4_crc32c(0xFFFFFFFFu, sb->uuid, sizeof(sb->uuid));
    c = ext4_crc32c(c, &le_group, sizeof(le_group));
    c = ext4_crc32c(c, raw, csum_off);
    c = ext4_crc32c(c, &zero, sizeof(zero));
    c = ext4_crc32c(c, raw + csum_off + 2, dsize - csum_off - 2);
    return static_cast<uint16_t>(c & 0xFFFF);
  }
  if (ext4_sb_feature_ro_com(sb, EXT4_FRO_COM_GDT_CSUM)) {
    uint16_t c = ext4_bg_crc16(0xFFFF, sb->uuid, sizeof(sb->uuid));
    c = ext4_bg_crc16(c, &le_group, sizeof(le_group));
    c = ext4_bg_crc16(c, raw, csum_off);
    if (ext4_sb_feature_incom(sb, EXT4_FINCOM_64BIT) && dsize > csum_off + 2)
      c = ext4_bg_crc16(c, raw + csum_off + 2, dsize - csum_off - 2);
    return c;
  }
  return 0;
}

namespace {

bool has_group_csum(const ext4_sblock* sb) {
  return ext4_sb_has_metadata_csum(sb) || ext4_sb_feature_ro_com(sb, EXT4_FRO_COM_GDT_CSUM);
}

uint32_t itable_blocks(const ext4_sblock* sb) {
  // Rounds up to whole blocks: 8192 inodes of 256 bytes fill 512 blocks of 4096 bytes.
  uint64_t bytes = static_cast<uint64_t>(sb->inodes_per_group) * ext4_get_inode_size(sb);
  return static_cast<uint32_t>(ext4_div_round_up<uint64_t>(bytes, ext4_sb_get_block_size(sb)));
}

// The descriptor's own block numbers must name blocks of the volume (never the boot
// block or the primary superblock), with the whole inode table inside.
bool bg_locations_valid(const ext4_sblock* sb, const ext4_bgroup* bg) {
  const uint64_t blocks = ext4_sb_get_blocks_cnt(sb);
  const uint64_t low = sb->first_data_block + 1;
  uint64_t bb = ext4_bg_get_block_bitmap(bg, sb);
  uint64_t ib = ext4_bg_get_inode_bitmap(bg, sb);
  uint64_t it = ext4_bg_get_inode_table_first_block(bg, sb);
  if (bb < low || bb >= blocks || ib < low || ib >= blocks || it < low || it >= blocks)
    return false;
  // The subtraction cannot wrap, because the table's first block was just shown to lie below
  // blocks.
  return itable_blocks(sb) <= blocks - it;
}

// Sets bits [from, to) of a bitmap.
void bmap_set_range(uint8_t* bmap, uint32_t from, uint32_t to) {
  for (uint32_t i = from; i < to; i++) ext4_bmap_bit_set(bmap, i);
}

// Builds the block bitmap from the layout alone: leading metadata, the group's own structures,
// then the tail. The caller clears the uninitialised flag and marks the descriptor dirty once this
// succeeds.
int init_block_bitmap(ext4_block_group_ref* ref) {
  ext4_fs* fs = ref->fs;
  const ext4_sblock* sb = &fs->sb;
  ext4_bgroup* bg = ref->block_group;
  const uint32_t bgid = ref->index;
  const uint32_t bsize = ext4_sb_get_block_size(sb);
  const uint32_t bits = bsize * 8;

  ext4_block b;
  // The old contents are not read, since the whole block is overwritten.
  int r = ext4_trans_block_get_noread(fs->bdev, &b, ext4_bg_get_block_bitmap(bg, sb));
  if (r != EXT4_EOK) return r;
  ext4_memset(b.data, 0, bsize);

  const uint32_t group_blocks = ext4_blocks_in_group_cnt(sb, bgid);
  const uint32_t dsc_per_block = bsize / ext4_sb_get_desc_size(sb);
  const bool meta_range =
      ext4_sb_feature_incom(sb, EXT4_FINCOM_META_BG) &&
      static_cast<uint64_t>(bgid) >= static_cast<uint64_t>(sb->first_meta_bg) * dsc_per_block;
  const bool has_super = ext4_sb_is_super_in_bg(sb, bgid);
  uint64_t meta = 0;
  // Outside the meta_bg area, a group with a superblock copy also holds the descriptor blocks and
  // the reserved ones. Inside it there are no reserved blocks, and descriptor blocks can exist
  // without a superblock copy.
  if (!meta_range) {
    if (has_super) meta = 1 + ext4_bg_num_gdb(sb, bgid) + sb->s_reserved_gdt_blocks;
  } else {
    meta = (has_super ? 1 : 0) + ext4_bg_num_gdb(sb, bgid);
  }
  bmap_set_range(b.data, 0, static_cast<uint32_t>(EXT4_MIN(meta, group_blocks)));

  // The group's own bitmaps and inode table, where they lie inside the group.
  const uint64_t first = ext4_balloc_get_block_of_bgid(sb, bgid);
  // A group's bitmaps and inode table may lie in another group; such blocks have no bit here and
  // are skipped. The test against first comes before the subtraction, which would otherwise wrap.
  auto mark = [&](uint64_t blk) {
    if (blk >= first && blk - first < group_blocks)
      ext4_bmap_bit_set(b.data, static_cast<uint32_t>(blk - first));
  };
  mark(ext4_bg_get_block_bitmap(bg, sb));
  mark(ext4_bg_get_inode_bitmap(bg, sb));
  const uint64_t itable = ext4_bg_get_inode_table_first_block(bg, sb);
  for (uint32_t i = 0; i < itable_blocks(sb); i++) mark(itable + i);

  // Bits past the group's end.
  bmap_set_range(b.data, group_blocks, bits);

  ext4_bcache_clear_flag(b.buf, BC_CSUM);
  // The checksum covers the finished bitmap, so it has to follow the last bit change.
  ext4_balloc_set_bitmap_csum(sb, bg, b.data);
  ext4_trans_set_block_dirty(b.buf);
  return ext4_block_set(fs->bdev, &b);
}

int init_inode_bitmap(ext4_block_group_ref* ref) {
  ext4_fs* fs = ref->fs;
  const ext4_sblock* sb = &fs->sb;
  const uint32_t bsize = ext4_sb_get_block_size(sb);
  ext4_block b;
  int r = ext4_trans_block_get_noread(fs->bdev, &b, ext4_bg_get_inode_bitmap(ref->block_group, sb));
  if (r != EXT4_EOK) return r;
  const uint32_t ipg = sb->inodes_per_group;
  // Zeroes the bytes that hold inode bits and sets the rest of the block. With 8192 inodes and
  // 4096-byte blocks, 1024 bytes become zero and bits 8192 to 32767 are set, so no inode past the
  // group's end looks free.
  ext4_memset(b.data, 0, ext4_div_round_up<uint32_t>(ipg, 8));
  bmap_set_range(b.data, ipg, bsize * 8);
  ext4_ialloc_set_bitmap_csum(sb, ref->block_group, b.data);
  ext4_trans_set_block_dirty(b.buf);
  return ext4_block_set(fs->bdev, &b);
}

// Clears the table one block at a time, releasing each before taking the next. A failure can leave
// it partly cleared; the caller then does not set the zeroed flag.
int zero_inode_table(ext4_block_group_ref* ref) {
  ext4_fs* fs = ref->fs;
  const ext4_sblock* sb = &fs->sb;
  const uint32_t bsize = ext4_sb_get_block_size(sb);
  const uint32_t per_block = bsize / ext4_get_inode_size(sb);
  const uint32_t cnt = ext4_div_round_up(ext4_inodes_in_group_cnt(sb, ref->index), per_block);
  const uint64_t first = ext4_bg_get_inode_table_first_block(ref->block_group, sb);
  for (uint32_t i = 0; i < cnt; i++) {
    ext4_block b;
    int r = ext4_trans_block_get_noread(fs->bdev, &b, first + i);
    if (r != EXT4_EOK) return r;
    ext4_memset(b.data, 0, bsize);
    ext4_trans_set_block_dirty(b.buf);
    r = ext4_block_set(fs->bdev, &b);
    if (r != EXT4_EOK) return r;
  }
  return EXT4_EOK;
}

}  // namespace

// Pins the descriptor of group bgid and checks it; on success the caller must pair it with
// ext4_fs_put_block_group_ref. On failure ref is zeroed, and putting it does nothing. init names
// the bitmap kinds to build now if the group is still uninitialised.
int ext4_fs_get_block_group_ref(ext4_fs* fs, uint32_t bgid, ext4_block_group_ref* ref,
                                uint8_t init) {
  ext4_assert(fs && ref);
  ext4_memset(ref, 0, sizeof(*ref));
  const ext4_sblock* sb = &fs->sb;
  // Group numbers come from block numbers and inode numbers found on the disk.
  if (bgid >= ext4_block_group_cnt(sb)) return EXT4_EIO;
  const uint64_t block = ext4_fs_bg_desc_block(sb, bgid);
  if (block >= ext4_sb_get_blocks_cnt(sb)) return EXT4_EIO;

  int r = ext4_trans_block_get(fs->bdev, &ref->block, block);
  if (r != EXT4_EOK) return r;
  const uint32_t dsize = ext4_sb_get_desc_size(sb);
  const uint32_t dsc_per_block = ext4_sb_get_block_size(sb) / dsize;
  ref->block_group =
      reinterpret_cast<ext4_bgroup*>(ref->block.data + (bgid % dsc_per_block) * dsize);
  ref->fs = fs;
  ref->index = bgid;
  ref->dirty = false;
  ext4_bgroup* bg = ref->block_group;

  if (!bg_locations_valid(sb, bg)) {
    r = EXT4_EIO;
  } else if (has_group_csum(sb) && ext4_fs_bg_checksum(sb, bgid, bg) != bg->checksum &&
             ext4_fs_bad_group(fs, bgid) != (EXT4_BAD_BLOCK_BITMAP | EXT4_BAD_INODE_BITMAP)) {
    // Its counts and bitmaps are not trusted: the group leaves allocation, but its inode
    // table (where the descriptor says, inside the volume) is still read.
    ext4_dbg(DEBUG_FS, DBG_WARN "Block group descriptor checksum failed.Block group index: %u\n",
             bgid);
    if (!ext4_fs_mark_bad_group(fs, bgid, EXT4_BAD_BLOCK_BITMAP | EXT4_BAD_INODE_BITMAP,
                                "descriptor checksum", bg))
      r = EXT4_EIO;
  }
  if (r != EXT4_EOK) {
    ext4_block_set(fs->bdev, &ref->block);
    ext4_memset(ref, 0, sizeof(*ref));
    return r;
  }

  // The uninitialised flags mean something only under descriptor checksums (as on Linux):
  // without them a damaged flag would have the group's bitmaps built afresh over blocks
  // and inodes in use. Group 0 (the root directory, the volume's own structures) is never
  // uninitialised: flags there are damage, and the group leaves allocation for the kinds
  // flagged (Linux refuses such bitmaps too).
  const uint8_t uninit =
      !has_group_csum(sb)
          ? 0
          : uint8_t(
                (ext4_bg_has_flag(bg, EXT4_BLOCK_GROUP_BLOCK_UNINIT) ? EXT4_BAD_BLOCK_BITMAP : 0) |
                (ext4_bg_has_flag(bg, EXT4_BLOCK_GROUP_INODE_UNINIT) ? EXT4_BAD_INODE_BITMAP : 0));
  // Marks group 0 only when one of the flagged kinds is not recorded yet. If it cannot be
  // recorded, the call fails, since later users would not know to avoid the group.
  if (bgid == 0 && uninit && (ext4_fs_bad_group(fs, 0) & uninit) != uninit &&
      !ext4_fs_mark_bad_group(fs, 0, uninit, "uninitialised flag", bg)) {
    ext4_block_set(fs->bdev, &ref->block);
    ext4_memset(ref, 0, sizeof(*ref));
    return EXT4_EIO;
  }
  // Groups still uninitialised on the disk are brought up on first use; a read-only
  // mount writes nothing and leaves them as they are.
  if (!fs->read_only && ext4_fs_bad_group(fs, bgid) == 0 && (uninit & init)) {
    // The steps below edit the descriptor in the cached block, so a copy is kept to undo them all
    // if any step fails. Otherwise other users of that block could see a half-initialised group.
    uint8_t saved[EXT4_MAX_BLOCK_GROUP_DESCRIPTOR_SIZE];
    ext4_memcpy(saved, bg, dsize);
    if ((init & EXT4_BAD_BLOCK_BITMAP) && ext4_bg_has_flag(bg, EXT4_BLOCK_GROUP_BLOCK_UNINIT)) {
      r = init_block_bitmap(ref);
      if (r == EXT4_EOK) {
        // The flag goes away after the bitmap is built, so a failed build still leaves the group
        // marked as uninitialised.
        ext4_bg_clear_flag(bg, EXT4_BLOCK_GROUP_BLOCK_UNINIT);
        ref->dirty = true;
      }
    }
    if (r == EXT4_EOK && (init & EXT4_BAD_INODE_BITMAP) &&
        ext4_bg_has_flag(bg, EXT4_BLOCK_GROUP_INODE_UNINIT)) {
      r = init_inode_bitmap(ref);
      if (r == EXT4_EOK) {
        ext4_bg_clear_flag(bg, EXT4_BLOCK_GROUP_INODE_UNINIT);
        // A table already marked as zeroed is not cleared again. Otherwise it must be cleared
        // before its inodes can be used, so stale bytes are not read as inodes.
        if (!ext4_bg_has_flag(bg, EXT4_BLOCK_GROUP_ITABLE_ZEROED)) {
          r = zero_inode_table(ref);
          if (r == EXT4_EOK) ext4_bg_set_flag(bg, EXT4_BLOCK_GROUP_ITABLE_ZEROED);
        }
        ref->dirty = true;
      }
    }
    if (r != EXT4_EOK) {
      ext4_memcpy(bg, saved, dsize);
      ext4_block_set(fs->bdev, &ref->block);
      ext4_memset(ref, 0, sizeof(*ref));
      return r;
    }
  }
  return EXT4_EOK;
}

// Ends a reference. Descriptor changes are kept only if ref->dirty was set; on a read-only mount
// that gives EXT4_EROFS, yet the block is still released. An error from the write-back side is
// returned ahead of one from the release.
int ext4_fs_put_block_group_ref(ext4_block_group_ref* ref) {
  ext4_assert(ref);
  if (!ref->block.buf) return EXT4_EOK;
  ext4_fs* fs = ref->fs;
  int ret = EXT4_EOK;
  if (ref->dirty) {
    if (fs->read_only) {
      ret = EXT4_EROFS;
    } else {
      // Recomputed here, after the caller's last edit, so callers need not maintain the checksum
      // themselves.
      ref->block_group->checksum = ext4_fs_bg_checksum(&fs->sb, ref->index, ref->block_group);
      ext4_trans_set_block_dirty(ref->block.buf);
    }
    ref->dirty = false;
  }
  int r = ext4_block_set(fs->bdev, &ref->block);
  return ret != EXT4_EOK ? ret : r;
}

// ---- Inodes ---------------------------------------------------------------------

uint32_t ext4_fs_inode_csum(const ext4_sblock* sb, uint32_t index, const ext4_inode* inode) {
  const uint32_t isize = ext4_get_inode_size(sb);
  const uint8_t* raw = reinterpret_cast<const uint8_t*>(inode);
  const uint16_t zero = 0;
  const uint32_t le_index = index;
  const uint32_t gen = inode->generation;
  uint32_t c = ext4_crc32c(0xFFFFFFFFu, sb->uuid, sizeof(sb->uuid));
  c = ext4_crc32c(c, &le_index, sizeof(le_index));
  c = ext4_crc32c(c, &gen, sizeof(gen));
  constexpr uint32_t lo = offsetof(ext4_inode, osd2.checksum_lo);
  constexpr uint32_t hi = offsetof(ext4_inode, checksum_hi);
  c = ext4_crc32c(c, raw, lo);
  c = ext4_crc32c(c, &zero, sizeof(zero));
  // With a high half present, both checksum fields are fed as zeros and all 32 bits are kept.
  // Without it, the bytes at that place count as ordinary data and only the low 16 bits can be
  // stored.
  if (ext4_inode_has_csum_hi(sb, inode)) {
    c = ext4_crc32c(c, raw + lo + 2, hi - lo - 2);
    c = ext4_crc32c(c, &zero, sizeof(zero));
    c = ext4_crc32c(c, raw + hi + 2, isize - hi - 2);
    return c;
  }
  c = ext4_crc32c(c, raw + lo + 2, isize - lo - 2);
  return c & 0xFFFF;
}

bool ext4_fs_inode_csum_verify(const ext4_sblock* sb, uint32_t index, const ext4_inode* inode) {
  if (!ext4_sb_has_metadata_csum(sb)) return true;
  if (ext4_inode_get_csum(sb, inode) == ext4_fs_inode_csum(sb, index, inode)) return true;
  // A never-written slot of a zeroed inode table has no checksum.
  const uint8_t* raw = reinterpret_cast<const uint8_t*>(inode);
  // A mismatch is forgiven when the whole slot is zero; a single nonzero byte makes it a failure.
  for (uint32_t i = 0; i < ext4_get_inode_size(sb); i++)
    if (raw[i]) return false;
  return true;
}

void ext4_fs_inode_set_csum(const ext4_sblock* sb, uint32_t index, ext4_inode* inode) {
  if (!ext4_sb_has_metadata_csum(sb)) return;
  ext4_inode_set_csum(sb, inode, ext4_fs_inode_csum(sb, index, inode));
}

namespace {

// Turns an inode number into a pointer inside its cached table block. The returned pointer is
// valid while the block is held, so it must not be used after ext4_fs_put_inode_ref.
int get_inode_ref(ext4_fs* fs, uint32_t index, ext4_inode_ref* ref, bool check_csum) {
  ext4_assert(fs && ref);
  ext4_memset(ref, 0, sizeof(*ref));
  const ext4_sblock* sb = &fs->sb;
  // Inode numbers come from directory entries on the disk.
  if (index == 0 || index > sb->inodes_count) return EXT4_EIO;

  const uint32_t ipg = sb->inodes_per_group;
  // Numbers start at 1: with 8192 inodes per group, inode 8192 is slot 8191 of group 0 and inode
  // 8193 is slot 0 of group 1.
  const uint32_t bgid = (index - 1) / ipg;
  const uint32_t slot = (index - 1) % ipg;
  uint64_t table;
  int r;
  // Each group maps to one slot by remainder, so two groups can displace each other; the stored
  // number tells them apart. A hit skips the descriptor and its checks.
  auto& cached = fs->itable_cache[bgid % (sizeof(fs->itable_cache) / sizeof(fs->itable_cache[0]))];
  if (cached.bgid_plus1 == bgid + 1) {
    table = cached.first_block;
  } else {
    ext4_block_group_ref bg_ref;
    r = ext4_fs_get_block_group_ref(fs, bgid, &bg_ref);
    if (r != EXT4_EOK) return r;
    table = ext4_bg_get_inode_table_first_block(bg_ref.block_group, sb);
    // A read-only mount leaves uninitialised groups as they are: not listed.
    const bool ready =
        !has_group_csum(sb) || !ext4_bg_has_flag(bg_ref.block_group, EXT4_BLOCK_GROUP_INODE_UNINIT);
    r = ext4_fs_put_block_group_ref(&bg_ref);
    if (r != EXT4_EOK) return r;
    // A table is remembered only when its inode side is initialised; otherwise each lookup goes
    // back to the descriptor.
    if (ready) {
      cached.bgid_plus1 = bgid + 1;
      cached.first_block = table;
    }
  }

  const uint32_t bsize = ext4_sb_get_block_size(sb);
  const uint64_t byte = static_cast<uint64_t>(slot) * ext4_get_inode_size(sb);
  // For inode 20 with 256-byte inodes and 4096-byte blocks, slot 19 starts at byte 4864, giving
  // the table's second block at offset 768.
  const uint64_t block = table + byte / bsize;
  const uint32_t offset = static_cast<uint32_t>(byte % bsize);
  r = ext4_trans_block_get(fs->bdev, &ref->block, block);
  if (r != EXT4_EOK) return r;
  ref->inode = reinterpret_cast<ext4_inode*>(ref->block.data + offset);
  ref->fs = fs;
  ref->index = index;
  ref->dirty = false;
  ref->attrs_only = false;

  if (check_csum && !ext4_fs_inode_csum_verify(sb, index, ref->inode)) {
    ext4_dbg(DEBUG_FS, DBG_WARN "Inode checksum failed.Inode: %u\n", index);
    ext4_block_set(fs->bdev, &ref->block);
    ext4_memset(ref, 0, sizeof(*ref));
    return EXT4_EIO;
  }
  return EXT4_EOK;
}

}  // namespace

int ext4_fs_get_inode_ref(ext4_fs* fs, uint32_t index, ext4_inode_ref* ref) {
  return get_inode_ref(fs, index, ref, true);
}

// Skips only the checksum test; the number range and the descriptor checks still apply.
int ext4_fs_get_inode_ref_nocsum(ext4_fs* fs, uint32_t index, ext4_inode_ref* ref) {
  return get_inode_ref(fs, index, ref, false);
}

// Collects what changed for each inode, one entry per inode with its kinds merged. Once the table
// overflows, individual notes no longer matter until ext4_fs_clear_changes.
void ext4_fs_note_change(ext4_fs* fs, uint32_t ino, uint8_t kinds) {
  if (fs->change_overflow) return;
  // The latest first: an operation changes the inodes it just named again and again.
  for (uint32_t i = fs->change_cnt; i-- > 0;) {
    if (fs->change_notes[i].ino == ino) {
      fs->change_notes[i].kinds = static_cast<uint8_t>(fs->change_notes[i].kinds | kinds);
      return;
    }
  }
  if (fs->change_cnt == EXT4_MAX_CHANGE_NOTES) {
    fs->change_overflow = true;
    return;
  }
  fs->change_notes[fs->change_cnt++] = ext4_change_note{ino, kinds};
}

uint8_t ext4_fs_changes_of(const ext4_fs* fs, uint32_t ino) {
  // After an overflow some inode may be missing from the table, so every inode is reported as
  // changed in both ways rather than missing a change.
  if (fs->change_overflow) return EXT4_CHANGED_ATTRS | EXT4_CHANGED_DATA;
  for (uint32_t i = 0; i < fs->change_cnt; i++)
    if (fs->change_notes[i].ino == ino) return fs->change_notes[i].kinds;
  return 0;
}

void ext4_fs_clear_changes(ext4_fs* fs) {
  fs->change_cnt = 0;
  fs->change_overflow = false;
}

// Ends an inode reference, with the same error order as the descriptor version. A change without
// ref->dirty gets no new checksum and no change note.
int ext4_fs_put_inode_ref(ext4_inode_ref* ref) {
  ext4_assert(ref);
  if (!ref->block.buf) return EXT4_EOK;
  ext4_fs* fs = ref->fs;
  int ret = EXT4_EOK;
  if (ref->dirty) {
    if (fs->read_only) {
      ret = EXT4_EROFS;
    } else {
      // The checksum is set after the caller's edits and before the block is marked dirty.
      // attrs_only then selects the note: attributes alone, or data when it is false.
      ext4_fs_inode_set_csum(&fs->sb, ref->index, ref->inode);
      ext4_trans_set_block_dirty(ref->block.buf);
      ext4_fs_note_change(fs, ref->index, ref->attrs_only ? EXT4_CHANGED_ATTRS : EXT4_CHANGED_DATA);
    }
    ref->dirty = false;
  }
  int r = ext4_block_set(fs->bdev, &ref->block);
  return ret != EXT4_EOK ? ret : r;
}

void ext4_fs_inode_links_count_inc(ext4_inode_ref* ref) {
  ext4_inode* inode = ref->inode;
  ext4_sblock* sb = &ref->fs->sb;
  // The sum is held in 32 bits, so the limit test below sees the value before it is cut to 16
  // bits. For an indexed directory, 64999 plus one reaches 65000 and becomes 1. A count already at
  // 1 would become 2 and is put back to 1, so it stays there.
  uint32_t links = ext4_inode_get_links_cnt(inode) + 1u;
  ext4_inode_set_links_cnt(inode, static_cast<uint16_t>(links));
  // An indexed directory with many subdirectories keeps the count 1 (dir_nlink).
  if (ext4_sb_feature_com(sb, EXT4_FCOM_DIR_INDEX) &&
      ext4_inode_has_flag(inode, EXT4_INODE_FLAG_INDEX) && links >= 2 &&
      (links >= 65000 || links == 2)) {
    ext4_inode_set_links_cnt(inode, 1);
    sb->features_read_only |= EXT4_FRO_COM_DIR_NLINK;
  }
}

// Maps a directory entry type to the mode's file type bits, without permissions. An unlisted type
// is treated as a regular file, so callers get no error for it.
uint32_t ext4_fs_correspond_inode_mode(int filetype) {
  switch (filetype) {
    case EXT4_DE_DIR:
      return EXT4_INODE_MODE_DIRECTORY;
    case EXT4_DE_REG_FILE:
      return EXT4_INODE_MODE_FILE;
    case EXT4_DE_SYMLINK:
      return EXT4_INODE_MODE_SOFTLINK;
    case EXT4_DE_CHRDEV:
      return EXT4_INODE_MODE_CHARDEV;
    case EXT4_DE_BLKDEV:
      return EXT4_INODE_MODE_BLOCKDEV;
    case EXT4_DE_FIFO:
      return EXT4_INODE_MODE_FIFO;
    case EXT4_DE_SOCK:
      return EXT4_INODE_MODE_SOCKET;
    default:
      return EXT4_INODE_MODE_FILE;
  }
}

uint64_t ext4_fs_inode_to_goal_block(ext4_inode_ref* ref) {
  return (ref->index - 1) / ref->fs->sb.inodes_per_group;
}
