// The kernel-mode page-fault hook: the one member of the page-fault handler list.
#pragma once

#include "memaddr/addr.h"
#include "page_table/defs.h"

namespace kapi::mm {

// Resolves a fault taken in kernel mode while the current thread copies user memory
// through the process's address space; false otherwise (the trap handler then applies the
// copy's fix-up).
bool handle_page_fault(memaddr::VirtAddr vaddr, page_table::PagingFlags access_flags);

}  // namespace kapi::mm
