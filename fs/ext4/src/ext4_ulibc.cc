/*
 * Sorts untyped arrays in place by giving the shared heap sort two index-based callbacks, one
 * comparing elements and one swapping their bytes. The two public sorts differ only in whether the
 * comparator also receives a caller's argument.
 */
#include "ext4/ext4_ulibc.h"

#include <cstdint>

#include "lib/sort.h"

namespace ulibc {

namespace {

void swap_bytes(uint8_t* a, uint8_t* b, size_t size) {
  for (size_t i = 0; i < size; i++) {
    uint8_t t = a[i];
    a[i] = b[i];
    b[i] = t;
  }
}

// Elements of `size` bytes, sorted by the shared heap sort.
template <class Less>
void sort_bytes(void* base, size_t nmemb, size_t size, Less less) {
  // Zero-sized elements would all share one address, leaving nothing to order.
  if (size == 0) return;
  uint8_t* a = static_cast<uint8_t*>(base);
  lib::heap_sort_by_index(
      nmemb, [&](size_t i, size_t j) { return less(a + i * size, a + j * size); },
      [&](size_t i, size_t j) { swap_bytes(a + i * size, a + j * size, size); });
}

}  // namespace

void qsort(void* base, size_t nmemb, size_t size, int (*compar)(const void*, const void*)) {
  // Heap sort is not stable, so elements comparing equal may change places.
  sort_bytes(base, nmemb, size, [&](const void* x, const void* y) { return compar(x, y) < 0; });
}

void qsort_r(void* base, size_t nmemb, size_t size, int (*compar)(const void*, const void*, void*),
             void* arg) {
  sort_bytes(base, nmemb, size,
             [&](const void* x, const void* y) { return compar(x, y, arg) < 0; });
}

int fflush(void*) { return 0; }

}  // namespace ulibc
