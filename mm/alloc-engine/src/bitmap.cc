#include "alloc_engine/bitmap.h"

#include <bit>

namespace alloc_engine {

namespace {
constexpr uint16_t kAll = 0xFFFF;

// Bits strictly above `bit` in a 16-bit node.
constexpr uint32_t above(size_t bit) { return (uint32_t{kAll} << (bit + 1)) & kAll; }
}  // namespace

void Bitmap1M::update_parents(size_t leaf) {
  bool any = leaves_[leaf] != 0;
  bool full = leaves_[leaf] == kAll;
  size_t child = leaf;
  for (size_t level = 4; level-- > 0;) {
    size_t node = kLevelOffset[level] + (child >> 4);
    uint16_t bit = uint16_t(1u << (child & 15));
    uint16_t a = any ? (any_[node] | bit) : (any_[node] & ~bit);
    uint16_t f = full ? (full_[node] | bit) : (full_[node] & ~bit);
    if (a == any_[node] && f == full_[node]) return;  // nothing above changes either
    any_[node] = a;
    full_[node] = f;
    any = a != 0;
    full = f == kAll;
    child >>= 4;
  }
}

void Bitmap1M::set_range(size_t begin, size_t end, bool free) {
  while (begin < end) {
    size_t leaf = begin >> 4;
    size_t lo = begin & 15;
    size_t hi = (end - (leaf << 4)) < 16 ? end - (leaf << 4) : 16;
    uint16_t mask = uint16_t(((uint32_t{1} << hi) - 1) & ~((uint32_t{1} << lo) - 1));
    uint16_t old = leaves_[leaf];
    leaves_[leaf] = free ? (old | mask) : (old & ~mask);
    if (leaves_[leaf] != old) update_parents(leaf);
    begin = (leaf + 1) << 4;
  }
}

template <bool kSet>
size_t Bitmap1M::next(size_t from) const {
  if (from >= kBits) return kBits;
  // A child "has a wanted bit": for set bits the any-summary, for clear bits the
  // complement of the full-summary.
  auto wanted = [this](size_t level, size_t node) -> uint32_t {
    return kSet ? summary(true, level, node) : uint16_t(~summary(false, level, node));
  };
  auto leaf_bits = [this](size_t leaf) -> uint32_t {
    return kSet ? leaves_[leaf] : uint16_t(~leaves_[leaf]);
  };
  size_t leaf = from >> 4;
  uint32_t m = leaf_bits(leaf) & ((uint32_t{kAll} << (from & 15)) & kAll);
  if (m) return (leaf << 4) + std::countr_zero(m);
  // Climb until a node has a wanted child after the one we came from, then descend
  // along the lowest wanted children.
  size_t child = leaf;
  for (size_t level = 4; level-- > 0;) {
    size_t node = child >> 4;
    uint32_t w = wanted(level, node) & above(child & 15);
    if (w) {
      size_t idx = (node << 4) + std::countr_zero(w);
      for (size_t l = level + 1; l < 4; ++l) idx = (idx << 4) + std::countr_zero(wanted(l, idx));
      return (idx << 4) + std::countr_zero(leaf_bits(idx));
    }
    child = node;
  }
  return kBits;
}

template size_t Bitmap1M::next<true>(size_t) const;
template size_t Bitmap1M::next<false>(size_t) const;

size_t Bitmap1M::find_run(size_t from, size_t count, size_t step) const {
  size_t pos = from;
  while (pos < kBits) {
    size_t i = next_set(pos);
    if (i >= kBits) return kBits;
    i = align_up(i, step);
    if (i >= kBits || count > kBits - i) return kBits;
    size_t taken = next_clear(i);
    if (taken >= i + count) return i;
    pos = taken + 1;
  }
  return kBits;
}

}  // namespace alloc_engine
