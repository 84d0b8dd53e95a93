// Kernel trap handling: page-fault error codes, exception mnemonics, and the two
// link-time handler lists (interrupts and page faults).
//
//   bool my_irq(size_t vector) { ... }
//   KCPU_REGISTER_IRQ_HANDLER(my_irq);
//   bool my_fault(memaddr::VirtAddr addr, page_table::PagingFlags access) { ... }
//   KCPU_REGISTER_PAGE_FAULT_HANDLER(my_fault);
#pragma once

#include <cstddef>
#include <cstdint>

#include "klogger/klogger.h"
#include "lib/result.h"
#include "lib/slice.h"
#include "lib/str.h"
#include "memaddr/addr.h"
#include "page_table/defs.h"

namespace kcpu::excp {

using IrqHandler = bool (*)(size_t vector);
using PageFaultHandler = bool (*)(memaddr::VirtAddr addr, page_table::PagingFlags access);

// A handler list as the linker gathered it, with its name for the warnings.
template <class Fn>
struct HandlerList {
  lib::StrView name;  // "IRQ", "PAGE_FAULT"
  lib::Slice<const Fn> handlers;

  // The list's rule: no member is a warning and "unhandled" (false); more than one is a
  // warning and only the first is called; one member is called and its result returned.
  // Warnings are logged with `target`.
  template <class... Args>
  bool call(lib::StrView target, Args... args) const {
    if (handlers.empty()) {
      KLOG_WARN(target, "No registered handler for trap {}", name);
      return false;
    }
    if (handlers.size() > 1)
      KLOG_WARN(target, "Multiple handlers for trap {} are not currently supported", name);
    return handlers[0](args...);
  }
};

#if defined(TALVEX_KERNEL)
// The linked lists, between __start_irq_handlers/__stop_irq_handlers and
// __start_page_fault_handlers/__stop_page_fault_handlers.
HandlerList<IrqHandler> IRQ();
HandlerList<PageFaultHandler> PAGE_FAULT();
#endif

}  // namespace kcpu::excp

#define KCPU_REGISTER_IRQ_HANDLER(fn)                                                              \
  [[gnu::used,                                                                                     \
    gnu::section(                                                                                  \
        ".irq_handlers")]] static constexpr ::kcpu::excp::IrqHandler kcpu_irq_handler_entry_##fn = \
      fn

#define KCPU_REGISTER_PAGE_FAULT_HANDLER(fn)                                               \
  [[gnu::used,                                                                             \
    gnu::section(".page_fault_handlers")]] static constexpr ::kcpu::excp::PageFaultHandler \
      kcpu_page_fault_handler_entry_##fn = fn

namespace kcpu::x86_64::excp {

// Page-fault error-code bits.
inline constexpr uint64_t PF_PRESENT = 1u << 0;
inline constexpr uint64_t PF_WRITE = 1u << 1;
inline constexpr uint64_t PF_USER = 1u << 2;
inline constexpr uint64_t PF_INSTRUCTION = 1u << 4;
// Reserved-bit violation (3), protection key (5), shadow stack (6), bit 7, SGX (15) and
// RMP (31): codes with any of these are not ordinary access faults.
inline constexpr uint64_t PF_REJECTED = 0x800080e8;

// The access kind of a page fault: WRITE or READ, plus USER and EXECUTE; the rejected
// code itself as the error.
inline lib::Result<page_table::PagingFlags, uint64_t> err_code_to_flags(uint64_t code) {
  using page_table::PagingFlags;
  if (code & PF_REJECTED) return lib::Err(code);
  PagingFlags f = (code & PF_WRITE) ? PagingFlags::WRITE : PagingFlags::READ;
  if (code & PF_USER) f |= PagingFlags::USER;
  if (code & PF_INSTRUCTION) f |= PagingFlags::EXECUTE;
  return f;
}

// The processor manuals' mnemonic of an exception vector ("#PF"), empty for the others.
lib::StrView mnemonic(uint64_t vector);

}  // namespace kcpu::x86_64::excp

namespace kcpu::x86_64::ctx {
struct ExceptionContext;
}

// The kernel-mode trap handler the common trap entry calls with the frame it built.
extern "C" void x86_trap_handler(kcpu::x86_64::ctx::ExceptionContext* frame);
