// The kernel's one log sink. Records carry a level, a target (the component that logged)
// and a source line; each line is written in one piece with preemption and interrupts
// off, prefixed with the time since boot, the processor and the current task, and
// coloured by level. `print_fmt` is the unfiltered console path (banner, panics);
// `write_output` the path of programs' output, which shares the lock.
//
//   KLOG_INFO("kalloc", "expand heap memory: {:#x}", size);
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "kspin/spin.h"
#include "lib/fmt.h"
#include "lib/str.h"

// Where the text goes and what time, processor and task it is, asked of the runtime
// through link-time hooks.
extern "C" {
// Returns true and sets *id when the processor is known.
bool __LoggerAdapter_cpu_id(size_t* id);
// Returns true and sets *id when a task is current (after start-up).
bool __LoggerAdapter_task_id(uint64_t* id);
// Time since boot.
void __LoggerAdapter_now(uint64_t* secs, uint32_t* nanos);
void __LoggerAdapter_write_str(const char* s, size_t len);
}

namespace klogger {

enum class Level : uint8_t { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// The facade's global maximum level; records above it are dropped before formatting.
extern std::atomic<uint8_t> MAX_LEVEL;
inline bool enabled(Level l) { return uint8_t(l) <= MAX_LEVEL.load(std::memory_order_relaxed); }
inline Level max_level() { return Level(MAX_LEVEL.load(std::memory_order_relaxed)); }

// Registers the kernel logger and sets the level to warn; a second call is a panic.
void init_klogger();
// "off", "error", "warn", "info", "debug", "trace" in any letter case; anything else
// turns logging off.
void set_log_level(lib::StrView name);

// SGR colour of a level.
uint32_t get_level_color(Level l);

// One record, unfiltered: the level check happens in the KLOG macros.
void log_args(Level level, lib::StrView target, uint32_t line, const lib::fmt::Arguments& msg);

template <class... A>
void log(Level level, lib::StrView target, uint32_t line, lib::fmt::FormatString<A...> fmt,
         const A&... args) {
  log_args(level, target, line, lib::fmt::format_args(fmt, args...));
}

// Unfiltered console output without prefix or colour.
lib::fmt::Result print_args(const lib::fmt::Arguments& msg);

// Program output for the console (the terminal's writes and echo): each line, up to and
// including its line feed, goes out in one piece under the logger's lock, so that no log
// record lands inside it; a line longer than OUTPUT_PIECE bytes goes out in pieces of that
// size (interrupts stay off for one piece only). A record that follows output which did
// not end its line starts on a line of its own.
inline constexpr size_t OUTPUT_PIECE = 256;
void write_output(const uint8_t* bytes, size_t len);
template <class... A>
lib::fmt::Result print_fmt(lib::fmt::FormatString<A...> fmt, const A&... args) {
  return print_args(lib::fmt::format_args(fmt, args...));
}

// The budget of a rate-limited log line (KLOG_WARN_RATELIMITED): at most `burst` records
// per `interval_secs` seconds of the boot clock. The console is a polled UART (about 21 ms
// per 80 characters with interrupts off), so a line a user program can trigger at will
// must not be printed at will.
class RateLimit {
 public:
  constexpr RateLimit(uint32_t burst, uint32_t interval_secs)
      : burst_(burst), interval_(interval_secs) {}
  RateLimit(const RateLimit&) = delete;
  RateLimit& operator=(const RateLimit&) = delete;
  // Whether one more record may go out now; when it may, `*suppressed` is the number of
  // records dropped since the last one that went out.
  bool allow(uint64_t* suppressed);

 private:
  // The window's start plus one (0: none yet), and whether its budget is spent: read
  // without the lock, so a line dropped within a spent window costs no lock (a program
  // calling an unknown number in a loop pays this on every call).
  std::atomic<uint64_t> spent_window_{0};
  std::atomic<uint64_t> dropped_{0};
  struct State {
    uint64_t window_start = 0;
    uint32_t printed = 0;
    uint64_t suppressed = 0;
    bool started = false;
  };
  const uint32_t burst_;
  const uint32_t interval_;
  kspin::SpinLock<kspin::NoPreemptIrqSave, State> state_;
};

// Logs "{n} similar lines suppressed" before a record that follows dropped ones.
void log_suppressed(Level level, lib::StrView target, uint32_t line, uint64_t n);

// Text sink to the console through the adapter; never fails.
class KernelLogger final : public lib::fmt::Sink {
 public:
  bool write_str(lib::StrView s) override {
    __LoggerAdapter_write_str(s.data(), s.size());
    return true;
  }
};

}  // namespace klogger

#define KLOG(level, target, ...)                                                         \
  do {                                                                                   \
    if (::klogger::enabled(level)) ::klogger::log(level, target, __LINE__, __VA_ARGS__); \
  } while (0)
// A record that at most 10 times per 5 seconds reaches the console (per call site).
#define KLOG_RATELIMITED(level, target, ...)                                    \
  do {                                                                          \
    if (::klogger::enabled(level)) {                                            \
      static constinit ::klogger::RateLimit klog_limit_{10, 5};                 \
      uint64_t klog_suppressed_ = 0;                                            \
      if (klog_limit_.allow(&klog_suppressed_)) {                               \
        if (klog_suppressed_ != 0)                                              \
          ::klogger::log_suppressed(level, target, __LINE__, klog_suppressed_); \
        ::klogger::log(level, target, __LINE__, __VA_ARGS__);                   \
      }                                                                         \
    }                                                                           \
  } while (0)
#define KLOG_WARN_RATELIMITED(target, ...) \
  KLOG_RATELIMITED(::klogger::Level::Warn, target, __VA_ARGS__)
// Conditions a user program can cause (bad arguments, calls left out) log at debug level:
// warnings are for the kernel's own trouble.
#define KLOG_DEBUG_RATELIMITED(target, ...) \
  KLOG_RATELIMITED(::klogger::Level::Debug, target, __VA_ARGS__)
#define KLOG_ERROR(target, ...) KLOG(::klogger::Level::Error, target, __VA_ARGS__)
#define KLOG_WARN(target, ...) KLOG(::klogger::Level::Warn, target, __VA_ARGS__)
#define KLOG_INFO(target, ...) KLOG(::klogger::Level::Info, target, __VA_ARGS__)
#define KLOG_DEBUG(target, ...) KLOG(::klogger::Level::Debug, target, __VA_ARGS__)
#define KLOG_TRACE(target, ...) KLOG(::klogger::Level::Trace, target, __VA_ARGS__)
