// Address units: alignment helpers on machine words, the strong address types
// PhysAddr and VirtAddr, and their checked, wrapping and overflowing arithmetic.
//
// Alignments are powers of two and are not verified here. Anything integral or an
// enumeration whose values are sizes (page_table::PageSize) serves as an alignment.
#pragma once

#include <compare>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>

#include "lib/option.h"
#include "lib/panic.h"

namespace memaddr {

template <class T>
concept AlignArg = std::is_integral_v<T> || std::is_enum_v<T>;

namespace detail {
// The explicit cast is what lets scoped enumerations in, as they don't convert to size_t by
// themselves. The numeric value is used as the size, so an enumeration holding shift counts would
// yield wrong masks.
template <AlignArg T>
constexpr size_t align_value(T align) {
  return static_cast<size_t>(align);
}
}  // namespace detail

// ---- Alignment on machine words ---------------------------------------------------

constexpr size_t floor_align(size_t addr, AlignArg auto align) {
  // For a power of two, align - 1 has exactly the bits below the alignment set, and clearing them
  // rounds down: 0x1234 with 0x1000 gives 0x1000. An alignment of 0 makes the mask 0, so the
  // result is 0 for every address.
  return addr & ~(detail::align_value(align) - 1);
}
// Wraps to 0 for a value within align - 1 of the top of the address space.
constexpr size_t ceil_align(size_t addr, AlignArg auto align) {
  size_t a = detail::align_value(align);
  // Adding a - 1 carries into the next unit unless addr is already a multiple: 0x1001 becomes
  // 0x2000, while 0x1000 becomes 0x1fff and is cut back to 0x1000.
  return (addr + a - 1) & ~(a - 1);
}
// The mask equals a remainder only for powers of two. With 12 the mask is 0b1011, so 4 would give
// 0 and pass aligned_to.
constexpr size_t align_rem(size_t addr, AlignArg auto align) {
  return addr & (detail::align_value(align) - 1);
}
constexpr bool aligned_to(size_t addr, AlignArg auto align) { return align_rem(addr, align) == 0; }

inline constexpr size_t PAGE_SIZE_4K = 4096;

constexpr size_t floor_4k(size_t addr) { return floor_align(addr, PAGE_SIZE_4K); }
constexpr size_t ceil_4k(size_t addr) { return ceil_align(addr, PAGE_SIZE_4K); }
constexpr size_t rem_4k(size_t addr) { return align_rem(addr, PAGE_SIZE_4K); }
constexpr bool aligned_4k(size_t addr) { return aligned_to(addr, PAGE_SIZE_4K); }

// ---- Arithmetic on machine words ----------------------------------------------------
// The address types forward to these; plain words use them directly.

constexpr size_t add_usize(size_t a, size_t n) {
  size_t r;
  // The builtin stores the sum modulo 2^64 and returns true when it didn't fit, so r is returned
  // only when it is exact.
  if (__builtin_add_overflow(a, n, &r)) LIB_PANIC("overflow in `AddrOps::add_usize`");
  return r;
}
constexpr size_t add_wrapping(size_t a, size_t n) { return a + n; }
constexpr lib::Option<size_t> add_checked(size_t a, size_t n) {
  size_t r;
  if (__builtin_add_overflow(a, n, &r)) return lib::None;
  return r;
}
// The wrapped sum is returned even on a carry: the largest size_t plus 2 gives {1, true}.
constexpr std::pair<size_t, bool> add_overflowing(size_t a, size_t n) {
  size_t r;
  bool carry = __builtin_add_overflow(a, n, &r);
  return {r, carry};
}
constexpr lib::Option<size_t> sub_checked(size_t a, size_t n) {
  // Compared before subtracting, because the unsigned difference would wrap instead of going
  // negative. Equal operands are fine and give 0.
  if (n > a) return lib::None;
  return a - n;
}
// The flag reports a borrow: 1 - 2 gives the largest size_t and true.
constexpr std::pair<size_t, bool> sub_overflowing(size_t a, size_t n) { return {a - n, n > a}; }
constexpr size_t sub_wrapping(size_t a, size_t n) { return a - n; }
// A negative delta casts to 2^64 minus its size, so the wrapping addition subtracts: 0x1000 with
// -8 gives 0xff8.
constexpr size_t offset_wrapping(size_t a, int64_t delta) { return a + static_cast<size_t>(delta); }
// The wrapped difference is read as signed: 0x1000 from base 0x3000 gives -0x2000. This holds
// while the distance fits int64_t; an address 2^63 or more above its base comes out negative.
constexpr int64_t delta_from(size_t a, size_t base) { return static_cast<int64_t>(a - base); }
constexpr size_t diff(size_t a, size_t other) {
  if (other > a) LIB_PANIC("overflow in `AddrOps::diff`");
  return a - other;
}
constexpr lib::Option<size_t> diff_checked(size_t a, size_t other) {
  if (other > a) return lib::None;
  return a - other;
}
constexpr size_t diff_wrapping(size_t a, size_t other) { return a - other; }

// ---- Address types --------------------------------------------------------------------

struct PhysTag {
  // Besides supplying the printed prefix, the tag is what makes the two address kinds distinct
  // types, although both store the same single word.
  static constexpr char kPrefix[] = "PA:";
};
struct VirtTag {
  static constexpr char kPrefix[] = "VA:";
};

// One machine word holding an address of one kind. Both kinds offer the same
// operations twice: under the AddrOps names (floor_align, add_checked, ...) and under
// the MemoryAddr names (align_down, checked_add, ...), which behave identically.
// The two kinds never convert into each other; only the platform translates.
template <class Tag>
class Addr {
 public:
  constexpr Addr() noexcept = default;
  // Explicit, so a plain integer, or an address of the other kind, can't slip in where an Addr is
  // expected.
  constexpr explicit Addr(size_t v) noexcept : value_(v) {}

  static constexpr Addr from_usize(size_t v) { return Addr(v); }
  static constexpr Addr from_raw(size_t v) { return Addr(v); }
  constexpr size_t as_usize() const { return value_; }
  constexpr size_t raw() const { return value_; }
  constexpr explicit operator size_t() const { return value_; }

  // AddrOps
  constexpr Addr floor_align(AlignArg auto a) const {
    // The memaddr:: qualifier is needed: inside the class the bare name finds this member, which
    // takes only the alignment, and hides the free function.
    return Addr(memaddr::floor_align(value_, a));
  }
  constexpr Addr ceil_align(AlignArg auto a) const { return Addr(memaddr::ceil_align(value_, a)); }
  constexpr size_t align_rem(AlignArg auto a) const { return memaddr::align_rem(value_, a); }
  constexpr bool aligned_to(AlignArg auto a) const { return memaddr::aligned_to(value_, a); }
  constexpr Addr floor_4k() const { return Addr(memaddr::floor_4k(value_)); }
  constexpr Addr ceil_4k() const { return Addr(memaddr::ceil_4k(value_)); }
  constexpr size_t rem_4k() const { return memaddr::rem_4k(value_); }
  constexpr bool aligned_4k() const { return memaddr::aligned_4k(value_); }
  // Panics when the sum passes the top of the address space, unlike add_wrapping and operator+,
  // which carry on from 0.
  constexpr Addr add_usize(size_t n) const { return Addr(memaddr::add_usize(value_, n)); }
  constexpr Addr add_wrapping(size_t n) const { return Addr(value_ + n); }
  constexpr lib::Option<Addr> add_checked(size_t n) const {
    // map rewraps a present sum as an Addr and passes None through, so the overflow test stays in
    // the free function alone.
    return memaddr::add_checked(value_, n).map([](size_t v) { return Addr(v); });
  }
  constexpr std::pair<Addr, bool> add_overflowing(size_t n) const {
    auto [v, c] = memaddr::add_overflowing(value_, n);
    return {Addr(v), c};
  }
  constexpr lib::Option<Addr> sub_checked(size_t n) const {
    return memaddr::sub_checked(value_, n).map([](size_t v) { return Addr(v); });
  }
  constexpr std::pair<Addr, bool> sub_overflowing(size_t n) const {
    auto [v, b] = memaddr::sub_overflowing(value_, n);
    return {Addr(v), b};
  }
  constexpr Addr sub_wrapping(size_t n) const { return Addr(value_ - n); }
  constexpr Addr offset_wrapping(int64_t d) const {
    return Addr(memaddr::offset_wrapping(value_, d));
  }
  // Taking an Addr rather than a word means that both operands must be of the same kind; a
  // physical base for a virtual address doesn't compile.
  constexpr int64_t delta_from(Addr base) const { return memaddr::delta_from(value_, base.value_); }
  constexpr size_t diff(Addr other) const { return memaddr::diff(value_, other.value_); }
  constexpr lib::Option<size_t> diff_checked(Addr other) const {
    return memaddr::diff_checked(value_, other.value_);
  }
  constexpr size_t diff_wrapping(Addr other) const { return value_ - other.value_; }

  // MemoryAddr
  constexpr Addr align_down(AlignArg auto a) const { return floor_align(a); }
  // Inherits the wrap of ceil_align: an unaligned address in the last unit of the address space
  // rounds up to 0, which then compares below the start.
  constexpr Addr align_up(AlignArg auto a) const { return ceil_align(a); }
  constexpr size_t align_offset(AlignArg auto a) const { return align_rem(a); }
  constexpr bool is_aligned(AlignArg auto a) const { return aligned_to(a); }
  constexpr Addr align_down_4k() const { return floor_4k(); }
  constexpr Addr align_up_4k() const { return ceil_4k(); }
  constexpr size_t align_offset_4k() const { return rem_4k(); }
  constexpr bool is_aligned_4k() const { return aligned_4k(); }
  // Not interchangeable with operator+: add panics on overflow, the operator wraps.
  constexpr Addr add(size_t n) const { return add_usize(n); }
  constexpr Addr wrapping_add(size_t n) const { return add_wrapping(n); }
  constexpr lib::Option<Addr> checked_add(size_t n) const { return add_checked(n); }
  constexpr std::pair<Addr, bool> overflowing_add(size_t n) const { return add_overflowing(n); }
  constexpr lib::Option<Addr> checked_sub(size_t n) const { return sub_checked(n); }
  constexpr std::pair<Addr, bool> overflowing_sub(size_t n) const { return sub_overflowing(n); }
  constexpr Addr wrapping_sub(size_t n) const { return sub_wrapping(n); }
  constexpr Addr wrapping_offset(int64_t d) const { return offset_wrapping(d); }
  constexpr int64_t offset_from(Addr base) const { return delta_from(base); }
  // Panics when other lies above this address, whereas subtracting the two with operator- wraps.
  constexpr size_t sub_addr(Addr other) const { return diff(other); }
  constexpr lib::Option<size_t> checked_sub_addr(Addr other) const { return diff_checked(other); }
  constexpr size_t wrapping_sub_addr(Addr other) const { return diff_wrapping(other); }

  // Plain machine arithmetic modulo 2^64, without checks.
  friend constexpr Addr operator+(Addr a, size_t n) { return Addr(a.value_ + n); }
  friend constexpr Addr operator-(Addr a, size_t n) { return Addr(a.value_ - n); }
  // Address minus address is a byte count, address minus count is an address. If b is above a, the
  // result is 2^64 minus the distance.
  friend constexpr size_t operator-(Addr a, Addr b) { return a.value_ - b.value_; }
  constexpr Addr& operator+=(size_t n) {
    value_ += n;
    return *this;
  }
  constexpr Addr& operator-=(size_t n) {
    value_ -= n;
    return *this;
  }
  // Orders by the unsigned word, so addresses in the upper half sort above the lower half. The
  // page iterators rely on this when they compare the cursor with the limit.
  friend constexpr auto operator<=>(Addr, Addr) = default;
  friend constexpr bool operator==(Addr, Addr) = default;

  // Debug and hexadecimal forms: "PA:0x1000" / "VA:0x1000"; {:X} gives upper-case
  // digits. The display form is the same text.
  template <class F>
  auto fmt_debug(F& f) const {
    using Kind = std::remove_cvref_t<decltype(f.spec().kind)>;
    // Kind is taken from the formatter's own type, so this header needs no formatter include.
    // Anything but UpperHex, plain {} included, prints lower-case digits.
    if (f.spec().kind == Kind::UpperHex) return f.write_fmt("{}{:#X}", Tag::kPrefix, value_);
    return f.write_fmt("{}{:#x}", Tag::kPrefix, value_);
  }
  template <class F>
  auto fmt_display(F& f) const {
    return fmt_debug(f);
  }

  // Pointer conversions, virtual addresses only.
  const uint8_t* as_ptr() const requires std::is_same_v<Tag, VirtTag> {
    return reinterpret_cast<const uint8_t*>(value_);
  }
  // Const here covers only the address object; it says nothing about the memory, so a const
  // VirtAddr still yields a writable pointer.
  uint8_t* as_mut_ptr() const requires std::is_same_v<Tag, VirtTag> {
    return reinterpret_cast<uint8_t*>(value_);
  }
  const uint8_t* ptr_u8() const requires std::is_same_v<Tag, VirtTag> { return as_ptr(); }
  uint8_t* mut_ptr_u8() const requires std::is_same_v<Tag, VirtTag> { return as_mut_ptr(); }
  template <class T>
  const T* as_ptr_of() const requires std::is_same_v<Tag, VirtTag> {
    // Only reinterprets the word. The caller must know that a T lives there and that the address
    // is aligned for it.
    return reinterpret_cast<const T*>(value_);
  }
  template <class T>
  T* ptr_of() const requires std::is_same_v<Tag, VirtTag> {
    return reinterpret_cast<T*>(value_);
  }
  // The const volatile parameter accepts any object pointer without a cast. Those qualifiers are
  // not kept: as_mut_ptr on the result gives a plain writable pointer.
  static Addr from_ptr(const volatile void* p) requires std::is_same_v<Tag, VirtTag> {
    return Addr(reinterpret_cast<uintptr_t>(p));
  }
  template <class T>
  static Addr from_ptr_of(const T* p) requires std::is_same_v<Tag, VirtTag> {
    return Addr(reinterpret_cast<uintptr_t>(p));
  }

 private:
  // The only state, so a default-made Addr is address 0, which is an ordinary value here and not a
  // marker for "none".
  size_t value_ = 0;
};

using PhysAddr = Addr<PhysTag>;
using VirtAddr = Addr<VirtTag>;

// Lists the two kinds by name, so an Addr with a new tag is refused by templates constrained on
// this, such as PageIter, until it is added here.
template <class A>
concept AddrType = std::is_same_v<A, PhysAddr> || std::is_same_v<A, VirtAddr>;

}  // namespace memaddr
