/* Mbed TLS's mutex type in talvex: room for the kernel's sleeping mutex (ksync::RawMutex),
 * built in place by mbedtls_mutex_init (tee/mbedtls/src/threading.cc checks the size). */
#ifndef TALVEX_MBEDTLS_THREADING_ALT_H
#define TALVEX_MBEDTLS_THREADING_ALT_H

typedef struct mbedtls_threading_mutex_t {
  unsigned char raw[72] __attribute__((aligned(8)));
  char is_valid;
} mbedtls_threading_mutex_t;

#endif
