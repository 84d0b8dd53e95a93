// Memory that holds key bytes: wiped before it is returned to the heap, and allocated
// fallibly (a size a caller chose never stops the kernel).
//
//   auto buf = TRY(tee_kernel::SecretBuf::try_zeroed(n));  // OutOfMemory when the heap is short
//   copy_key(buf.data(), buf.len());
//   // ~SecretBuf wipes all n bytes, then frees them
#pragma once

#include <cstddef>
#include <cstdint>

#include "lib/slice.h"
#include "tee_kernel/tee_error.h"

namespace tee_kernel {

// Zeroes memory in a way the compiler cannot drop as a dead store.
void secure_wipe(void* p, size_t len);
// Wipes `len` bytes at `p`, then returns the block (from lib::try_alloc with `align`).
void wiped_free(void* p, size_t len, size_t align);

#if defined(TALVEX_HOST)
namespace testing {
// Host tests only: sees every block wiped_free is about to return to the heap.
inline void (*on_wiped_free)(const void* p, size_t len) = nullptr;
}  // namespace testing
#endif

// An owned, zero-initialised byte buffer that wipes itself when dropped.
class SecretBuf {
 public:
  SecretBuf() = default;
  static TeeResult<SecretBuf> try_zeroed(size_t len);
  SecretBuf(SecretBuf&& o) noexcept : ptr_(o.ptr_), len_(o.len_) {
    o.ptr_ = nullptr;
    o.len_ = 0;
  }
  SecretBuf& operator=(SecretBuf&& o) noexcept;
  SecretBuf(const SecretBuf&) = delete;
  SecretBuf& operator=(const SecretBuf&) = delete;
  ~SecretBuf() { reset(); }

  uint8_t* data() { return ptr_; }
  const uint8_t* data() const { return ptr_; }
  size_t len() const { return len_; }
  lib::Slice<uint8_t> as_mut_slice() { return {ptr_, len_}; }
  lib::Slice<const uint8_t> as_slice() const { return {ptr_, len_}; }
  // Wipes and frees the bytes now; the buffer is then empty.
  void reset();

 private:
  uint8_t* ptr_ = nullptr;
  size_t len_ = 0;
};

}  // namespace tee_kernel
