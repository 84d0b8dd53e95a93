// The self-test image's TaskExt, VirtMemIo and PAGE_FAULT member (see test_process.h).
#include "test_process.h"

#include "kcpu/excp.h"
#include "kcpu/instructions.h"
#include "kcpu/userspace.h"
#include "lib/box.h"
#include "memspace/memspace.h"
#include "osvm/osvm.h"
#include "page_table/x86_64.h"

namespace osvm::testing {

namespace {
TestThread* thread_of(const ktask::KTaskExt* ext) {
  return static_cast<TestThread*>(ext->words[0]);
}
}  // namespace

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

TestThread* current_thread() {
  ktask::TaskInner* t = ktask::current_ptr();
  if (t == nullptr || t->task_ext().is_none()) return nullptr;
  return thread_of(&*t->task_ext());
}

ThreadStats run_thread(ktask::TaskRef task, const memspace::AddrSpaceRef& space) {
  auto rec = lib::Box<TestThread>::make();
  rec->space = space;
  TestThread* raw = rec.into_raw();
  task->set_task_ext(ktask::KTaskExt{{raw, nullptr}});
  task->ctx().set_page_table_root(cr3_of(space));
  ktask::TaskRef t = ktask::api::spawn_task(std::move(task));
  (void)t->join();
  // The record lives as long as the task record; the reference held here keeps it.
  return ThreadStats{raw->enters.load(), raw->leaves.load()};
}

}  // namespace osvm::testing

using osvm::testing::TestThread;

// ---- TaskExt ----

extern "C" {
void ktask_TaskExt_drop(ktask::KTaskExt* ext) {
  (void)lib::Box<TestThread>::from_raw(static_cast<TestThread*>(ext->words[0]));
}
void ktask_TaskExt_on_enter(const ktask::KTaskExt* ext) {
  static_cast<TestThread*>(ext->words[0])->enters.fetch_add(1, std::memory_order_relaxed);
}
void ktask_TaskExt_on_leave(const ktask::KTaskExt* ext) {
  static_cast<TestThread*>(ext->words[0])->leaves.fetch_add(1, std::memory_order_relaxed);
}
}

// ---- VirtMemIo ----

namespace {

TestThread& thread_for_access() {
  TestThread* t = osvm::testing::current_thread();
  if (t == nullptr) LIB_PANIC("access_user_memory called outside of thread context");
  return *t;
}

// One checked copy; `user` is the user side's address.
bool copy(const osvm::MemImplState* vm, uintptr_t user, void* dst, const void* src, size_t len,
          osvm::MemError* err) {
  if (osvm::check_access(user, len).is_err()) {
    *err = osvm::MemError::NoAccess;
    return false;
  }
  TestThread& t = thread_for_access();
  t.accessing_user_memory = true;
  t.irqs_on_at_open = vm->words[0] != 0;
  const size_t left = user_copy(dst, src, len);
  t.accessing_user_memory = false;
  if (left != 0) {
    *err = osvm::MemError::NoAccess;
    return false;
  }
  return true;
}

}  // namespace

extern "C" {
void __VirtMemIo_new(osvm::MemImplState* vm) {
  vm->words[0] = kcpu::irqs_enabled();
  vm->words[1] = 0;
  kcpu::cli();
}
void __VirtMemIo_drop(osvm::MemImplState* vm) {
  if (vm->words[0]) kcpu::sti();
}
bool __VirtMemIo_read_mem(osvm::MemImplState* vm, uintptr_t start, void* dst, size_t len,
                          osvm::MemError* err) {
  return copy(vm, start, dst, reinterpret_cast<const void*>(start), len, err);
}
bool __VirtMemIo_write_mem(osvm::MemImplState* vm, uintptr_t start, const void* src, size_t len,
                           osvm::MemError* err) {
  return copy(vm, start, reinterpret_cast<void*>(start), src, len, err);
}
}

// ---- PAGE_FAULT ----

namespace {
// A kernel-mode fault inside a user copy is resolved through the thread's address space.
// The copy runs with interrupts off, but resolving may sleep (the space's mutex held by
// another task, a file page read from a device) or take long (zeroing a 2 MiB page): it
// runs with interrupts on, as the accessor's opener had them, and turns them off again
// before the copy resumes. An opener that had them off cannot sleep: the copy fails.
bool test_user_copy_page_fault(memaddr::VirtAddr addr, page_table::PagingFlags access) {
  TestThread* t = osvm::testing::current_thread();
  if (t == nullptr || !t->accessing_user_memory) return false;
  if (!t->irqs_on_at_open) return false;
  t->accessing_user_memory = false;  // a fault while resolving is not the copy's
  kcpu::sti();
  const bool ok = t->space->lock()->dispatch_irq_page_fault(addr, access);
  kcpu::cli();
  t->accessing_user_memory = true;
  return ok;
}
}  // namespace

KCPU_REGISTER_PAGE_FAULT_HANDLER(test_user_copy_page_fault);
