// The kernel image keeps its DWARF sections loaded; the linker script brackets each
// with __start_debug_<name> / __stop_debug_<name>. The symbols are weak so that an
// image without some section (or without any) links and sees an empty slice.
#include <cstdint>

#include "backtrace/backtrace.h"

#define BACKTRACE_DEBUG_SECTION(name)                                                          \
  extern "C" const uint8_t __start_debug_##name[] __attribute__((weak, visibility("hidden"))); \
  extern "C" const uint8_t __stop_debug_##name[] __attribute__((weak, visibility("hidden")));

BACKTRACE_DEBUG_SECTION(abbrev)
BACKTRACE_DEBUG_SECTION(addr)
BACKTRACE_DEBUG_SECTION(aranges)
BACKTRACE_DEBUG_SECTION(info)
BACKTRACE_DEBUG_SECTION(line)
BACKTRACE_DEBUG_SECTION(line_str)
BACKTRACE_DEBUG_SECTION(ranges)
BACKTRACE_DEBUG_SECTION(rnglists)
BACKTRACE_DEBUG_SECTION(str)
BACKTRACE_DEBUG_SECTION(str_offsets)

namespace backtrace::detail {

namespace {
lib::Bytes section(const uint8_t* start, const uint8_t* stop) {
  auto a = reinterpret_cast<uintptr_t>(start), b = reinterpret_cast<uintptr_t>(stop);
  if (!start || !stop || b <= a) return {};
  return lib::Bytes(start, b - a);
}
}  // namespace

#define BACKTRACE_SECTION_SLICE(name) section(__start_debug_##name, __stop_debug_##name)

dwarf::Sections kernel_debug_sections() {
  dwarf::Sections s;
  s.abbrev = BACKTRACE_SECTION_SLICE(abbrev);
  s.addr = BACKTRACE_SECTION_SLICE(addr);
  s.aranges = BACKTRACE_SECTION_SLICE(aranges);
  s.info = BACKTRACE_SECTION_SLICE(info);
  s.line = BACKTRACE_SECTION_SLICE(line);
  s.line_str = BACKTRACE_SECTION_SLICE(line_str);
  s.ranges = BACKTRACE_SECTION_SLICE(ranges);
  s.rnglists = BACKTRACE_SECTION_SLICE(rnglists);
  s.str = BACKTRACE_SECTION_SLICE(str);
  s.str_offsets = BACKTRACE_SECTION_SLICE(str_offsets);
  return s;
}

}  // namespace backtrace::detail
