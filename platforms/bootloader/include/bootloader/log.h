// The loader's log: one line per record, "[LEVEL target] message", handed to a sink that
// the environment sets (the UEFI console until boot services end; a recorder in tests).
// Every level is printed while a sink is set.
#pragma once

#include "lib/fmt.h"
#include "lib/str.h"

namespace bootloader::log {

enum class Level : uint8_t { Error, Warn, Info, Debug, Trace };

// Receives one formatted line without its line ending.
using Sink = void (*)(Level level, lib::StrView line);

// Sets the sink; nullptr switches logging off.
void set_sink(Sink sink);
bool enabled();

void write_args(Level level, lib::StrView target, const lib::fmt::Arguments& msg);

template <class... A>
void write(Level level, lib::StrView target, lib::fmt::FormatString<A...> fmt, const A&... args) {
  if (enabled()) write_args(level, target, lib::fmt::format_args(fmt, args...));
}

}  // namespace bootloader::log

#define BL_LOG_ERROR(target, ...) \
  ::bootloader::log::write(::bootloader::log::Level::Error, target, __VA_ARGS__)
#define BL_LOG_WARN(target, ...) \
  ::bootloader::log::write(::bootloader::log::Level::Warn, target, __VA_ARGS__)
#define BL_LOG_INFO(target, ...) \
  ::bootloader::log::write(::bootloader::log::Level::Info, target, __VA_ARGS__)
