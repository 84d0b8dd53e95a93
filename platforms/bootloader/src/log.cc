/*
 * Formats each log record into one line and passes it to the single installed sink. With no sink
 * set, records are dropped before any formatting.
 */
#include "bootloader/log.h"

namespace bootloader::log {

namespace {

constinit Sink g_sink = nullptr;

constexpr lib::StrView level_name(Level l) {
  switch (l) {
    case Level::Error:
      return "ERROR";
    case Level::Warn:
      return "WARN";
    case Level::Info:
      return "INFO";
    case Level::Debug:
      return "DEBUG";
    case Level::Trace:
      return "TRACE";
  }
  return "?";
}

}  // namespace

void set_sink(Sink sink) { g_sink = sink; }
bool enabled() { return g_sink != nullptr; }

void write_args(Level level, lib::StrView target, const lib::fmt::Arguments& msg) {
  if (!g_sink) return;
  // The fixed buffer keeps logging off the heap. The write result is ignored, so an overlong
  // message raises no error.
  lib::ArrayString<512> line;
  (void)lib::fmt::write(line, "[{:<5} {}] {}", level_name(level), target, msg);
  g_sink(level, line);
}

}  // namespace bootloader::log
