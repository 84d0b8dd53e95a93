// Front ends of the platform interfaces: what the rest of the kernel calls.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kplat/hooks.h"
#include "lib/fmt.h"
#include "lib/option.h"
#include "lib/str.h"

namespace kplat {

// Whole seconds and the remaining nanoseconds.
struct Duration {
  uint64_t secs = 0;
  uint32_t nanos = 0;
  static constexpr Duration from_nanos(uint64_t ns) {
    return Duration{ns / 1000000000ull, uint32_t(ns % 1000000000ull)};
  }
  constexpr uint64_t as_nanos() const { return secs * 1000000000ull + nanos; }
  constexpr auto operator<=>(const Duration&) const = default;
};

namespace boot {
inline void early_init(size_t cpu_id, size_t arg) { __BootHandler_early_init(cpu_id, arg); }
inline void final_init(size_t cpu_id, size_t arg) { __BootHandler_final_init(cpu_id, arg); }
}  // namespace boot

namespace io {
inline void write_data(lib::StrView s) {
  __ConsoleIf_write_data(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}
inline size_t read_data(uint8_t* buf, size_t len) { return __ConsoleIf_read_data(buf, len); }
inline lib::Option<size_t> interrupt_id() {
  size_t irq;
  if (__ConsoleIf_interrupt_id(&irq)) return irq;
  return lib::None;
}

// A text sink whose writes go straight to the console and never fail.
class Logger final : public lib::fmt::Sink {
 public:
  bool write_str(lib::StrView s) override {
    write_data(s);
    return true;
  }
};

// Unfiltered printing before the kernel logger exists, with interrupts off for the
// whole message. A formatting error is a panic.
void sys_log_args(const lib::fmt::Arguments& msg);
template <class... A>
void _sys_log(lib::fmt::FormatString<A...> fmt, const A&... a) {
  sys_log_args(lib::fmt::format_args(fmt, a...));
}
}  // namespace io

namespace timer {
inline uint64_t now_ticks() { return __GlobalTimer_now_ticks(); }
inline uint64_t t2ns(uint64_t t) { return __GlobalTimer_t2ns(t); }
inline uint64_t ns2t(uint64_t ns) { return __GlobalTimer_ns2t(ns); }
inline uint64_t offset_ns() { return __GlobalTimer_offset_ns(); }
inline size_t interrupt_id() { return __GlobalTimer_interrupt_id(); }
inline void arm_timer(uint64_t deadline_ns) { __GlobalTimer_arm_timer(deadline_ns); }
inline uint64_t now_ns() { return __GlobalTimer_now_ns(); }
inline Duration now() { return Duration::from_nanos(now_ns()); }
inline uint64_t wall_ns() { return now_ns() + offset_ns(); }
inline Duration wall() { return Duration::from_nanos(wall_ns()); }
}  // namespace timer

namespace interrupts {
using Handler = IrqHandlerFn;
inline void enable(size_t irq, bool enabled) { __IntrManager_enable(irq, enabled); }
inline bool reg_handler(size_t irq, Handler h) { return __IntrManager_reg_handler(irq, h); }
inline lib::Option<size_t> dispatch_irq(size_t vector) {
  size_t irq;
  if (__IntrManager_dispatch_irq(vector, &irq)) return irq;
  return lib::None;
}
}  // namespace interrupts

namespace sys {
[[noreturn]] inline void shutdown() { __SysCtrl_shutdown(); }
}  // namespace sys

}  // namespace kplat
