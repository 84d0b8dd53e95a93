// Drives the engine over a (possibly damaged) image: mount, inode reads and writes,
// group references, allocations and frees, directory listings, lookups, additions and
// removals, block mapping through extent trees and block maps, truncation, a file made
// and deleted, flush and unmount. Shared by the seeded
// corruption test and the fuzzer; every outcome but a crash is acceptable.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace ext4test {

struct ExerciseStats {
  bool mounted = false;
  uint32_t inodes_read = 0;
  uint32_t blocks_allocated = 0;
  uint32_t entries_listed = 0;
  uint32_t names_found = 0;
  uint32_t blocks_mapped = 0;
  uint32_t entries_added = 0;
};

// Byte ranges of an image that were changed (offset, length).
using Touched = std::vector<std::pair<uint64_t, uint64_t>>;

// Runs the engine over the image in place; the ranges it wrote are added to `touched`.
ExerciseStats exercise_image(std::vector<uint8_t>& image, uint64_t seed, Touched* touched);

// Damages `image` in `count` places chosen by `rng`: the superblock, the first blocks
// of metadata, or 32-bit fields set to extreme values.
void corrupt(std::vector<uint8_t>& image, std::mt19937_64& rng, int count, Touched* touched);

// Recomputes the superblock checksum and, when the superblock is sane enough to find
// them, the group descriptor checksums, so that damage reaches past those checks.
void refresh_checksums(std::vector<uint8_t>& image, bool descriptors, Touched* touched);

// Copies the touched ranges back from `pristine`.
void restore(std::vector<uint8_t>& image, const std::vector<uint8_t>& pristine,
             const Touched& touched);

}  // namespace ext4test
