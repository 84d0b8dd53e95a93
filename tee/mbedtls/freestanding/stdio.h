/* The kernel's snprintf for Mbed TLS (tee/mbedtls/src/kernel_libc.cc): %c, %d, %u, %x, %s
 * and %%, with the l and z length modifiers. */
#ifndef TALVEX_MBEDTLS_STDIO_H
#define TALVEX_MBEDTLS_STDIO_H
#include <stddef.h>
int snprintf(char* buf, size_t size, const char* fmt, ...);
#endif
