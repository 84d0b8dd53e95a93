// Readiness events with the bit values of the Linux poll interface, so poll, select and
// epoll results pass to user programs unchanged.
#pragma once

#include <cstdint>

#include "lib/bitflags.h"
#include "lib/fmt.h"

namespace kpoll {

class IoEvents : public lib::BitFlags<IoEvents, uint32_t> {
  using Base = lib::BitFlags<IoEvents, uint32_t>;

 public:
  static const IoEvents IN, PRI, OUT, ERR, HUP, NVAL, RDNORM, RDBAND, WRNORM, WRBAND, MSG, REMOVE,
      RDHUP, ALWAYS_POLL;
  // Debug names; ALWAYS_POLL comes last so that a set with ERR and HUP prints both.
  static constexpr lib::FlagName<uint32_t> kFlagNames[] = {
      {"IN", 0x1},       {"PRI", 0x2},         {"OUT", 0x4},     {"ERR", 0x8},
      {"HUP", 0x10},     {"NVAL", 0x20},       {"RDNORM", 0x40}, {"RDBAND", 0x80},
      {"WRNORM", 0x100}, {"WRBAND", 0x200},    {"MSG", 0x400},   {"REMOVE", 0x1000},
      {"RDHUP", 0x2000}, {"ALWAYS_POLL", 0x18}};

  // "IoEvents(IN | OUT)"; the empty set is "IoEvents(0x0)".
  template <class F>
  auto fmt_debug(F& f) const -> decltype(f.write_str(lib::StrView())) {
    TRY(f.write_str("IoEvents("));
    if (is_empty())
      TRY(f.write_str("0x0"));
    else
      TRY(Base::fmt_debug(f));
    return f.write_str(")");
  }
  template <class F>
  auto fmt_display(F& f) const -> decltype(f.write_str(lib::StrView())) {
    return fmt_debug(f);
  }
};

inline constexpr IoEvents IoEvents::IN = IoEvents::from_bits_retain(0x1);
inline constexpr IoEvents IoEvents::PRI = IoEvents::from_bits_retain(0x2);
inline constexpr IoEvents IoEvents::OUT = IoEvents::from_bits_retain(0x4);
inline constexpr IoEvents IoEvents::ERR = IoEvents::from_bits_retain(0x8);
inline constexpr IoEvents IoEvents::HUP = IoEvents::from_bits_retain(0x10);
inline constexpr IoEvents IoEvents::NVAL = IoEvents::from_bits_retain(0x20);
inline constexpr IoEvents IoEvents::RDNORM = IoEvents::from_bits_retain(0x40);
inline constexpr IoEvents IoEvents::RDBAND = IoEvents::from_bits_retain(0x80);
inline constexpr IoEvents IoEvents::WRNORM = IoEvents::from_bits_retain(0x100);
inline constexpr IoEvents IoEvents::WRBAND = IoEvents::from_bits_retain(0x200);
inline constexpr IoEvents IoEvents::MSG = IoEvents::from_bits_retain(0x400);
inline constexpr IoEvents IoEvents::REMOVE = IoEvents::from_bits_retain(0x1000);
inline constexpr IoEvents IoEvents::RDHUP = IoEvents::from_bits_retain(0x2000);
inline constexpr IoEvents IoEvents::ALWAYS_POLL = IoEvents::from_bits_retain(0x18);

}  // namespace kpoll
