// The kernel-mode trap handler, the fatal-trap reports, the exception-table fix-up and
// the linked handler lists.
#include "kcpu/active_exception_context.h"
#include "kcpu/ctx.h"
#include "kcpu/ex_table.h"
#include "kcpu/excp.h"
#include "kcpu/instructions.h"
#include "klogger/klogger.h"
#include "lib/kpanic.h"
#include "lib/panic.h"

extern "C" {
// Bounds of the fix-up table: only the symbols' addresses matter, and their difference is the
// entry count.
extern kcpu::userspace_common::ExceptionTableEntry _ex_table_start[], _ex_table_end[];
extern const kcpu::excp::IrqHandler __start_irq_handlers[], __stop_irq_handlers[];
extern const kcpu::excp::PageFaultHandler __start_page_fault_handlers[],
    __stop_page_fault_handlers[];
}

namespace kcpu::userspace_common {
lib::Slice<ExceptionTableEntry> exception_table() {
  return {_ex_table_start, size_t(_ex_table_end - _ex_table_start)};
}
}  // namespace kcpu::userspace_common

namespace kcpu::excp {
// The list is a view of the handlers placed between the two bounds; equal bounds make it empty.
HandlerList<IrqHandler> IRQ() {
  return {"IRQ", {__start_irq_handlers, size_t(__stop_irq_handlers - __start_irq_handlers)}};
}
HandlerList<PageFaultHandler> PAGE_FAULT() {
  return {"PAGE_FAULT",
          {__start_page_fault_handlers,
           size_t(__stop_page_fault_handlers - __start_page_fault_handlers)}};
}
}  // namespace kcpu::excp

namespace kcpu::x86_64::ctx {
// On a match only the saved rip changes, so returning from the trap resumes at the fix-up code
// instead of the faulting instruction. Without a match the frame is left as it was.
bool ExceptionContext::fixup_exception() {
  auto to = userspace_common::search_exception_table(userspace_common::exception_table(), rip);
  if (to.is_none()) return false;
  rip = *to;
  return true;
}
}  // namespace kcpu::x86_64::ctx

namespace {

using kcpu::x86_64::ctx::ExceptionContext;
constexpr const char* TARGET = "kcpu::x86_64::excp";

// The registered handler comes first, so a fault it can resolve simply retries the access. The
// exception table is tried only after a refusal, and the panic is left for faults that neither
// accepts.
void handle_page_fault(ExceptionContext* tf) {
  auto flags = kcpu::x86_64::excp::err_code_to_flags(tf->error_code);
  if (flags.is_err()) KPANIC("Invalid #PF error code: {:#x}", tf->error_code);
  // CR2 is read before any handler runs, since a nested page fault would overwrite it.
  const uint64_t vaddr = kcpu::read_cr2();
  const page_table::PagingFlags access = *flags;
  if (kcpu::excp::PAGE_FAULT().call(TARGET, memaddr::VirtAddr(vaddr), access)) return;
  if (tf->fixup_exception()) return;
  KPANIC("Unhandled #PF @ {:#x}, fault_vaddr={:#x}, error_code={:#x} ({:?}):\n{:#x?}\n{}", tf->rip,
         vaddr, tf->error_code, access, *tf, tf->backtrace());
}

}  // namespace

// Returning from here resumes the trapped code at tf->rip. The guard spans the whole handler, so
// the frame stays registered as the active one while handlers run.
extern "C" void x86_trap_handler(ExceptionContext* tf) {
  kcpu::active_exception_context::ExceptionContextGuard guard(tf);
  const uint64_t vector = tf->vector & 0xFF;
  switch (vector) {
    case 3:
      // INT3 is reported with rip already past the instruction, so returning continues after the
      // breakpoint without any adjustment.
      KLOG_DEBUG(TARGET, "#BP @ {:#x} ", tf->rip);
      break;
    case 14:
      handle_page_fault(tf);
      break;
    case 13:
      KPANIC("#GP @ {:#x}, error_code={:#x}:\n{:#x?}\n{}", tf->rip, tf->error_code, *tf,
             tf->backtrace());
    default:
      // Vectors below 32 are processor exceptions and end here; 32 and above go to the interrupt
      // handler list.
      if (vector < 32)
        KPANIC("Unhandled exception {} ({}, error_code={:#x}) @ {:#x}:\n{:#x?}\n{}", vector,
               kcpu::x86_64::excp::mnemonic(vector), tf->error_code, tf->rip, *tf, tf->backtrace());
      // The interrupt entry counts itself as an interrupt handler (khal's irq_handler).
      kcpu::excp::IRQ().call(TARGET, size_t(vector));
  }
}
