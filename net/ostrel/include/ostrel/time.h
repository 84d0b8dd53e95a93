// The stack's time: a point and a span in microseconds; time is always an argument.
#pragma once

#include <cstdint>

#include "lib/fmt.h"

namespace ostrel::time {

// Represents time as whole microseconds: an unsigned span and a signed point that may lie before
// zero. The factories scale up to microseconds, and the coarser getters divide back, dropping the
// remainder. The operators shift a point by a span or add two spans, with no range check.
struct Duration {
  uint64_t micros = 0;

  static constexpr Duration from_micros(uint64_t us) { return {us}; }
  static constexpr Duration from_millis(uint64_t ms) { return {ms * 1000}; }
  static constexpr Duration from_secs(uint64_t s) { return {s * 1000000}; }
  constexpr uint64_t total_micros() const { return micros; }
  constexpr uint64_t total_millis() const { return micros / 1000; }
  constexpr uint64_t secs() const { return micros / 1000000; }
  // Only the part below one second: 2500000 us gives 2500 ms, and % 1000 leaves 500, while secs()
  // gives 2.
  constexpr uint64_t millis() const { return micros / 1000 % 1000; }
  constexpr auto operator<=>(const Duration&) const = default;

  // Whole seconds, then the milliseconds within the second: "2.500s".
  lib::fmt::Result fmt_display(lib::fmt::Formatter& f) const {
    return f.write_fmt("{}.{:03}s", secs(), millis());
  }
  lib::fmt::Result fmt_debug(lib::fmt::Formatter& f) const { return fmt_display(f); }
};

struct Instant {
  int64_t micros = 0;

  static constexpr Instant from_micros(int64_t us) { return {us}; }
  static constexpr Instant from_millis(int64_t ms) { return {ms * 1000}; }
  static constexpr Instant from_secs(int64_t s) { return {s * 1000000}; }
  constexpr int64_t total_micros() const { return micros; }
  // Division truncates toward zero, so -1500 us gives -1, not -2.
  constexpr int64_t total_millis() const { return micros / 1000; }
  constexpr auto operator<=>(const Instant&) const = default;

  lib::fmt::Result fmt_display(lib::fmt::Formatter& f) const {
    // Negating in unsigned arithmetic keeps the most negative int64_t well defined, where -micros
    // would overflow. For -2500000 the magnitude is 2500000, printed as "-2.500s".
    uint64_t mag = micros < 0 ? uint64_t(0) - uint64_t(micros) : uint64_t(micros);
    return f.write_fmt("{}{}.{:03}s", micros < 0 ? "-" : "", mag / 1000000, mag / 1000 % 1000);
  }
  lib::fmt::Result fmt_debug(lib::fmt::Formatter& f) const { return fmt_display(f); }
};

constexpr Instant operator+(Instant a, Duration d) { return {a.micros + int64_t(d.micros)}; }
constexpr Instant operator-(Instant a, Duration d) { return {a.micros - int64_t(d.micros)}; }
constexpr Duration operator+(Duration a, Duration b) { return {a.micros + b.micros}; }

}  // namespace ostrel::time
