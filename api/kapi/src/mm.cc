#include "kapi/mm.h"

#include "kcore/oom.h"
#include "kcore/task.h"
#include "kcpu/excp.h"
#include "kcpu/instructions.h"
#include "klogger/klogger.h"
#include "ksync/sys.h"
#include "osvm/osvm.h"

namespace kapi::mm {

bool handle_page_fault(memaddr::VirtAddr vaddr, page_table::PagingFlags access_flags) {
  KLOG_DEBUG("kapi::mm", "Page fault at {:#x}, access_flags: {:#x?}", vaddr.as_usize(),
             access_flags);
  kcore::task::Thread* t = kcore::task::current_thread();
  if (t == nullptr || !t->is_accessing_user_memory()) return false;
  // The copy runs with interrupts off, but resolving may sleep (the space's mutex, a file
  // page read through a device) or take long: it runs with interrupts on, as the accessor's
  // opener had them, and turns them off again before the copy resumes. An opener that had
  // them off cannot sleep: the copy fails.
  if (!t->user_access_irqs_on()) return false;
  // A copy made under a lock that resolving takes: it fails here, the caller retries
  // without the lock.
  if (ksync::sys::user_faults_off()) return false;
  t->set_accessing_user_memory(false);  // a fault while resolving is not the copy's
  kcpu::sti();
  using Fault = memspace::AddrSpace::Fault;
  const memspace::AddrSpaceRef& space = t->proc_data()->aspace();
  Fault f = space->lock()->resolve_fault(vaddr, access_flags, &space);
  // No memory: a victim is killed and the fault resolved again once memory is back; the
  // copy fails when the caller itself is being killed.
  while (f == Fault::NoMemory && kcore::oom::out_of_memory() && !t->pending_exit() &&
         !t->signal()->pending().has(ksignal::Signo::SIGKILL))
    f = space->lock()->resolve_fault(vaddr, access_flags, &space);
  const bool ok = f == Fault::Resolved;
  kcpu::cli();
  t->set_accessing_user_memory(true);
  return ok;
}

}  // namespace kapi::mm

namespace {
bool page_fault_member(memaddr::VirtAddr vaddr, page_table::PagingFlags access_flags) {
  return kapi::mm::handle_page_fault(vaddr, access_flags);
}
}  // namespace

KCPU_REGISTER_PAGE_FAULT_HANDLER(page_fault_member);

namespace kapi::mm {

kerrno::KResult<void> check_region(uintptr_t start, size_t align, size_t len,
                                   page_table::PagingFlags access_flags) {
  if (align != 0 && start % align != 0) return lib::Err(kerrno::KErrorKind::BadAddress);
  if (osvm::check_access(start, len).is_err()) return lib::Err(kerrno::KErrorKind::BadAddress);
  kcore::task::Thread& t = kcore::task::as_thread(ktask::current());
  auto space = t.proc_data()->aspace()->lock();
  if (!space->can_access_range(memaddr::VirtAddr(start), len, access_flags))
    return lib::Err(kerrno::KErrorKind::BadAddress);
  const uintptr_t first = start & ~uintptr_t(0xfff);
  const uintptr_t end = (start + len + 0xfff) & ~uintptr_t(0xfff);
  if (end > first) TRY(space->populate_area(memaddr::VirtAddr(first), end - first, access_flags));
  return lib::Ok();
}

}  // namespace kapi::mm
