// User-memory copies for TEE calls. Every copy goes through the user-memory accessor
// (osvm), whose failures become TEE status codes: a refused or faulting address
// BadParameters (0xFFFF0006), any other failure Generic (0xFFFF0000). A kernel buffer that
// cannot be allocated is OutOfMemory. The accessor keeps interrupts off while it is open,
// so large copies run in pieces of at most CHUNK bytes, each with an accessor of its own;
// the whole range is checked first, so a range the accessor refuses fails before any byte
// moves.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lib/slice.h"
#include "lib/vec.h"
#include "osvm/osvm.h"
#include "tee_kernel/tee_error.h"

namespace tee_kernel::user_access {

inline constexpr size_t CHUNK = 64 * 1024;

// An owned kernel buffer whose length is fixed at creation.
using KernelBuf = lib::Vec<uint8_t>;

TeeError from_mem_error(osvm::MemError e);

// Reads len bytes at uaddr into the first len bytes of dst (len > dst.size() is an internal
// error that stops the kernel).
TeeResult<void> copy_from_user(lib::Slice<uint8_t> dst, uint64_t uaddr, size_t len);
TeeResult<void> copy_from_user_private(lib::Slice<uint8_t> dst, uint64_t uaddr, size_t len);
// Writes all of src at uaddr.
TeeResult<void> copy_to_user(uint64_t uaddr, lib::Slice<const uint8_t> src);

// Whole records by their size in memory.
template <osvm::UserPlain T>
TeeResult<void> copy_from_user_struct(T& out, uint64_t uaddr) {
  return copy_from_user(lib::Slice<uint8_t>(reinterpret_cast<uint8_t*>(&out), sizeof(T)), uaddr,
                        sizeof(T));
}
template <osvm::UserPlain T>
TeeResult<void> copy_to_user_struct(uint64_t uaddr, const T& v) {
  return copy_to_user(uaddr,
                      lib::Slice<const uint8_t>(reinterpret_cast<const uint8_t*>(&v), sizeof(T)));
}
inline TeeResult<void> copy_from_user_u64(uint64_t& out, uint64_t uaddr) {
  return copy_from_user_struct(out, uaddr);
}
inline TeeResult<void> copy_to_user_u64(uint64_t uaddr, uint64_t v) {
  return copy_to_user_struct(uaddr, v);
}

// BadParameters unless the caller's mappings allow the access to all of [uaddr, uaddr +
// len); nothing is touched. Run before a buffer of a user-chosen length is allocated.
TeeResult<void> check_user_range(uint64_t uaddr, size_t len, bool write);

// A zero-filled kernel buffer of len bytes (0: empty, nothing allocated).
TeeResult<KernelBuf> bb_alloc(size_t len);
void bb_free(KernelBuf buf);

using CopyFn = TeeResult<void> (*)(lib::Slice<uint8_t>, uint64_t, size_t);
// The user range [uaddr, uaddr + len) in a new kernel buffer, copied with `copy`; a zero
// length still has its address checked.
TeeResult<KernelBuf> bb_memdup_user_with(CopyFn copy, uint64_t uaddr, size_t len);
TeeResult<KernelBuf> bb_memdup_user(uint64_t uaddr, size_t len);
TeeResult<KernelBuf> bb_memdup_user_private(uint64_t uaddr, size_t len);

}  // namespace tee_kernel::user_access
