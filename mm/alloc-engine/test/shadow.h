// A shadow model for byte allocators: remembers every live block, checks that new blocks
// are aligned and overlap no live block, and fills each block with a pattern that must
// still be intact when the block is freed (catching an allocator that hands out memory
// twice or writes its own data into live blocks).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <iterator>
#include <map>
#include <random>

#include "alloc_engine/alloc_engine.h"

namespace alloc_test {

using alloc_engine::Layout;

class ShadowHeap {
 public:
  struct Block {
    Layout layout;
    uint8_t fill;
  };

  // Records a fresh block; false (with a test failure) on a bad block.
  bool add(void* p, Layout layout) {
    auto a = reinterpret_cast<uintptr_t>(p);
    size_t len = layout.size ? layout.size : 1;
    EXPECT_EQ(a % layout.align, 0u) << "size " << layout.size << " align " << layout.align;
    auto next = live_.lower_bound(a);
    if (next != live_.end()) {
      EXPECT_LE(a + len, next->first) << "overlaps the block at " << std::hex << next->first;
      if (a + len > next->first) return false;
    }
    if (next != live_.begin()) {
      auto prev = std::prev(next);
      size_t plen = prev->second.layout.size ? prev->second.layout.size : 1;
      EXPECT_LE(prev->first + plen, a) << "overlaps the block at " << std::hex << prev->first;
      if (prev->first + plen > a) return false;
    }
    uint8_t fill = static_cast<uint8_t>(++serial_);
    std::memset(p, fill, layout.size);
    live_[a] = Block{layout, fill};
    return true;
  }

  // Checks the pattern of the block at `a` and forgets it.
  Block take(uintptr_t a) {
    auto it = live_.find(a);
    EXPECT_NE(it, live_.end());
    Block b = it->second;
    const auto* p = reinterpret_cast<const uint8_t*>(a);
    for (size_t i = 0; i < b.layout.size; ++i) {
      if (p[i] != b.fill) {
        ADD_FAILURE() << "block at " << std::hex << a << " changed at offset " << std::dec << i;
        break;
      }
    }
    live_.erase(it);
    return b;
  }

  // The address of a pseudo-random live block.
  uintptr_t pick(std::mt19937_64& rng) const {
    auto it = live_.begin();
    std::advance(it, rng() % live_.size());
    return it->first;
  }

  size_t size() const { return live_.size(); }
  bool empty() const { return live_.empty(); }
  const std::map<uintptr_t, Block>& blocks() const { return live_; }

 private:
  std::map<uintptr_t, Block> live_;
  unsigned serial_ = 0;
};

// A request mix: mostly small blocks, some page-sized and larger ones, alignments from 1
// to 8 KiB.
inline Layout random_layout(std::mt19937_64& rng, size_t max_large) {
  static constexpr size_t kAligns[] = {1, 2, 4, 8, 8, 8, 16, 16, 32, 64, 128, 256, 4096, 8192};
  size_t align = kAligns[rng() % std::size(kAligns)];
  size_t size;
  switch (rng() % 8) {
    case 0:
      size = rng() % 17;  // includes 0
      break;
    case 1:
    case 2:
    case 3:
      size = 1 + rng() % 128;
      break;
    case 4:
    case 5:
      size = 1 + rng() % 4096;
      break;
    case 6:
      size = 4096 + rng() % 64;
      break;
    default:
      size = 1 + rng() % max_large;
      break;
  }
  if (align > 256 && rng() % 4) align = 8;  // strict alignments stay rare
  return Layout{size, align};
}

}  // namespace alloc_test
