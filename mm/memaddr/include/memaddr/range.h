// AddrRange: the half-open address range [start, end), start <= end always.
#pragma once

#include <cstddef>

#include "lib/option.h"
#include "lib/panic.h"
#include "memaddr/addr.h"

namespace memaddr {

namespace detail {
// Appends the decimal digits of v at buf[pos...]; returns the new position.
constexpr size_t put_decimal(char* buf, size_t pos, size_t v) {
  // 20 digits are enough for the largest 64-bit value, 18446744073709551615.
  char digits[20];
  size_t n = 0;
  // The loop body runs once even for 0, so 0 prints as "0". Digits come out lowest first, 120
  // giving 0, 2, 1, and the loop below reverses them.
  do {
    digits[n++] = char('0' + v % 10);
    v /= 10;
  } while (v != 0);
  while (n != 0) buf[pos++] = digits[--n];
  return pos;
}
constexpr size_t put_text(char* buf, size_t pos, const char* s) {
  while (*s) buf[pos++] = *s++;
  return pos;
}
// Panics with "<head><a><sep><b>", a and b in decimal.
[[noreturn]] inline void panic_two_numbers(const char* head, size_t a, const char* sep, size_t b,
                                           lib::SourceLocation loc) {
  // Nothing checks this bound. The longest head passed in this header has 32 characters, so with
  // two 20-digit numbers, a 3-character separator and the terminator a message needs 76 bytes.
  char msg[112];
  size_t pos = put_text(msg, 0, head);
  pos = put_decimal(msg, pos, a);
  pos = put_text(msg, pos, sep);
  pos = put_decimal(msg, pos, b);
  msg[pos] = '\0';
  lib::panic_str(msg, loc);
}
}  // namespace detail

template <AddrType A>
struct AddrRange {
  // Both fields can be written directly, which skips the constructor's check; such code must keep
  // start <= end itself.
  A start{};
  A end{};

  // [0, 0)
  constexpr AddrRange() noexcept = default;
  // Panics when start > end.
  constexpr AddrRange(A s, A e,
                      lib::SourceLocation loc = lib::SourceLocation{__builtin_FILE(),
                                                                    __builtin_LINE(),
                                                                    __builtin_COLUMN()})
      : start(s), end(e) {
    if (s > e) detail::panic_two_numbers("invalid `AddrRange`: ", s.raw(), "..", e.raw(), loc);
  }

  // Tests the order before constructing, so the constructor's panic is not reached from here.
  static constexpr lib::Option<AddrRange> try_new(A s, A e) {
    if (s > e) return lib::None;
    return AddrRange(s, e);
  }
  // [start, start + size); panics when the end overflows.
  static constexpr AddrRange from_start_size(A s, size_t size,
                                             lib::SourceLocation loc = lib::SourceLocation{
                                                 __builtin_FILE(), __builtin_LINE(),
                                                 __builtin_COLUMN()}) {
    auto e = s.add_checked(size);
    if (e.is_none())
      detail::panic_two_numbers("size too large for `AddrRange`: ", s.raw(), " + ", size, loc);
    return AddrRange(s, *e);
  }
  static constexpr lib::Option<AddrRange> try_from_start_size(A s, size_t size) {
    // The end itself must fit in a word, so a range holding the last byte of the address space is
    // refused: start 2^64 - 1 with size 1 would end at 2^64.
    auto e = s.add_checked(size);
    if (e.is_none()) return lib::None;
    return AddrRange(s, *e);
  }
  // From a machine-word range start..end; nothing when start > end.
  static constexpr lib::Option<AddrRange> try_from_usize(size_t s, size_t e) {
    return try_new(A(s), A(e));
  }

  // Relies on start <= end; with the fields reversed the subtraction would wrap to a huge size.
  constexpr size_t size() const { return end.raw() - start.raw(); }
  constexpr bool is_empty() const { return start >= end; }
  constexpr bool contains(A addr) const { return start <= addr && addr < end; }
  // An empty range counts as contained even at the end point: [0x1000, 0x4000) contains [0x4000,
  // 0x4000), though contains(0x4000) is false.
  constexpr bool contains_range(const AddrRange& o) const {
    return start <= o.start && o.end <= end;
  }
  constexpr bool contained_in(const AddrRange& o) const { return o.contains_range(*this); }
  // Ranges that only touch do not overlap.
  constexpr bool overlaps(const AddrRange& o) const { return start < o.end && o.start < end; }

  friend constexpr bool operator==(const AddrRange&, const AddrRange&) = default;

  // "VA:0x1000..VA:0x2000"
  template <class F>
  auto fmt_debug(F& f) const {
    return f.write_fmt("{:?}..{:?}", start, end);
  }
};

using PhysAddrRange = AddrRange<PhysAddr>;
using VirtAddrRange = AddrRange<VirtAddr>;

}  // namespace memaddr
