// System-call numbers: every number the kernel knows (the Linux x86-64 calls and the TEE calls
// 500 to 571), each with its name.
//
//   lib::Option<Sysno> s = Sysno::new_(frame.rax);   // none for a hole or 572 and up
//   s->name()                                       // "write"
//   Sysno::write.value()                            // 1
#pragma once

#include <cstddef>
#include <cstdint>

#include "lib/fmt.h"
#include "lib/option.h"
#include "lib/str.h"

namespace linux_sysno {

class Sysno {
 public:
  // Numbers 0 to 571 have a table slot; every member's number is below this.
  static constexpr uint32_t kTableSize = 572;

  // The member with number n, or none for a hole or for n of 572 and more.
  static constexpr lib::Option<Sysno> new_(uint64_t n);
  // The member with number n; panics "invalid syscall: {n}" when there is none.
  static Sysno from_u32(uint32_t n);
  static Sysno from_i32(int32_t n);

  static constexpr Sysno first();  // read (0)
  static constexpr Sysno last();   // tee_scn_test (571)
  static constexpr size_t count() { return 452; }

  constexpr uint32_t value() const { return number_; }
  constexpr bool is_tee() const { return number_ >= 500; }
  // The member's name as the system-call table spells it ("write", "fsopen").
  lib::StrView name() const;

  // Debug form: the name alone.
  lib::fmt::Result fmt_debug(lib::fmt::Formatter& f) const;
  lib::fmt::Result fmt_display(lib::fmt::Formatter& f) const { return fmt_debug(f); }

  friend constexpr bool operator==(Sysno, Sysno) = default;
  friend constexpr auto operator<=>(Sysno, Sysno) = default;

  // Associated constants, one per member: Sysno::read ... Sysno::tee_scn_test.
#define SYSNO(number, name) static const Sysno name;
#include "linux_sysno/sysno_list.inc"
#undef SYSNO

 private:
  constexpr explicit Sysno(uint32_t number) : number_(number) {}
  uint32_t number_;
};

#define SYSNO(number, name) inline constexpr Sysno Sysno::name{number};
#include "linux_sysno/sysno_list.inc"
#undef SYSNO

namespace detail {

// Validity of each number 0 to 571 as bits: number n is a member when bit n % 64 of word n / 64
// is set.
struct SysnoBits {
  uint64_t words[9] = {};
};

constexpr SysnoBits sysno_valid_bits() {
  constexpr uint32_t numbers[] = {
#define SYSNO(number, name) number,
#include "linux_sysno/sysno_list.inc"
#undef SYSNO
  };
  SysnoBits bits;
  for (uint32_t n : numbers) bits.words[n / 64] |= uint64_t{1} << (n % 64);
  return bits;
}

inline constexpr SysnoBits kSysnoValid = sysno_valid_bits();

}  // namespace detail

constexpr lib::Option<Sysno> Sysno::new_(uint64_t n) {
  if (n >= kTableSize) return lib::None;
  if (((detail::kSysnoValid.words[n / 64] >> (n % 64)) & 1) == 0) return lib::None;
  return Sysno(static_cast<uint32_t>(n));
}

constexpr Sysno Sysno::first() { return Sysno::read; }
constexpr Sysno Sysno::last() { return Sysno::tee_scn_test; }

}  // namespace linux_sysno
