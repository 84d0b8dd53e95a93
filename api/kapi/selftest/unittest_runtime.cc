// The Custom-mode executor: for one test the running task becomes the only thread of a
// fresh test process (its own user address space, thread record and TEE session context),
// and afterwards it is the kernel task it was, with the page-table root it had.
#include <atomic>

#include "kapi/signal_trampoline.h"
#include "kapi/unittest_support.h"
#include "kcore/task.h"
#include "kcpu/instructions.h"
#include "klogger/klogger.h"
#include "kplat/memory.h"
#include "kprocess/process.h"
#include "ksignal/manager.h"
#include "ktask/api.h"
#include "memspace/memspace.h"
#include "osvm/osvm.h"
#include "page_table/x86_64.h"
#include "tee_kernel/tee_ctx.h"
#include "unittest/unittest.h"

// Runs a test function on the current kernel task while that task stands in for a user thread. The
// executor builds an address space, a process and a thread record, and hands the thread to
// InstalledTestThread, whose destructor undoes the swap once the test function has returned. The
// task extension, the root kept in the task context and CR3 must agree, so both directions change
// them with preemption disabled. Nothing here runs until register_unittest_runtime has handed the
// executor to the test framework.
extern "C" void __KernelGuardIf_disable_preempt();
extern "C" void __KernelGuardIf_enable_preempt();

namespace kapi::unittest_support {
namespace {

using kerrno::KResult;
// Counts up and is not reset, so successive tests get different ids: 0x70000000, then 0x70000001.
constinit std::atomic<uint32_t> NEXT_TEST_PROCESS_ID{0x70000000};
constexpr uint64_t SIGNAL_TRAMPOLINE = 0x60001000;

uint32_t alloc_test_process_id() { return NEXT_TEST_PROCESS_ID.fetch_add(1); }

// Any failing step returns its error, and the partly built space is released on the way out.
KResult<memspace::AddrSpaceRef> new_test_space() {
  auto space = TRY(memspace::AddrSpace::new_empty(memaddr::VirtAddr(osvm::USER_START),
                                                  osvm::USER_END - osvm::USER_START));
  {
    auto k = memspace::kernel_layout().lock();
    // The kernel keeps running after CR3 is switched to this space, so its own code, stack and
    // data must be mapped here too.
    TRY(space.copy_mappings_from(*k));
  }
  // Maps the kernel's own trampoline page rather than a copy, hence the lookup of its physical
  // address; user mode may read and execute it but not write it.
  TRY(space.map_linear(memaddr::VirtAddr(SIGNAL_TRAMPOLINE),
                       kplat::memory::v2p(memaddr::VirtAddr(
                           reinterpret_cast<uintptr_t>(kapi::signal::signal_trampoline))),
                       4096,
                       page_table::PagingFlags::READ | page_table::PagingFlags::EXECUTE |
                           page_table::PagingFlags::USER));
  auto ref = memspace::AddrSpaceRef::try_make(std::move(space));
  if (ref.is_err()) return lib::Err(kerrno::KError(kerrno::KErrorKind::NoMemory));
  return std::move(*ref);
}

// Holds the task in its test-thread state; dropping it restores the task.
class InstalledTestThread {
 public:
  static InstalledTestThread install(lib::Box<kcore::task::Thread> thread) {
    ktask::TaskInner& task = ktask::current();
    // Read before the thread is moved into the task extension below. The SEV C-bit mask is part of
    // the value because it is loaded into CR3 as it stands.
    const uint64_t root = thread->proc_data()->aspace()->lock()->page_table_root().raw() |
                          page_table::get_sev_cbit_mask();
    InstalledTestThread g;
    // The task's own root (0 for a kernel task, which runs on whatever is loaded): what is
    // loaded now may be tables freed before the thread is uninstalled.
    g.previous_page_table_root_ = task.ctx().cr3;
    // A task switch between these steps could pair one thread's extension with the other's page
    // tables.
    __KernelGuardIf_disable_preempt();
    // The leave hook runs while the old extension is still attached; the matching enter hook runs
    // only when the new one is in place.
    if (auto& ext = task.task_ext(); ext.is_some()) ktask_TaskExt_on_leave(&*ext);
    task.ctx().set_page_table_root(root);
    kcpu::write_cr3(root);
    g.previous_task_ext_ = task.take_task_ext();
    task.set_task_ext(kcore::task::reflect(std::move(thread)));
    __KernelGuardIf_enable_preempt();
    ktask_TaskExt_on_enter(&*task.task_ext());
    return g;
  }
  InstalledTestThread(InstalledTestThread&& o) noexcept
      : previous_task_ext_(o.previous_task_ext_),
        previous_page_table_root_(o.previous_page_table_root_),
        armed_(o.armed_) {
    // Both objects now hold the saved state, so the source is disarmed and the restore happens
    // once.
    o.armed_ = false;
  }
  ~InstalledTestThread() {
    if (!armed_) return;
    ktask::TaskInner& task = ktask::current();
    __KernelGuardIf_disable_preempt();
    if (auto& ext = task.task_ext(); ext.is_some()) ktask_TaskExt_on_leave(&*ext);
    task.ctx().set_page_table_root(previous_page_table_root_);
    // A saved root of 0 goes back into the context as 0, but CR3 needs real tables and gets the
    // kernel root instead.
    kcpu::write_cr3(previous_page_table_root_ != 0 ? previous_page_table_root_
                                                   : ktask::TaskContext::kernel_root());
    lib::Option<ktask::KTaskExt> test_ext = task.take_task_ext();
    // Dropping the extension may release the test's address space, so this comes after CR3 has
    // left its tables.
    if (test_ext.is_some()) ktask_TaskExt_drop(&*test_ext);
    if (previous_task_ext_.is_some()) task.set_task_ext(*previous_task_ext_);
    __KernelGuardIf_enable_preempt();
    if (auto& ext = task.task_ext(); ext.is_some()) ktask_TaskExt_on_enter(&*ext);
  }

 private:
  InstalledTestThread() = default;
  lib::Option<ktask::KTaskExt> previous_task_ext_;
  uint64_t previous_page_table_root_ = 0;
  // True while this object still owes the task its restore.
  bool armed_ = true;
};

// Gives the new thread what TEE code under test expects: an empty session context.
bool init_unittest_thread(kcore::task::Thread& thread) {
  return tee_kernel::set_tee_session_ctx(thread).is_ok();
}

unittest::TestResult run_with_test_user_thread(const unittest::TestDescriptor& t) {
  // The thread keeps the id of the task it runs on; only the process id is made up.
  const uint32_t tid = uint32_t(ktask::current().id());
  const uint32_t pid = alloc_test_process_id();
  auto space = new_test_space();
  if (space.is_err()) {
    KLOG_ERROR("kapi::unittest_task",
               "failed to install unittest user-thread runtime for {}:{}: {:?}", t.module(),
               t.name(), space.unwrap_err());
    return unittest::TestResult::Failed;
  }
  kprocess::ProcessRef proc = kprocess::Process::new_init(pid);
  proc->add_thread(tid);
  auto pd =
      kcore::task::ProcessData::new_(proc, "[unittest-user]", kcore::task::CmdLine::make(),
                                     std::move(*space), ksignal::ActionsRef::make(), lib::None);
  if (pd.is_err()) {
    KLOG_ERROR("kapi::unittest_task",
               "failed to install unittest user-thread runtime for {}:{}: {:?}", t.module(),
               t.name(), pd.unwrap_err());
    return unittest::TestResult::Failed;
  }
  lib::Box<kcore::task::Thread> thread = kcore::task::Thread::new_(tid, std::move(*pd)).unwrap();
  // Done before the thread is installed, so the test function never runs without the context.
  if (!init_unittest_thread(*thread)) {
    KLOG_ERROR("kapi::unittest_task",
               "failed to install unittest user-thread runtime for {}:{}: {}", t.module(), t.name(),
               "no TEE session context");
    return unittest::TestResult::Failed;
  }
  // Lives until the test function's result has been computed, so a test that returns early from a
  // failed assertion is also undone.
  InstalledTestThread guard = InstalledTestThread::install(std::move(thread));
  return t.test_fn();
}

}  // namespace

void register_unittest_runtime() {
  unittest::register_custom_test_executor(&run_with_test_user_thread);
}

}  // namespace kapi::unittest_support
