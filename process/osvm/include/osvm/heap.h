// Loaders: user memory into new kernel vectors. Buffers sized by the user are reserved
// fallibly (NoMemory). Partial results are never returned.
//
//   lib::Vec<uint8_t> buf = TRY(osvm::heap::load_vec_unsafe(osvm::VirtPtr<uint8_t>(p), len));
//   lib::Vec<uint8_t> path = TRY(osvm::heap::load_vec_until_null(osvm::VirtPtr<uint8_t>(p)));
//   lib::Vec<uintptr_t> argv = TRY(osvm::heap::load_vec_until_null(osvm::VirtPtr<uintptr_t>(a)));
#pragma once

#include <cstddef>
#include <cstdint>

#include "lib/vec.h"
#include "osvm/osvm.h"

namespace osvm::heap {

// At most this many bytes before a string's NUL, and pointers before an array's null.
inline constexpr size_t MAX_STRING_LEN = 0x1ffff;
inline constexpr size_t MAX_POINTER_ARRAY_LEN = 0x3fff;
// No read of a terminated load crosses a multiple of this.
inline constexpr size_t LOAD_CHUNK = 32;

// A vector of exactly `len` bytes filled by one read through one accessor. There is no
// size limit: callers bound the length first. NoMemory when the vector cannot be had.
MemResult<lib::Vec<uint8_t>> load_vec_unsafe(VirtPtr<uint8_t> ptr, size_t len);
inline MemResult<lib::Vec<uint8_t>> load_vec(VirtPtr<uint8_t> ptr, size_t len) {
  return load_vec_unsafe(ptr, len);
}

// The bytes before the first NUL (at most MAX_STRING_LEN of them, else NameTooLong).
MemResult<lib::Vec<uint8_t>> load_vec_until_null(VirtPtr<uint8_t> ptr);
// The pointers before the first null one (at most MAX_POINTER_ARRAY_LEN, else
// NameTooLong); the array must be 8-byte aligned (InvalidAddr).
MemResult<lib::Vec<uintptr_t>> load_vec_until_null(VirtPtr<uintptr_t> ptr);

}  // namespace osvm::heap
