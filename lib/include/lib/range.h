// Range<T>: the half-open interval [start, end). Debug prints "start..end" with the
// placeholder's options applied to both ends, so {:#x?} gives "0x1000..0x2000".
#pragma once

#include <type_traits>

namespace lib {

template <class T>
struct Range {
  T start;
  T end;

  constexpr bool is_empty() const { return !(start < end); }
  constexpr bool contains(const T& v) const { return !(v < start) && v < end; }
  // Whether the two ranges share a point (empty ranges share none).
  constexpr bool overlaps(const Range& o) const {
    return !is_empty() && !o.is_empty() && start < o.end && o.start < end;
  }
  constexpr bool operator==(const Range&) const = default;

  template <class F>
  auto fmt_debug(F& f) const -> decltype(f.write_str("..")) {
    TRY(f.debug(start));
    TRY(f.write_str(".."));
    return f.debug(end);
  }
};

template <class T>
Range(T, T) -> Range<T>;

}  // namespace lib
