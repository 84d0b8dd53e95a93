// The exception table: instructions that may fault on a user address, each with the
// address where execution resumes instead. Entries are gathered by the linker in the
// `.ex_table` section, sorted once at start-up and searched by bisection.
//
//   1: rep movsb
//   2:
//   .pushsection .ex_table, "a"
//   .quad 1b, 2b
//   .popsection
#pragma once

#include <cstddef>
#include <cstdint>

#include "lib/option.h"
#include "lib/slice.h"

namespace kcpu::userspace_common {

struct ExceptionTableEntry {
  uintptr_t from;  // the instruction that may fault
  uintptr_t to;    // where execution resumes instead
};
static_assert(sizeof(ExceptionTableEntry) == 16);

// Sorts by `from` (in place: this runs once, before any heap).
void sort_exception_table(lib::Slice<ExceptionTableEntry> table);
// The fix-up address of the entry whose `from` equals `ip` in a sorted table.
lib::Option<uintptr_t> search_exception_table(lib::Slice<const ExceptionTableEntry> table,
                                              uintptr_t ip);

#if defined(TALVEX_KERNEL)
// The linked table, between _ex_table_start and _ex_table_end.
lib::Slice<ExceptionTableEntry> exception_table();
#endif

}  // namespace kcpu::userspace_common
