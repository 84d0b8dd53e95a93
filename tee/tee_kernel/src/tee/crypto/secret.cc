/*
 * Memory for secrets is zeroed when allocated and wiped before it is freed, and moving a SecretBuf
 * empties the source, so that two objects do not free the same bytes.
 */
#include "tee_kernel/secret.h"

#include "lib/alloc.h"

namespace tee_kernel {

void secure_wipe(void* p, size_t len) {
  if (p == nullptr || len == 0) return;
  __builtin_memset(p, 0, len);
  // The buffer is about to be freed: the barrier keeps the stores.
  asm volatile("" : : "r"(p) : "memory");
}

void wiped_free(void* p, size_t len, size_t align) {
  if (p == nullptr) return;
  secure_wipe(p, len);
#if defined(TALVEX_HOST)
  // The hook runs before dealloc, so it can still look at the wiped bytes.
  if (testing::on_wiped_free != nullptr) testing::on_wiped_free(p, len);
#endif
  lib::dealloc(p, align);
}

TeeResult<SecretBuf> SecretBuf::try_zeroed(size_t len) {
  SecretBuf b;
  if (len == 0) return b;
  auto* p = static_cast<uint8_t*>(lib::try_alloc(len, 1));
  if (p == nullptr) return lib::Err(TeeError::OutOfMemory);
  __builtin_memset(p, 0, len);
  b.ptr_ = p;
  b.len_ = len;
  return b;
}

SecretBuf& SecretBuf::operator=(SecretBuf&& o) noexcept {
  // A self-move must skip reset(), which would free the very bytes being moved.
  if (this != &o) {
    reset();
    ptr_ = o.ptr_;
    len_ = o.len_;
    o.ptr_ = nullptr;
    o.len_ = 0;
  }
  return *this;
}

void SecretBuf::reset() {
  if (ptr_ == nullptr) return;
  wiped_free(ptr_, len_, 1);
  ptr_ = nullptr;
  len_ = 0;
}

}  // namespace tee_kernel
