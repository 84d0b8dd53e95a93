#include "kapi/mm.h"

#include "kcore/task.h"
#include "kcpu/excp.h"
#include "klogger/klogger.h"

namespace kapi::mm {

bool handle_page_fault(memaddr::VirtAddr vaddr, page_table::PagingFlags access_flags) {
  KLOG_DEBUG("kapi::mm", "Page fault at {:#x}, access_flags: {:#x?}", vaddr.as_usize(),
             access_flags);
  kcore::task::Thread* t = kcore::task::current_thread();
  if (t == nullptr || !t->is_accessing_user_memory()) return false;
  return t->proc_data()->aspace()->lock()->dispatch_irq_page_fault(vaddr, access_flags);
}

}  // namespace kapi::mm

namespace {
bool page_fault_member(memaddr::VirtAddr vaddr, page_table::PagingFlags access_flags) {
  return kapi::mm::handle_page_fault(vaddr, access_flags);
}
}  // namespace

KCPU_REGISTER_PAGE_FAULT_HANDLER(page_fault_member);
