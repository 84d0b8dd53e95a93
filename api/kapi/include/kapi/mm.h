// The kernel-mode page-fault hook (the one member of the page-fault handler list) and the
// checked range of the calling process.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kerrno/kerror.h"
#include "memaddr/addr.h"
#include "page_table/defs.h"

namespace kapi::mm {

// Resolves a fault taken in kernel mode while the current thread copies user memory
// through the process's address space; false otherwise (the trap handler then applies the
// copy's fix-up).
bool handle_page_fault(memaddr::VirtAddr vaddr, page_table::PagingFlags access_flags);

// Checks that the calling process's space allows `access_flags` on [start, start + len)
// and makes those pages present: BadAddress for a misaligned start or a range the space
// does not allow; populate errors pass through. The pages stay mapped only as long as the
// process leaves them; kernel code still reaches them through the copying accessor.
kerrno::KResult<void> check_region(uintptr_t start, size_t align, size_t len,
                                   page_table::PagingFlags access_flags);

}  // namespace kapi::mm
