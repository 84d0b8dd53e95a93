// Type-safe sets of bit flags.
//
//   LIB_BITFLAGS(Perm, uint32_t,
//                (READ, 1u << 0),
//                (WRITE, 1u << 1),
//                (EXEC, 1u << 2),
//                (RW, (1u << 0) | (1u << 1)));   // composites are allowed
//
//   Perm p = Perm::READ | Perm::WRITE;
//   p.contains(Perm::READ); p.insert(Perm::EXEC); p.remove(Perm::WRITE);
//   Perm::from_bits_truncate(raw); Perm::from_bits(raw) -> Option (None on unknown bits)
//   lib::format("{:?}", p)  ->  "READ | EXEC"   (empty: "(empty)", unknown bits: "0x40")
//
// The macro is used at namespace scope. `~` and `all()` cover the named bits only;
// from_bits_retain keeps unknown bits (for values passed through unchanged).
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "lib/option.h"
#include "lib/result.h"
#include "lib/str.h"

namespace lib {

template <class Bits>
struct FlagName {
  const char* name;
  Bits bits;
};

template <class Derived, class Bits>
class BitFlags {
  static_assert(std::is_unsigned_v<Bits>, "flag bits are an unsigned integer type");

 public:
  using bits_type = Bits;

  constexpr BitFlags() noexcept = default;

  static constexpr Derived empty() noexcept { return Derived(); }
  static constexpr Derived all() noexcept { return from_bits_retain(known()); }
  static constexpr Derived from_bits_retain(Bits b) noexcept {
    Derived d;
    d.bits_ = b;
    return d;
  }
  static constexpr Derived from_bits_truncate(Bits b) noexcept {
    return from_bits_retain(b & known());
  }
  // None if `b` has bits no flag names.
  static constexpr Option<Derived> from_bits(Bits b) noexcept {
    if (b & ~known()) return None;
    return from_bits_retain(b);
  }
  // The flag with this name (as in the declaration), if any.
  static constexpr Option<Derived> from_name(StrView name) noexcept {
    for (const auto& n : Derived::kFlagNames)
      if (StrView(n.name) == name) return from_bits_retain(n.bits);
    return None;
  }

  constexpr Bits bits() const noexcept { return bits_; }
  constexpr bool is_empty() const noexcept { return bits_ == 0; }
  constexpr bool is_all() const noexcept { return (bits_ & known()) == known(); }
  constexpr bool contains(Derived o) const noexcept { return (bits_ & o.bits_) == o.bits_; }
  constexpr bool intersects(Derived o) const noexcept { return (bits_ & o.bits_) != 0; }
  constexpr void insert(Derived o) noexcept { bits_ |= o.bits_; }
  constexpr void remove(Derived o) noexcept { bits_ &= static_cast<Bits>(~o.bits_); }
  constexpr void toggle(Derived o) noexcept { bits_ ^= o.bits_; }
  constexpr void set(Derived o, bool on) noexcept { on ? insert(o) : remove(o); }

  friend constexpr Derived operator|(Derived a, Derived b) noexcept {
    return from_bits_retain(a.bits_ | b.bits_);
  }
  friend constexpr Derived operator&(Derived a, Derived b) noexcept {
    return from_bits_retain(a.bits_ & b.bits_);
  }
  friend constexpr Derived operator^(Derived a, Derived b) noexcept {
    return from_bits_retain(a.bits_ ^ b.bits_);
  }
  // Difference: the flags of a that are not in b.
  friend constexpr Derived operator-(Derived a, Derived b) noexcept {
    return from_bits_retain(a.bits_ & static_cast<Bits>(~b.bits_));
  }
  // Complement within the named flags.
  friend constexpr Derived operator~(Derived a) noexcept {
    return from_bits_retain(static_cast<Bits>(~a.bits_) & known());
  }
  friend constexpr Derived& operator|=(Derived& a, Derived b) noexcept {
    a.bits_ |= b.bits_;
    return a;
  }
  friend constexpr Derived& operator&=(Derived& a, Derived b) noexcept {
    a.bits_ &= b.bits_;
    return a;
  }
  friend constexpr Derived& operator^=(Derived& a, Derived b) noexcept {
    a.bits_ ^= b.bits_;
    return a;
  }
  friend constexpr Derived& operator-=(Derived& a, Derived b) noexcept {
    a.bits_ &= static_cast<Bits>(~b.bits_);
    return a;
  }
  friend constexpr bool operator==(Derived a, Derived b) noexcept { return a.bits_ == b.bits_; }

  // "READ | WRITE": named flags in declaration order (a composite name is used when all
  // its bits are present and not yet printed), then any unnamed bits in hex.
  template <class F>
  auto fmt_debug(F& f) const -> decltype(f.write_str(StrView())) {
    if (bits_ == 0) return f.write_str("(empty)");
    Bits left = bits_;
    bool first = true;
    for (const auto& n : Derived::kFlagNames) {
      if (n.bits == 0 || (bits_ & n.bits) != n.bits || (left & n.bits) == 0) continue;
      if (!first) TRY(f.write_str(" | "));
      TRY(f.write_str(n.name));
      left &= static_cast<Bits>(~n.bits);
      first = false;
    }
    if (left) {
      if (!first) TRY(f.write_str(" | "));
      TRY(f.write_fmt("{:#x}", left));
    }
    return Ok();
  }
  template <class F>
  auto fmt_display(F& f) const -> decltype(f.write_str(StrView())) {
    return fmt_debug(f);
  }

 private:
  static constexpr Bits known() noexcept {
    Bits b = 0;
    for (const auto& n : Derived::kFlagNames) b |= n.bits;
    return b;
  }
  Bits bits_ = 0;
};

}  // namespace lib

// Macro plumbing: apply a macro to each (NAME, value) pair.
#define LIB_BF_PARENS ()
#define LIB_BF_EXPAND(...) \
  LIB_BF_EXPAND3(LIB_BF_EXPAND3(LIB_BF_EXPAND3(LIB_BF_EXPAND3(__VA_ARGS__))))
#define LIB_BF_EXPAND3(...) \
  LIB_BF_EXPAND2(LIB_BF_EXPAND2(LIB_BF_EXPAND2(LIB_BF_EXPAND2(__VA_ARGS__))))
#define LIB_BF_EXPAND2(...) \
  LIB_BF_EXPAND1(LIB_BF_EXPAND1(LIB_BF_EXPAND1(LIB_BF_EXPAND1(__VA_ARGS__))))
#define LIB_BF_EXPAND1(...) __VA_ARGS__
#define LIB_BF_FOR_EACH(m, ctx, ...) \
  __VA_OPT__(LIB_BF_EXPAND(LIB_BF_FOR_EACH_1(m, ctx, __VA_ARGS__)))
#define LIB_BF_FOR_EACH_1(m, ctx, x, ...) \
  m(ctx, LIB_BF_UNPAREN x) __VA_OPT__(LIB_BF_FOR_EACH_AGAIN LIB_BF_PARENS(m, ctx, __VA_ARGS__))
#define LIB_BF_FOR_EACH_AGAIN() LIB_BF_FOR_EACH_1
#define LIB_BF_UNPAREN(...) __VA_ARGS__
#define LIB_BF_CALL(m, ...) m(__VA_ARGS__)

#define LIB_BF_DECLARE(Name, ...) LIB_BF_CALL(LIB_BF_DECLARE_, Name, __VA_ARGS__)
#define LIB_BF_DECLARE_(Name, Flag, value) static const Name Flag;
#define LIB_BF_NAME(Name, ...) LIB_BF_CALL(LIB_BF_NAME_, Name, __VA_ARGS__)
#define LIB_BF_NAME_(Name, Flag, value) {#Flag, static_cast<bits_type>(value)},
#define LIB_BF_DEFINE(Name, ...) LIB_BF_CALL(LIB_BF_DEFINE_, Name, __VA_ARGS__)
#define LIB_BF_DEFINE_(Name, Flag, value) \
  inline constexpr Name Name::Flag = Name::from_bits_retain(static_cast<Name::bits_type>(value));

#define LIB_BITFLAGS(Name, Bits, ...)                       \
  class Name : public ::lib::BitFlags<Name, Bits> {         \
   public:                                                  \
    LIB_BF_FOR_EACH(LIB_BF_DECLARE, Name, __VA_ARGS__)      \
    static constexpr ::lib::FlagName<Bits> kFlagNames[] = { \
        LIB_BF_FOR_EACH(LIB_BF_NAME, Name, __VA_ARGS__)};   \
  };                                                        \
  LIB_BF_FOR_EACH(LIB_BF_DEFINE, Name, __VA_ARGS__)         \
  static_assert(true, "")
