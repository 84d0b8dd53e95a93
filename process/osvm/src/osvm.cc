// The error's debug form and the loaders.
#include "osvm/osvm.h"

#include <limits>

#include "osvm/heap.h"

namespace osvm {

lib::fmt::Result MemError::fmt_debug(lib::fmt::Formatter& f) const {
  switch (v_) {
    case InvalidAddr:
      return f.write_str("InvalidAddr");
    case NoAccess:
      return f.write_str("NoAccess");
    case NameTooLong:
      return f.write_str("NameTooLong");
    case NoMemory:
      return f.write_str("NoMemory");
  }
  return f.write_fmt("MemError({})", v_);
}

namespace heap {

namespace {

// Elements up to the first zero element, read in chunks that end at multiples of
// LOAD_CHUNK bytes, so no read goes past the page holding the terminator. At most
// `limit` elements before it.
template <class T>
MemResult<lib::Vec<T>> load_until_zero(VirtPtr<T> ptr, size_t limit) {
  static_assert(LOAD_CHUNK % sizeof(T) == 0);
  if (!ptr.is_aligned()) return lib::Err(MemError(MemError::InvalidAddr));
  MemImpl vm;
  lib::Vec<T> v;
  size_t count = 0;
  for (;;) {
    // cur cannot wrap before the accessor has refused a read: the range ends far below
    // the top of the address space.
    uintptr_t cur;
    if (__builtin_add_overflow(ptr.as_ptr(), count * sizeof(T), &cur))
      return lib::Err(MemError(MemError::NoAccess));
    const size_t chunk = (LOAD_CHUNK - cur % LOAD_CHUNK) / sizeof(T);
    if (v.try_resize(count + chunk).is_err()) return lib::Err(MemError(MemError::NoMemory));
    TRY(vm.read_mem(cur, v.data() + count, chunk * sizeof(T)));
    for (size_t i = 0; i < chunk; ++i) {
      if (v[count + i] == T(0)) {
        count += i;
        if (count > limit) return lib::Err(MemError(MemError::NameTooLong));
        v.truncate(count);
        return v;
      }
    }
    count += chunk;
    if (count > limit) return lib::Err(MemError(MemError::NameTooLong));
  }
}

}  // namespace

MemResult<lib::Vec<uint8_t>> load_vec_unsafe(VirtPtr<uint8_t> ptr, size_t len) {
  // Beyond the largest signed size no allocation can succeed.
  if (len > size_t(std::numeric_limits<ptrdiff_t>::max()))
    return lib::Err(MemError(MemError::NoMemory));
  lib::Vec<uint8_t> v;
  if (v.try_resize(len).is_err()) return lib::Err(MemError(MemError::NoMemory));
  MemImpl vm;
  TRY(vm.read_mem(ptr.as_ptr(), v.data(), len));
  return v;
}

MemResult<lib::Vec<uint8_t>> load_vec_until_null(VirtPtr<uint8_t> ptr) {
  return load_until_zero(ptr, MAX_STRING_LEN);
}

MemResult<lib::Vec<uintptr_t>> load_vec_until_null(VirtPtr<uintptr_t> ptr) {
  return load_until_zero(ptr, MAX_POINTER_ARRAY_LEN);
}

}  // namespace heap

}  // namespace osvm
