// The engine's small C runtime beside the memory hooks: sorting and a stream flush
// that does nothing. Kept in a namespace apart from the host C library.
#pragma once

#include <cstddef>

namespace ulibc {
void qsort(void* base, size_t nmemb, size_t size, int (*compar)(const void*, const void*));
void qsort_r(void* base, size_t nmemb, size_t size, int (*compar)(const void*, const void*, void*),
             void* arg);
int fflush(void* stream);
}  // namespace ulibc
