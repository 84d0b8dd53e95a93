// User-memory access: the kernel's only way to read and write the calling process's
// memory by address. The accessor interface (VirtMemIo) is implemented by the process
// layer at link time; on top of it sit typed reads and writes and loaders of byte ranges,
// strings and pointer arrays. Every user address is untrusted: alignment is tested here,
// range and mapping by the implementation, and a fault during a copy becomes an error.
//
//   auto v = TRY(osvm::VirtPtr<uint32_t>(arg).read_vm());            // KResult functions
//   TRY(osvm::VirtMutPtr<uint64_t>(out).write_vm(v));
//   lib::Vec<uint8_t> path = TRY(osvm::heap::load_vec_until_null(osvm::VirtPtr<uint8_t>(p)));
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "kerrno/kerror.h"
#include "lib/fmt.h"
#include "lib/option.h"
#include "lib/result.h"
#include "lib/slice.h"

namespace osvm {

// The first and the end of the user range: [0x1000, 0x800000000000).
inline constexpr uintptr_t USER_START = 0x1000;
inline constexpr uintptr_t USER_END = 0x800000000000;

// One byte; converts to KError: InvalidAddr and NoAccess → BadAddress, NameTooLong →
// NameTooLong, NoMemory → NoMemory.
class MemError {
 public:
  enum Value : uint8_t {
    InvalidAddr = 0,  // the pointer is not aligned for the element type
    NoAccess = 1,     // the range lies outside user space, or the copy faulted
    NameTooLong = 2,  // a NUL- or NULL-terminated load exceeded its limit
    NoMemory = 3,     // no kernel memory for a user-sized buffer
  };

  // NoAccess: only the storage of a successful Result<void, MemError> needs it.
  constexpr MemError() : v_(NoAccess) {}
  constexpr MemError(Value v) : v_(v) {}
  constexpr Value value() const { return Value(v_); }
  constexpr kerrno::KError to_kerror() const {
    switch (v_) {
      case NameTooLong:
        return kerrno::KErrorKind::NameTooLong;
      case NoMemory:
        return kerrno::KErrorKind::NoMemory;
      default:
        return kerrno::KErrorKind::BadAddress;
    }
  }
  constexpr operator kerrno::KError() const { return to_kerror(); }
  friend constexpr bool operator==(MemError, MemError) = default;

  // "InvalidAddr", "NoAccess", "NameTooLong", "NoMemory".
  lib::fmt::Result fmt_debug(lib::fmt::Formatter& f) const;

 private:
  uint8_t v_;
};
static_assert(sizeof(MemError) == 1);

template <class T>
using MemResult = lib::Result<T, MemError>;

// The range rule every accessor applies: start >= 0x1000, start < 0x800000000000 and
// len <= 0x800000000000 - start (no overflow possible); NoAccess otherwise. A zero length
// is accepted anywhere inside the range.
constexpr MemResult<void> check_access(uintptr_t start, size_t len) {
  if (start < USER_START || start >= USER_END || len > USER_END - start)
    return lib::Err(MemError(MemError::NoAccess));
  return lib::Ok();
}

// The accessor state: two machine words owned by the implementation.
struct MemImplState {
  uintptr_t words[2];
};

}  // namespace osvm

// VirtMemIo: implemented once by the process layer. `new` saves the interrupt-enable
// state and disables interrupts; `read_mem` / `write_mem` copy len bytes between user
// address `start` and a kernel buffer and return true, or store the error and return
// false; `drop` restores the saved interrupt state.
extern "C" {
void __VirtMemIo_new(osvm::MemImplState* vm);
bool __VirtMemIo_read_mem(osvm::MemImplState* vm, uintptr_t start, void* dst, size_t len,
                          osvm::MemError* err);
bool __VirtMemIo_write_mem(osvm::MemImplState* vm, uintptr_t start, const void* src, size_t len,
                           osvm::MemError* err);
void __VirtMemIo_drop(osvm::MemImplState* vm);
// A small write to user memory without opening an accessor: interrupts are left as they are
// and a fault is not resolved, so a page that is missing or write-protected (copy on write)
// fails it (false) and the caller copies through an accessor instead. True when every byte
// was written. Rewriting the same bytes is harmless, so a partial write needs no undo.
bool __VirtMemIo_write_nofault(uintptr_t start, const void* src, size_t len);
// Whether the calling process's mappings allow reading (or writing) all of [start,
// start + len), without touching the pages: a caller checks a user range this way before
// it allocates a buffer of its length.
bool __VirtMemIo_can_access(uintptr_t start, size_t len, bool write);
}

namespace osvm {

// One open accessor, closed when it goes out of scope.
class MemImpl {
 public:
  MemImpl() { __VirtMemIo_new(&state_); }
  ~MemImpl() { __VirtMemIo_drop(&state_); }
  MemImpl(const MemImpl&) = delete;
  MemImpl& operator=(const MemImpl&) = delete;

  MemResult<void> read_mem(uintptr_t start, void* dst, size_t len) {
    MemError e = MemError::NoAccess;
    if (__VirtMemIo_read_mem(&state_, start, dst, len, &e)) return lib::Ok();
    return lib::Err(e);
  }
  MemResult<void> write_mem(uintptr_t start, const void* src, size_t len) {
    MemError e = MemError::NoAccess;
    if (__VirtMemIo_write_mem(&state_, start, src, len, &e)) return lib::Ok();
    return lib::Err(e);
  }

 private:
  MemImplState state_;
};

// Types that may be copied in and out of user memory as bytes.
template <class T>
concept UserPlain = std::is_trivially_copyable_v<T> && !std::is_pointer_v<T>;

namespace detail {
// n elements of `size` bytes; a size that cannot be represented cannot lie in user space.
inline MemResult<size_t> byte_len(size_t n, size_t size) {
  size_t bytes;
  if (__builtin_mul_overflow(n, size, &bytes)) return lib::Err(MemError(MemError::NoAccess));
  return bytes;
}
}  // namespace detail

// A user pointer to T that is read through (constant and mutable user pointers alike).
template <UserPlain T>
class VirtPtr {
 public:
  constexpr VirtPtr() = default;
  constexpr explicit VirtPtr(uintptr_t addr) : addr_(addr) {}

  // The pointer as a raw address.
  constexpr uintptr_t as_ptr() const { return addr_; }
  constexpr bool is_null() const { return addr_ == 0; }
  constexpr bool is_aligned() const { return addr_ % alignof(T) == 0; }
  // The pointer, or nothing when it is null (optional user arguments).
  constexpr lib::Option<VirtPtr> check_non_null() const {
    if (addr_ == 0) return lib::None;
    return *this;
  }
  // The pointer `n` elements further on (wrapping; the accessor refuses what is outside).
  constexpr VirtPtr add(size_t n) const { return VirtPtr(addr_ + n * sizeof(T)); }

  // One T; InvalidAddr when not aligned for T.
  MemResult<T> read_vm() const;
  // The bytes of one T, not interpreted.
  struct Uninit {
    alignas(T) uint8_t bytes[sizeof(T)];
  };
  MemResult<Uninit> read_uninit() const;

 protected:
  uintptr_t addr_ = 0;
};

// A user pointer to T that may also be written through.
template <UserPlain T>
class VirtMutPtr : public VirtPtr<T> {
 public:
  constexpr VirtMutPtr() = default;
  constexpr explicit VirtMutPtr(uintptr_t addr) : VirtPtr<T>(addr) {}
  constexpr lib::Option<VirtMutPtr> check_non_null() const {
    if (this->addr_ == 0) return lib::None;
    return *this;
  }
  constexpr VirtMutPtr add(size_t n) const { return VirtMutPtr(this->addr_ + n * sizeof(T)); }

  // Writes one T; InvalidAddr when not aligned for T.
  MemResult<void> write_vm(const T& v) const;
};

// dst.size() elements from user memory at ptr: InvalidAddr unless ptr is aligned for T,
// otherwise one accessor and one read_mem of the whole byte length.
template <UserPlain T>
MemResult<void> read_vm_mem(VirtPtr<T> ptr, lib::Slice<T> dst) {
  if (!ptr.is_aligned()) return lib::Err(MemError(MemError::InvalidAddr));
  const size_t bytes = TRY(detail::byte_len(dst.size(), sizeof(T)));
  MemImpl vm;
  return vm.read_mem(ptr.as_ptr(), dst.data(), bytes);
}

// The same in the other direction.
template <UserPlain T>
MemResult<void> write_vm_mem(VirtMutPtr<T> ptr, lib::Slice<const T> src) {
  if (!ptr.is_aligned()) return lib::Err(MemError(MemError::InvalidAddr));
  const size_t bytes = TRY(detail::byte_len(src.size(), sizeof(T)));
  MemImpl vm;
  return vm.write_mem(ptr.as_ptr(), src.data(), bytes);
}

template <UserPlain T>
MemResult<T> VirtPtr<T>::read_vm() const {
  T v;
  TRY(read_vm_mem(*this, lib::Slice<T>(&v, 1)));
  return v;
}

template <UserPlain T>
auto VirtPtr<T>::read_uninit() const -> MemResult<Uninit> {
  if (!is_aligned()) return lib::Err(MemError(MemError::InvalidAddr));
  Uninit u;
  MemImpl vm;
  TRY(vm.read_mem(addr_, u.bytes, sizeof(T)));
  return u;
}

template <UserPlain T>
MemResult<void> VirtMutPtr<T>::write_vm(const T& v) const {
  return write_vm_mem(*this, lib::Slice<const T>(&v, 1));
}

}  // namespace osvm
