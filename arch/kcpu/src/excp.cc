// The pure parts of trap handling: exception mnemonics, the frame's debug form and the
// exception-table search.
#include "kcpu/excp.h"

#include "kcpu/ctx.h"
#include "kcpu/ex_table.h"
#include "lib/sort.h"

namespace kcpu::x86_64::excp {

// Vectors without a case, such as 9, 15 or 32 and up, give an empty string, so a caller that
// prints the result must expect no text.
lib::StrView mnemonic(uint64_t vector) {
  switch (vector) {
    case 0:
      return "#DE";
    case 1:
      return "#DB";
    case 2:
      return "NMI";
    case 3:
      return "#BP";
    case 4:
      return "#OF";
    case 5:
      return "#BR";
    case 6:
      return "#UD";
    case 7:
      return "#NM";
    case 8:
      return "#DF";
    case 10:
      return "#TS";
    case 11:
      return "#NP";
    case 12:
      return "#SS";
    case 13:
      return "#GP";
    case 14:
      return "#PF";
    case 16:
      return "#MF";
    case 17:
      return "#AC";
    case 18:
      return "#MC";
    case 19:
      return "#XM";
    case 20:
      return "#VE";
    default:
      return "";
  }
}

}  // namespace kcpu::x86_64::excp

namespace kcpu::x86_64::ctx {

// The last five fields are the words the processor itself pushes on a trap in 64-bit mode.
lib::fmt::Result ExceptionContext::fmt_debug(lib::fmt::Formatter& f) const {
  return f.debug_struct("ExceptionContext")
      .field("rax", rax)
      .field("rcx", rcx)
      .field("rdx", rdx)
      .field("rbx", rbx)
      .field("rbp", rbp)
      .field("rsi", rsi)
      .field("rdi", rdi)
      .field("r8", r8)
      .field("r9", r9)
      .field("r10", r10)
      .field("r11", r11)
      .field("r12", r12)
      .field("r13", r13)
      .field("r14", r14)
      .field("r15", r15)
      .field("vector", vector)
      .field("error_code", error_code)
      .field("rip", rip)
      .field("cs", cs)
      .field("rflags", rflags)
      .field("rsp", rsp)
      .field("ss", ss)
      .finish();
}

}  // namespace kcpu::x86_64::ctx

namespace kcpu::userspace_common {

// Sorts in place by ascending fault address, the order the binary search below relies on.
// init_trap does this before it loads the IDT, so no trap taken through that table searches
// unsorted entries.
void sort_exception_table(lib::Slice<ExceptionTableEntry> table) {
  lib::sort(
      table.data(), table.size(),
      [](const ExceptionTableEntry& a, const ExceptionTableEntry& b) { return a.from < b.from; });
}

lib::Option<uintptr_t> search_exception_table(lib::Slice<const ExceptionTableEntry> table,
                                              uintptr_t ip) {
  // Index of the first entry not below ip. With from values 0x10, 0x20 and 0x30, ip 0x20 gives 1
  // and matches, 0x28 gives 2 and does not, and 0x40 gives 3, the table size, which the bounds
  // test must catch before table[i] is read.
  const size_t i = lib::partition_point(table.size(), [&](size_t k) { return table[k].from < ip; });
  if (i < table.size() && table[i].from == ip) return table[i].to;
  return lib::None;
}

}  // namespace kcpu::userspace_common
