#include "klogger/klogger.h"

#include "kspin/spin.h"
#include "lib/panic.h"

namespace klogger {

std::atomic<uint8_t> MAX_LEVEL{uint8_t(Level::Off)};

namespace {

std::atomic<bool> REGISTERED{false};
constinit kspin::SpinLock<kspin::NoPreemptIrqSave, int> LOCK{0};

char lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

bool eq_ignore_case(lib::StrView a, lib::StrView b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++)
    if (lower(a.data()[i]) != lower(b.data()[i])) return false;
  return true;
}

}  // namespace

void init_klogger() {
  if (REGISTERED.exchange(true)) LIB_PANIC("called `Result::unwrap()` on an `Err` value");
  MAX_LEVEL.store(uint8_t(Level::Warn));
}

void set_log_level(lib::StrView name) {
  static constexpr const char* NAMES[] = {"off", "error", "warn", "info", "debug", "trace"};
  uint8_t level = uint8_t(Level::Off);
  for (uint8_t i = 0; i < 6; i++)
    if (eq_ignore_case(name, NAMES[i])) level = i;
  MAX_LEVEL.store(level);
}

uint32_t get_level_color(Level l) {
  switch (l) {
    case Level::Error:
      return 31;
    case Level::Warn:
      return 33;
    case Level::Info:
      return 32;
    case Level::Debug:
      return 36;
    case Level::Trace:
      return 90;
    case Level::Off:
      break;
  }
  return 37;
}

lib::fmt::Result print_args(const lib::fmt::Arguments& msg) {
  KernelLogger out;
  auto guard = LOCK.lock();
  return lib::fmt::write_args(out, msg);
}

void log_args(Level level, lib::StrView target, uint32_t line, const lib::fmt::Arguments& msg) {
  const uint32_t color = get_level_color(level);
  size_t cpu = 0;
  uint64_t task = 0, secs = 0;
  uint32_t nanos = 0;
  const bool has_cpu = __LoggerAdapter_cpu_id(&cpu);
  const bool has_task = __LoggerAdapter_task_id(&task);
  __LoggerAdapter_now(&secs, &nanos);
  const uint32_t micros = nanos / 1000;
  // Formatting errors of the message itself are dropped: the logger cannot fail.
  if (has_cpu && has_task) {
    (void)print_fmt("\x1b[{}m[{:>3}.{:06} {}:{} {}:{}] \x1b[{}m{}\x1b[m\n", 37, secs, micros, cpu,
                    task, target, line, color, msg);
  } else if (has_cpu) {
    (void)print_fmt("\x1b[{}m[{:>3}.{:06} {} {}:{}] \x1b[{}m{}\x1b[m\n", 37, secs, micros, cpu,
                    target, line, color, msg);
  } else {
    (void)print_fmt("\x1b[{}m[{:>3}.{:06} {}:{}] \x1b[{}m{}\x1b[m\n", 37, secs, micros, target,
                    line, color, msg);
  }
}

bool RateLimit::allow(uint64_t* suppressed) {
  uint64_t secs = 0;
  uint32_t nanos = 0;
  __LoggerAdapter_now(&secs, &nanos);
  auto g = state_.lock();
  if (!g->started || secs - g->window_start >= interval_) {
    g->started = true;
    g->window_start = secs;
    g->printed = 0;
  }
  if (g->printed >= burst_) {
    ++g->suppressed;
    return false;
  }
  ++g->printed;
  *suppressed = g->suppressed;
  g->suppressed = 0;
  return true;
}

void log_suppressed(Level level, lib::StrView target, uint32_t line, uint64_t n) {
  log(level, target, line, "{} similar lines suppressed", n);
}

}  // namespace klogger
