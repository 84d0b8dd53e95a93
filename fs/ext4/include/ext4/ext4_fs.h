// A mounted ext4 volume: mount and unmount, group-descriptor references and inode
// references.
#pragma once

#include <cstdint>

#include "ext4/ext4_blockdev.h"
#include "ext4/ext4_types.h"

// A release held back until the metadata that made it is on the disk: `count` blocks from
// `first`, or (count 0) the inode `first` (a directory when `is_dir`).
struct ext4_deferred_free {
  uint64_t first;
  uint32_t count;
  bool is_dir;
};

// A directory-index change that moves names or index entries between blocks: a leaf
// split, the root's entries moving to a new node, a node split, a one-block directory
// becoming indexed. The flush writes these notes into the superblock before its first
// write and clears them with its last, so that a mount after a power cut in between
// completes each change (ext4_dir_dx_mend) before any look-up: no name stays in two leaves,
// and every leaf keeps its index entry.
enum : uint32_t {
  EXT4_SPLIT_LEAF = 1,    // `old` leaf gave the names from `hash` on to `fresh`
  EXT4_SPLIT_ROOT = 2,    // the root's entries moved to node `fresh`
  EXT4_SPLIT_NODE = 3,    // node `old` gave its entries from `hash` on to node `fresh`
  EXT4_SPLIT_LINEAR = 4,  // block 0 became the root over leaves 1 and 2 (split at `hash`)
};
struct ext4_split_note {
  uint32_t ino;
  uint32_t kind;
  uint32_t old, fresh;  // logical blocks of the directory
  uint32_t hash;
};
constexpr uint32_t EXT4_MAX_SPLIT_NOTES = 12;
// Room an operation needs: a name added may split an index node and a leaf in each of its
// three attempts, and a one-block directory becomes indexed first.
constexpr uint32_t EXT4_SPLIT_NOTES_PER_OP = 7;

// Kinds of damage that take a group out of allocation (ext4_fs::bad_groups).
enum : uint8_t {
  EXT4_BAD_BLOCK_BITMAP = 1,  // block bitmap (or the descriptor) failed its checksum
  EXT4_BAD_INODE_BITMAP = 2,  // inode bitmap (or the descriptor) failed its checksum
};
constexpr uint32_t EXT4_MAX_BAD_GROUPS = 32;

// Inodes changed since the last completed ordered flush, and how: an fsync of an inode whose
// size and block map on the disk are current needs only its data written and the disk's own
// flush (fdatasync also when only its attributes changed). Past the table's size every
// inode counts as changed until the next flush.
enum : uint8_t {
  EXT4_CHANGED_ATTRS = 1,  // times, mode, owner: what fsync makes durable and fdatasync not
  EXT4_CHANGED_DATA = 2,   // size, block map, links, a new inode: fdatasync needs them too
};
constexpr uint32_t EXT4_MAX_CHANGE_NOTES = 128;

// Inodes made since the ordered flush last wrote (EXT4_MAX_FRESH of them; one past that
// counts as written): no name on the disk can lead to them yet, so their data needs no
// order before their record, and their blocks may be released ones still marked in use on
// the disk (see ext4_fs_take_due_block).
constexpr uint32_t EXT4_MAX_FRESH = 32;
// Due frees a file's sync leaves unapplied for new files to take over.
constexpr uint32_t EXT4_KEEP_DUE_FREES = 256;
struct ext4_change_note {
  uint32_t ino;
  uint8_t kinds;
};

// A run of the volume's fixed metadata, blocks `first` to `last`; `kind` is the owner's.
struct ext4_meta_range {
  uint64_t first, last;
  uint8_t kind;
};

struct ext4_fs {
  bool read_only;
  // Frees go to `deferred` instead of the bitmaps (see ext4_fs_apply_deferred_frees).
  bool defer_frees;
  ext4_deferred_free* deferred;
  uint32_t deferred_cnt, deferred_cap;
  // The first `deferred_ripe` frees are due: the metadata that made them was written by a
  // completed flush (see ext4_fs_apply_ripe_frees).
  uint32_t deferred_ripe;
  ext4_blockdev* bdev;
  ext4_sblock sb;
  uint64_t inode_block_limits[4];
  uint64_t inode_blocks_per_level[4];
  uint32_t last_inode_bg_id;
  // Where the inode tables of recently used groups start, slot bgid % size (a group is
  // listed once its descriptor was read, checked and brought up; the place never changes),
  // so that an inode's look-up skips the group descriptor.
  struct {
    uint32_t bgid_plus1;  // 0: empty
    uint64_t first_block;
  } itable_cache[64];
  // Groups whose allocation metadata failed a checksum: their bitmap of that kind is neither
  // trusted nor rewritten, so nothing is allocated there and frees there leak (e2fsck puts
  // them right). `bad_free_blocks`: the free blocks their descriptors claim, which nobody
  // can use.
  struct {
    uint32_t bgid;
    uint8_t kinds;
  } bad_groups[EXT4_MAX_BAD_GROUPS];
  uint32_t bad_group_cnt;
  uint64_t bad_free_blocks;
  // Where the fixed metadata lies (superblocks and descriptor blocks with their reserve,
  // bitmaps, inode tables; sorted, disjoint), when the owner mapped it: block maps and frees
  // naming such a block are damaged.
  const ext4_meta_range* meta_ranges;
  uint32_t meta_range_cnt;
  // Directory-index changes since the last flush (see ext4_split_note).
  ext4_split_note split_notes[EXT4_MAX_SPLIT_NOTES];
  uint32_t split_cnt;
  // Inodes changed since the last completed flush (see ext4_change_note).
  ext4_change_note change_notes[EXT4_MAX_CHANGE_NOTES];
  uint32_t change_cnt;
  bool change_overflow;
  // Inodes made since the ordered flush last wrote (see EXT4_MAX_FRESH).
  uint32_t fresh[EXT4_MAX_FRESH];
  uint32_t fresh_cnt;
  void* jbd_fs;
  void* jbd_journal;
  void* curr_trans;
};

struct ext4_block_group_ref {
  ext4_block block;
  ext4_bgroup* block_group;
  ext4_fs* fs;
  uint32_t index;
  bool dirty;
};

struct ext4_inode_ref {
  ext4_block block;
  ext4_inode* inode;
  ext4_fs* fs;
  uint32_t index;
  bool dirty;
  // The change is one of the inode's attributes only (see EXT4_CHANGED_ATTRS).
  bool attrs_only;
};

int ext4_fs_init(ext4_fs* fs, ext4_blockdev* bdev, bool read_only);
int ext4_fs_fini(ext4_fs* fs);
// Writes every dirty cached block, then the superblock (free counts, marked clean).
int ext4_fs_flush(ext4_fs* fs);
// Applies the held-back frees to the bitmaps and counts; called once the metadata that freed
// them is on the disk. Frees that fail stay leaked (the volume stays consistent).
int ext4_fs_apply_deferred_frees(ext4_fs* fs);
// Applies the frees that are due (the first `deferred_ripe`) but the last `keep` of them,
// and keeps the others.
int ext4_fs_apply_ripe_frees(ext4_fs* fs, uint32_t keep = 0);
// A due free taken over without touching the bitmaps: its bits are still set on the disk
// and nothing on the disk names it any more, so a new owner needs no bitmap write. A block
// (the one at `goal` when due, else the first due one) or an inode of the kind asked for;
// false when there is none.
bool ext4_fs_take_due_block(ext4_fs* fs, uint64_t goal, uint64_t* blk);
bool ext4_fs_take_due_inode(ext4_fs* fs, bool is_dir, uint32_t* ino);
// Notes an inode just made; whether `ino` is one; forgets them all once names are written.
void ext4_fs_note_fresh(ext4_fs* fs, uint32_t ino);
bool ext4_fs_is_fresh(const ext4_fs* fs, uint32_t ino);
inline void ext4_fs_clear_fresh(ext4_fs* fs) { fs->fresh_cnt = 0; }
// Holds a free back; false when there is no memory to remember it (the space leaks).
bool ext4_fs_defer_free(ext4_fs* fs, uint64_t first, uint32_t count, bool is_dir);
// The fixed-metadata range that `count` blocks from `first` overlap, if any.
const ext4_meta_range* ext4_fs_meta_range_at(const ext4_fs* fs, uint64_t first, uint64_t count);
// Whether `count` blocks from `first` may belong to a file: inside the volume, past the
// superblock and clear of the fixed metadata.
bool ext4_fs_data_blocks_valid(const ext4_fs* fs, uint64_t first, uint64_t count);
int ext4_fs_check_features(ext4_fs* fs, bool* read_only);
void ext4_fs_debug_features_inc(uint32_t features_incompatible);
void ext4_fs_debug_features_ro(uint32_t features_read_only);

// The damage kinds recorded for a group (0: none).
uint8_t ext4_fs_bad_group(const ext4_fs* fs, uint32_t bgid);
// Takes a group out of allocation for `kinds`, reporting it on the console the first time
// (`what` names the failed check). `bg` (may be null) gives the free blocks it claimed.
// False when no more groups can be recorded: the caller then fails with EIO.
bool ext4_fs_mark_bad_group(ext4_fs* fs, uint32_t bgid, uint8_t kinds, const char* what,
                            const ext4_bgroup* bg);

// Sets the superblock's free block and inode counts to the sums of the group descriptors
// (as Linux counts at mount: the superblock's are a summary that may be stale or damaged).
// On error (a descriptor unreadable) the counts stay as they were.
int ext4_fs_count_free(ext4_fs* fs);
// A group still uninitialised on the disk has the bitmaps named in `init` (EXT4_BAD_BLOCK_BITMAP:
// the block bitmap; EXT4_BAD_INODE_BITMAP: the inode bitmap, and its inode table zeroed) brought
// up when referenced: block allocation asks for the block bitmap alone, so that its first use
// of a group does not zero the group's whole inode table, and a scan of the descriptors (mount,
// free counts) asks for none.
constexpr uint8_t EXT4_INIT_BITMAPS = EXT4_BAD_BLOCK_BITMAP | EXT4_BAD_INODE_BITMAP;
int ext4_fs_get_block_group_ref(ext4_fs* fs, uint32_t bgid, ext4_block_group_ref* ref,
                                uint8_t init = EXT4_INIT_BITMAPS);
int ext4_fs_put_block_group_ref(ext4_block_group_ref* ref);
uint16_t ext4_fs_bg_checksum(const ext4_sblock* sb, uint32_t bgid, const ext4_bgroup* bg);
// The disk block that holds group `bgid`'s descriptor.
uint64_t ext4_fs_bg_desc_block(const ext4_sblock* sb, uint32_t bgid);

// The split notes in the superblock's last reserved words (a private record past every
// field the ext4 format defines): `put` writes fs's notes into a copy of the superblock
// about to be written; `take` moves the notes a mount found there into fs and clears them
// from fs->sb (the count; 0 when there were none).
void ext4_fs_put_split_notes(const ext4_fs* fs, ext4_sblock* sb);
uint32_t ext4_fs_take_split_notes(ext4_fs* fs);
// Records a split (dropped, with a warning, when the notes are full: the caller flushes
// before an operation that may split, so they never are).
void ext4_fs_note_split(ext4_fs* fs, uint32_t kind, uint32_t ino, uint32_t old, uint32_t fresh,
                        uint32_t hash);

// Records that inode `ino` changed in `kinds` (EXT4_CHANGED_*); `changes_of` answers what
// changed since the last completed flush (everything past the table's size), `clear` forgets
// all once a flush has written every change.
void ext4_fs_note_change(ext4_fs* fs, uint32_t ino, uint8_t kinds);
uint8_t ext4_fs_changes_of(const ext4_fs* fs, uint32_t ino);
void ext4_fs_clear_changes(ext4_fs* fs);

int ext4_fs_get_inode_ref(ext4_fs* fs, uint32_t index, ext4_inode_ref* ref);
// The same without the checksum check, for an inode that is being created.
int ext4_fs_get_inode_ref_nocsum(ext4_fs* fs, uint32_t index, ext4_inode_ref* ref);
int ext4_fs_put_inode_ref(ext4_inode_ref* ref);
void ext4_fs_inode_links_count_inc(ext4_inode_ref* ref);
uint32_t ext4_fs_correspond_inode_mode(int filetype);
uint64_t ext4_fs_inode_to_goal_block(ext4_inode_ref* ref);

// Inode life cycle and block mapping (legacy block maps and extent trees).
// A new inode of directory-entry file type `filetype`, zeroed, with its default mode.
int ext4_fs_alloc_inode(ext4_fs* fs, ext4_inode_ref* inode_ref, int filetype);
// Frees what truncation leaves (indirect blocks), the extended-attribute block (when
// this was its last user) and the inode number.
int ext4_fs_free_inode(ext4_inode_ref* inode_ref);
// Shrinks a file to `new_size`, freeing the blocks past it.
int ext4_fs_truncate_inode(ext4_inode_ref* inode_ref, uint64_t new_size);
// An empty extent root for regular files and directories on extent volumes.
void ext4_fs_inode_blocks_init(ext4_fs* fs, ext4_inode_ref* inode_ref);
// The disk block of logical block `iblock`, 0 for a hole when `support_unwritten`
// (holes accepted); without it a hole is EIO.
int ext4_fs_get_inode_dblk_idx(ext4_inode_ref* inode_ref, uint32_t iblock, uint64_t* fblock,
                               bool support_unwritten);
// The same, filling a hole with a new zeroed block; never yields block 0. With `zero_new`
// false a new block is not zeroed: the caller writes all of it next (and zeroes it with
// ext4_fs_zero_block should that fail).
int ext4_fs_init_inode_dblk_idx(ext4_inode_ref* inode_ref, uint32_t iblock, uint64_t* fblock,
                                bool zero_new = true);
// Fills the hole at `iblock` of an extent-mapped inode with up to `max` new consecutive disk
// blocks (not zeroed: the caller writes them all next, and zeroes them with
// ext4_fs_zero_block should that fail), as far as the next mapped block: *count of them from
// *fblock; *count 0 (nothing done) when the inode is not extent-mapped or iblock is mapped.
int ext4_fs_fill_hole(ext4_inode_ref* inode_ref, uint32_t iblock, uint32_t max, uint64_t* fblock,
                      uint32_t* count);
// Writes zeros over disk block `blk`.
int ext4_fs_zero_block(ext4_inode_ref* inode_ref, uint64_t blk);
// One new block at the end of the file; the size grows by a block.
int ext4_fs_append_inode_dblk(ext4_inode_ref* inode_ref, uint64_t* fblock, uint32_t* iblock);
// The allocation goal of a block-mapped file.
int ext4_fs_indirect_find_goal(ext4_inode_ref* inode_ref, uint64_t* goal);

// Inode checksums (metadata_csum): the value for the on-disk inode `inode` of number
// `index`, and its check against the stored halves.
uint32_t ext4_fs_inode_csum(const ext4_sblock* sb, uint32_t index, const ext4_inode* inode);
bool ext4_fs_inode_csum_verify(const ext4_sblock* sb, uint32_t index, const ext4_inode* inode);
void ext4_fs_inode_set_csum(const ext4_sblock* sb, uint32_t index, ext4_inode* inode);

// Group arithmetic (64-bit block numbers).
uint32_t ext4_balloc_get_bgid_of_block(const ext4_sblock* s, uint64_t baddr);
uint32_t ext4_balloc_blockaddr2_index_in_group(const ext4_sblock* s, uint64_t baddr);
uint64_t ext4_balloc_get_block_of_bgid(const ext4_sblock* s, uint32_t bgid);
