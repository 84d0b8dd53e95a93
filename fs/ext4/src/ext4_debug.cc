/*
 * Keeps one mask of debug categories, gives the message prefix for a category, and stops the
 * program when an assertion fails.
 */
#include "ext4/ext4_debug.h"

namespace {
uint32_t debug_mask = 0;
}

// Adds to the mask: setting 4 on a mask of 1 gives 5.
void ext4_dmask_set(uint32_t m) { debug_mask |= m; }
void ext4_dmask_clr(uint32_t m) { debug_mask &= ~m; }
uint32_t ext4_dmask_get() { return debug_mask; }

const char* ext4_dmask_id2str(uint32_t m) {
  // DEBUG_NOPREFIX is masked out first, so it does not disturb the match.
  switch (m & ~DEBUG_NOPREFIX) {
    case DEBUG_BALLOC:
      return "ext4_balloc: ";
    case DEBUG_BCACHE:
      return "ext4_bcache: ";
    case DEBUG_BLOCK_GROUP:
      return "ext4_block_group: ";
    case DEBUG_BLOCKDEV:
      return "ext4_blockdev: ";
    case DEBUG_DIR_IDX:
      return "ext4_dir_idx: ";
    case DEBUG_DIR:
      return "ext4_dir: ";
    case DEBUG_EXTENT:
      return "ext4_extent: ";
    case DEBUG_FS:
      return "ext4_fs: ";
    case DEBUG_HASH:
      return "ext4_hash: ";
    case DEBUG_IALLOC:
      return "ext4_ialloc: ";
    case DEBUG_INODE:
      return "ext4_inode: ";
    case DEBUG_SUPER:
      return "ext4_super: ";
    default:
      return "";
  }
}

void ext4_assert_fail(const char* expr, const char* file, int line) {
  // Print first, since the trap does not return.
  ext4_user_printf("assertion failed: %s at %s:%d\n", expr, file, line);
  __builtin_trap();
}
