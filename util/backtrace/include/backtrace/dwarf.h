// A DWARF reader for symbolising code addresses: address -> function frames (inlined
// functions innermost first) with names, source files, lines and columns.
//
//   auto ctx = TRY(backtrace::dwarf::Context::create(sections));
//   for (const auto& f : ctx.lookup(addr)) ...
//
// Reads DWARF 2 to 5 as compilers emit it (.debug_info/.debug_abbrev units, string
// offset and address tables, range lists of both generations, line programs v2-v5,
// .debug_aranges). Every read is bounds-checked: malformed data gives fewer or no
// frames, never a fault. Nothing is cached; a lookup walks one unit's entries.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lib/fmt.h"
#include "lib/option.h"
#include "lib/result.h"
#include "lib/slice.h"
#include "lib/str.h"
#include "lib/string.h"
#include "lib/vec.h"

namespace backtrace::dwarf {

// The debug sections, each possibly empty.
struct Sections {
  lib::Bytes abbrev, addr, aranges, info, line, line_str, ranges, rnglists, str, str_offsets;
};

// DW_LANG_* values that matter for demangling.
inline constexpr uint16_t kLangCPlusPlus = 0x04;
inline constexpr uint16_t kLangCPlusPlus03 = 0x19;
inline constexpr uint16_t kLangCPlusPlus11 = 0x1a;
inline constexpr uint16_t kLangCPlusPlus14 = 0x21;
inline constexpr uint16_t kLangCPlusPlus17 = 0x2a;
inline constexpr uint16_t kLangCPlusPlus20 = 0x2b;
bool is_cplusplus(uint16_t lang);

// Why a context could not be built.
struct Error {
  enum class Kind : uint8_t { NoDebugInfo, BadUnitHeader, UnsupportedVersion, BadAbbrev };
  Kind kind;
  uint64_t offset;  // in .debug_info or .debug_abbrev
  lib::fmt::Result fmt_display(lib::fmt::Formatter& f) const;
};

// Source position; 0 stands for an unknown line or column.
struct Location {
  lib::Option<lib::String> file;
  uint32_t line = 0;
  uint32_t column = 0;
};

// One function frame at an address.
struct FunctionFrame {
  lib::StrView name;      // raw symbol name from the debug data; empty when unknown
  uint16_t language = 0;  // DW_LANG_* of the unit
  lib::Option<Location> location;
};

class Context {
 public:
  Context(Context&&) noexcept = default;
  Context& operator=(Context&&) noexcept = default;

  // Indexes the units' address ranges. Fails when there is no usable unit at all.
  static lib::Result<Context, Error> create(const Sections& s);

  // The frames at `addr`, innermost inlined function first; empty when no function
  // covers the address.
  lib::Vec<FunctionFrame> lookup(uint64_t addr) const;

  // The source position of `addr` from the line tables alone.
  lib::Option<Location> find_location(uint64_t addr) const;

  size_t unit_count() const { return units_.size(); }

  struct Unit {
    uint64_t offset = 0;      // unit header in .debug_info
    uint64_t end = 0;         // one past the unit
    uint64_t die_offset = 0;  // first entry
    uint64_t abbrev_offset = 0;
    uint16_t version = 0;
    uint8_t addr_size = 8;
    bool dwarf64 = false;
    uint16_t language = 0;
    uint64_t low_pc = 0;  // base address of range lists
    uint64_t str_offsets_base = 0;
    uint64_t addr_base = 0;
    uint64_t rnglists_base = 0;
    lib::Option<uint64_t> stmt_list;
    lib::StrView comp_dir;
  };
  struct Range {
    uint64_t begin, end;
    size_t unit;
    uint64_t max_end;  // largest end among this and all earlier ranges (sorted by begin)
  };

 private:
  Context() = default;

  Sections s_;
  lib::Vec<Unit> units_;
  lib::Vec<Range> ranges_;
};

}  // namespace backtrace::dwarf
