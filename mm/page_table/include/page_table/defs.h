// Page-table vocabulary: mapping flags, page sizes, errors, and the three compile-time
// parameters of a page table (architecture description, entry format, frame provider).
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>

#include "lib/bitflags.h"
#include "lib/option.h"
#include "lib/result.h"
#include "lib/str.h"
#include "memaddr/addr.h"

namespace page_table {

using memaddr::PhysAddr;
using memaddr::VirtAddr;

// Mapping attributes shared by every memory component.
class PagingFlags : public lib::BitFlags<PagingFlags, uint64_t> {
 public:
  static const PagingFlags READ;
  static const PagingFlags WRITE;
  static const PagingFlags EXECUTE;
  static const PagingFlags USER;
  static const PagingFlags DEVICE;
  static const PagingFlags UNCACHED;
  static const PagingFlags SHARED;  // shared with the host: mapped without the C-bit

  static constexpr lib::FlagName<uint64_t> kFlagNames[] = {
      {"READ", 0x1},    {"WRITE", 0x2},     {"EXECUTE", 0x4}, {"USER", 0x8},
      {"DEVICE", 0x10}, {"UNCACHED", 0x20}, {"SHARED", 0x40}};

  // "READ | WRITE"; bits without a name follow as one hexadecimal value; empty: "0x0".
  template <class F>
  auto fmt_debug(F& f) const -> decltype(f.write_str("")) {
    if (is_empty()) return f.write_str("0x0");
    return BitFlags::fmt_debug(f);
  }
  template <class F>
  auto fmt_display(F& f) const -> decltype(f.write_str("")) {
    return fmt_debug(f);
  }
};

inline constexpr PagingFlags PagingFlags::READ = PagingFlags::from_bits_retain(0x1);
inline constexpr PagingFlags PagingFlags::WRITE = PagingFlags::from_bits_retain(0x2);
inline constexpr PagingFlags PagingFlags::EXECUTE = PagingFlags::from_bits_retain(0x4);
inline constexpr PagingFlags PagingFlags::USER = PagingFlags::from_bits_retain(0x8);
inline constexpr PagingFlags PagingFlags::DEVICE = PagingFlags::from_bits_retain(0x10);
inline constexpr PagingFlags PagingFlags::UNCACHED = PagingFlags::from_bits_retain(0x20);
inline constexpr PagingFlags PagingFlags::SHARED = PagingFlags::from_bits_retain(0x40);

// The name the memory-area and shared-memory code use for the same set.
using MappingFlags = PagingFlags;

// Page sizes of a mapping; the values are the sizes in bytes, so a PageSize serves as
// an alignment for memaddr's functions.
enum class PageSize : size_t {
  Size4K = 0x1000,
  Size2M = 0x200000,
  Size1G = 0x40000000,
};

constexpr size_t bytes(PageSize s) { return static_cast<size_t>(s); }
constexpr bool is_huge(PageSize s) { return s != PageSize::Size4K; }
constexpr bool is_aligned(PageSize s, size_t addr_or_size) {
  return (addr_or_size & (bytes(s) - 1)) == 0;
}
constexpr size_t align_offset(PageSize s, size_t addr) { return addr & (bytes(s) - 1); }

enum class PtError : uint8_t {
  NoMemory = 0,          // no frame for a new table
  NotAligned = 1,        // an address or size is not a multiple of the page size
  NotMapped = 2,         // nothing mapped there
  AlreadyMapped = 3,     // the target entry is in use
  MappedToHugePage = 4,  // a large page sits where a table (or a finer page) is needed
};

constexpr const char* pt_error_name(PtError e) {
  switch (e) {
    case PtError::NoMemory:
      return "NoMemory";
    case PtError::NotAligned:
      return "NotAligned";
    case PtError::NotMapped:
      return "NotMapped";
    case PtError::AlreadyMapped:
      return "AlreadyMapped";
    case PtError::MappedToHugePage:
      return "MappedToHugePage";
  }
  return "?";
}

// Debug form: the variant name.
template <class F>
auto fmt_debug(const PtError& e, F& f) -> decltype(f.write_str("")) {
  return f.write_str(pt_error_name(e));
}

template <class T>
using PtResult = lib::Result<T, PtError>;

// Frame provider: hands out and takes back 4 KiB frames for page tables, and tells
// where the kernel reaches a physical frame.
template <class H>
concept PagingHandler = requires(PhysAddr pa) {
  { H::alloc_frame() } -> std::same_as<lib::Option<PhysAddr>>;
  { H::dealloc_frame(pa) } -> std::same_as<void>;
  { H::p2v(pa) } -> std::same_as<VirtAddr>;
};

// Architecture description: TLB invalidation (one address, or everything for None)
// and the physical-address width.
template <class M>
concept PagingMetaData = requires(lib::Option<VirtAddr> va, PhysAddr pa) {
  { M::LEVELS } -> std::convertible_to<size_t>;
  { M::PA_MAX_BITS } -> std::convertible_to<size_t>;
  { M::VA_MAX_BITS } -> std::convertible_to<size_t>;
  { M::flush_tlb(va) } -> std::same_as<void>;
  { M::paddr_is_valid(pa) } -> std::same_as<bool>;
};

// paddr_is_valid for a description of PA_BITS physical-address bits.
template <size_t PA_BITS>
struct PhysWidth {
  static constexpr bool paddr_is_valid(PhysAddr pa) {
    return PA_BITS >= 64 || pa.raw() < (size_t(1) << PA_BITS);
  }
};

// One hardware page-table entry (one machine word in a 512-entry table).
template <class E>
concept PageTableEntry = sizeof(E) == 8 &&
                         requires(E e, const E ce, PhysAddr pa, PagingFlags f, bool huge) {
  { E::new_page(pa, f, huge) } -> std::same_as<E>;
  { E::new_table(pa) } -> std::same_as<E>;
  { ce.paddr() } -> std::same_as<PhysAddr>;
  { ce.flags() } -> std::same_as<PagingFlags>;
  { e.set_flags(f, huge) } -> std::same_as<void>;
  { e.set_paddr(pa) } -> std::same_as<void>;
  { ce.is_present() } -> std::same_as<bool>;
  { ce.is_huge() } -> std::same_as<bool>;
  { ce.is_unused() } -> std::same_as<bool>;
  { e.clear() } -> std::same_as<void>;
  { ce.bits() } -> std::same_as<uint64_t>;
};

}  // namespace page_table
