// The kernel image keeps its DWARF sections loaded and brackets each with
// __start_debug_<name> / __stop_debug_<name>. The symbols are weak, so an image
// without them links and sees empty sections, and they are taken as 64-bit absolute
// values (movabs): a weak symbol reached through the GOT may be relaxed by lld into a
// 32-bit immediate, which cannot hold a higher-half address.
#include <cstdint>

#include "backtrace/backtrace.h"

#define BACKTRACE_DEBUG_SECTION(name)                                         \
  asm(".weak __start_debug_" #name "\n.weak __stop_debug_" #name);            \
  static lib::Bytes debug_##name() {                                          \
    uintptr_t start, stop;                                                    \
    asm("movabs $__start_debug_" #name ", %0" : "=r"(start));                 \
    asm("movabs $__stop_debug_" #name ", %0" : "=r"(stop));                   \
    if (start == 0 || stop <= start) return {};                               \
    return lib::Bytes(reinterpret_cast<const uint8_t*>(start), stop - start); \
  }

namespace backtrace::detail {

namespace {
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
}  // namespace

dwarf::Sections kernel_debug_sections() {
  dwarf::Sections s;
  s.abbrev = debug_abbrev();
  s.addr = debug_addr();
  s.aranges = debug_aranges();
  s.info = debug_info();
  s.line = debug_line();
  s.line_str = debug_line_str();
  s.ranges = debug_ranges();
  s.rnglists = debug_rnglists();
  s.str = debug_str();
  s.str_offsets = debug_str_offsets();
  return s;
}

}  // namespace backtrace::detail
