// The kernel image's allocation entry points: the C++ allocation operators and the C heap
// (`calloc`, `free`) used by the C code linked into the kernel, all on the kernel heap.
// The throwing forms of operator new stop the kernel when the heap is exhausted; the
// nothrow forms return null, which is how fallible allocation (lib's try_* operations)
// learns of the failure.
#include <cstddef>
#include <new>

#include "kalloc/kalloc.h"

namespace {

constexpr size_t kDefaultAlign = __STDCPP_DEFAULT_NEW_ALIGNMENT__;

void* new_or_panic(size_t size, size_t align) {
  void* p = kalloc::cxx::new_block(kalloc::GLOBAL_ALLOCATOR, size, align);
  if (!p) kalloc::handle_alloc_error(size);
  return p;
}

void* new_or_null(size_t size, size_t align) noexcept {
  return kalloc::cxx::new_block(kalloc::GLOBAL_ALLOCATOR, size, align);
}

void release(void* p) noexcept { kalloc::cxx::delete_block(kalloc::GLOBAL_ALLOCATOR, p); }

}  // namespace

void* operator new(size_t size) { return new_or_panic(size, kDefaultAlign); }
void* operator new[](size_t size) { return new_or_panic(size, kDefaultAlign); }
void* operator new(size_t size, std::align_val_t align) {
  return new_or_panic(size, static_cast<size_t>(align));
}
void* operator new[](size_t size, std::align_val_t align) {
  return new_or_panic(size, static_cast<size_t>(align));
}
void* operator new(size_t size, const std::nothrow_t&) noexcept {
  return new_or_null(size, kDefaultAlign);
}
void* operator new[](size_t size, const std::nothrow_t&) noexcept {
  return new_or_null(size, kDefaultAlign);
}
void* operator new(size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
  return new_or_null(size, static_cast<size_t>(align));
}
void* operator new[](size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
  return new_or_null(size, static_cast<size_t>(align));
}

// Every block records its own size and alignment, so all forms free the same way.
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, size_t) noexcept { release(p); }
void operator delete[](void* p, size_t) noexcept { release(p); }
void operator delete(void* p, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::align_val_t) noexcept { release(p); }
void operator delete(void* p, size_t, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, size_t, std::align_val_t) noexcept { release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { release(p); }

extern "C" {

// count × size zero bytes, or null when the request overflows, is empty, does not fit in
// 31 bits, or the heap cannot serve it.
void* calloc(size_t count, size_t size) {
  return kalloc::ffi::calloc_in(kalloc::GLOBAL_ALLOCATOR, count, size);
}

void free(void* ptr) { kalloc::ffi::free_in(kalloc::GLOBAL_ALLOCATOR, ptr); }

}  // extern "C"
