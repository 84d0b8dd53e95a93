/*
 * Damages an image held in memory, repairs its checksums, runs the ext4 engine over it and puts
 * the changed bytes back. A caller typically corrupts, refreshes checksums, exercises and then
 * restores; the steps share one Touched list, so restoring copies only the ranges that were
 * changed instead of the whole image. Random choices come from a seeded generator, so a seed and
 * an image reproduce a run. Engine errors are mostly ignored on purpose, because a damaged volume
 * may refuse an operation, and the counters in ExerciseStats show how far a run got.
 */
#include "ext4_exercise.h"

#include <cstring>

#include "ext4/ext4_balloc.h"
#include "ext4/ext4_block_group.h"
#include "ext4/ext4_dir.h"
#include "ext4/ext4_errno.h"
#include "ext4/ext4_extent.h"
#include "ext4/ext4_fs.h"
#include "ext4/ext4_ialloc.h"
#include "ext4/ext4_inode.h"
#include "ext4/ext4_super.h"
#include "ext4_test_util.h"

namespace ext4test {

// The range is recorded before the damage is done, as the aligned 32-bit word around the offset,
// which covers both the one-byte and the four-byte cases: offset 1030 is logged as 1028, length 4.
// The image must hold at least 2048 bytes, since a superblock pick can reach offset 2047 whatever
// the image size.
void corrupt(std::vector<uint8_t>& image, std::mt19937_64& rng, int count, Touched* touched) {
  static const uint32_t extremes[] = {0, 1, 0xFFFFFFFFu, 0x80000000u, 0x7FFFFFFFu, 0xFFFF, 7};
  const size_t meta = std::min<size_t>(image.size(), 512 * 1024);
  for (int i = 0; i < count; i++) {
    // One pick in three lands in the superblock at bytes 1024 to 2047; the others fall anywhere in
    // the first 512 KiB, which may hit the superblock too.
    size_t off = (rng() % 3 == 0) ? 1024 + rng() % 1024 : rng() % meta;
    touched->push_back({off & ~size_t{3}, 4});
    switch (rng() % 3) {
      case 0:
        image[off] = static_cast<uint8_t>(rng());
        break;
      case 1:
        image[off] ^= static_cast<uint8_t>(1u << (rng() % 8));
        break;
      default: {
        off &= ~size_t{3};
        uint32_t v = extremes[rng() % (sizeof(extremes) / sizeof(extremes[0]))];
        if (off + 4 <= image.size()) memcpy(&image[off], &v, 4);
      }
    }
  }
}

void refresh_checksums(std::vector<uint8_t>& image, bool descriptors, Touched* touched) {
  if (image.size() < 2048) return;
  touched->push_back({1024, 1024});
  ext4_sblock* sb = reinterpret_cast<ext4_sblock*>(image.data() + 1024);
  ext4_sb_set_csum(sb);
  // The superblock fields locate the descriptors, so they must pass these checks before being used
  // for arithmetic. The shift limit of 6 allows block sizes up to 64 KiB.
  if (!descriptors || !ext4_sb_check(sb) || sb->log_block_size > 6 || !ext4_sb_check_geometry(sb))
    return;
  const uint32_t bsize = ext4_sb_get_block_size(sb);
  const uint32_t dsize = ext4_sb_get_desc_size(sb);
  const uint32_t groups = std::min<uint32_t>(ext4_block_group_cnt(sb), 4096);
  for (uint32_t g = 0; g < groups; g++) {
    // Block of the descriptor plus its slot within that block. With 4096-byte blocks and 64-byte
    // descriptors a block holds 64, so group 70 is slot 6, 384 bytes into its block.
    uint64_t at = ext4_fs_bg_desc_block(sb, g) * bsize + (g % (bsize / dsize)) * dsize;
    if (at + dsize > image.size()) break;
    ext4_bgroup* bg = reinterpret_cast<ext4_bgroup*>(image.data() + at);
    touched->push_back({at, dsize});
    bg->checksum = ext4_fs_bg_checksum(sb, g, bg);
  }
  // Computed again in case a descriptor address derived from odd fields fell inside the superblock
  // and the loop changed its bytes.
  ext4_sb_set_csum(sb);
}

// Ranges may overlap, repeat or run past the end: the copy is clamped to the image and its source
// is the untouched pristine data, so order does not matter. The pristine copy must be at least as
// long as the image.
void restore(std::vector<uint8_t>& image, const std::vector<uint8_t>& pristine,
             const Touched& touched) {
  for (auto [off, len] : touched) {
    if (off >= image.size()) continue;
    len = std::min<uint64_t>(len, image.size() - off);
    memcpy(image.data() + off, pristine.data() + off, len);
  }
}

namespace {

ExerciseStats exercise(Volume& vol, uint64_t seed);

// A directory entry as read from disk: ino is the inode it points to and dir the inode of the
// directory holding it. On a damaged image ino may be out of range or of another type.
struct Named {
  std::string name;
  uint32_t ino;
  uint32_t dir;
};

// Lists a directory (bounded), collecting its entries.
void list_dir(ext4_fs* fs, uint32_t dir, std::vector<Named>* out, ExerciseStats* stats) {
  ext4_inode_ref ref;
  if (ext4_fs_get_inode_ref(fs, dir, &ref) != EXT4_EOK) return;
  if (!ext4_inode_is_type(&fs->sb, ref.inode, EXT4_INODE_MODE_DIRECTORY)) {
    ext4_fs_put_inode_ref(&ref);
    return;
  }
  ext4_dir_iter it;
  int r = ext4_dir_iterator_init(&it, &ref, 0);
  // The step limit counts unused slots as well, so a damaged directory cannot keep the walk going
  // without end.
  for (int steps = 0; r == EXT4_EOK && it.curr && steps < 4096; steps++) {
    if (it.curr->inode) {
      const uint16_t len = ext4_dir_en_get_name_len(&fs->sb, it.curr);
      out->push_back({std::string(reinterpret_cast<char*>(ext4_dir_en_get_name(it.curr)), len),
                      it.curr->inode, dir});
      stats->entries_listed++;
    }
    r = ext4_dir_iterator_next(&it);
  }
  ext4_dir_iterator_fini(&it);
  ext4_fs_put_inode_ref(&ref);
}

// Directory lookups, additions and removals, block mapping, truncation, and a file
// made, grown and deleted: over damaged directories, indexes and extent trees.
void exercise_tree(ext4_fs* fs, std::mt19937_64& rng, ExerciseStats* stats) {
  std::vector<Named> names;
  list_dir(fs, EXT4_INODE_ROOT_INDEX, &names, stats);
  // The count is fixed before descending, because list_dir appends to the same vector; only root
  // entries are opened, so the walk goes one level deep.
  const size_t top = names.size();
  for (size_t i = 0; i < top && i < 8; i++)
    if (names[i].name != "." && names[i].name != "..") list_dir(fs, names[i].ino, &names, stats);

  for (size_t i = 0; i < names.size() && i < 24; i++) {
    const Named& n = names[i];
    ext4_inode_ref dir;
    if (ext4_fs_get_inode_ref(fs, n.dir, &dir) != EXT4_EOK) continue;
    ext4_dir_search_result res;
    if (ext4_dir_find_entry(&res, &dir, n.name.data(), static_cast<uint32_t>(n.name.size())) ==
        EXT4_EOK) {
      stats->names_found++;
      ext4_dir_destroy_result(&dir, &res);
    }
    // A miss drives the search through its not-found path. Should the name exist after all, its
    // result must still be released before the directory reference.
    if (ext4_dir_find_entry(&res, &dir, "absent-name", 11) == EXT4_EOK)
      ext4_dir_destroy_result(&dir, &res);
    ext4_fs_put_inode_ref(&dir);

    ext4_inode_ref f;
    if (ext4_fs_get_inode_ref(fs, n.ino, &f) != EXT4_EOK) continue;
    const uint64_t size = ext4_inode_get_size(&fs->sb, f.inode);
    const uint32_t bsize = ext4_sb_get_block_size(&fs->sb);
    // Rounds down and adds one, so an empty file still gets one lookup and an exact multiple gets
    // one past its end: 8192 bytes in 4096-byte blocks gives 3. The cap of 16 keeps a damaged,
    // huge size from stretching the loop.
    const uint64_t blocks = size / bsize + 1;
    for (uint64_t b = 0; b < blocks && b < 16; b++) {
      uint64_t fb;
      if (ext4_fs_get_inode_dblk_idx(&f, static_cast<uint32_t>(b), &fb, true) == EXT4_EOK && fb)
        stats->blocks_mapped++;
    }
    if (!fs->read_only && ext4_inode_is_type(&fs->sb, f.inode, EXT4_INODE_MODE_FILE) &&
        rng() % 3 == 0)
      ext4_fs_truncate_inode(&f, size / 2);
    ext4_fs_put_inode_ref(&f);
  }
  if (fs->read_only) return;

  // A new file linked into the root and a subdirectory, grown, cut and removed.
  ext4_inode_ref child;
  if (ext4_fs_alloc_inode(fs, &child, rng() % 4 ? EXT4_DE_REG_FILE : EXT4_DE_DIR) != EXT4_EOK)
    return;
  ext4_fs_inode_blocks_init(fs, &child);
  ext4_inode_set_links_cnt(child.inode, 1);
  // Fourteen blocks exceed the 12 direct pointers of a classic block map, so an inode without
  // extents also needs an indirect block.
  for (int i = 0; i < 14; i++) {
    uint64_t fb;
    uint32_t lb;
    if (ext4_fs_append_inode_dblk(&child, &fb, &lb) != EXT4_EOK) break;
  }
  uint64_t fb;
  // Index 0 to 19 may hit a block appended above or lie beyond the last one.
  ext4_fs_init_inode_dblk_idx(&child, static_cast<uint32_t>(rng() % 20), &fb);
  std::vector<uint32_t> dirs = {EXT4_INODE_ROOT_INDEX};
  for (const Named& n : names)
    if (dirs.size() < 3 && n.name != "." && n.name != ".." && n.dir == EXT4_INODE_ROOT_INDEX)
      dirs.push_back(n.ino);
  for (uint32_t d : dirs) {
    ext4_inode_ref dir;
    if (ext4_fs_get_inode_ref(fs, d, &dir) != EXT4_EOK) continue;
    if (ext4_inode_is_type(&fs->sb, dir.inode, EXT4_INODE_MODE_DIRECTORY)) {
      for (int k = 0; k < 4; k++) {
        std::string nm = "fz-" + std::to_string(k) + std::string(rng() % 60, 'p');
        if (ext4_dir_add_entry(&dir, nm.data(), static_cast<uint32_t>(nm.size()), &child) ==
            EXT4_EOK)
          stats->entries_added++;
        // Names 1 and 3 are removed again, while 0 and 2 stay in the directory.
        if (k % 2) ext4_dir_remove_entry(&dir, nm.data(), static_cast<uint32_t>(nm.size()));
      }
    }
    ext4_fs_put_inode_ref(&dir);
  }
  ext4_fs_truncate_inode(&child, rng() % 2 ? 0 : 5000);
  ext4_fs_truncate_inode(&child, 0);
  ext4_fs_free_inode(&child);
  ext4_fs_put_inode_ref(&child);
}

}  // namespace

// The disk borrows the image, so engine writes land in it directly. The log lists refused writes
// too, which only makes the touched ranges wider than needed, and restore clamps them.
ExerciseStats exercise_image(std::vector<uint8_t>& image, uint64_t seed, Touched* touched) {
  Volume vol(TestDisk::borrow(image.data(), image.size()));
  ExerciseStats stats = exercise(vol, seed);
  for (const Transfer& t : vol.disk().log)
    if (t.write) touched->push_back({t.sector * kSector, uint64_t{t.count} * kSector});
  return stats;
}

namespace {

ExerciseStats exercise(Volume& vol, uint64_t seed) {
  ExerciseStats stats;
  std::mt19937_64 rng(seed);
  if (vol.mount(rng() % 8 == 0) != EXT4_EOK) return stats;
  stats.mounted = true;
  ext4_fs* fs = vol.fs();
  const ext4_sblock* sb = &fs->sb;
  const uint32_t groups = ext4_block_group_cnt(sb);

  for (uint32_t g = 0; g < std::min<uint32_t>(groups, 64); g++) {
    ext4_block_group_ref ref;
    if (ext4_fs_get_block_group_ref(fs, g, &ref) == EXT4_EOK) ext4_fs_put_block_group_ref(&ref);
  }

  ext4_inode_ref owner{};
  bool have_owner = false;
  for (uint32_t i = 0; i < 96; i++) {
    uint32_t ino =
        i < 64 ? i + 1 : static_cast<uint32_t>(rng() % (uint64_t{sb->inodes_count} + 16));
    ext4_inode_ref ref;
    if (ext4_fs_get_inode_ref(fs, ino, &ref) != EXT4_EOK) {
      ext4_fs_put_inode_ref(&ref);
      continue;
    }
    stats.inodes_read++;
    ext4_inode* in = ref.inode;
    // Storing into a volatile keeps the compiler from dropping these field reads.
    volatile uint64_t sink = ext4_inode_get_size(sb, in) + ext4_inode_get_blocks_count(sb, in) +
                             ext4_inode_get_mode(sb, in) + ext4_inode_get_file_acl(in, sb) +
                             ext4_inode_get_uid(in) + ext4_inode_get_csum(sb, in);
    (void)sink;
    // The first readable non-reserved inode is kept as the owner for the block allocations below.
    // Skipping the put here is deliberate: its reference is released after those calls.
    if (!have_owner && ino >= EXT4_GOOD_OLD_FIRST_INO) {
      owner = ref;
      have_owner = true;
      continue;
    }
    if (rng() % 4 == 0) {
      ext4_inode_set_access_time(in, 1);
      ref.dirty = true;
    }
    ext4_fs_put_inode_ref(&ref);
  }

  if (have_owner) {
    // Blocks the damaged inode claims: freeing them must fail cleanly or succeed.
    for (uint32_t i = 0; i < 3; i++) {
      uint32_t blk = ext4_inode_get_direct_block(owner.inode, i);
      ext4_balloc_free_blocks(&owner, blk, 1 + static_cast<uint32_t>(rng() % 3));
    }
    std::vector<uint64_t> got;
    const uint64_t blocks = ext4_sb_get_blocks_cnt(sb);
    for (int i = 0; i < 24; i++) {
      uint64_t blk;
      if (ext4_balloc_alloc_block(&owner, rng() % (blocks + 8), &blk) == EXT4_EOK)
        got.push_back(blk);
    }
    stats.blocks_allocated = static_cast<uint32_t>(got.size());
    for (uint64_t blk : got) ext4_balloc_free_block(&owner, blk);
    owner.dirty = true;
    ext4_fs_put_inode_ref(&owner);
  }

  std::vector<std::pair<uint32_t, bool>> inos;
  for (int i = 0; i < 6; i++) {
    // The hint ranges from 0 to groups, so it can point one past the last group; the 64-bit sum
    // keeps the modulus from wrapping to zero.
    fs->last_inode_bg_id = static_cast<uint32_t>(rng() % (uint64_t{groups} + 1));
    uint32_t n;
    bool dir = rng() % 2;
    if (ext4_ialloc_alloc_inode(fs, &n, dir) == EXT4_EOK) inos.push_back({n, dir});
  }
  for (auto [n, dir] : inos) ext4_ialloc_free_inode(fs, n, dir);
  ext4_ialloc_free_inode(fs, static_cast<uint32_t>(rng()), false);

  exercise_tree(fs, rng, &stats);

  vol.flush();
  vol.umount();
  return stats;
}

}  // namespace

}  // namespace ext4test
