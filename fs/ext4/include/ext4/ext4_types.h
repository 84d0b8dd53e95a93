// On-disk structures and constants of the ext4 format, as the engine uses them. All
// multi-byte fields are little-endian; the engine runs on little-endian machines only.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

// The structures here are laid directly over bytes read from the disk, with no byte swapping,
// which is why a big-endian build is refused. The superblock comes first: its block size, group
// sizes and feature words decide where group descriptors and inodes lie and which of their fields
// exist. A descriptor leads to its group's bitmaps and inode table, and an inode leads to its data
// through block pointers or an extent tree. The size and offset assertions stop the build when an
// edit would shift a field away from its place on the disk.
static_assert(std::endian::native == std::endian::little, "ext4 engine needs little-endian");

#define EXT4_SUPERBLOCK_MAGIC 0xEF53
#define EXT4_SUPERBLOCK_SIZE 1024
// Counted in bytes from the start of the volume: block 1 when blocks are 1024 bytes, but the
// middle of block 0 when they are larger.
#define EXT4_SUPERBLOCK_OFFSET 1024
#define EXT4_MIN_BLOCK_SIZE 1024
#define EXT4_MAX_BLOCK_SIZE 65536

#define EXT4_SUPERBLOCK_OS_LINUX 0
#define EXT4_SUPERBLOCK_OS_HURD 1

// `state`
#define EXT4_SUPERBLOCK_STATE_VALID_FS 0x0001  // cleanly unmounted
#define EXT4_SUPERBLOCK_STATE_ERROR_FS 0x0002  // errors detected

// `flags`
#define EXT4_SUPERBLOCK_FLAGS_SIGNED_HASH 0x0001
// Signed and unsigned characters hash differently for name bytes above 0x7F, so using the wrong
// variant would look for such a name in the wrong leaf.
#define EXT4_SUPERBLOCK_FLAGS_UNSIGNED_HASH 0x0002

#define EXT4_CHECKSUM_CRC32C 1

// Compatible features.
#define EXT4_FCOM_DIR_PREALLOC 0x0001
#define EXT4_FCOM_IMAGIC_INODES 0x0002
#define EXT4_FCOM_HAS_JOURNAL 0x0004
#define EXT4_FCOM_EXT_ATTR 0x0008
#define EXT4_FCOM_RESIZE_INODE 0x0010
#define EXT4_FCOM_DIR_INDEX 0x0020

// Read-only-compatible features.
#define EXT4_FRO_COM_SPARSE_SUPER 0x0001
#define EXT4_FRO_COM_LARGE_FILE 0x0002
#define EXT4_FRO_COM_BTREE_DIR 0x0004
#define EXT4_FRO_COM_HUGE_FILE 0x0008
#define EXT4_FRO_COM_GDT_CSUM 0x0010
#define EXT4_FRO_COM_DIR_NLINK 0x0020
#define EXT4_FRO_COM_EXTRA_ISIZE 0x0040
#define EXT4_FRO_COM_QUOTA 0x0100
#define EXT4_FRO_COM_BIGALLOC 0x0200
// Covers bitmaps, inodes and other metadata with crc32c, where EXT4_FRO_COM_GDT_CSUM protects the
// group descriptors alone with crc16.
#define EXT4_FRO_COM_METADATA_CSUM 0x0400
#define EXT4_FRO_COM_READONLY 0x1000
#define EXT4_FRO_COM_PROJECT 0x2000

// Incompatible features.
#define EXT4_FINCOM_COMPRESSION 0x0001
#define EXT4_FINCOM_FILETYPE 0x0002
#define EXT4_FINCOM_RECOVER 0x0004
#define EXT4_FINCOM_JOURNAL_DEV 0x0008
#define EXT4_FINCOM_META_BG 0x0010
#define EXT4_FINCOM_EXTENTS 0x0040
#define EXT4_FINCOM_64BIT 0x0080
#define EXT4_FINCOM_MMP 0x0100
#define EXT4_FINCOM_FLEX_BG 0x0200
#define EXT4_FINCOM_EA_INODE 0x0400
#define EXT4_FINCOM_DIRDATA 0x1000
#define EXT4_FINCOM_CSUM_SEED 0x2000
#define EXT4_FINCOM_LARGEDIR 0x4000
#define EXT4_FINCOM_INLINE_DATA 0x8000
#define EXT4_FINCOM_ENCRYPT 0x10000

// What the engine accepts: other incompatible features refuse the mount, other
// read-only-compatible features make it read-only.
#define EXT4_SUPPORTED_FINCOM                                                               \
  (EXT4_FINCOM_FILETYPE | EXT4_FINCOM_RECOVER | EXT4_FINCOM_META_BG | EXT4_FINCOM_EXTENTS | \
   EXT4_FINCOM_64BIT | EXT4_FINCOM_MMP | EXT4_FINCOM_FLEX_BG)
#define EXT4_SUPPORTED_FRO_COM                                                    \
  (EXT4_FRO_COM_SPARSE_SUPER | EXT4_FRO_COM_LARGE_FILE | EXT4_FRO_COM_HUGE_FILE | \
   EXT4_FRO_COM_GDT_CSUM | EXT4_FRO_COM_DIR_NLINK | EXT4_FRO_COM_EXTRA_ISIZE |    \
   EXT4_FRO_COM_METADATA_CSUM)
// Pins the masks, so accepting a further feature takes a deliberate change in two places. A volume
// with BIGALLOC (0x200) has a bit outside 0x47B and so becomes read-only.
static_assert(EXT4_SUPPORTED_FINCOM == 0x3D6);
static_assert(EXT4_SUPPORTED_FRO_COM == 0x47B);

#define EXT4_GOOD_OLD_REV 0
#define EXT4_GOOD_OLD_INODE_SIZE 128
// Inodes 1 to 10 are reserved, the root directory (2) among them.
#define EXT4_GOOD_OLD_FIRST_INO 11

#define EXT4_MIN_BLOCK_GROUP_DESCRIPTOR_SIZE 32
#define EXT4_MAX_BLOCK_GROUP_DESCRIPTOR_SIZE 64

struct ext4_sblock {
  uint32_t inodes_count;
  uint32_t blocks_count_lo;
  uint32_t reserved_blocks_count_lo;
  uint32_t free_blocks_count_lo;
  uint32_t free_inodes_count;
  // 1 on volumes with 1024-byte blocks and normally 0 otherwise; group arithmetic must subtract it
  // before dividing by blocks_per_group.
  uint32_t first_data_block;
  // A shift applied to 1024: 2 gives 4096-byte blocks, and 6 reaches EXT4_MAX_BLOCK_SIZE.
  uint32_t log_block_size;
  uint32_t log_cluster_size;
  uint32_t blocks_per_group;
  uint32_t frags_per_group;
  // Inode numbers start at 1, so the group is (ino - 1) / inodes_per_group: with 8192 per group,
  // inode 8193 is the first of group 1.
  uint32_t inodes_per_group;
  uint32_t mount_time;
  uint32_t write_time;
  uint16_t mount_count;
  uint16_t max_mount_count;
  uint16_t magic;
  uint16_t state;
  uint16_t errors;
  uint16_t minor_rev_level;
  uint32_t last_check_time;
  uint32_t check_interval;
  uint32_t creator_os;
  uint32_t rev_level;
  uint16_t def_resuid;
  uint16_t def_resgid;
  uint32_t first_inode;
  uint16_t inode_size;
  uint16_t block_group_index;
  uint32_t features_compatible;
  uint32_t features_incompatible;
  uint32_t features_read_only;
  uint8_t uuid[16];
  char volume_name[16];
  char last_mounted[64];
  uint32_t algorithm_usage_bitmap;
  uint8_t s_prealloc_blocks;
  uint8_t s_prealloc_dir_blocks;
  uint16_t s_reserved_gdt_blocks;
  uint8_t journal_uuid[16];
  uint32_t journal_inode_number;
  uint32_t journal_dev;
  // Head of the list of inodes unlinked while still open; each one's deletion_time holds the next
  // inode number.
  uint32_t last_orphan;
  uint32_t hash_seed[4];
  uint8_t default_hash_version;
  uint8_t journal_backup_type;
  uint16_t desc_size;
  uint32_t default_mount_opts;
  uint32_t first_meta_bg;
  uint32_t mkfs_time;
  uint32_t journal_blocks[17];
  uint32_t blocks_count_hi;
  uint32_t reserved_blocks_count_hi;
  uint32_t free_blocks_count_hi;
  uint16_t min_extra_isize;
  uint16_t want_extra_isize;
  uint32_t flags;
  uint16_t raid_stride;
  uint16_t mmp_interval;
  uint64_t mmp_block;
  uint32_t raid_stripe_width;
  uint8_t log_groups_per_flex;
  uint8_t checksum_type;
  uint16_t reserved_pad;
  uint64_t kbytes_written;
  uint32_t snapshot_inum;
  uint32_t snapshot_id;
  uint64_t snapshot_r_blocks_count;
  uint32_t snapshot_list;
  uint32_t error_count;
  uint32_t first_error_time;
  uint32_t first_error_ino;
  uint64_t first_error_block;
  uint8_t first_error_func[32];
  uint32_t first_error_line;
  uint32_t last_error_time;
  uint32_t last_error_ino;
  uint32_t last_error_line;
  uint64_t last_error_block;
  uint8_t last_error_func[32];
  uint8_t mount_opts[64];
  uint32_t usr_quota_inum;
  uint32_t grp_quota_inum;
  uint32_t overhead_clusters;
  uint32_t backup_bgs[2];
  uint8_t encrypt_algos[4];
  uint8_t encrypt_pw_salt[16];
  uint32_t lpf_ino;
  uint32_t prj_quota_inum;
  uint32_t checksum_seed;
  // The tail of this array carries the split notes (see ext4_fs_put_split_notes), so a new field
  // has to come from its front, with the count reduced to keep checksum at 0x3FC.
  uint32_t reserved[98];
  uint32_t checksum;
};
static_assert(sizeof(ext4_sblock) == EXT4_SUPERBLOCK_SIZE);
static_assert(offsetof(ext4_sblock, magic) == 0x38);
static_assert(offsetof(ext4_sblock, features_compatible) == 0x5C);
static_assert(offsetof(ext4_sblock, s_reserved_gdt_blocks) == 0xCE);
static_assert(offsetof(ext4_sblock, desc_size) == 0xFE);
static_assert(offsetof(ext4_sblock, blocks_count_hi) == 0x150);
static_assert(offsetof(ext4_sblock, checksum_type) == 0x175);
static_assert(offsetof(ext4_sblock, checksum_seed) == 0x270);
static_assert(offsetof(ext4_sblock, checksum) == 0x3FC);

// Block-group descriptor flags.
#define EXT4_BLOCK_GROUP_INODE_UNINIT 0x0001
// The block bitmap on the disk has not been set up yet and must be built before its bits are used.
#define EXT4_BLOCK_GROUP_BLOCK_UNINIT 0x0002
#define EXT4_BLOCK_GROUP_ITABLE_ZEROED 0x0004

// A group descriptor: the first 32 bytes always, the rest only with 64-byte descriptors.
struct ext4_bgroup {
  uint32_t block_bitmap_lo;
  uint32_t inode_bitmap_lo;
  uint32_t inode_table_first_block_lo;
  uint16_t free_blocks_count_lo;
  uint16_t free_inodes_count_lo;
  uint16_t used_dirs_count_lo;
  uint16_t flags;
  uint32_t exclude_bitmap_lo;
  uint16_t block_bitmap_csum_lo;
  uint16_t inode_bitmap_csum_lo;
  uint16_t itable_unused_lo;
  uint16_t checksum;

  // With 32-byte descriptors these bytes already belong to the next group's descriptor, so check
  // the descriptor size before reading or writing any field from here on.
  uint32_t block_bitmap_hi;
  uint32_t inode_bitmap_hi;
  uint32_t inode_table_first_block_hi;
  uint16_t free_blocks_count_hi;
  uint16_t free_inodes_count_hi;
  uint16_t used_dirs_count_hi;
  uint16_t itable_unused_hi;
  uint32_t exclude_bitmap_hi;
  uint16_t block_bitmap_csum_hi;
  uint16_t inode_bitmap_csum_hi;
  uint32_t reserved;
};
static_assert(sizeof(ext4_bgroup) == 64);
static_assert(offsetof(ext4_bgroup, checksum) == 0x1E);
static_assert(offsetof(ext4_bgroup, block_bitmap_csum_hi) == 0x38);

// Inode modes (type bits).
#define EXT4_INODE_MODE_FIFO 0x1000
#define EXT4_INODE_MODE_CHARDEV 0x2000
#define EXT4_INODE_MODE_DIRECTORY 0x4000
#define EXT4_INODE_MODE_BLOCKDEV 0x6000
#define EXT4_INODE_MODE_FILE 0x8000
#define EXT4_INODE_MODE_SOFTLINK 0xA000
#define EXT4_INODE_MODE_SOCKET 0xC000
// Types are values, not separate flags: 0x6000 (block device) contains the bits of 0x4000
// (directory), so mask first and then compare for equality.
#define EXT4_INODE_MODE_TYPE_MASK 0xF000

// Inode flags.
#define EXT4_INODE_FLAG_SECRM 0x00000001
#define EXT4_INODE_FLAG_UNRM 0x00000002
#define EXT4_INODE_FLAG_COMPR 0x00000004
#define EXT4_INODE_FLAG_SYNC 0x00000008
#define EXT4_INODE_FLAG_IMMUTABLE 0x00000010
#define EXT4_INODE_FLAG_APPEND 0x00000020
#define EXT4_INODE_FLAG_NODUMP 0x00000040
#define EXT4_INODE_FLAG_NOATIME 0x00000080
#define EXT4_INODE_FLAG_INDEX 0x00001000
// With this flag the inode's block count is in file-system blocks instead of 512-byte units.
#define EXT4_INODE_FLAG_HUGE_FILE 0x00040000
#define EXT4_INODE_FLAG_EXTENTS 0x00080000

#define EXT4_INODE_BLOCKS 15
#define EXT4_INODE_DIRECT_BLOCK_COUNT 12
// With 4096-byte blocks a pointer block holds 1024 entries, so logical blocks 0 to 11 are direct,
// 12 to 1035 go through this slot and the double-indirect range starts at 1036.
#define EXT4_INODE_INDIRECT_BLOCK 12
#define EXT4_INODE_DOUBLE_INDIRECT_BLOCK 13
#define EXT4_INODE_TRIPLE_INDIRECT_BLOCK 14

#define EXT4_INODE_ROOT_INDEX 2

// The named head of an on-disk inode; the record itself is `inode_size` bytes.
struct ext4_inode {
  uint16_t mode;
  uint16_t uid;
  uint32_t size_lo;
  uint32_t access_time;
  uint32_t change_inode_time;
  uint32_t modification_time;
  uint32_t deletion_time;
  uint16_t gid;
  uint16_t links_count;
  uint32_t blocks_count_lo;
  uint32_t flags;
  uint32_t unused_osd1;
  // 60 bytes whose meaning depends on the inode: block pointers, an extent root when
  // EXT4_INODE_FLAG_EXTENTS is set, or the text of a short symbolic link.
  uint32_t blocks[EXT4_INODE_BLOCKS];
  uint32_t generation;
  uint32_t file_acl_lo;
  uint32_t size_hi;
  uint32_t obso_faddr;
  struct {
    uint16_t blocks_high;
    union {
      uint16_t file_acl_high;  // Linux
      uint16_t mode_high;      // Hurd
    };
    uint16_t uid_high;
    uint16_t gid_high;
    uint16_t checksum_lo;  // Linux
    uint16_t reserved;
  } osd2;
  // Fields from here on exist only when `inode_size` is above 128.
  uint16_t extra_isize;
  // Ends 4 bytes past the 128-byte base, so it exists only when extra_isize is at least 4.
  uint16_t checksum_hi;
  // The low 2 bits extend the seconds beyond 32 bits and the upper 30 hold nanoseconds: 5 means
  // epoch 1 and 1 ns.
  uint32_t ctime_extra;
  uint32_t mtime_extra;
  uint32_t atime_extra;
  uint32_t crtime;
  uint32_t crtime_extra;
  uint32_t version_hi;
  uint32_t projid;
};
static_assert(offsetof(ext4_inode, blocks) == 0x28);
static_assert(offsetof(ext4_inode, osd2) == 0x74);
static_assert(offsetof(ext4_inode, osd2.uid_high) == 0x78);
static_assert(offsetof(ext4_inode, osd2.checksum_lo) == 0x7C);
static_assert(offsetof(ext4_inode, extra_isize) == 0x80);
static_assert(offsetof(ext4_inode, checksum_hi) == 0x82);
// Not the distance between inodes in a table: records are inode_size bytes apart, and a 128-byte
// record ends before this structure does.
static_assert(sizeof(ext4_inode) == 0xA0);

// Extent tree records (the root lives in the inode's `blocks`).
#define EXT4_EXTENT_MAGIC 0xF30A

struct ext4_extent_header {
  uint16_t magic;
  uint16_t entries_count;
  // The root in the inode has room for (60 - 12) / 12 = 4 entries; a 4096-byte block holds 340 and
  // leaves 4 bytes for the checksum tail.
  uint16_t max_entries_count;
  // 0 means that ext4_extent records follow the header; above 0 they are ext4_extent_index records
  // pointing one level down.
  uint16_t depth;
  uint32_t generation;
};

struct ext4_extent_index {
  uint32_t first_block;
  uint32_t leaf_lo;
  uint16_t leaf_hi;
  uint16_t padding;
};

struct ext4_extent {
  uint32_t first_block;
  // Up to 32768 is a written run; a larger value marks an unwritten one of block_count - 32768
  // blocks, so 32778 is 10 blocks that must read as zeros.
  uint16_t block_count;
  uint16_t start_hi;
  uint32_t start_lo;
};

struct ext4_extent_tail {
  uint32_t et_checksum;
};
static_assert(sizeof(ext4_extent_header) == 12 && sizeof(ext4_extent_index) == 12 &&
              sizeof(ext4_extent) == 12);

// Directory-entry file types.
#define EXT4_DE_UNKNOWN 0
// A numbering separate from the inode mode bits: a directory is 2 here but 0x4000 in the mode, so
// the two need converting (see ext4_fs_correspond_inode_mode).
#define EXT4_DE_REG_FILE 1
#define EXT4_DE_DIR 2
#define EXT4_DE_CHRDEV 3
#define EXT4_DE_BLKDEV 4
#define EXT4_DE_FIFO 5
#define EXT4_DE_SOCK 6
#define EXT4_DE_SYMLINK 7
