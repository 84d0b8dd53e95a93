// Mbed TLS's alternative threading layer over the kernel's sleeping mutex. The library's
// mutex type holds a ksync::RawMutex built in place; the four function pointers are bound
// from the start (constant-initialised), so the library is usable without a set-up call.
#include "mbedtls/threading.h"

#include <new>

#include "ksync/mutex.h"

namespace {

static_assert(sizeof(ksync::RawMutex) <= sizeof(mbedtls_threading_mutex_t::raw));
static_assert(alignof(ksync::RawMutex) <= 8);

ksync::RawMutex* raw(mbedtls_threading_mutex_t* m) {
  return std::launder(reinterpret_cast<ksync::RawMutex*>(m->raw));
}

void mutex_init(mbedtls_threading_mutex_t* m) {
  if (m == nullptr) return;
  new (m->raw) ksync::RawMutex();
  m->is_valid = 1;
}

void mutex_free(mbedtls_threading_mutex_t* m) {
  if (m == nullptr || !m->is_valid) return;
  raw(m)->~RawMutex();
  m->is_valid = 0;
}

int mutex_lock(mbedtls_threading_mutex_t* m) KSPIN_NO_THREAD_SAFETY_ANALYSIS {
  if (m == nullptr || !m->is_valid) return MBEDTLS_ERR_THREADING_BAD_INPUT_DATA;
  raw(m)->lock();
  return 0;
}

int mutex_unlock(mbedtls_threading_mutex_t* m) KSPIN_NO_THREAD_SAFETY_ANALYSIS {
  if (m == nullptr || !m->is_valid) return MBEDTLS_ERR_THREADING_BAD_INPUT_DATA;
  raw(m)->unlock();
  return 0;
}

}  // namespace

extern "C" {

void (*mbedtls_mutex_init)(mbedtls_threading_mutex_t*) = mutex_init;
void (*mbedtls_mutex_free)(mbedtls_threading_mutex_t*) = mutex_free;
int (*mbedtls_mutex_lock)(mbedtls_threading_mutex_t*) = mutex_lock;
int (*mbedtls_mutex_unlock)(mbedtls_threading_mutex_t*) = mutex_unlock;

// The library's set-up entry points; the binding above is already in place.
void mbedtls_threading_set_alt(void (*init)(mbedtls_threading_mutex_t*),
                               void (*free_fn)(mbedtls_threading_mutex_t*),
                               int (*lock)(mbedtls_threading_mutex_t*),
                               int (*unlock)(mbedtls_threading_mutex_t*)) {
  mbedtls_mutex_init = init;
  mbedtls_mutex_free = free_fn;
  mbedtls_mutex_lock = lock;
  mbedtls_mutex_unlock = unlock;
}

void mbedtls_threading_free_alt(void) {}

}  // extern "C"
