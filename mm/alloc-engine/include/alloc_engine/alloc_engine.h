// Allocator interfaces shared by the kernel heap and its engines. The engines do no
// locking and know nothing of what memory is used for; the heap wraps each in a lock.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>

#include "lib/fmt.h"
#include "lib/option.h"
#include "lib/result.h"

namespace alloc_engine {

enum class AllocError : uint8_t {
  InvalidInput = 0,  // an alignment or a count the engine refuses
  MemoryOverlap = 1,
  NoMemory = 2,  // not enough free memory
  NotAllocated = 3,
};

// The variant's name ("NoMemory", ...), which is also its debug form.
const char* alloc_error_name(AllocError e);
inline lib::fmt::Result fmt_debug(const AllocError& e, lib::fmt::Formatter& f) {
  return f.write_str(alloc_error_name(e));
}

template <class T>
using AllocResult = lib::Result<T, AllocError>;

constexpr bool is_power_of_two(size_t v) { return v != 0 && (v & (v - 1)) == 0; }
// `align` must be a power of two.
constexpr size_t align_down(size_t v, size_t align) { return v & ~(align - 1); }
constexpr size_t align_up(size_t v, size_t align) { return (v + align - 1) & ~(align - 1); }
constexpr bool is_aligned(size_t v, size_t align) { return (v & (align - 1)) == 0; }

// Size and power-of-two alignment of a byte allocation.
struct Layout {
  size_t size;
  size_t align;

  // Some(layout) when `align` is a power of two and `size` rounded up to `align` does not
  // exceed the largest signed pointer-width value.
  static constexpr lib::Option<Layout> from_size_align(size_t size, size_t align) {
    if (!is_power_of_two(align)) return lib::None;
    if (size > static_cast<size_t>(INTPTR_MAX) - (align - 1)) return lib::None;
    return Layout{size, align};
  }
  constexpr bool operator==(const Layout&) const = default;
};

// Interfaces the heap is written against. They are compile-time interfaces: the heap
// holds its engines by value and a heap object with no pointers to tables stays all zero
// until start-up, so it costs no space in the kernel image.
//
// BaseAllocator: init_region (start, size) sets the engine up over its first region;
// add_region (start, size) adds a further one.
template <class A>
concept BaseAllocator = requires(A& a, uintptr_t start, size_t size) {
  a.init_region(start, size);
  { a.add_region(start, size) } -> std::same_as<AllocResult<void>>;
};

// ByteAllocator: allocate (layout); deallocate (block, the layout it was allocated with);
// total_bytes under management, used_bytes allocated, available_bytes free.
template <class A>
concept ByteAllocator = BaseAllocator<A> && requires(A& a, const A& c, Layout l, void* p) {
  { a.allocate(l) } -> std::same_as<AllocResult<void*>>;
  a.deallocate(p, l);
  { c.total_bytes() } -> std::same_as<size_t>;
  { c.used_bytes() } -> std::same_as<size_t>;
  { c.available_bytes() } -> std::same_as<size_t>;
};

// PageAllocator: allocate_pages (count, alignment in bytes); allocate_pages_at (start,
// count, alignment); deallocate_pages (start, count); total_pages, used_pages,
// available_pages. kPageSize is the page size.
template <class A, size_t PAGE_SIZE>
concept PageAllocator = BaseAllocator<A> &&(A::kPageSize == PAGE_SIZE) &&
                        requires(A& a, const A& c, uintptr_t base, size_t n, size_t align) {
  { a.allocate_pages(n, align) } -> std::same_as<AllocResult<uintptr_t>>;
  { a.allocate_pages_at(base, n, align) } -> std::same_as<AllocResult<uintptr_t>>;
  a.deallocate_pages(base, n);
  { c.total_pages() } -> std::same_as<size_t>;
  { c.used_pages() } -> std::same_as<size_t>;
  { c.available_pages() } -> std::same_as<size_t>;
};

}  // namespace alloc_engine
