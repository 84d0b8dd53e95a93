#include "test_process.h"

#include "kprocess/process.h"
#include "lib/panic.h"
#include "memspace/memspace.h"
#include "osvm/osvm.h"
#include "page_table/x86_64.h"

namespace osvm::testing {

memspace::AddrSpaceRef new_user_space() {
  auto made = memspace::AddrSpace::new_empty(memaddr::VirtAddr(USER_START), USER_END - USER_START);
  if (made.is_err()) LIB_PANIC("no memory for a test address space");
  {
    auto k = memspace::kernel_layout().lock();
    if (made->copy_mappings_from(*k).is_err()) LIB_PANIC("cannot borrow the kernel half");
  }
  return memspace::AddrSpaceRef::make(std::move(*made));
}

uint64_t cr3_of(const memspace::AddrSpaceRef& space) {
  return space->lock()->page_table_root().raw() | page_table::get_sev_cbit_mask();
}

kcore::task::ProcessDataRef new_test_process(uint32_t pid, const memspace::AddrSpaceRef& space) {
  auto init = kprocess::init_proc();
  kprocess::ProcessRef parent = init.is_some() ? *init : kprocess::Process::new_init(1);
  kprocess::ProcessRef proc = kprocess::Process::fork(parent, pid);
  auto cmdline = lib::Arc<lib::Vec<lib::String>>::make();
  auto pd = kcore::task::ProcessData::new_(proc, "/test", cmdline, space,
                                           ksignal::ActionsRef::make(), lib::None);
  if (pd.is_err()) LIB_PANIC("no memory for a test process");
  return std::move(pd).unwrap();
}

void attach_thread(const ktask::TaskRef& task, const kcore::task::ProcessDataRef& pd) {
  const uint32_t tid = uint32_t(task->id());
  pd->proc()->add_thread(tid);
  task->set_task_ext(kcore::task::reflect(kcore::task::Thread::new_(tid, pd)));
  task->ctx().set_page_table_root(cr3_of(pd->aspace()));
}

void end_test_process(const kcore::task::ProcessDataRef& pd) {
  for (uint32_t tid : pd->proc()->threads()) (void)pd->proc()->exit_thread(tid, 0);
  pd->proc()->exit();
  pd->proc()->free();
}

}  // namespace osvm::testing
