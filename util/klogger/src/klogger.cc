/*
 * Turns log records, unfiltered text and program output into calls of the adapter's write hook,
 * with LOCK held for each piece. log_args collects processor, task and time before locking and
 * passes the finished format to print_record, while print_args and write_output lock for
 * themselves. The value inside LOCK says whether the console is at a line start, and ConsoleSink
 * keeps it current for all three paths. RateLimit has its own lock, which is released before the
 * permitted record is printed.
 */
#include "klogger/klogger.h"

#include "kspin/spin.h"
#include "lib/panic.h"

namespace klogger {

std::atomic<uint8_t> MAX_LEVEL{uint8_t(Level::Off)};

namespace {

std::atomic<bool> REGISTERED{false};
// The console's writers; the value: whether the last byte written ended a line.
constinit kspin::SpinLock<kspin::NoPreemptIrqSave, bool> LOCK{true};

// Every write under LOCK, noting where the console's line stands.
class ConsoleSink final : public lib::fmt::Sink {
 public:
  explicit ConsoleSink(bool& at_line_start) : at_line_start_(at_line_start) {}
  bool write_str(lib::StrView s) override {
    // An empty text has no last byte to look at and leaves the line state as it was.
    if (s.empty()) return true;
    __LoggerAdapter_write_str(s.data(), s.size());
    // Only the end counts: "a\nb" leaves the line open.
    at_line_start_ = s.data()[s.size() - 1] == '\n';
    return true;
  }

 private:
  // Refers to the value inside LOCK, so a sink must not outlive the guard it was made from.
  bool& at_line_start_;
};

char lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

bool eq_ignore_case(lib::StrView a, lib::StrView b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++)
    if (lower(a.data()[i]) != lower(b.data()[i])) return false;
  return true;
}

}  // namespace

void init_klogger() {
  // exchange tests and sets in one step, so of two simultaneous callers exactly one gets through.
  if (REGISTERED.exchange(true)) LIB_PANIC("called `Result::unwrap()` on an `Err` value");
  MAX_LEVEL.store(uint8_t(Level::Warn));
}

void set_log_level(lib::StrView name) {
  static constexpr const char* NAMES[] = {"off", "error", "warn", "info", "debug", "trace"};
  // Stays in force when no name matches.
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
  auto guard = LOCK.lock();
  ConsoleSink out(*guard);
  return lib::fmt::write_args(out, msg);
}

void write_output(const uint8_t* bytes, size_t len) {
  const char* p = reinterpret_cast<const char*>(bytes);
  while (len > 0) {
    // The line feed is counted in its piece: 266 characters and a line feed go out as 256 and 11
    // bytes.
    size_t n = 0;
    while (n < len && n < OUTPUT_PIECE)
      if (p[n++] == '\n') break;
    {
      // The guard ends with this block, so interrupts are not held off between pieces.
      auto guard = LOCK.lock();
      ConsoleSink out(*guard);
      out.write_str(lib::StrView(p, n));
    }
    p += n;
    len -= n;
  }
}

namespace {

// One record under the lock, on a line of its own.
lib::fmt::Result print_record(const lib::fmt::Arguments& msg) {
  auto guard = LOCK.lock();
  ConsoleSink out(*guard);
  // After output such as "~ # " the flag is false and the record first ends that line.
  if (!*guard) out.write_str("\n");
  return lib::fmt::write_args(out, msg);
}

template <class... A>
lib::fmt::Result record_fmt(lib::fmt::FormatString<A...> fmt, const A&... args) {
  return print_record(lib::fmt::format_args(fmt, args...));
}

}  // namespace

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
    (void)record_fmt("\x1b[{}m[{:>3}.{:06} {}:{} {}:{}] \x1b[{}m{}\x1b[m\n", 37, secs, micros, cpu,
                     task, target, line, color, msg);
  } else if (has_cpu) {
    (void)record_fmt("\x1b[{}m[{:>3}.{:06} {} {}:{}] \x1b[{}m{}\x1b[m\n", 37, secs, micros, cpu,
                     target, line, color, msg);
  } else {
    (void)record_fmt("\x1b[{}m[{:>3}.{:06} {}:{}] \x1b[{}m{}\x1b[m\n", 37, secs, micros, target,
                     line, color, msg);
  }
}

// Drops are counted in two places: dropped_ for those on the lock-free path, State::suppressed for
// those found under the lock. The next permitted record reports the sum and clears both.
bool RateLimit::allow(uint64_t* suppressed) {
  uint64_t secs = 0;
  uint32_t nanos = 0;
  __LoggerAdapter_now(&secs, &nanos);
  const uint64_t spent = spent_window_.load(std::memory_order_acquire);
  // With a window start of 100 and an interval of 5, the stored value is 101: second 104 gives 4
  // and drops, second 105 gives 5 and goes on to the lock.
  if (spent != 0 && secs - (spent - 1) < interval_) {
    dropped_.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  auto g = state_.lock();
  // A window starts at the first call after the old one ran out, not at multiples of the interval.
  if (!g->started || secs - g->window_start >= interval_) {
    g->started = true;
    g->window_start = secs;
    g->printed = 0;
    spent_window_.store(0, std::memory_order_relaxed);
  }
  if (g->printed >= burst_) {
    ++g->suppressed;
    // Set by the first drop, not by the last permitted record; later calls in this window then
    // skip the lock.
    spent_window_.store(g->window_start + 1, std::memory_order_release);
    return false;
  }
  ++g->printed;
  *suppressed = g->suppressed + dropped_.exchange(0, std::memory_order_relaxed);
  g->suppressed = 0;
  return true;
}

void log_suppressed(Level level, lib::StrView target, uint32_t line, uint64_t n) {
  log(level, target, line, "{} similar lines suppressed", n);
}

}  // namespace klogger
