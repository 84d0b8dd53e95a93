// The interface between a set of memory areas and the mapping back end of each area.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>

#include "lib/fmt.h"
#include "lib/result.h"
#include "memaddr/addr.h"
#include "page_table/defs.h"

namespace mmset {

using memaddr::VirtAddr;
using page_table::PagingFlags;

enum class MemorySetError : uint8_t {
  InvalidParam = 0,   // an empty area, an overflowing range, a cut inside a large page
  AlreadyExists = 1,  // the area overlaps another and replacing was not asked for
  BadState = 2,       // a back end refused
  NoMemory = 3,       // no memory for the set's own record of an area
};

constexpr const char* error_name(MemorySetError e) {
  switch (e) {
    case MemorySetError::InvalidParam:
      return "InvalidParam";
    case MemorySetError::AlreadyExists:
      return "AlreadyExists";
    case MemorySetError::BadState:
      return "BadState";
    case MemorySetError::NoMemory:
      return "NoMemory";
  }
  return "?";
}

// Debug form: the variant name.
inline lib::fmt::Result fmt_debug(const MemorySetError& e, lib::fmt::Formatter& f) {
  return f.write_str(error_name(e));
}

template <class T>
using MsResult = lib::Result<T, MemorySetError>;

// A mapping back end. A copy refers to the same underlying memory as the original (areas
// are split by copying their back end). Each operation answers whether it succeeded.
//   map / unmap / protect: the page-table work for [start, start + size).
//   check_protect: whether protect would accept new_flags for that range; asked for every
//     piece before a protect changes anything.
//   page_bytes: the page size of the area; cuts must fall on multiples of it.
template <class B>
concept MemorySetBackend = std::copy_constructible<B> &&
    requires(B& b, const B& cb, VirtAddr start, size_t size, PagingFlags flags,
             typename B::PageTable& pt) {
  { b.map(start, size, flags, pt) } -> std::same_as<bool>;
  { b.unmap(start, size, pt) } -> std::same_as<bool>;
  { b.protect(start, size, flags, pt) } -> std::same_as<bool>;
  { cb.check_protect(start, size, flags) } -> std::same_as<bool>;
  { cb.page_bytes() } -> std::same_as<size_t>;
};

}  // namespace mmset
