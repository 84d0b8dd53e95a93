// Seeded random damage to real images: the engine must fail cleanly (an error code),
// never crash or trip a sanitizer.
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "ext4_exercise.h"
#include "ext4_test_util.h"

namespace {

using namespace ext4test;

struct Image {
  const char* name;
  const char* size;
  const char* opts;
};

class Corrupt : public ::testing::TestWithParam<Image> {};

TEST_P(Corrupt, DamagedImagesFailCleanly) {
  const Image& p = GetParam();
  std::string dir = temp_dir();
  std::string img = dir + "/c.img";
  make_image(img, p.size, p.opts);
  std::string cmds = dir + "/cmds";
  ASSERT_EQ(run("printf 'mkdir d1\\nmkdir d1/d2\\nwrite /etc/hostname d1/f\\nwrite " + img +
                "_none f2\\nsymlink s /d1/f\\n' > " + cmds + " && /usr/sbin/debugfs -w -f " + cmds +
                " " + img),
            0);
  const std::vector<uint8_t> pristine = read_file(img);
  std::vector<uint8_t> image = pristine;

  std::mt19937_64 rng(1234);
  int mounted = 0, deep = 0;
  const int rounds = 1000;
  for (int i = 0; i < rounds; i++) {
    Touched touched;
    // Each round makes 1 to 8 changes, and touched records where, so the undo need not copy the
    // whole image again.
    corrupt(image, rng, 1 + static_cast<int>(rng() % 8), &touched);
    uint64_t fix = rng() % 4;  // 0: as damaged; 1: superblock checksum; 2, 3: descriptors too
    if (fix) refresh_checksums(image, fix >= 2, &touched);
    // The exerciser's seed comes from the same generator, so the fixed seed 1234 replays the same
    // run of rounds. Touched is passed on because the engine's own writes must be undone too.
    ExerciseStats s = exercise_image(image, rng(), &touched);
    // One buffer serves all rounds. A write that touched missed would carry over into the next
    // round, so the comparison with pristine fails the test at the round that leaked.
    restore(image, pristine, touched);
    ASSERT_TRUE(image == pristine) << "round " << i;
    mounted += s.mounted;
    deep += s.inodes_read > 0 && s.blocks_allocated > 0;
  }
  // The damage must not stop everything at the mount: most rounds go deep.
  EXPECT_GT(mounted, rounds / 3);
  // Both limits use integer division: of 1000 rounds, at least 334 must mount and at least 251
  // must both read an inode and allocate a block.
  EXPECT_GT(deep, rounds / 4);
  std::printf("%d of %d rounds mounted, %d went deep\n", mounted, rounds, deep);
}

INSTANTIATE_TEST_SUITE_P(
    Mke2fs, Corrupt,
    ::testing::Values(
        Image{"csum1k", "4M", "-t ext4 -b 1024 -I 256 -g 1024"},
        Image{"nocsum4k", "8M", "-t ext4 -b 4096 -O ^metadata_csum -g 1024"},
        Image{"metabg", "4M",
              "-t ext4 -b 1024 -O meta_bg,^resize_inode,^64bit,^metadata_csum,uninit_bg -g 256"},
        Image{"ext2", "4M", "-t ext2 -b 1024 -g 1024"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
