// Sorting and binary search in place, without allocation or recursion.
//
//   lib::sort(v.data(), v.len(), [](const R& a, const R& b) { return a.begin < b.begin; });
//   size_t i = lib::partition_point(n, [&](size_t i) { return v[i].begin <= addr; });
#pragma once

#include <cstddef>
#include <utility>

namespace lib {

// Heap sort of the n elements reached by index: `less(i, j)` compares elements i and j,
// `swap(i, j)` exchanges them. O(n log n), not stable; the one algorithm behind the typed
// forms and behind sorts whose element size is known only at run time.
template <class Less, class Swap>
void heap_sort_by_index(size_t n, Less&& less, Swap&& swap) {
  if (n < 2) return;
  auto sift_down = [&](size_t root, size_t end) {
    for (;;) {
      size_t child = 2 * root + 1;
      if (child >= end) return;
      if (child + 1 < end && less(child, child + 1)) ++child;
      if (!less(root, child)) return;
      swap(root, child);
      root = child;
    }
  };
  for (size_t start = n / 2; start-- > 0;) sift_down(start, n);
  for (size_t end = n; end-- > 1;) {
    swap(size_t(0), end);
    sift_down(0, end);
  }
}

// Sorts a[0..n) by `less` (O(n log n), not stable).
template <class T, class Less>
void sort(T* a, size_t n, Less&& less) {
  heap_sort_by_index(
      n, [&](size_t i, size_t j) { return less(a[i], a[j]); },
      [&](size_t i, size_t j) {
        using std::swap;
        swap(a[i], a[j]);
      });
}

// Sorts a[0..n) by `less`, keeping equal elements in their order: insertion sort, for the
// short tables that need stability (O(n^2) moves).
template <class T, class Less>
void stable_sort(T* a, size_t n, Less&& less) {
  for (size_t i = 1; i < n; ++i) {
    T v = std::move(a[i]);
    size_t j = i;
    for (; j > 0 && less(v, a[j - 1]); --j) a[j] = std::move(a[j - 1]);
    a[j] = std::move(v);
  }
}

// The first index in [0, n) for which `pred` is false, given that it is true for a prefix
// of the indexes and false after it (n when it is true everywhere).
template <class Pred>
size_t partition_point(size_t n, Pred&& pred) {
  size_t lo = 0, hi = n;
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    if (pred(mid))
      lo = mid + 1;
    else
      hi = mid;
  }
  return lo;
}

}  // namespace lib
