// Typed user pointers and the byte sources and sinks over user memory that the read and
// write calls hand to file objects and sockets. Every transfer copies through the
// fault-tolerant accessor (osvm's MemImpl, the kernel's Vm): user memory is never touched
// directly, so an unmap by another thread between a check and the access cannot fault the
// kernel; it fails the copy with BadAddress.
//
//   auto v = TRY(kapi::mm::UserConstPtr<uint32_t>(arg).get_as_ref());
//   kapi::mm::VmBytesMut sink(buf, len);            // a read(2) destination
//   auto iov = TRY(kapi::mm::IoVectorBufIo::new_(iovs, iovcnt));
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>

#include "kerrno/kerror.h"
#include "kio/io.h"
#include "kio/iobuf.h"
#include "kio/rw_buf.h"
#include "lib/string.h"
#include "lib/vec.h"
#include "osvm/osvm.h"

namespace kapi::mm {

using kerrno::KResult;

// A null-terminated user array is scanned at most this far (elements before the zero).
inline constexpr size_t MAX_NULL_TERMINATED = 0x20000;
// At most this many I/O vectors per call (Linux's MAX_IOVECS).
inline constexpr size_t MAX_IOVECS = 1024;
// User memory is [USER_MIN, USER_END); one transfer moves at most MAX_RW_COUNT bytes.
inline constexpr uint64_t USER_MIN = 0x1000;
inline constexpr uint64_t USER_END = 0x800000000000;
inline constexpr uint64_t MAX_RW_COUNT = 0x7ffff000;

// The number of T elements before the first zero one at `start`: NameTooLong past
// MAX_NULL_TERMINATED, BadAddress for a misaligned start or memory that cannot be read.
template <osvm::UserPlain T>
KResult<size_t> check_null_terminated(uintptr_t start);
KResult<size_t> check_null_terminated_bytes(uintptr_t start);

// A user address read through.
template <osvm::UserPlain T>
class UserConstPtr {
 public:
  constexpr UserConstPtr() = default;
  constexpr explicit UserConstPtr(uintptr_t addr) : addr_(addr) {}
  constexpr uintptr_t address() const { return addr_; }
  constexpr bool is_null() const { return addr_ == 0; }

  // One element; BadAddress when misaligned or unreadable.
  KResult<T> get_as_ref() const {
    T v;
    TRY(copy_in(&v, 1));
    return v;
  }
  // n elements.
  KResult<lib::Vec<T>> get_as_slice(size_t n) const {
    lib::Vec<T> v;
    if (n > size_t(std::numeric_limits<ptrdiff_t>::max()) / sizeof(T))
      return lib::Err(kerrno::KErrorKind::BadAddress);
    if (v.try_resize(n).is_err()) return lib::Err(kerrno::KErrorKind::NoMemory);
    TRY(copy_in(v.data(), n));
    return v;
  }
  // The elements before the first zero element.
  KResult<lib::Vec<T>> get_as_null_terminated() const {
    const size_t n = TRY(check_null_terminated<T>(addr_));
    return get_as_slice(n);
  }
  // The bytes before the first zero byte, in any encoding.
  KResult<lib::String> get_as_str() const requires(sizeof(T) == 1);

 protected:
  KResult<void> copy_in(T* dst, size_t n) const {
    if (addr_ % alignof(T) != 0) return lib::Err(kerrno::KErrorKind::BadAddress);
    osvm::MemImpl vm;
    auto r = vm.read_mem(addr_, dst, n * sizeof(T));
    if (r.is_err()) return lib::Err(kerrno::KErrorKind::BadAddress);
    return lib::Ok();
  }
  uintptr_t addr_ = 0;
};

// A user address written through (and read).
template <osvm::UserPlain T>
class UserPtr : public UserConstPtr<T> {
 public:
  constexpr UserPtr() = default;
  constexpr explicit UserPtr(uintptr_t addr) : UserConstPtr<T>(addr) {}
  // Writes of at most this many bytes try the direct path first.
  static constexpr size_t SMALL_WRITE = 64;

  KResult<void> write(const T& v) const { return write_slice(&v, 1); }
  KResult<void> write_slice(const T* src, size_t n) const {
    if (this->addr_ % alignof(T) != 0) return lib::Err(kerrno::KErrorKind::BadAddress);
    if (n > size_t(std::numeric_limits<ptrdiff_t>::max()) / sizeof(T))
      return lib::Err(kerrno::KErrorKind::BadAddress);
    // A record of a few words (a timespec, a counter) goes out directly when its page is
    // present and writable, without the accessor's interrupt-flag toggling.
    if (n * sizeof(T) <= SMALL_WRITE && __VirtMemIo_write_nofault(this->addr_, src, n * sizeof(T)))
      return lib::Ok();
    osvm::MemImpl vm;
    auto r = vm.write_mem(this->addr_, src, n * sizeof(T));
    if (r.is_err()) return lib::Err(kerrno::KErrorKind::BadAddress);
    return lib::Ok();
  }
  // Read, change, write back one element: f(T&).
  template <class F>
  KResult<void> update(F&& f) const {
    T v = TRY(this->get_as_ref());
    f(v);
    return write(v);
  }
};

// A zero-terminated user string as bytes in any encoding (every path, argument and
// environment string): NameTooLong past the loader's limit, BadAddress when unreadable.
KResult<lib::String> vm_load_string(uintptr_t ptr);

// The byte source a write(2) takes from and the sink a read(2) fills (kio's, which the
// socket layer shares).
using ReadBuf = kio::ReadBuf;
using WriteBuf = kio::WriteBuf;

class VmBytes final : public ReadBuf {
 public:
  VmBytes(uintptr_t ptr, size_t len) : ptr_(ptr), len_(len) {}
  static VmBytes new_(uintptr_t ptr, size_t len) { return VmBytes(ptr, len); }
  // min(buf, len) bytes; the copy runs even for 0 bytes, so a bad address fails anyway.
  KResult<size_t> read(lib::MutBytes buf) override;
  size_t remaining() const override { return len_; }
  bool is_empty() const override { return len_ == 0; }
  uintptr_t ptr() const { return ptr_; }

 private:
  uintptr_t ptr_;
  size_t len_;
};

class VmBytesMut final : public WriteBuf {
 public:
  VmBytesMut(uintptr_t ptr, size_t len) : ptr_(ptr), len_(len) {}
  static VmBytesMut new_(uintptr_t ptr, size_t len) { return VmBytesMut(ptr, len); }
  KResult<size_t> write(lib::Bytes buf) override;
  KResult<void> flush() override { return lib::Ok(); }
  size_t remaining_mut() const override { return len_; }
  bool is_full() const override { return len_ == 0; }
  uintptr_t ptr() const { return ptr_; }

 private:
  uintptr_t ptr_;
  size_t len_;
};

// The Linux iovec record.
struct IoVec {
  uint64_t iov_base;
  int64_t iov_len;
};
static_assert(sizeof(IoVec) == 16);

class IoVectorBufIo;

// An array of user I/O vectors with the total of their lengths.
struct IoVectorBuf {
  uintptr_t iovs = 0;
  size_t iovcnt = 0;
  size_t len = 0;

  // InvalidInput for more than MAX_IOVECS vectors, a negative length or a total above
  // SSIZE_MAX; BadAddress for a misaligned or unreadable array or a non-empty vector that
  // wraps or leaves user memory. The total is cut to MAX_RW_COUNT.
  static KResult<IoVectorBuf> new_(uintptr_t iovs, int64_t iovcnt);
  IoVectorBufIo into_io() const;
};

// A cursor over an IoVectorBuf: the source of writev and the sink of readv alike. The
// vectors are re-read from user memory at every step.
class IoVectorBufIo final : public ReadBuf, public WriteBuf {
 public:
  explicit IoVectorBufIo(IoVectorBuf inner) : inner_(inner) {}
  static KResult<IoVectorBufIo> new_(uintptr_t iovs, int64_t iovcnt) {
    return IoVectorBufIo(TRY(IoVectorBuf::new_(iovs, iovcnt)));
  }

  KResult<size_t> read(lib::MutBytes buf) override;
  KResult<size_t> write(lib::Bytes buf) override;
  KResult<void> flush() override { return lib::Ok(); }
  size_t remaining() const override { return inner_.len; }
  bool is_empty() const override { return inner_.len == 0; }
  size_t remaining_mut() const override { return inner_.len; }
  bool is_full() const override { return inner_.len == 0; }

 private:
  // Moves bytes between buf and the vectors: to_user false reads user memory.
  KResult<size_t> transfer(uint8_t* buf, size_t len, bool to_user);
  KResult<void> skip_empty();

  IoVectorBuf inner_;
  size_t start_ = 0;
  size_t offset_ = 0;
};

// ---- templates ----

namespace detail {
// Elements before the first zero at start (at most `limit`); MemError on failure.
template <class T>
KResult<size_t> count_until_zero(uintptr_t start, size_t limit) {
  if (start % alignof(T) != 0) return lib::Err(kerrno::KErrorKind::BadAddress);
  constexpr size_t CHUNK = 64;
  static_assert(CHUNK % sizeof(T) == 0);
  T buf[CHUNK / sizeof(T)];
  osvm::MemImpl vm;
  size_t count = 0;
  for (;;) {
    // Never read past the chunk boundary: the terminator's page may be the last one.
    const uintptr_t cur = start + count * sizeof(T);
    const size_t n = (CHUNK - cur % CHUNK) / sizeof(T);
    if (vm.read_mem(cur, buf, n * sizeof(T)).is_err())
      return lib::Err(kerrno::KErrorKind::BadAddress);
    for (size_t i = 0; i < n; ++i) {
      if (buf[i] == T(0)) {
        if (count + i > limit) return lib::Err(kerrno::KErrorKind::NameTooLong);
        return count + i;
      }
    }
    count += n;
    if (count > limit) return lib::Err(kerrno::KErrorKind::NameTooLong);
  }
}
}  // namespace detail

template <osvm::UserPlain T>
KResult<size_t> check_null_terminated(uintptr_t start) {
  return detail::count_until_zero<T>(start, MAX_NULL_TERMINATED);
}

KResult<lib::String> byte_string(lib::Vec<uint8_t> bytes);

template <osvm::UserPlain T>
KResult<lib::String> UserConstPtr<T>::get_as_str() const requires(sizeof(T) == 1) {
  lib::Vec<T> v = TRY(get_as_null_terminated());
  lib::Vec<uint8_t> b;
  if (b.try_resize(v.len()).is_err()) return lib::Err(kerrno::KErrorKind::NoMemory);
  for (size_t i = 0; i < v.len(); ++i) b[i] = uint8_t(v[i]);
  return byte_string(std::move(b));
}

}  // namespace kapi::mm
