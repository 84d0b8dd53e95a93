// Self-test image only: user memory for tests that run as a user thread (the Custom
// execution mode, whose executor makes the running task a thread of a fresh test process).
//
//   auto buf = TRY_UT(kapi::unittest_support::TestUserBuffer::new_(5));
//   buf.write_bytes(bytes);  handler(buf.user_addr(), 5);  buf.read_bytes(5);
//
// A buffer is zeroed pages mapped READ | WRITE | USER into the calling thread's address
// space at its own address (from 0x40000000 up, never handed out twice) and also reachable
// through the kernel's linear map; dropping it unmaps and frees them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "kerrno/kerror.h"
#include "lib/panic.h"
#include "lib/slice.h"
#include "lib/vec.h"
#include "memspace/backend.h"

namespace kapi::unittest_support {

inline constexpr uint64_t TEST_USER_BASE = 0x40000000;

class TestUserBuffer {
 public:
  // BadState on a task that is not a user thread, NoMemory when pages or the mapping fail.
  static kerrno::KResult<TestUserBuffer> new_(size_t len);
  TestUserBuffer(TestUserBuffer&& o) noexcept;
  TestUserBuffer(const TestUserBuffer&) = delete;
  TestUserBuffer& operator=(const TestUserBuffer&) = delete;
  TestUserBuffer& operator=(TestUserBuffer&&) = delete;
  ~TestUserBuffer();

  uint64_t user_addr() const { return user_addr_; }
  size_t len() const { return len_; }
  size_t mapped_size() const { return mapped_size_; }

  // Through the checked user-memory path; InvalidInput beyond len.
  kerrno::KResult<lib::Vec<uint8_t>> read_bytes(size_t n) const;
  kerrno::KResult<void> write_bytes(lib::Slice<const uint8_t> bytes);
  struct UserSlice {
    uint64_t addr;
    size_t len;
  };
  UserSlice as_user_slice(size_t n) const {
    if (n > len_) LIB_PANIC("assertion failed: len <= self.len");
    return {user_addr_, n};
  }
  template <class T>
  uint64_t as_user_ptr() const {
    if (sizeof(T) > len_) LIB_PANIC("assertion failed: size_of::<T>() <= self.len");
    return user_addr_;
  }
  // The T at user_addr, through the user mapping (valid while this space is loaded).
  template <class T>
  T& as_user_ref() const {
    return *reinterpret_cast<T*>(as_user_ptr<T>());
  }
  uint64_t read_u64(size_t offset) const;
  void write_u64(size_t offset, uint64_t v);

 private:
  TestUserBuffer() = default;
  memspace::AddrSpaceRef aspace_;
  uint64_t user_addr_ = 0;
  size_t mapped_size_ = 0;
  uintptr_t kernel_va_ = 0;
  size_t num_pages_ = 0;
  size_t len_ = 0;
};

template <class T>
class TestUserValue {
  static_assert(std::is_trivially_copyable_v<T>);

 public:
  static kerrno::KResult<TestUserValue> new_() { return from_value(T{}); }
  static kerrno::KResult<TestUserValue> from_value(const T& v) {
    TestUserValue out(TRY(TestUserBuffer::new_(sizeof(T))));
    out.buffer.template as_user_ref<T>() = v;
    return out;
  }
  uint64_t as_user_ptr() const { return buffer.template as_user_ptr<T>(); }
  T& as_user_ref() const { return buffer.template as_user_ref<T>(); }
  T read() const { return buffer.template as_user_ref<T>(); }
  void write(const T& v) { buffer.template as_user_ref<T>() = v; }

  TestUserBuffer buffer;

 private:
  explicit TestUserValue(TestUserBuffer b) : buffer(std::move(b)) {}
};

template <class T, size_t N>
class TestUserArray {
  static_assert(std::is_trivially_copyable_v<T>);

 public:
  struct Array {
    T items[N];
  };
  static kerrno::KResult<TestUserArray> new_() { return from_array(Array{}); }
  static kerrno::KResult<TestUserArray> from_array(const Array& a) {
    TestUserArray out(TRY(TestUserBuffer::new_(sizeof(Array))));
    out.buffer.template as_user_ref<Array>() = a;
    return out;
  }
  uint64_t as_user_ptr() const { return buffer.template as_user_ptr<T>(); }
  TestUserBuffer::UserSlice as_user_slice() const { return buffer.as_user_slice(sizeof(Array)); }
  Array read() const { return buffer.template as_user_ref<Array>(); }
  void write(const Array& a) { buffer.template as_user_ref<Array>() = a; }
  T& operator[](size_t i) const { return buffer.template as_user_ref<Array>().items[i]; }

  TestUserBuffer buffer;

 private:
  explicit TestUserArray(TestUserBuffer b) : buffer(std::move(b)) {}
};

// Registers the Custom-mode executor with the self-test runner.
void register_unittest_runtime();

}  // namespace kapi::unittest_support
