#include "ext4/ext4_ulibc.h"

#include <cstdint>

namespace ulibc {

namespace {

void swap_bytes(uint8_t* a, uint8_t* b, size_t size) {
  for (size_t i = 0; i < size; i++) {
    uint8_t t = a[i];
    a[i] = b[i];
    b[i] = t;
  }
}

// Shell sort with the gaps 1, 4, 13, 40, ... (each three times the previous plus one).
template <class Less>
void shell_sort(void* base, size_t nmemb, size_t size, Less less) {
  if (nmemb < 2 || size == 0) return;
  uint8_t* a = static_cast<uint8_t*>(base);
  size_t gap = 1;
  while (gap < nmemb / 3) gap = 3 * gap + 1;
  for (; gap > 0; gap /= 3) {
    for (size_t i = gap; i < nmemb; i++) {
      for (size_t j = i; j >= gap && less(a + j * size, a + (j - gap) * size); j -= gap)
        swap_bytes(a + j * size, a + (j - gap) * size, size);
    }
  }
}

}  // namespace

void qsort(void* base, size_t nmemb, size_t size, int (*compar)(const void*, const void*)) {
  shell_sort(base, nmemb, size, [&](const void* x, const void* y) { return compar(x, y) < 0; });
}

void qsort_r(void* base, size_t nmemb, size_t size, int (*compar)(const void*, const void*, void*),
             void* arg) {
  shell_sort(base, nmemb, size,
             [&](const void* x, const void* y) { return compar(x, y, arg) < 0; });
}

int fflush(void*) { return 0; }

}  // namespace ulibc
