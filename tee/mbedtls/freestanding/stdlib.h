/* The kernel heap's C entry points (mm/kalloc). */
#ifndef TALVEX_MBEDTLS_STDLIB_H
#define TALVEX_MBEDTLS_STDLIB_H
#include <stddef.h>
void* calloc(size_t count, size_t size);
void free(void* ptr);
#endif
