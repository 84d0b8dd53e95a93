#include "tee_kernel/user_access.h"

#include "lib/panic.h"

namespace tee_kernel::user_access {

TeeError from_mem_error(osvm::MemError e) {
  switch (e.value()) {
    case osvm::MemError::InvalidAddr:
    case osvm::MemError::NoAccess:
      return TeeError::BadParameters;
    default:
      return TeeError::Generic;
  }
}

namespace {

// Runs op(piece_addr, kernel_offset, piece_len) over the range in pieces of at most CHUNK
// bytes, each with an accessor of its own; one call for an empty range. The caller's
// mappings must allow the access to the whole range first, so a write to a range that is
// partly unmapped or read-only fails before any byte of it changes.
template <class Op>
TeeResult<void> in_pieces(uint64_t uaddr, size_t len, bool write, Op op) {
  TRY(check_user_range(uaddr, len, write));
  size_t done = 0;
  do {
    const size_t n = len - done < CHUNK ? len - done : CHUNK;
    osvm::MemImpl vm;
    if (auto r = op(vm, uaddr + done, done, n); r.is_err())
      return lib::Err(from_mem_error(r.unwrap_err()));
    done += n;
  } while (done < len);
  return lib::Ok();
}

}  // namespace

TeeResult<void> copy_from_user(lib::Slice<uint8_t> dst, uint64_t uaddr, size_t len) {
  if (len > dst.size()) LIB_PANIC("copy_from_user: count beyond the destination buffer");
  return in_pieces(uaddr, len, false, [&](osvm::MemImpl& vm, uint64_t a, size_t off, size_t n) {
    return vm.read_mem(a, dst.data() + off, n);
  });
}

TeeResult<void> copy_from_user_private(lib::Slice<uint8_t> dst, uint64_t uaddr, size_t len) {
  return copy_from_user(dst, uaddr, len);
}

TeeResult<void> copy_to_user(uint64_t uaddr, lib::Slice<const uint8_t> src) {
  return in_pieces(uaddr, src.size(), true,
                   [&](osvm::MemImpl& vm, uint64_t a, size_t off, size_t n) {
                     return vm.write_mem(a, src.data() + off, n);
                   });
}

TeeResult<KernelBuf> bb_alloc(size_t len) {
  KernelBuf b;
  if (len != 0 && b.try_resize(len, uint8_t{0}).is_err()) return lib::Err(TeeError::OutOfMemory);
  return b;
}

void bb_free(KernelBuf buf) { (void)buf; }

TeeResult<void> check_user_range(uint64_t uaddr, size_t len, bool write) {
  if (auto r = osvm::check_access(uaddr, len); r.is_err())
    return lib::Err(from_mem_error(r.unwrap_err()));
  if (len != 0 && !__VirtMemIo_can_access(uaddr, len, write))
    return lib::Err(TeeError::BadParameters);
  return lib::Ok();
}

TeeResult<KernelBuf> bb_memdup_user_with(CopyFn copy, uint64_t uaddr, size_t len) {
  // The range is checked before anything of its length is allocated.
  TRY(check_user_range(uaddr, len, false));
  KernelBuf b = TRY(bb_alloc(len));
  TRY(copy(b.as_slice(), uaddr, len));
  return b;
}

TeeResult<KernelBuf> bb_memdup_user(uint64_t uaddr, size_t len) {
  return bb_memdup_user_with(&copy_from_user, uaddr, len);
}

TeeResult<KernelBuf> bb_memdup_user_private(uint64_t uaddr, size_t len) {
  return bb_memdup_user_with(&copy_from_user_private, uaddr, len);
}

}  // namespace tee_kernel::user_access
